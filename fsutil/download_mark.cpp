#include "fsutil/download_mark.h"

#include "fsutil/long_path.h"

#include <string>

namespace quastor {

BOOL RemoveZoneIdentifier(LPCWSTR tszPath) {
#ifdef _WIN32
  // The stream's name is 16 characters longer than the file's: it gets its
  // own long-path form.
  std::wstring pathStream = FileCallPath(std::wstring(tszPath) + L":Zone.Identifier");
  if (pathStream.empty()) return FALSE;
  if (DeleteFileW(pathStream.c_str())) return TRUE;
  DWORD dwError = GetLastError();
  if (dwError == ERROR_FILE_NOT_FOUND) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  return FALSE;
#else
  (void)tszPath;
  return TRUE;
#endif
}

}  // namespace quastor

#include "guards/download_mark.h"

#include "guards/long_path.h"

#include <string>

namespace quastor {

DWORD RemoveZoneIdentifier(LPCWSTR tszPath) {
#ifdef _WIN32
  // The stream's name is 16 characters longer than the file's: it gets its
  // own long-path form.
  std::wstring pathStream = FileCallPath(std::wstring(tszPath) + L":Zone.Identifier");
  if (pathStream.empty()) {
    DWORD dwError = GetLastError();
    return dwError != ERROR_SUCCESS ? dwError : ERROR_INVALID_PARAMETER;
  }
  if (DeleteFileW(pathStream.c_str())) return ERROR_SUCCESS;
  DWORD dwError = GetLastError();
  if (dwError == ERROR_FILE_NOT_FOUND) {
    SetLastError(ERROR_SUCCESS);
    return ERROR_SUCCESS;
  }
  return dwError;
#else
  (void)tszPath;
  return ERROR_SUCCESS;
#endif
}

}  // namespace quastor

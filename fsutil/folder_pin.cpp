#include "fsutil/folder_pin.h"

namespace quastor {

bool FolderPin::Pin(const std::wstring& pathFolder) {
  Release();
#ifdef _WIN32
  // Traversal counts for the share check, as for a current folder; an open
  // for the attributes alone would not keep others from deleting.
  hFolder = CreateFileW(pathFolder.c_str(), FILE_TRAVERSE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return hFolder != INVALID_HANDLE_VALUE;
#else
  (void)pathFolder;
  return true;
#endif
}

void FolderPin::Release() {
  if (hFolder == INVALID_HANDLE_VALUE) return;
  DWORD dwError = GetLastError();
  CloseHandle(hFolder);
  SetLastError(dwError);
  hFolder = INVALID_HANDLE_VALUE;
}

}  // namespace quastor

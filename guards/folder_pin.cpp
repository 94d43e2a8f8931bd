#include "guards/folder_pin.h"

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
  pathPinned = pathFolder;
  return true;
#endif
}

bool FolderPin::Enter() {
#ifdef _WIN32
  return false;
#else
  if (Entered() || pathPinned.empty()) return Entered();
  DWORD cch = GetCurrentDirectoryW(0, nullptr);
  if (cch == 0) return false;
  std::wstring strCaller(cch, L'\0');
  DWORD cchCopied = GetCurrentDirectoryW(cch, &strCaller[0]);
  if (cchCopied == 0 || cchCopied >= cch) return false;
  strCaller.resize(cchCopied);
  if (!SetCurrentDirectoryW(pathPinned.c_str())) return false;
  strCallerFolder = strCaller;
  return true;
#endif
}

void FolderPin::Release() {
  DWORD dwError = GetLastError();
  if (Entered()) {
    SetCurrentDirectoryW(strCallerFolder.c_str());
    strCallerFolder.clear();
  }
  pathPinned.clear();
  if (hFolder != INVALID_HANDLE_VALUE) {
    CloseHandle(hFolder);
    hFolder = INVALID_HANDLE_VALUE;
  }
  SetLastError(dwError);
}

}  // namespace quastor

#include "guards/folder_lock.h"

namespace quastor {

const wchar_t kLockFileName[] = L"__quastor_lock__";

bool FolderLock::TryAcquire(const std::wstring& pathLock) {
  hLock.Close();
  HANDLE hFile = CreateFileW(pathLock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    // Windows refuses to open a file whose removal is pending with
    // ERROR_ACCESS_DENIED: a holder is letting it go.
    DWORD dwError = GetLastError();
    if (dwError == ERROR_ACCESS_DENIED && GetFileAttributesW(pathLock.c_str()) != INVALID_FILE_ATTRIBUTES)
      dwError = ERROR_SHARING_VIOLATION;
    SetLastError(dwError);
    return false;
  }
  hLock = OwnedHandle(hFile);
  return true;
}

}  // namespace quastor

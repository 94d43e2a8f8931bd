// Directories and the current directory on POSIX.
#include "platform/posix/posix_internal.h"

using namespace quastor::posix;

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  return FailWithCode(FALSE, ERROR_CALL_NOT_IMPLEMENTED);
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) { return FailWithCode(FALSE, ERROR_CALL_NOT_IMPLEMENTED); }

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
  return FailWithCode(0u, ERROR_CALL_NOT_IMPLEMENTED);
}

BOOL SetCurrentDirectoryW(LPCWSTR lpPathName) { return FailWithCode(FALSE, ERROR_CALL_NOT_IMPLEMENTED); }

namespace quastor {
namespace posix {
int ShellDelete(LPSHFILEOPSTRUCTW lpFileOp) { return ERROR_CALL_NOT_IMPLEMENTED; }
}  // namespace posix
}  // namespace quastor

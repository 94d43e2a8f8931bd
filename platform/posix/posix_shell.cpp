// The shell's file operations and message boxes on POSIX.
#include "platform/posix/posix_internal.h"

#include <cstring>

using namespace quastor::posix;

namespace {

constexpr int kShellSourceMissing = 0x402;  // the shell's answer for a source that is not there

// Renames the first name of pFrom to the first name of pTo; an existing
// target is never replaced.
int ShellRename(LPSHFILEOPSTRUCTW lpFileOp) {
  if (!lpFileOp->pFrom || !lpFileOp->pTo || !*lpFileOp->pFrom || !*lpFileOp->pTo) return ERROR_INVALID_PARAMETER;
  std::string strSource = NativeFromWide(lpFileOp->pFrom);
  std::string strTarget = NativeFromWide(lpFileOp->pTo);
  struct stat st;
  if (sys::lstat(strSource.c_str(), &st) != 0) return kShellSourceMissing;
  int nErrno = RenameNoReplace(strSource, strTarget);
  if (nErrno == 0) return 0;
  return static_cast<int>(Win32ErrorFromPathErrno(nErrno, strTarget));
}

}  // namespace

int SHFileOperationW(LPSHFILEOPSTRUCTW lpFileOp) {
  if (!lpFileOp) return ERROR_INVALID_PARAMETER;
  lpFileOp->fAnyOperationsAborted = FALSE;
  switch (lpFileOp->wFunc) {
    case FO_RENAME: return ShellRename(lpFileOp);
    case FO_DELETE: return ShellDelete(lpFileOp);
    default: return ERROR_NOT_SUPPORTED;
  }
}

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  std::string strLine = NativeFromWide(lpCaption ? lpCaption : L"Error");
  strLine += ": ";
  strLine += NativeFromWide(lpText ? lpText : L"");
  strLine += "\n";
  size_t cbDone = 0;
  while (cbDone < strLine.size()) {
    ssize_t n = sys::write(STDERR_FILENO, strLine.data() + cbDone, strLine.size() - cbDone);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    cbDone += static_cast<size_t>(n);
  }
  return IDOK;
}

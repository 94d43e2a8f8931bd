// The message box and the shell's file operations, the two calls whose
// libraries (user32, shell32) the Windows program loads only when first needed:
// a normal run uses neither, and a library that is not imported is never
// loaded, nor can a copy planted beside the program stand in for it.
#pragma once

#include "platform/system.h"

namespace quastor {

// MessageBoxW. On Windows user32.dll is loaded from the system folder on the
// first call and kept; when it cannot be, no box is shown and the result is 0
// with the loader's error, as MessageBoxW's own failure.
int ShowMessageBox(HWND hWnd, const wchar_t* tszText, const wchar_t* tszCaption, UINT uType);

// SHFileOperationW: 0 on success, otherwise non-zero. On Windows shell32.dll
// is loaded from the system folder on the first call and kept; when it cannot
// be, nothing is done and the result is the loader's error code.
int RunShellFileOperation(LPSHFILEOPSTRUCTW lpFileOp);

}  // namespace quastor

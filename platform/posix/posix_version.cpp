// Run-time libraries on POSIX: "version.dll" is our reader of the version
// resource of Windows executables.
#include "platform/posix/posix_internal.h"

using namespace quastor::posix;

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) { return FailWithCode<HMODULE>(nullptr, ERROR_MOD_NOT_FOUND); }
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  return FailWithCode<HMODULE>(nullptr, ERROR_MOD_NOT_FOUND);
}
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) { return FailWithCode<FARPROC>(nullptr, ERROR_PROC_NOT_FOUND); }
BOOL FreeLibrary(HMODULE hLibModule) { return FailWithCode(FALSE, ERROR_INVALID_HANDLE); }

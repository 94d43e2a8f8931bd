// The message box and the shell's file operations through libraries loaded on
// first use (Windows), or the stand-ins (POSIX).
#include "platform/shell_ui.h"

#include "platform/system_library.h"

#if defined(_WIN32)
#include <atomic>
#endif

namespace quastor {

#if defined(_WIN32)

namespace {

typedef int(WINAPI* PfnMessageBoxW)(HWND, LPCWSTR, LPCWSTR, UINT);
typedef int(WINAPI* PfnSHFileOperationW)(LPSHFILEOPSTRUCTW);

// The function `szName` of the system library `tszLibrary`, loaded from the
// system folder only (LoadSystemLibrary) and kept loaded for the rest of the
// process once found. Null, with the loader's error as the last error, when
// either step fails; a later call tries again.
FARPROC SystemFunction(std::atomic<FARPROC>& pfnCache, const wchar_t* tszLibrary, const char* szName) {
  FARPROC pfn = pfnCache.load(std::memory_order_acquire);
  if (pfn) return pfn;
  HMODULE hLibrary = LoadSystemLibrary(tszLibrary);
  if (!hLibrary) return nullptr;
  pfn = GetProcAddress(hLibrary, szName);
  if (!pfn) {
    DWORD dwError = GetLastError();
    FreeLibrary(hLibrary);
    SetLastError(dwError);
    return nullptr;
  }
  FARPROC pfnEarlier = nullptr;
  // Another thread found it first: its reference keeps the library loaded.
  if (!pfnCache.compare_exchange_strong(pfnEarlier, pfn, std::memory_order_acq_rel)) FreeLibrary(hLibrary);
  return pfn;
}

// A looked-up address as the function type it has.
template <typename Pfn>
Pfn AsFunction(FARPROC pfn) {
  return reinterpret_cast<Pfn>(reinterpret_cast<void (*)()>(pfn));
}

std::atomic<FARPROC> g_pfnMessageBoxW{nullptr};
std::atomic<FARPROC> g_pfnSHFileOperationW{nullptr};

}  // namespace

int ShowMessageBox(HWND hWnd, const wchar_t* tszText, const wchar_t* tszCaption, UINT uType) {
  FARPROC pfn = SystemFunction(g_pfnMessageBoxW, L"user32.dll", "MessageBoxW");
  if (!pfn) return 0;
  return AsFunction<PfnMessageBoxW>(pfn)(hWnd, tszText, tszCaption, uType);
}

int RunShellFileOperation(LPSHFILEOPSTRUCTW lpFileOp) {
  FARPROC pfn = SystemFunction(g_pfnSHFileOperationW, L"shell32.dll", "SHFileOperationW");
  if (!pfn) {
    DWORD dwError = GetLastError();
    return dwError != ERROR_SUCCESS ? static_cast<int>(dwError) : ERROR_MOD_NOT_FOUND;
  }
  return AsFunction<PfnSHFileOperationW>(pfn)(lpFileOp);
}

#else

int ShowMessageBox(HWND hWnd, const wchar_t* tszText, const wchar_t* tszCaption, UINT uType) {
  return MessageBoxW(hWnd, tszText, tszCaption, uType);
}

int RunShellFileOperation(LPSHFILEOPSTRUCTW lpFileOp) { return SHFileOperationW(lpFileOp); }

#endif

}  // namespace quastor

// Which processes hold a file, through the system's Restart Manager
// (rstrtmgr.dll, loaded from the system folder when first asked).
#pragma once

#include "platform/system.h"

#include <string>
#include <vector>

namespace quastor {

// One process that holds a file: open, or running it.
struct FileHolder {
  DWORD dwProcessId = 0;  // as the system's process calls know it
  std::wstring strName;   // the name the Restart Manager gives it (on POSIX: its program's file name)
};

// The processes that hold the file at `tszPath`, in the order the Restart
// Manager lists them, into `arrHolders` (emptied first). TRUE also when
// nobody holds it, or the name is of no file. FALSE with the Restart
// Manager's code (or the loader's) as the last-error code when it cannot be
// asked; `arrHolders` is empty then.
BOOL FindFileHolders(const wchar_t* tszPath, std::vector<FileHolder>& arrHolders);

// The four calls FindFileHolders makes, in the Restart Manager's signatures.
struct RestartManagerCalls {
  DWORD(WINAPI* pfnStartSession)(DWORD* pSessionHandle, DWORD dwSessionFlags, WCHAR strSessionKey[]);
  DWORD(WINAPI* pfnRegisterResources)(DWORD dwSessionHandle, UINT nFiles, LPCWSTR rgsFileNames[],
                                      UINT nApplications, RM_UNIQUE_PROCESS rgApplications[], UINT nServices,
                                      LPCWSTR rgsServiceNames[]);
  DWORD(WINAPI* pfnGetList)(DWORD dwSessionHandle, UINT* pnProcInfoNeeded, UINT* pnProcInfo,
                            RM_PROCESS_INFO rgAffectedApps[], LPDWORD lpdwRebootReasons);
  DWORD(WINAPI* pfnEndSession)(DWORD dwSessionHandle);
};

// Tests only: FindFileHolders makes `pCalls`' calls instead of the library's,
// so that a test can give any answer (Wine's Restart Manager names nobody).
// Null (the default) for the library's own. The table must outlive its use.
void SetRestartManagerCallsForTests(const RestartManagerCalls* pCalls);

}  // namespace quastor

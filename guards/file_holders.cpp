// The Restart Manager looked up by name, so that the program imports no
// library for it.
#include "guards/file_holders.h"

#include "platform/owned_handle.h"
#include "platform/system_library.h"

#include <atomic>
#include <cwchar>

namespace quastor {

namespace {

std::atomic<const RestartManagerCalls*> g_pTestCalls{nullptr};  // tests only

// A listing that keeps growing between the count and the copy is asked again
// this many times at most.
const int kListTries = 4;

template <typename Pfn>
bool LookUp(HMODULE hModule, const char* szName, Pfn& pfn) {
  pfn = reinterpret_cast<Pfn>(reinterpret_cast<void (*)()>(GetProcAddress(hModule, szName)));
  return pfn != nullptr;
}

// The library's four calls, from the system folder only: an "rstrtmgr.dll"
// planted beside the program or in the current directory is never loaded.
bool LoadCalls(OwnedModule& library, RestartManagerCalls& calls) {
  library.Reset(LoadSystemLibrary(L"rstrtmgr.dll"));
  if (!library) return false;
  HMODULE hModule = library.Get();
  return LookUp(hModule, "RmStartSession", calls.pfnStartSession) &&
         LookUp(hModule, "RmRegisterResources", calls.pfnRegisterResources) &&
         LookUp(hModule, "RmGetList", calls.pfnGetList) && LookUp(hModule, "RmEndSession", calls.pfnEndSession);
}

// The holders of the one file registered with `dwSession`; ERROR_SUCCESS or
// the Restart Manager's code.
DWORD ListHolders(const RestartManagerCalls& calls, DWORD dwSession, std::vector<FileHolder>& arrHolders) {
  std::vector<RM_PROCESS_INFO> arrInfo;
  for (int nTry = 0; nTry < kListTries; ++nTry) {
    UINT nNeeded = 0;
    UINT nGiven = static_cast<UINT>(arrInfo.size());
    DWORD dwReasons = RmRebootReasonNone;
    DWORD dwError = calls.pfnGetList(dwSession, &nNeeded, &nGiven, arrInfo.empty() ? nullptr : arrInfo.data(), &dwReasons);
    if (dwError == ERROR_MORE_DATA) {
      // Room for a few that start meanwhile.
      arrInfo.resize(static_cast<size_t>(nNeeded) + 4);
      continue;
    }
    if (dwError != ERROR_SUCCESS) return dwError;
    if (nGiven > arrInfo.size()) return ERROR_INVALID_DATA;
    for (UINT i = 0; i < nGiven; ++i) {
      const RM_PROCESS_INFO& info = arrInfo[i];
      FileHolder holder;
      holder.dwProcessId = info.Process.dwProcessId;
      // A name that fills its field without a terminator ends there.
      const size_t cchField = sizeof info.strAppName / sizeof info.strAppName[0];
      size_t cch = 0;
      while (cch < cchField && info.strAppName[cch] != L'\0') ++cch;
      holder.strName.assign(info.strAppName, cch);
      arrHolders.push_back(holder);
    }
    return ERROR_SUCCESS;
  }
  return ERROR_MORE_DATA;
}

// The holders through `calls`, in one session of their own.
DWORD FindWith(const RestartManagerCalls& calls, const wchar_t* tszPath, std::vector<FileHolder>& arrHolders) {
  DWORD dwSession = 0;
  WCHAR tszKey[CCH_RM_SESSION_KEY + 1] = {};
  DWORD dwError = calls.pfnStartSession(&dwSession, 0, tszKey);
  if (dwError != ERROR_SUCCESS) return dwError;
  LPCWSTR arrFiles[] = {tszPath};
  dwError = calls.pfnRegisterResources(dwSession, 1, arrFiles, 0, nullptr, 0, nullptr);
  if (dwError == ERROR_SUCCESS) dwError = ListHolders(calls, dwSession, arrHolders);
  calls.pfnEndSession(dwSession);
  return dwError;
}

}  // namespace

BOOL FindFileHolders(const wchar_t* tszPath, std::vector<FileHolder>& arrHolders) {
  arrHolders.clear();
  if (!tszPath || !*tszPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  OwnedModule library;
  RestartManagerCalls calls = {};
  if (const RestartManagerCalls* pTestCalls = g_pTestCalls.load()) {
    calls = *pTestCalls;
  } else if (!LoadCalls(library, calls)) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  DWORD dwError = FindWith(calls, tszPath, arrHolders);
  if (dwError == ERROR_SUCCESS) return TRUE;
  arrHolders.clear();
  SetLastError(dwError);
  return FALSE;
}

void SetRestartManagerCallsForTests(const RestartManagerCalls* pCalls) { g_pTestCalls.store(pCalls); }

}  // namespace quastor

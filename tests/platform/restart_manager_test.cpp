// The Restart Manager's calls as the program makes them, looked up in
// rstrtmgr.dll of the system folder: Windows' own under Wine, the stand-in
// over /proc natively. Both must keep the contract of sessions and of the
// list's counts; who is named is the holders tests' part. Wine 8's Restart
// Manager is a stub (every session is 0xDEADBEEF, its key one character, an
// ended session still answers, the reboot reasons are never written): under
// Wine only the calls the program relies on are held to the contract.
#include "platform/owned_handle.h"
#include "platform/system_library.h"

#include "support/test_support.h"

#include <cwchar>
#include <string>

using namespace quastor;
using namespace quastor::test;

namespace {

typedef DWORD(WINAPI* PfnStartSession)(DWORD*, DWORD, WCHAR[]);
typedef DWORD(WINAPI* PfnRegisterResources)(DWORD, UINT, LPCWSTR[], UINT, RM_UNIQUE_PROCESS[], UINT, LPCWSTR[]);
typedef DWORD(WINAPI* PfnGetList)(DWORD, UINT*, UINT*, RM_PROCESS_INFO[], LPDWORD);
typedef DWORD(WINAPI* PfnEndSession)(DWORD);

template <typename Pfn>
Pfn Function(HMODULE hModule, const char* szName) {
  return reinterpret_cast<Pfn>(reinterpret_cast<void (*)()>(GetProcAddress(hModule, szName)));
}

class RestartManagerTest : public TempDirTest {};

TEST_F(RestartManagerTest, SessionsAndCountsKeepTheContract) {
  OwnedModule library(LoadSystemLibrary(L"rstrtmgr.dll"));
  ASSERT_TRUE(library) << GetLastError();
  auto pfnStart = Function<PfnStartSession>(library.Get(), "RmStartSession");
  auto pfnRegister = Function<PfnRegisterResources>(library.Get(), "RmRegisterResources");
  auto pfnGetList = Function<PfnGetList>(library.Get(), "RmGetList");
  auto pfnEnd = Function<PfnEndSession>(library.Get(), "RmEndSession");
  ASSERT_TRUE(pfnStart && pfnRegister && pfnGetList && pfnEnd);

  DWORD dwFirst = 0, dwSecond = 0;
  WCHAR tszKey[CCH_RM_SESSION_KEY + 1], tszOtherKey[CCH_RM_SESSION_KEY + 1];
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), pfnStart(&dwFirst, 0, tszKey));
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), pfnStart(&dwSecond, 0, tszOtherKey));
  const bool bStub = UnderWine();
  if (!bStub) {
    EXPECT_NE(dwFirst, dwSecond) << "each session its own handle";
    EXPECT_EQ(static_cast<size_t>(CCH_RM_SESSION_KEY), std::wcslen(tszKey)) << "a key of 32 digits";
    EXPECT_NE(std::wstring(tszKey), std::wstring(tszOtherKey)) << "and its own key";
  }

  std::wstring pathFile = dir / L"file.dat";
  WriteBytes(pathFile, "x");
  LPCWSTR arrFiles[] = {pathFile.c_str()};
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), pfnRegister(dwFirst, 1, arrFiles, 0, nullptr, 0, nullptr));
  // Nobody holds it: no room is needed, and a list without room is complete.
  UINT nNeeded = 99, nGiven = 0;
  DWORD dwReasons = 99;
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), pfnGetList(dwFirst, &nNeeded, &nGiven, nullptr, &dwReasons));
  EXPECT_EQ(0u, nNeeded);
  EXPECT_EQ(0u, nGiven);
  if (!bStub) EXPECT_EQ(static_cast<DWORD>(RmRebootReasonNone), dwReasons);

  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), pfnEnd(dwFirst));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), pfnEnd(dwSecond));
  if (bStub) return;
  // An ended session is no session.
  nGiven = 0;
  EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS), pfnGetList(dwFirst, &nNeeded, &nGiven, nullptr, &dwReasons));
  EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS), pfnEnd(dwFirst));
}

#ifndef _WIN32
// The stand-in's own answers where Windows gives no single one.
TEST_F(RestartManagerTest, StandInRefusesWhatItDoesNotOffer) {
  DWORD dwSession = 0;
  WCHAR tszKey[CCH_RM_SESSION_KEY + 1];
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), RmStartSession(&dwSession, 0, tszKey));
  RM_UNIQUE_PROCESS process = {};
  LPCWSTR arrServices[] = {L"Spooler"};
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), RmRegisterResources(dwSession, 0, nullptr, 1, &process, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), RmRegisterResources(dwSession, 0, nullptr, 0, nullptr, 1, arrServices));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), RmRegisterResources(dwSession, 1, nullptr, 0, nullptr, 0, nullptr));
  UINT nNeeded = 0, nGiven = 1;
  DWORD dwReasons = 0;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), RmGetList(dwSession, &nNeeded, &nGiven, nullptr, &dwReasons))
      << "room claimed without an array";
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), RmRegisterResources(dwSession + 1, 0, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), RmEndSession(dwSession));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), RmEndSession(dwSession));
}

// Room for fewer holders than there are: the count needed, and nothing copied.
TEST_F(RestartManagerTest, StandInAsksForRoom) {
  std::wstring pathHeld = dir / L"held.dat";
  WriteBytes(pathHeld, "x");
  Holder holder(dir, pathHeld);
  ASSERT_TRUE(holder.Holding());
  DWORD dwSession = 0;
  WCHAR tszKey[CCH_RM_SESSION_KEY + 1];
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), RmStartSession(&dwSession, 0, tszKey));
  LPCWSTR arrFiles[] = {pathHeld.c_str()};
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), RmRegisterResources(dwSession, 1, arrFiles, 0, nullptr, 0, nullptr));
  UINT nNeeded = 0, nGiven = 0;
  DWORD dwReasons = 0;
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), RmGetList(dwSession, &nNeeded, &nGiven, nullptr, &dwReasons));
  EXPECT_EQ(1u, nNeeded);
  RM_PROCESS_INFO info[2] = {};
  nGiven = 2;
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), RmGetList(dwSession, &nNeeded, &nGiven, info, &dwReasons));
  EXPECT_EQ(1u, nGiven);
  EXPECT_EQ(holder.ProcessId(), info[0].Process.dwProcessId);
  EXPECT_EQ(static_cast<DWORD>(RM_INVALID_TS_SESSION), info[0].TSSessionId);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), RmEndSession(dwSession));
}
#endif

}  // namespace

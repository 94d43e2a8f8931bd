// Naming the processes that hold a file: real holders (natively through the
// stand-in over /proc; under Wine, whose Restart Manager names nobody, only
// that the call works), and answers a test gives in the Restart Manager's
// place, the same on both builds.
#include "guards/file_holders.h"

#include "support/test_support.h"

#ifndef _WIN32
#include "platform/posix/syscall_test_hooks.h"
#endif

#include <algorithm>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

using namespace quastor;
using namespace quastor::test;

namespace {

std::string Listed(const std::vector<FileHolder>& arrHolders) {
  std::string str;
  for (const FileHolder& holder : arrHolders)
    str += (str.empty() ? "" : ", ") + std::to_string(holder.dwProcessId) + " " + Utf8(holder.strName);
  return str.empty() ? "nobody" : str;
}

class FileHoldersTest : public TempDirTest {};

// Every way a real process holds a file: natively the holder is named with
// its program's name; Wine names nobody, and the call still succeeds.
TEST_F(FileHoldersTest, NamesTheProcessThatHoldsTheFile) {
  std::wstring pathHeld = dir / L"held.dat";
  WriteBytes(pathHeld, "held");
  std::wstring pathMoved = dir / L"moved.dat";
  WriteBytes(dir / L"free.dat", "nobody holds it");

  Holder holder(dir, pathHeld);
  ASSERT_TRUE(holder.Holding());
  RunningCopy running(dir, L"running_copy");
  ASSERT_NE(0u, running.ProcessId());
  struct Row {
    const char* szName;
    std::wstring pathAsked;
    DWORD dwProcessId;       // the one holder, or 0 for none
    const wchar_t* tszName;  // its name natively
  } arrRows[] = {
      {"open for reading", pathHeld, holder.ProcessId(), L"quastor_testhelper"},
      {"a running program", running.Program(), running.ProcessId(), L"running_copy"},
      {"held by nobody", dir / L"free.dat", 0, nullptr},
      {"no such file", dir / L"missing.dat", 0, nullptr},
  };
  for (const Row& row : arrRows) {
    std::vector<FileHolder> arrHolders(1);
    ASSERT_TRUE(FindFileHolders(row.pathAsked.c_str(), arrHolders)) << row.szName << ": " << GetLastError();
    std::string strExpected = "nobody";
    if (row.dwProcessId != 0 && !UnderWine())
      strExpected = std::to_string(row.dwProcessId) + " " + Utf8(row.tszName);
#ifdef _WIN32
    // Windows gives a program's description as its name; the id is enough.
    if (row.dwProcessId != 0 && !UnderWine()) {
      ASSERT_EQ(1u, arrHolders.size()) << row.szName << ": " << Listed(arrHolders);
      EXPECT_EQ(row.dwProcessId, arrHolders[0].dwProcessId) << row.szName;
      continue;
    }
#endif
    EXPECT_EQ(strExpected, Listed(arrHolders)) << row.szName;
  }

#ifndef _WIN32
  // The file is known by what it is, not by the name it was opened by.
  ASSERT_TRUE(MoveFileExW(pathHeld.c_str(), pathMoved.c_str(), 0));
  std::vector<FileHolder> arrHolders;
  ASSERT_TRUE(FindFileHolders(pathMoved.c_str(), arrHolders));
  EXPECT_EQ(std::to_string(holder.ProcessId()) + " quastor_testhelper", Listed(arrHolders)) << "renamed while held";
#endif
}

// What a test's Restart Manager answers, and what it was asked.
struct FakeAnswer {
  DWORD dwStartError = ERROR_SUCCESS;     // RmStartSession's result
  DWORD dwRegisterError = ERROR_SUCCESS;  // RmRegisterResources's result
  std::vector<RM_PROCESS_INFO> arrList;   // the holders RmGetList gives
  unsigned nGrowing = 0;                  // calls of RmGetList that find one holder more than the count before
  DWORD dwListError = ERROR_SUCCESS;      // RmGetList's result once it has room
  bool bOverfill = false;                 // RmGetList claims more than the room it was given

  // What the calls saw.
  unsigned nStarted = 0, nEnded = 0;
  std::wstring pathRegistered;
};

FakeAnswer* g_pAnswer = nullptr;
const DWORD kSession = 77;

DWORD WINAPI FakeStart(DWORD* pSession, DWORD, WCHAR tszKey[]) {
  if (g_pAnswer->dwStartError != ERROR_SUCCESS) return g_pAnswer->dwStartError;
  ++g_pAnswer->nStarted;
  *pSession = kSession;
  std::wcscpy(tszKey, L"0123456789abcdef0123456789abcdef");
  return ERROR_SUCCESS;
}

DWORD WINAPI FakeRegister(DWORD dwSession, UINT nFiles, LPCWSTR rgsFiles[], UINT, RM_UNIQUE_PROCESS[], UINT, LPCWSTR[]) {
  if (dwSession != kSession || nFiles != 1) return ERROR_INVALID_PARAMETER;
  g_pAnswer->pathRegistered = rgsFiles[0];
  return g_pAnswer->dwRegisterError;
}

DWORD WINAPI FakeGetList(DWORD dwSession, UINT* pnNeeded, UINT* pnGiven, RM_PROCESS_INFO rgInfo[], LPDWORD pdwReasons) {
  if (dwSession != kSession) return ERROR_INVALID_HANDLE;
  FakeAnswer& answer = *g_pAnswer;
  *pdwReasons = RmRebootReasonNone;
  UINT nNeeded = static_cast<UINT>(answer.arrList.size());
  if (answer.nGrowing > 0) {
    --answer.nGrowing;
    RM_PROCESS_INFO info = answer.arrList.back();
    ++info.Process.dwProcessId;
    answer.arrList.push_back(info);
    *pnNeeded = nNeeded + 1;
    return ERROR_MORE_DATA;
  }
  *pnNeeded = nNeeded;
  if (nNeeded > *pnGiven) return ERROR_MORE_DATA;
  if (answer.dwListError != ERROR_SUCCESS) return answer.dwListError;
  for (UINT i = 0; i < nNeeded; ++i) rgInfo[i] = answer.arrList[i];
  *pnGiven = answer.bOverfill ? *pnGiven + 1 : nNeeded;
  return ERROR_SUCCESS;
}

DWORD WINAPI FakeEnd(DWORD dwSession) {
  if (dwSession != kSession) return ERROR_INVALID_HANDLE;
  ++g_pAnswer->nEnded;
  return ERROR_SUCCESS;
}

RM_PROCESS_INFO Info(DWORD dwProcessId, const std::wstring& strName) {
  RM_PROCESS_INFO info = {};
  info.Process.dwProcessId = dwProcessId;
  std::wmemcpy(info.strAppName, strName.data(), std::min<size_t>(strName.size(), CCH_RM_MAX_APP_NAME + 1));
  return info;
}

class InjectedRestartManagerTest : public TempDirTest {
 protected:
  InjectedRestartManagerTest() { SetRestartManagerCallsForTests(&kCalls); }
  ~InjectedRestartManagerTest() override {
    SetRestartManagerCallsForTests(nullptr);
    g_pAnswer = nullptr;
  }
  static const RestartManagerCalls kCalls;
};
const RestartManagerCalls InjectedRestartManagerTest::kCalls = {&FakeStart, &FakeRegister, &FakeGetList, &FakeEnd};

TEST_F(InjectedRestartManagerTest, GivesWhatTheRestartManagerAnswers) {
  const std::wstring strFullField(CCH_RM_MAX_APP_NAME + 1, L'n');  // no room for a terminator
  struct Row {
    const char* szName;
    FakeAnswer answer;
    DWORD dwError;          // ERROR_SUCCESS: TRUE
    std::string strListed;  // the holders given
    unsigned nSessions;     // sessions started, and each ended
  } arrRows[] = {
      {"two holders", {ERROR_SUCCESS, ERROR_SUCCESS, {Info(4242, L"App \xD30C\xC77C"), Info(7, L"Indexer \"x\"")}},
       ERROR_SUCCESS, "4242 App \xED\x8C\x8C\xEC\x9D\xBC, 7 Indexer \"x\"", 1},
      {"nobody", {}, ERROR_SUCCESS, "nobody", 1},
      {"a name that fills its field", {ERROR_SUCCESS, ERROR_SUCCESS, {Info(9, strFullField)}}, ERROR_SUCCESS,
       "9 " + std::string(CCH_RM_MAX_APP_NAME + 1, 'n'), 1},
      {"a list that grows while asked", {ERROR_SUCCESS, ERROR_SUCCESS, {Info(10, L"a")}, 2}, ERROR_SUCCESS,
       "10 a, 11 a, 12 a", 1},
      {"a list that never settles", {ERROR_SUCCESS, ERROR_SUCCESS, {Info(10, L"a")}, 100}, ERROR_MORE_DATA, "nobody", 1},
      {"no session", {ERROR_ACCESS_DENIED}, ERROR_ACCESS_DENIED, "nobody", 0},
      {"the file refused", {ERROR_SUCCESS, ERROR_BAD_FORMAT}, ERROR_BAD_FORMAT, "nobody", 1},
      {"the list refused", {ERROR_SUCCESS, ERROR_SUCCESS, {Info(1, L"a")}, 0, ERROR_NOT_ENOUGH_MEMORY},
       ERROR_NOT_ENOUGH_MEMORY, "nobody", 1},
      {"more given than room", {ERROR_SUCCESS, ERROR_SUCCESS, {Info(1, L"a")}, 0, ERROR_SUCCESS, true},
       ERROR_INVALID_DATA, "nobody", 1},
  };
  const std::wstring pathAsked = dir / L"app.exe";
  for (Row& row : arrRows) {
    g_pAnswer = &row.answer;
    std::vector<FileHolder> arrHolders(3);
    SetLastError(ERROR_SUCCESS);
    BOOL bFound = FindFileHolders(pathAsked.c_str(), arrHolders);
    DWORD dwError = bFound ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError();
    EXPECT_EQ(row.dwError, dwError) << row.szName;
    EXPECT_EQ(row.strListed, Listed(arrHolders)) << row.szName;
    EXPECT_EQ(row.nSessions, row.answer.nStarted) << row.szName << ": sessions started";
    EXPECT_EQ(row.nSessions, row.answer.nEnded) << row.szName << ": sessions ended";
    if (row.nSessions) EXPECT_EQ(Utf8(pathAsked), Utf8(row.answer.pathRegistered)) << row.szName;
  }
}

#ifndef _WIN32
class FileHoldersFaultTest : public InjectedFaultTest {};

// The stand-in's own failures: a /proc that cannot be listed is the call's
// failure; a program name that cannot be read falls back to the command name.
TEST_F(FileHoldersFaultTest, StandInFailuresAreReportedOrWorkedAround) {
  std::wstring pathHeld = dir / L"held.dat";
  WriteBytes(pathHeld, "held");
  Holder holder(dir, pathHeld);
  ASSERT_TRUE(holder.Holding());

  std::vector<FileHolder> arrHolders;
  ASSERT_TRUE(posix_test::FailSystemCall("opendir", 1, EACCES));
  EXPECT_FALSE(FindFileHolders(pathHeld.c_str(), arrHolders));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_TRUE(arrHolders.empty());
  posix_test::ResetSystemCalls();

  ASSERT_TRUE(posix_test::FailSystemCall("readlink", 1, EACCES, 1000000));
  ASSERT_TRUE(FindFileHolders(pathHeld.c_str(), arrHolders)) << GetLastError();
  EXPECT_EQ(std::to_string(holder.ProcessId()) + " quastor_testhel", Listed(arrHolders)) << "the command name, cut";
}
#endif

}  // namespace

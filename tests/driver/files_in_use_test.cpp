// Runs in this process, with a pause that only counts, on files another
// process holds: a helper holding the old file open without sharing its
// deletion, a copy of the helper running as the old file or as a leftover.
// Windows refuses those renames and deletions itself; natively, where a
// lock never stops a rename or a delete, the same names are refused through
// the system-call table as Windows refuses them. The Restart Manager's answer
// is injected where a row names holders (Wine's names nobody); natively one
// row asks the stand-in over /proc.
#include "driver/run.h"

#include "guards/file_holders.h"
#include "guards/restart_rename.h"

#include "support/test_support.h"

#ifndef _WIN32
#include "platform/posix/syscall_test_hooks.h"
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace quastor;
using namespace quastor::test;

namespace {

void CountPause(DWORD) {}

// The injected Restart Manager: every file is held by g_arrHolders.
std::vector<RM_PROCESS_INFO> g_arrHolders;

DWORD WINAPI FakeStart(DWORD* pSession, DWORD, WCHAR tszKey[]) {
  *pSession = 1;
  tszKey[0] = L'\0';
  return ERROR_SUCCESS;
}
DWORD WINAPI FakeRegister(DWORD, UINT, LPCWSTR[], UINT, RM_UNIQUE_PROCESS[], UINT, LPCWSTR[]) { return ERROR_SUCCESS; }
DWORD WINAPI FakeGetList(DWORD, UINT* pnNeeded, UINT* pnGiven, RM_PROCESS_INFO rgInfo[], LPDWORD pdwReasons) {
  *pdwReasons = 0;
  *pnNeeded = static_cast<UINT>(g_arrHolders.size());
  if (*pnNeeded > *pnGiven) return ERROR_MORE_DATA;
  std::copy(g_arrHolders.begin(), g_arrHolders.end(), rgInfo);
  *pnGiven = *pnNeeded;
  return ERROR_SUCCESS;
}
DWORD WINAPI FakeEnd(DWORD) { return ERROR_SUCCESS; }
const RestartManagerCalls kFakeCalls = {&FakeStart, &FakeRegister, &FakeGetList, &FakeEnd};

RM_PROCESS_INFO Info(DWORD dwProcessId, const wchar_t* tszName) {
  RM_PROCESS_INFO info = {};
  info.Process.dwProcessId = dwProcessId;
  std::wcscpy(info.strAppName, tszName);
  return info;
}

#ifndef _WIN32
// Natively: the files Windows would refuse to rename or delete, by device and
// inode, so that a lock stays with its file under any name. An open file held
// without sharing deletion can be neither renamed nor deleted (32); a running
// program can be renamed but not deleted (5).
enum class Lock { Open, Running };
std::map<std::pair<dev_t, ino_t>, Lock> g_mapLocked;

const Lock* LockOf(const char* szPath) {
  struct stat st;
  auto pfnLstat = reinterpret_cast<int (*)(const char*, struct stat*)>(posix_test::RealSystemCall("lstat"));
  if (pfnLstat(szPath, &st) != 0) return nullptr;
  auto it = g_mapLocked.find(std::make_pair(st.st_dev, st.st_ino));
  return it == g_mapLocked.end() ? nullptr : &it->second;
}
void LockFile(const std::wstring& path, Lock lock) {
  struct stat st;
  ASSERT_EQ(0, lstat(Utf8(path).c_str(), &st)) << Utf8(path);
  g_mapLocked[std::make_pair(st.st_dev, st.st_ino)] = lock;
}
int LockedRename(const char* szSource, const char* szTarget) {
  const Lock* pLock = LockOf(szSource);
  if (pLock && *pLock == Lock::Open) return errno = ETXTBSY, -1;
  return reinterpret_cast<int (*)(const char*, const char*)>(posix_test::RealSystemCall("rename"))(szSource, szTarget);
}
int LockedUnlink(const char* szPath) {
  const Lock* pLock = LockOf(szPath);
  if (pLock) return errno = (*pLock == Lock::Open ? ETXTBSY : EACCES), -1;
  return reinterpret_cast<int (*)(const char*)>(posix_test::RealSystemCall("unlink"))(szPath);
}
typedef InjectedFaultTest FilesInUseBase;
#else
typedef TempDirTest FilesInUseBase;
#endif

class FilesInUseTest : public FilesInUseBase {
 protected:
  void SetUp() override {
    pathSaved = std::filesystem::current_path();
    std::filesystem::current_path(FsPath(dir.Path()));  // the log goes to the current folder
#ifndef _WIN32
    g_mapLocked.clear();
    posix_test::ReplaceSystemCall("rename", reinterpret_cast<posix_test::AnySystemCall>(&LockedRename));
    posix_test::ReplaceSystemCall("unlink", reinterpret_cast<posix_test::AnySystemCall>(&LockedUnlink));
#endif
  }
  void TearDown() override {
    std::filesystem::current_path(pathSaved);
    SetRestartManagerCallsForTests(nullptr);
    SetRestartScheduleRefusalForTests(ERROR_SUCCESS);
  }

  // Holds `path` open without sharing its deletion, in another process.
  void HoldOpen(const std::wstring& path) {
    // Each holder signals through a folder of its own.
    std::wstring strSignals = dir / (L"holder" + std::to_wstring(arrHolders.size()));
    CreateDirectoryW(strSignals.c_str(), nullptr);
    arrHolders.emplace_back(new Holder(strSignals, path));
    ASSERT_TRUE(arrHolders.back()->Holding());
#ifndef _WIN32
    LockFile(path, Lock::Open);
#endif
  }
  // Runs a copy of the helper as `strName` in `strFolder`; its path.
  std::wstring RunAs(const std::wstring& strFolder, const std::wstring& strName) {
    arrRunning.emplace_back(new RunningCopy(dir, strName));
    std::wstring pathProgram = JoinPath(strFolder, ProgramFileName(strName));
    EXPECT_NE(0u, arrRunning.back()->ProcessId());
    // The copy runs from the test's folder; the row's folder gets it by a rename, which a running program allows.
    EXPECT_TRUE(MoveFileExW(arrRunning.back()->Program().c_str(), pathProgram.c_str(), 0)) << GetLastError();
#ifndef _WIN32
    LockFile(pathProgram, Lock::Running);
#endif
    return pathProgram;
  }

  int Run(const std::vector<std::wstring>& arrArgs) {
    for (const auto& strName : LogFilesIn(dir.Path())) DeleteFileW((dir / strName).c_str());
    std::vector<std::wstring> arrArgv = {L"quastor", L"-enablelog", L"silent:1"};
    arrArgv.insert(arrArgv.end(), arrArgs.begin(), arrArgs.end());
    std::vector<const wchar_t*> arrPointers;
    for (const auto& str : arrArgv) arrPointers.push_back(str.c_str());
    arrPointers.push_back(nullptr);
    return RunQuastor(static_cast<int>(arrArgv.size()), arrPointers.data(), CountPause);
  }

  nlohmann::json ReadResult(const std::wstring& pathResult) {
    nlohmann::json parsed;
    std::string strText = ReadBytes(pathResult);
    EXPECT_NO_THROW(parsed = nlohmann::json::parse(strText)) << strText;
    return parsed;
  }

  // Whether the log has `strLine`; names the log when it has not.
  static ::testing::AssertionResult Logged(const std::vector<std::wstring>& arrLog, const std::wstring& strLine) {
    if (std::find(arrLog.begin(), arrLog.end(), strLine) != arrLog.end()) return ::testing::AssertionSuccess();
    std::string strLog;
    for (const auto& str : arrLog) strLog += "\n  " + Utf8(str);
    return ::testing::AssertionFailure() << "no line \"" << Utf8(strLine) << "\" in:" << strLog;
  }

  std::filesystem::path pathSaved;
  std::vector<std::unique_ptr<Holder>> arrHolders;
  std::vector<std::unique_ptr<RunningCopy>> arrRunning;
};

#ifndef _WIN32
uid_t Nobody() { return 65534; }
#endif

// The code a refused schedule gives natively, where nothing carries one out.
DWORD NativeRefusal() {
#ifdef _WIN32
  return ERROR_SUCCESS;
#else
  return geteuid() == 0 ? ERROR_NOT_SUPPORTED : ERROR_ACCESS_DENIED;
#endif
}

// A step that gives up on a held file names its holders on the log and in
// the result file; nothing else of the run changes.
TEST_F(FilesInUseTest, HoldersOfAHeldOldFileAreNamed) {
  std::wstring pathOld = dir / L"app.exe", pathNew = dir / L"app.new", pathResult = dir / L"result.json";
  WriteBytes(pathOld, "old");
  WriteBytes(pathNew, "new");
  HoldOpen(pathOld);
  const DWORD dwHolder = arrHolders.back()->ProcessId();
  struct Row {
    const char* szName;
    bool bInjected;                          // the Restart Manager's answer is the test's
    std::vector<RM_PROCESS_INFO> arrAnswer;  // that answer
  } arrRows[] = {
      {"two holders", true, {Info(4242, L"Holder \xC571"), Info(7, L"Indexer")}},
      {"nobody named", true, {}},
      {"the system's Restart Manager", false, {}},
  };
  for (const Row& row : arrRows) {
    g_arrHolders = row.arrAnswer;
    SetRestartManagerCallsForTests(row.bInjected ? &kFakeCalls : nullptr);
    EXPECT_EQ(4, Run({L"oldpath:" + pathOld, L"newpath:" + pathNew, L"result:" + pathResult})) << row.szName;
    std::vector<std::wstring> arrLog = ReadRunLog(dir.Path());
    nlohmann::json result = ReadResult(pathResult);
    std::vector<std::pair<DWORD, std::wstring>> arrExpected;
    for (const RM_PROCESS_INFO& info : row.arrAnswer) arrExpected.emplace_back(info.Process.dwProcessId, info.strAppName);
    // Natively the stand-in finds the helper by its open descriptor; Wine names nobody.
    if (!row.bInjected && !UnderWine()) arrExpected.emplace_back(dwHolder, L"quastor_testhelper");
    ASSERT_TRUE(result["holders"].is_array()) << row.szName;
    ASSERT_EQ(arrExpected.size(), result["holders"].size()) << row.szName << ": " << result["holders"].dump();
    for (size_t i = 0; i < arrExpected.size(); ++i) {
      EXPECT_EQ(arrExpected[i].first, result["holders"][i].value("pid", 0u)) << row.szName;
#ifdef _WIN32
      if (!row.bInjected) continue;  // Windows gives a program's description as its name
#endif
      EXPECT_EQ(Utf8(arrExpected[i].second), result["holders"][i].value("name", "")) << row.szName;
      EXPECT_TRUE(Logged(arrLog, L"[Trace] 파일 사용 프로세스 : \"" + pathOld + L"\", " +
                                     std::to_wstring(arrExpected[i].first) + L" \"" + arrExpected[i].second + L"\""))
          << row.szName;
    }
    EXPECT_EQ(ERROR_SHARING_VIOLATION, result.value("errorCode", 0)) << row.szName;
    EXPECT_EQ(false, result.value("pendingRestart", true)) << row.szName;
    EXPECT_EQ("old", ReadBytes(pathOld)) << row.szName;
    EXPECT_EQ("new", ReadBytes(pathNew)) << row.szName;
    EXPECT_FALSE(PathExists(dir / L"__quastor_new__app.exe")) << row.szName;
  }
}

// reboot:1 on a held old file, for one file and for a list of two: every
// staged copy waits for the restart (exit 12, no box) and the downloads go;
// a refused schedule ends as without reboot:1, with the refusal's Error line.
// Natively every schedule is refused: to root as unsupported, to anyone else
// for want of the rights, as Windows refuses a user who is no administrator.
TEST_F(FilesInUseTest, RebootSchedulesAllOrNothing) {
  SetRestartManagerCallsForTests(&kFakeCalls);
  g_arrHolders.clear();
  struct Row {
    const char* szName;
    bool bList;
    DWORD dwRefusal;  // injected; ERROR_SUCCESS: the system's answer
  } arrRows[] = {
      {"one file", false, ERROR_SUCCESS},
      {"one file, refused", false, ERROR_ACCESS_DENIED},
      {"a list of two", true, ERROR_SUCCESS},
      {"a list of two, refused", true, ERROR_ACCESS_DENIED},
  };
  int nRow = 0;
  for (const Row& row : arrRows) {
    std::wstring strFolder = dir / (L"row" + std::to_wstring(nRow++));
    ASSERT_TRUE(CreateDirectoryW(strFolder.c_str(), nullptr));
    const std::vector<std::wstring> arrNames = row.bList ? std::vector<std::wstring>{L"a.exe", L"b.exe"}
                                                         : std::vector<std::wstring>{L"app.exe"};
    std::string strList;
    for (const std::wstring& strName : arrNames) {
      WriteBytes(JoinPath(strFolder, strName), "old " + Utf8(strName));
      WriteBytes(JoinPath(strFolder, strName + L".new"), "new " + Utf8(strName));
      strList += Utf8(JoinPath(strFolder, strName)) + "\t" + Utf8(JoinPath(strFolder, strName + L".new")) + "\r\n";
    }
    HoldOpen(JoinPath(strFolder, arrNames.back()));
    std::wstring pathResult = JoinPath(strFolder, L"result.json");
    std::vector<std::wstring> arrArgs = {L"reboot:1", L"result:" + pathResult};
    if (row.bList) {
      WriteBytes(JoinPath(strFolder, L"update.list"), strList);
      arrArgs.push_back(L"list:" + JoinPath(strFolder, L"update.list"));
    } else {
      arrArgs.push_back(L"oldpath:" + JoinPath(strFolder, arrNames[0]));
      arrArgs.push_back(L"newpath:" + JoinPath(strFolder, arrNames[0] + L".new"));
    }
#ifdef _WIN32
    SetRestartScheduleRefusalForTests(row.dwRefusal);
#else
    // Natively the refusal is the stand-in's own, to a user who is not root.
    posix_test::ReplaceSystemCall("geteuid", row.dwRefusal != ERROR_SUCCESS
                                                 ? reinterpret_cast<posix_test::AnySystemCall>(&Nobody)
                                                 : nullptr);
#endif
    DWORD dwRefusal = row.dwRefusal != ERROR_SUCCESS ? row.dwRefusal : NativeRefusal();
    const bool bPending = dwRefusal == ERROR_SUCCESS;

    EXPECT_EQ(bPending ? 12 : 4, Run(arrArgs)) << row.szName;
    std::vector<std::wstring> arrLog = ReadRunLog(dir.Path());
    nlohmann::json result = ReadResult(pathResult);
    EXPECT_EQ(bPending, result.value("pendingRestart", !bPending)) << row.szName;
    EXPECT_EQ("move", result.value("step", "")) << row.szName;
    // The code of the run's last Error line: none for the pending update.
    EXPECT_EQ(bPending ? 0 : ERROR_SHARING_VIOLATION, result.value("errorCode", -1)) << row.szName;
    if (bPending) {
      EXPECT_TRUE(Logged(arrLog, L"[Error] Update pending restart (12)")) << row.szName;
      EXPECT_EQ("Update pending restart (12)", result.value("message", "")) << row.szName;
    } else {
      EXPECT_TRUE(Logged(arrLog, L"[Error] Fail to schedule for the next restart. Error Code : " + std::to_wstring(dwRefusal)))
          << row.szName;
      EXPECT_TRUE(Logged(arrLog, L"[Error] Invalid old file path (4). Error Code : 32")) << row.szName;
    }
    for (const std::wstring& strName : arrNames) {
      // The staged copy waits under a name of its own, which no later staging writes into.
      std::wstring pathStaged = JoinPath(strFolder, L"__quastor_new__" + strName);
      EXPECT_EQ("old " + Utf8(strName), ReadBytes(JoinPath(strFolder, strName))) << row.szName << ": " << Utf8(strName);
      EXPECT_FALSE(PathExists(pathStaged)) << row.szName << ": " << Utf8(strName);
      EXPECT_EQ(bPending, PathExists(pathStaged + L".1")) << row.szName << ": the pending copy of " << Utf8(strName);
      if (bPending) EXPECT_EQ("new " + Utf8(strName), ReadBytes(pathStaged + L".1")) << row.szName;
      EXPECT_EQ(!bPending, PathExists(JoinPath(strFolder, strName + L".new"))) << row.szName << ": the download";
      EXPECT_FALSE(PathExists(JoinPath(strFolder, L"__quastor_temp__" + strName))) << row.szName;
    }
  }
}

// A later update takes the place of one that waits for the restart: the
// copies left for the restart go before it stages its own, so their renames
// find nothing, whether this update completes or not.
TEST_F(FilesInUseTest, ALaterUpdateDropsTheCopiesLeftForTheRestart) {
  std::wstring pathOld = dir / L"app.exe", pathNew = dir / L"app.new";
  std::wstring pathPending = dir / L"__quastor_new__app.exe";
  WriteBytes(pathOld, "old");
  WriteBytes(pathNew, "new");
  for (const wchar_t* tszSuffix : {L".1", L".2", L".4"}) WriteBytes(pathPending + tszSuffix, "pending");
  EXPECT_EQ(0, Run({L"oldpath:" + pathOld, L"newpath:" + pathNew}));
  std::vector<std::wstring> arrLog = ReadRunLog(dir.Path());
  EXPECT_EQ("new", ReadBytes(pathOld));
  for (const wchar_t* tszSuffix : {L".1", L".2"}) {
    EXPECT_FALSE(PathExists(pathPending + tszSuffix)) << Utf8(tszSuffix);
    EXPECT_TRUE(Logged(arrLog, L"[Trace] 재시작 대기 중인 이전 업데이트 삭제 : \"" + pathPending + tszSuffix + L"\""));
  }
  EXPECT_EQ("pending", ReadBytes(pathPending + L".4")) << "a name after the first gap is no copy of ours";
}

// A moved-aside program that still runs: with reboot:1 its deletion waits
// for the restart and the run is a success; natively the refused schedule
// leaves today's exit 6. A running leftover of an earlier update is moved to
// a free name, with or without reboot:1, and the update completes.
TEST_F(FilesInUseTest, RunningProgramsDoNotBlockTheUpdate) {
  SetRestartManagerCallsForTests(&kFakeCalls);
  g_arrHolders.clear();
  struct Row {
    const char* szName;
    bool bLeftover;  // the program runs as the leftover, not as the old file
    bool bReboot;
  } arrRows[] = {
      {"the old program runs, reboot:1", false, true},
      {"a leftover runs", true, false},
  };
  int nRow = 0;
  for (const Row& row : arrRows) {
    std::wstring strFolder = dir / (L"row" + std::to_wstring(nRow++));
    ASSERT_TRUE(CreateDirectoryW(strFolder.c_str(), nullptr));
    std::wstring strName = ProgramFileName(L"app");
    std::wstring pathOld = JoinPath(strFolder, strName), pathNew = JoinPath(strFolder, L"app.new");
    std::wstring pathTemp = JoinPath(strFolder, L"__quastor_temp__" + strName);
    std::wstring pathResult = JoinPath(strFolder, L"result.json");
    if (row.bLeftover) {
      ASSERT_EQ(Utf8(pathTemp), Utf8(RunAs(strFolder, L"__quastor_temp__app")));
      WriteBytes(pathOld, "old");
    } else {
      ASSERT_EQ(Utf8(pathOld), Utf8(RunAs(strFolder, L"app")));
    }
    std::string strProgram = ReadBytes(row.bLeftover ? pathTemp : pathOld);
    WriteBytes(pathNew, "new");
    std::vector<std::wstring> arrArgs = {L"oldpath:" + pathOld, L"newpath:" + pathNew, L"result:" + pathResult};
    if (row.bReboot) arrArgs.push_back(L"reboot:1");
    const bool bScheduled = NativeRefusal() == ERROR_SUCCESS;
    const bool bDone = row.bLeftover || bScheduled;

    EXPECT_EQ(bDone ? 0 : 6, Run(arrArgs)) << row.szName;
    std::vector<std::wstring> arrLog = ReadRunLog(dir.Path());
    nlohmann::json result = ReadResult(pathResult);
    EXPECT_EQ("new", ReadBytes(pathOld)) << row.szName;
    EXPECT_FALSE(PathExists(pathNew)) << row.szName;
    EXPECT_EQ(false, result.value("pendingRestart", true)) << row.szName;
    if (row.bLeftover) {
      EXPECT_EQ(strProgram, ReadBytes(pathTemp + L".1")) << row.szName << ": the leftover, moved";
      EXPECT_FALSE(PathExists(pathTemp)) << row.szName << ": this run's moved-aside file is gone";
      EXPECT_TRUE(Logged(arrLog, L"[Trace] 사용 중인 남은 파일 이동 : \"" + pathTemp + L"\" => \"" + pathTemp + L".1\""))
          << row.szName;
      EXPECT_TRUE(Logged(arrLog, bScheduled ? L"[Trace] 재시작 시 삭제 예약 : \"" + pathTemp + L".1\""
                                            : L"[Trace] 재시작 시 삭제 예약 실패. 오류 코드 : " +
                                                  std::to_wstring(NativeRefusal())))
          << row.szName;
      continue;
    }
    // Scheduled, the program waits under a free name: the temporary name is
    // the next update's. Refused, it stays where it was moved aside.
    EXPECT_EQ(strProgram, ReadBytes(bScheduled ? pathTemp + L".1" : pathTemp)) << row.szName << ": the program";
    if (bScheduled) {
      EXPECT_FALSE(PathExists(pathTemp)) << row.szName;
      EXPECT_TRUE(Logged(arrLog, L"[Trace] 재시작 시 삭제 예약 : \"" + pathTemp + L".1\"")) << row.szName;
    } else {
      EXPECT_TRUE(Logged(arrLog, L"[Error] Fail to schedule for the next restart. Error Code : " +
                                     std::to_wstring(NativeRefusal())))
          << row.szName;
      EXPECT_TRUE(Logged(arrLog, L"[Error] Timedout. Fail to delete old file(7). Error Code : 5")) << row.szName;
    }
  }
}

}  // namespace

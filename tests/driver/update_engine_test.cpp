// The one update engine seen from outside: a single file and a one-line list
// meet what earlier runs left alike, and one update per folder runs at a time.
#include "driver/file_steps.h"
#include "driver/run.h"
#include "driver/update.h"

#include "trust/file_hash.h"

#include "support/test_support.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace quastor;
using namespace quastor::test;

namespace {

std::vector<DWORD> g_arrPauses;
std::function<void(const std::wstring&)> g_onStage;
std::function<void()> g_onFirstPause;

void CountPause(DWORD dwMilliseconds) {
  g_arrPauses.push_back(dwMilliseconds);
  if (g_arrPauses.size() == 1 && g_onFirstPause) g_onFirstPause();
}

void OnStage(const wchar_t* tszStage) {
  if (g_onStage) g_onStage(tszStage);
}

struct Stop {};  // thrown by a stage hook: the run stops there, as a kill would stop it

class UpdateEngineTest : public TempDirTest {
 protected:
  void SetUp() override {
    pathSaved = std::filesystem::current_path();
    CreateDirectoryW(strApp.c_str(), nullptr);
    CreateDirectoryW(strDownloads.c_str(), nullptr);
    CreateDirectoryW(strLogs.c_str(), nullptr);
    std::filesystem::current_path(FsPath(strLogs));
    g_arrPauses.clear();
    g_onStage = nullptr;
    g_onFirstPause = nullptr;
    SetUpdateStageHook(OnStage);
  }
  void TearDown() override {
    SetUpdateStageHook(nullptr);
    g_onStage = nullptr;
    g_onFirstPause = nullptr;
    std::filesystem::current_path(pathSaved);
  }

  // The arguments of one update of `pathOld`, as one file or a one-line list.
  std::vector<std::wstring> Arguments(bool bList, const std::wstring& strSha256 = L"") {
    if (!bList) {
      std::vector<std::wstring> arr = {L"-enablelog", L"oldpath:" + pathOld, L"newpath:" + pathNew};
      if (!strSha256.empty()) arr.push_back(L"sha256:" + strSha256);
      return arr;
    }
    std::wstring strLine = pathOld + L"\t" + pathNew + (strSha256.empty() ? L"" : L"\t" + strSha256) + L"\n";
    WriteBytes(pathList, Utf8(strLine));
    return {L"-enablelog", L"list:" + pathList};
  }

  int Run(const std::vector<std::wstring>& arrArgs) {
    std::vector<std::wstring> arrArgv = {L"quastor"};
    arrArgv.insert(arrArgv.end(), arrArgs.begin(), arrArgs.end());
    std::vector<const wchar_t*> arrPointers;
    for (const auto& str : arrArgv) arrPointers.push_back(str.c_str());
    arrPointers.push_back(nullptr);
    return RunQuastor(static_cast<int>(arrArgv.size()), arrPointers.data(), CountPause);
  }

  // Runs and stops the run once `tszStage` is done; true when it stopped there.
  bool RunStoppedAfter(const std::vector<std::wstring>& arrArgs, const wchar_t* tszStage) {
    g_onStage = [&](const std::wstring& strStage) {
      if (strStage == tszStage) throw Stop();
    };
    bool bStopped = false;
    try {
      Run(arrArgs);
    } catch (const Stop&) {
      bStopped = true;
    }
    g_onStage = nullptr;
    return bStopped;
  }

  // Every name in the old file's folder and the download's, with what it
  // holds: "old", "new" or "other".
  std::map<std::wstring, std::string> DiskState() const {
    std::map<std::wstring, std::string> mapState;
    for (const std::wstring& strFolder : {strApp, strDownloads}) {
      for (const auto& entry : std::filesystem::directory_iterator(FsPath(strFolder))) {
        std::wstring strName = WideOf(entry.path().filename());
        std::string str = ReadBytes(JoinPath(strFolder, strName));
        mapState[strName] = str == strOld ? "old" : str == strNew ? "new" : "other";
      }
    }
    return mapState;
  }

  static std::string Describe(const std::map<std::wstring, std::string>& mapState) {
    std::string str;
    for (const auto& item : mapState) str += Utf8(item.first) + "=" + item.second + " ";
    return str;
  }

  std::filesystem::path pathSaved;
  std::wstring strApp = dir / L"app", strDownloads = dir / L"dl", strLogs = dir / L"logs";
  std::wstring pathOld = JoinPath(strApp, L"prog"), pathNew = JoinPath(strDownloads, L"prog.new");
  std::wstring pathTemp = JoinPath(strApp, L"__quastor_temp__prog");
  std::wstring pathStaged = JoinPath(strApp, L"__quastor_new__prog");
  std::wstring pathList = dir / L"update.list";
  std::string strOld = std::string(3000, 'o'), strNew = std::string(5000, 'n');
};

// One table of what an earlier run left, each row run as a single file and
// as a one-line list: the same exit code and the same disk state.
TEST_F(UpdateEngineTest, OneFileAndAOneLineListMeetWhatEarlierRunsLeftAlike) {
  Sha256Digest digestNew;
  WriteBytes(pathNew, strNew);
  ASSERT_TRUE(HashFileSha256(pathNew.c_str(), digestNew));
  const std::wstring strDigest = Sha256Text(digestNew);
  const std::map<std::wstring, std::string> kInstalled = {{L"prog", "new"}};
  struct Row {
    const char* szName;
    std::function<void(bool bList)> prepare;  // lays out what the earlier run left
    bool bSha256;                             // the update gives the download's digest
    int nExit;
    std::map<std::wstring, std::string> mapAfter;
  } arrRows[] = {
      {"nothing", [](bool) {}, false, 0, kInstalled},
      {"a leftover of an older update at the temporary name", [&](bool) { WriteBytes(pathTemp, "older"); }, false, 0,
       kInstalled},
      {"part of a staged copy", [&](bool) { WriteBytes(pathStaged, "part of"); }, false, 0, kInstalled},
      {"the old file aside, by an older version", [&](bool) { MoveFileW(pathOld.c_str(), pathTemp.c_str()); }, false, 0,
       kInstalled},
      {"stopped once staged", [&](bool bList) { EXPECT_TRUE(RunStoppedAfter(Arguments(bList), L"staged")); }, false, 0,
       kInstalled},
      {"stopped once moved aside", [&](bool bList) { EXPECT_TRUE(RunStoppedAfter(Arguments(bList), L"movedAside")); },
       false, 0, kInstalled},
      {"stopped once in place", [&](bool bList) { EXPECT_TRUE(RunStoppedAfter(Arguments(bList), L"placed")); }, false,
       0, kInstalled},
      {"stopped once the download was deleted",
       [&](bool bList) { EXPECT_TRUE(RunStoppedAfter(Arguments(bList), L"deletedNew")); }, false, 0, kInstalled},
      {"a complete update, its leftover kept (exit 6)",
       [&](bool) {
         WriteBytes(pathTemp, strOld);
         WriteBytes(pathOld, strNew);
         DeleteFileW(pathNew.c_str());
       },
       false, 5, {{L"prog", "new"}, {L"__quastor_temp__prog", "old"}}},
      {"a complete update, run again with its digest",
       [&](bool) {
         WriteBytes(pathOld, strNew);
         DeleteFileW(pathNew.c_str());
       },
       true, 0, kInstalled},
      {"a different file in place, its download gone, with the digest",
       [&](bool) { DeleteFileW(pathNew.c_str()); }, true, 5, {{L"prog", "old"}}},
  };
  for (const Row& row : arrRows) {
    int arrExit[2];
    std::map<std::wstring, std::string> arrState[2];
    for (bool bList : {false, true}) {
      for (const auto& entry : std::filesystem::directory_iterator(FsPath(strApp))) std::filesystem::remove(entry.path());
      for (const auto& entry : std::filesystem::directory_iterator(FsPath(strLogs))) std::filesystem::remove(entry.path());
      WriteBytes(pathOld, strOld);
      WriteBytes(pathNew, strNew);
      row.prepare(bList);
      arrExit[bList] = Run(Arguments(bList, row.bSha256 ? strDigest : L""));
      arrState[bList] = DiskState();
      if (!row.mapAfter.count(L"prog.new")) arrState[bList].erase(L"prog.new");
    }
    EXPECT_EQ(row.nExit, arrExit[0]) << row.szName << ", one file";
    EXPECT_EQ(arrExit[0], arrExit[1]) << row.szName << ": one file and a one-line list differ";
    EXPECT_EQ(row.mapAfter, arrState[0]) << row.szName << ", one file: " << Describe(arrState[0]);
    EXPECT_EQ(arrState[0], arrState[1]) << row.szName << ": one file left " << Describe(arrState[0])
                                        << ", a one-line list " << Describe(arrState[1]);
  }
}

// Whether the log in `strFolder` holds `strText` yet (it is being written).
bool LogHolds(const std::wstring& strFolder, const std::wstring& strText) {
  std::string strWanted = Utf16Bytes(strText, false).substr(2);
  for (const auto& strName : LogFilesIn(strFolder))
    if (ReadBytes(JoinPath(strFolder, strName)).find(strWanted) != std::string::npos) return true;
  return false;
}

// Two updates of the same folder at once: the second waits for the first,
// then goes on from what it left, so the end state is the first's, then the
// second's, and each exit code tells what that run did.
TEST_F(UpdateEngineTest, ASecondRunOfTheSameFolderWaitsForTheFirst) {
  struct Row {
    const char* szName;
    bool bOtherDownload;  // the second run brings a download of its own
    DWORD dwSecondExit;
    const char* szAtEnd;  // what the old path holds at the end
  } arrRows[] = {
      {"the same command twice", false, 5, "first"},
      {"two different downloads", true, 0, "second"},
  };
  const std::string strSecond(7000, 's');
  for (const Row& row : arrRows) {
    std::wstring strSecondFolder = dir / (row.bOtherDownload ? L"second-other" : L"second-same");
    CreateDirectoryW(strSecondFolder.c_str(), nullptr);
    WriteBytes(pathOld, strOld);
    WriteBytes(pathNew, strNew);
    std::wstring pathSecondNew = row.bOtherDownload ? JoinPath(strDownloads, L"other.new") : pathNew;
    if (row.bOtherDownload) WriteBytes(pathSecondNew, strSecond);
#ifndef _WIN32
    std::filesystem::permissions(FsPath(pathOld), std::filesystem::perms(0755));
#endif
    std::wstring strCommand = QuoteArgument(BuiltProgram(L"quastor")) + L" -enablelog " +
                              QuoteArgument(L"oldpath:" + pathOld) + L" " + QuoteArgument(L"newpath:" + pathSecondNew);
    std::unique_ptr<Process> second;
    bool bSecondWaited = false;
    // The first run, once everything is staged, starts the second and goes
    // on only when the second says it waits.
    g_onStage = [&](const std::wstring& strStage) {
      if (strStage != L"staged") return;
      second.reset(new Process(strCommand, strSecondFolder));
      bSecondWaited = WaitUntil([&] { return LogHolds(strSecondFolder, L"다른 업데이트 실행 중. 대기..."); }, 60000);
    };
    EXPECT_EQ(0, Run({L"oldpath:" + pathOld, L"newpath:" + pathNew})) << row.szName << ": the first run";
    g_onStage = nullptr;
    ASSERT_TRUE(second && second->Started()) << row.szName;
    EXPECT_TRUE(bSecondWaited) << row.szName << ": the second run did not wait";
    EXPECT_EQ(row.dwSecondExit, second->Wait(120000)) << row.szName << ": the second run";
    EXPECT_EQ(std::string(row.szAtEnd) == "first" ? strNew : strSecond, ReadBytes(pathOld)) << row.szName;
    std::map<std::wstring, std::string> mapState = DiskState();
    mapState.erase(L"prog");
    EXPECT_TRUE(mapState.empty()) << row.szName << ": left " << Describe(mapState);
#ifndef _WIN32
    EXPECT_EQ(std::filesystem::perms(0755),
              std::filesystem::status(FsPath(pathOld)).permissions() & std::filesystem::perms::mask)
        << row.szName << ": the installed file keeps the old file's mode";
#endif
    DeleteFileW(pathNew.c_str());
  }
}

// A lock that stays held past the wait ends the run with exit 10, with
// nothing touched.
TEST_F(UpdateEngineTest, ALockHeldPastTheWaitEndsWith10) {
  WriteBytes(pathOld, strOld);
  WriteBytes(pathNew, strNew);
  OwnedHandle hLock(CreateFileW(JoinPath(strApp, L"__quastor_lock__").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  ASSERT_TRUE(hLock.IsSet());
  EXPECT_EQ(10, Run({L"-enablelog", L"oldpath:" + pathOld, L"newpath:" + pathNew, L"silent:1"}));
  DWORD dwWaited = 0;
  for (DWORD dw : g_arrPauses) dwWaited += dw;
  EXPECT_EQ(60000u, dwWaited);
  hLock.Close();
  EXPECT_EQ(strOld, ReadBytes(pathOld));
  EXPECT_EQ(strNew, ReadBytes(pathNew));
  std::map<std::wstring, std::string> mapState = DiskState();
  EXPECT_EQ((std::map<std::wstring, std::string>{{L"prog", "old"}, {L"prog.new", "new"}}), mapState)
      << Describe(mapState);
  std::vector<std::wstring> arrLines = ReadRunLog(strLogs);
  ASSERT_GE(arrLines.size(), 2u);
  EXPECT_EQ(L"[Trace] 다른 업데이트 실행 중. 대기... : \"" + strApp + L"\"", arrLines[arrLines.size() - 2]);
  EXPECT_EQ(L"[Error] Another update is running (10). Error Code : 32", arrLines.back());
}

// The lock let go during the wait: the run goes on and completes.
TEST_F(UpdateEngineTest, ALockLetGoDuringTheWaitLetsTheRunComplete) {
  WriteBytes(pathOld, strOld);
  WriteBytes(pathNew, strNew);
  OwnedHandle hLock(CreateFileW(JoinPath(strApp, L"__quastor_lock__").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  ASSERT_TRUE(hLock.IsSet());
  g_onFirstPause = [&] { hLock.Close(); };
  EXPECT_EQ(0, Run({L"-enablelog", L"oldpath:" + pathOld, L"newpath:" + pathNew}));
  EXPECT_EQ(std::vector<DWORD>{100}, g_arrPauses);
  EXPECT_EQ((std::map<std::wstring, std::string>{{L"prog", "new"}}), DiskState());
}

// Something at the lock's name that this user may not open (here a folder;
// natively also another user's lock, tests/hostile) is no run letting go:
// exit 10 at once, naming it, with nothing touched and no wait.
TEST_F(UpdateEngineTest, ALockNameThatCannotBeOpenedEndsWith10AtOnce) {
  WriteBytes(pathOld, strOld);
  WriteBytes(pathNew, strNew);
  std::wstring pathLock = JoinPath(strApp, L"__quastor_lock__");
  ASSERT_TRUE(CreateDirectoryW(pathLock.c_str(), nullptr));
  EXPECT_EQ(10, Run({L"-enablelog", L"oldpath:" + pathOld, L"newpath:" + pathNew, L"silent:1"}));
  EXPECT_TRUE(g_arrPauses.empty()) << "the run waited for a lock no run holds";
  EXPECT_EQ(strOld, ReadBytes(pathOld));
  EXPECT_EQ(strNew, ReadBytes(pathNew));
  std::vector<std::wstring> arrLines = ReadRunLog(strLogs);
  ASSERT_FALSE(arrLines.empty());
  EXPECT_EQ(L"[Error] The folder's lock cannot be opened (10). File : \"" + pathLock + L"\". Error Code : 5",
            arrLines.back());
  RemoveDirectoryW(pathLock.c_str());
}

// Removing the staged copy's mark of the web may move its write time on
// (NTFS changes a file's time with its streams): the copy's identity is taken
// after that, so the placing, which requires the write time recorded, still
// finds the copy this run wrote. With a digest, as a single file and a list.
void MoveWriteTimeOn(const wchar_t* tszStaged) {
  std::filesystem::path path(tszStaged);
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
}

TEST_F(UpdateEngineTest, AWriteTimeMovedByRemovingTheMarkStillPlaces) {
  Sha256Digest digestNew;
  WriteBytes(pathNew, strNew);
  ASSERT_TRUE(HashFileSha256(pathNew.c_str(), digestNew));
  SetAfterMarkRemovedHook(MoveWriteTimeOn);
  for (bool bList : {false, true}) {
    WriteBytes(pathOld, strOld);
    WriteBytes(pathNew, strNew);
    EXPECT_EQ(0, Run(Arguments(bList, Sha256Text(digestNew)))) << (bList ? "a list" : "one file");
    EXPECT_EQ((std::map<std::wstring, std::string>{{L"prog", "new"}}), DiskState()) << (bList ? "a list" : "one file");
  }
  SetAfterMarkRemovedHook(nullptr);
}

// A staging name that no longer holds the copy this run wrote (another file
// put there, even one that took over its index) is never renamed into place:
// every try fails with ERROR_FILE_INVALID and the old file goes back.
TEST_F(UpdateEngineTest, AStagingNameHoldingAnotherFileIsNotPlaced) {
  WriteBytes(pathOld, strOld);
  WriteBytes(pathNew, strNew);
  g_onStage = [&](const std::wstring& strStage) {
    if (strStage != L"movedAside") return;
    DeleteFileW(pathStaged.c_str());
    WriteBytes(pathStaged, "someone else's program");
  };
  EXPECT_EQ(5, Run({L"-enablelog", L"oldpath:" + pathOld, L"newpath:" + pathNew, L"rollback:1", L"silent:1"}));
  g_onStage = nullptr;
  EXPECT_EQ(strOld, ReadBytes(pathOld));
  EXPECT_EQ(strNew, ReadBytes(pathNew));
  EXPECT_FALSE(PathExists(pathTemp));
  std::vector<std::wstring> arrLines = ReadRunLog(strLogs);
  EXPECT_NE(arrLines.end(), std::find(arrLines.begin(), arrLines.end(),
                                      L"[Error] Invalid updated file path (5). Error Code : 1006"));
}

}  // namespace

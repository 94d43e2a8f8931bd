// The updated program's first start watched ("healthcheck"), and the
// follow-up after every outcome ("autorunalways"), with real programs: the
// old and the new version are copies of the test helper of different sizes,
// and each start appends its size and environment to a report.
#include "driver/run.h"
#include "driver/update.h"

#include "support/test_support.h"

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace quastor;
using namespace quastor::test;

namespace {

void NoPause(DWORD) {}

class HealthCheckTest : public TempDirTest {
 protected:
  void SetUp() override {
    for (const wchar_t* tszName : {L"QUASTOR_EXIT_CODE", L"QUASTOR_RESULT_FILE", L"QUASTOR_READY_FILE"})
      SetEnvironmentVariableW(tszName, nullptr);
    pathSaved = std::filesystem::current_path();
    CreateDirectoryW(strApp.c_str(), nullptr);
    CreateDirectoryW(strLogs.c_str(), nullptr);
    std::filesystem::current_path(FsPath(strLogs));
    strHelper = ReadBytes(BuiltProgram(L"quastor_testhelper"));
    ASSERT_FALSE(strHelper.empty());
  }
  void TearDown() override {
    for (const wchar_t* tszName : {L"QUASTOR_EXIT_CODE", L"QUASTOR_RESULT_FILE", L"QUASTOR_READY_FILE"})
      SetEnvironmentVariableW(tszName, nullptr);
    std::filesystem::current_path(pathSaved);
  }

  // The old version at `pathOld`, the new one (larger) as its download.
  void WriteVersions(const std::wstring& pathOld, const std::wstring& pathNew) {
    WriteBytes(pathOld, strHelper);
    WriteBytes(pathNew, strHelper + std::string(4096, 'N'));
#ifndef _WIN32
    for (const std::wstring* p : {&pathOld, &pathNew})
      std::filesystem::permissions(FsPath(*p), std::filesystem::perms(0755));
#endif
  }
  std::string OldSize() const { return std::to_string(strHelper.size()); }
  std::string NewSize() const { return std::to_string(strHelper.size() + 4096); }

  int Run(const std::vector<std::wstring>& arrArgs) {
    std::vector<std::wstring> arrArgv = {L"quastor"};
    arrArgv.insert(arrArgv.end(), arrArgs.begin(), arrArgs.end());
    std::vector<const wchar_t*> arrPointers;
    for (const auto& str : arrArgv) arrPointers.push_back(str.c_str());
    arrPointers.push_back(nullptr);
    return RunQuastor(static_cast<int>(arrArgv.size()), arrPointers.data(), NoPause);
  }

  // The lines of the report, waiting until it has `nLines` (the restarted
  // old version writes after the run has ended).
  std::vector<std::string> Report(size_t nLines) const {
    std::vector<std::string> arr;
    WaitUntil([&] {
      arr.clear();
      std::istringstream in(ReadBytes(pathReport));
      std::string str;
      while (std::getline(in, str)) arr.push_back(str);
      return arr.size() >= nLines;
    }, 30000);
    return arr;
  }

  // The follow-up arguments: the report, then what the helper does.
  std::vector<std::wstring> FollowUp(const std::wstring& pathApp, const std::wstring& strBehaviour) const {
    return {L"autorunpath:" + pathApp, L"autorunarg:start " + QuoteArgument(pathReport) + L" " + strBehaviour};
  }

  std::filesystem::path pathSaved;
  std::string strHelper;
  std::wstring strApp = dir / L"app", strLogs = dir / L"logs";
  std::wstring pathOld = JoinPath(strApp, ProgramFileName(L"prog")), pathNew = dir / L"prog.new";
  std::wstring pathTemp = JoinPath(strApp, L"__quastor_temp__" + ProgramFileName(L"prog"));
  std::wstring pathReport = dir / L"report.txt", pathResult = dir / L"result.json";
};

// How the watched start ends decides: an exit other than 0 within the window
// puts the old version back and starts it; exit 0, readiness or a program
// still running at the end of the window keep the new version.
TEST_F(HealthCheckTest, TheWatchedStartDecidesBetweenTheNewVersionAndTheOld) {
  struct Row {
    const char* szName;
    const wchar_t* tszBehaviour;  // the helper's exit code, wait and "ready"
    const wchar_t* tszSeconds;    // the window
    int nExit;
    bool bNewKept;
  } arrRows[] = {
      {"exits 1 at once", L"1 0", L"30", 11, false},
      {"exits 0 at once", L"0 0", L"30", 0, true},
      {"still running at the end of the window", L"0 4000", L"1", 0, true},
      {"signals readiness, then runs on", L"3 20000 ready", L"600", 0, true},
  };
  size_t nRow = 0;
  for (const Row& row : arrRows) {
    // A folder of its own per row: a program an earlier row left running
    // keeps its image.
    std::wstring strRowApp = dir / (L"app" + std::to_wstring(++nRow));
    CreateDirectoryW(strRowApp.c_str(), nullptr);
    pathOld = JoinPath(strRowApp, ProgramFileName(L"prog"));
    pathTemp = JoinPath(strRowApp, L"__quastor_temp__" + ProgramFileName(L"prog"));
    DeleteFileW(pathReport.c_str());
    DeleteFileW(pathResult.c_str());
    WriteVersions(pathOld, pathNew);
    std::vector<std::wstring> arrArgs = {L"oldpath:" + pathOld, L"newpath:" + pathNew, L"silent:1",
                                         L"result:" + pathResult, std::wstring(L"healthcheck:") + row.tszSeconds};
    for (const auto& str : FollowUp(pathOld, row.tszBehaviour)) arrArgs.push_back(str);
    EXPECT_EQ(row.nExit, Run(arrArgs)) << row.szName;
    // The new version ran first; after an undo the old one ran again.
    std::vector<std::string> arrReport = Report(row.bNewKept ? 1 : 2);
    ASSERT_EQ(row.bNewKept ? 1u : 2u, arrReport.size()) << row.szName;
    EXPECT_EQ(NewSize() + " - -", arrReport[0]) << row.szName;
    if (!row.bNewKept) EXPECT_EQ(OldSize() + " - -", arrReport[1]) << row.szName;
    EXPECT_EQ(row.bNewKept ? strHelper.size() + 4096 : strHelper.size(), ReadBytes(pathOld).size()) << row.szName;
    EXPECT_EQ(!row.bNewKept, PathExists(pathNew)) << row.szName << ": the download stays only after an undo";
    EXPECT_FALSE(PathExists(pathTemp)) << row.szName;
    nlohmann::json result = nlohmann::json::parse(ReadBytes(pathResult));
    EXPECT_EQ(row.nExit, result["exitCode"].get<int>()) << row.szName;
    if (row.nExit == 11) {
      EXPECT_EQ(1, result["followUpExitCode"].get<int>()) << row.szName;
      EXPECT_EQ("healthCheck", result["step"].get<std::string>()) << row.szName;
    }
  }
}

#ifndef _WIN32
// The readiness folder is made only where no other user can rename entries:
// a temporary folder another user owns, or one all may write without the
// sticky bit, ends a health check with exit 9 naming it, before anything is
// touched; a sticky folder all may write (as /tmp) serves.
TEST_F(HealthCheckTest, TheReadinessFolderGoesOnlyWhereOthersCannotRenameEntries) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  struct passwd* pNobody = getpwnam("nobody");
  ASSERT_NE(pNobody, nullptr);
  const struct {
    const char* szName;
    uid_t uidOwner;
    mode_t mode;
    int nExit;
  } kRows[] = {
      {"a folder of another user's", pNobody->pw_uid, 0755, 9},
      {"a folder all may write", 0, 0777, 9},
      {"a sticky folder all may write", 0, 01777, 0},
  };
  const char* szSaved = std::getenv("TMPDIR");
  const std::string strSaved = szSaved ? szSaved : "";
  for (const auto& row : kRows) {
    std::wstring strTemp = dir / (L"tmp" + std::to_wstring(&row - kRows));
    ASSERT_TRUE(CreateDirectoryW(strTemp.c_str(), nullptr));
    ASSERT_EQ(0, chown(Utf8(strTemp).c_str(), row.uidOwner, 0)) << row.szName;
    ASSERT_EQ(0, chmod(Utf8(strTemp).c_str(), row.mode)) << row.szName;
    setenv("TMPDIR", Utf8(strTemp).c_str(), 1);
    DeleteFileW(pathResult.c_str());
    WriteVersions(pathOld, pathNew);
    std::vector<std::wstring> arrArgs = {L"oldpath:" + pathOld, L"newpath:" + pathNew, L"silent:1",
                                         L"result:" + pathResult, L"healthcheck:30"};
    for (const auto& str : FollowUp(pathOld, L"3 20000 ready")) arrArgs.push_back(str);
    EXPECT_EQ(row.nExit, Run(arrArgs)) << row.szName;
    nlohmann::json result = nlohmann::json::parse(ReadBytes(pathResult));
    if (row.nExit == 9) {
      EXPECT_EQ(strHelper.size(), ReadBytes(pathOld).size()) << row.szName << ": the old version is untouched";
      EXPECT_TRUE(PathExists(pathNew)) << row.szName;
      EXPECT_EQ("arguments", result["step"].get<std::string>()) << row.szName;
      EXPECT_EQ(5, result["errorCode"].get<int>()) << row.szName;
    } else {
      EXPECT_EQ(strHelper.size() + 4096, ReadBytes(pathOld).size()) << row.szName << ": the new version is kept";
    }
    EXPECT_TRUE(std::filesystem::is_empty(FsPath(strTemp))) << row.szName << ": the readiness folder is left";
  }
  if (szSaved) setenv("TMPDIR", strSaved.c_str(), 1);
  else unsetenv("TMPDIR");
}
#endif

// A list of three whose new version fails its start: all three are old again.
TEST_F(HealthCheckTest, AListWhoseNewVersionFailsIsPutBackWhole) {
  std::wstring pathList = dir / L"update.list";
  std::wstring strList;
  std::vector<std::wstring> arrOld, arrNew;
  for (int i = 0; i < 3; ++i) {
    arrOld.push_back(JoinPath(strApp, i == 0 ? ProgramFileName(L"prog") : L"data" + std::to_wstring(i)));
    arrNew.push_back(dir / (L"dl" + std::to_wstring(i)));
    WriteVersions(arrOld[i], arrNew[i]);
    strList += arrOld[i] + L"\t" + arrNew[i] + L"\n";
  }
  WriteBytes(pathList, Utf8(strList));
  std::vector<std::wstring> arrArgs = {L"list:" + pathList, L"silent:1", L"healthcheck:30"};
  for (const auto& str : FollowUp(arrOld[0], L"7 0")) arrArgs.push_back(str);
  EXPECT_EQ(11, Run(arrArgs));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(strHelper.size(), ReadBytes(arrOld[i]).size()) << Utf8(arrOld[i]);
    EXPECT_TRUE(PathExists(arrNew[i])) << Utf8(arrNew[i]);
  }
  EXPECT_EQ(2u, Report(2).size());
}

// A list that adds a file in a new folder and deletes one, whose new version
// fails its start: the deleted file is back, the added one and its folder gone.
TEST_F(HealthCheckTest, AListThatAddsAndDeletesIsPutBackWhole) {
  std::wstring pathList = dir / L"update.list";
  std::wstring pathProg = JoinPath(strApp, ProgramFileName(L"prog")), pathDeleted = JoinPath(strApp, L"old.dat");
  std::wstring pathFolder = JoinPath(strApp, L"plugins"), pathAdded = JoinPath(pathFolder, L"new.dat");
  std::wstring pathAddedNew = dir / L"new.dat";
  WriteVersions(pathProg, pathNew);
  WriteBytes(pathDeleted, "deleted by 2.0");
  WriteBytes(pathAddedNew, "added by 2.0");
  WriteBytes(pathList, Utf8(pathProg + L"\t" + pathNew + L"\nadd\t" + pathAdded + L"\t" + pathAddedNew + L"\ndelete\t" +
                            pathDeleted + L"\n"));
  std::vector<std::wstring> arrArgs = {L"list:" + pathList, L"silent:1", L"healthcheck:30", L"result:" + pathResult};
  for (const auto& str : FollowUp(pathProg, L"7 0")) arrArgs.push_back(str);
  EXPECT_EQ(11, Run(arrArgs));
  EXPECT_EQ(strHelper.size(), ReadBytes(pathProg).size());
  EXPECT_EQ("deleted by 2.0", ReadBytes(pathDeleted));
  EXPECT_FALSE(PathExists(pathFolder)) << "the folder made for the added file is left";
  EXPECT_EQ("added by 2.0", ReadBytes(pathAddedNew));
  EXPECT_EQ(2u, Report(2).size()) << "the old version is started again";
  for (const auto& entry : std::filesystem::directory_iterator(FsPath(strApp)))
    EXPECT_NE(0u, WideOf(entry.path().filename()).rfind(L"__quastor_", 0)) << Utf8(WideOf(entry.path().filename()));
  nlohmann::json result = nlohmann::json::parse(ReadBytes(pathResult));
  ASSERT_EQ(3u, result["files"].size());
  EXPECT_EQ("add", result["files"][1]["kind"].get<std::string>());
  EXPECT_EQ("delete", result["files"][2]["kind"].get<std::string>());
}

// With autorunalways:1 the program is started after every outcome that leaves
// it complete at its path, told the exit code and the result file; never
// when there is no old path.
TEST_F(HealthCheckTest, AutorunAlwaysStartsTheProgramAfterEveryOutcomeThatLeavesIt) {
  struct Row {
    const char* szName;
    std::function<void()> prepare;
    bool bWithOldPath;
    int nExit;
    bool bStarted;
  } arrRows[] = {
      {"a download that is missing (exit 5)", [&] { DeleteFileW(pathNew.c_str()); }, true, 5, true},
      {"a wrong digest (exit 8)", [] {}, true, 8, true},
      {"no oldpath (exit 3)", [] {}, false, 3, false},
  };
  for (const Row& row : arrRows) {
    DeleteFileW(pathReport.c_str());
    WriteVersions(pathOld, pathNew);
    row.prepare();
    std::vector<std::wstring> arrArgs = {L"newpath:" + pathNew, L"silent:1", L"result:" + pathResult,
                                         L"autorunalways:1"};
    if (row.bWithOldPath) arrArgs.push_back(L"oldpath:" + pathOld);
    if (row.nExit == 8) arrArgs.push_back(L"sha256:" + std::wstring(64, L'0'));
    for (const auto& str : FollowUp(pathOld, L"0 0")) arrArgs.push_back(str);
    EXPECT_EQ(row.nExit, Run(arrArgs)) << row.szName;
    if (row.bStarted) {
      std::vector<std::string> arrReport = Report(1);
      ASSERT_EQ(1u, arrReport.size()) << row.szName;
      EXPECT_EQ(OldSize() + " " + std::to_string(row.nExit) + " " + Utf8(pathResult), arrReport[0]) << row.szName;
    } else {
      Sleep(300);
      EXPECT_FALSE(PathExists(pathReport)) << row.szName << ": the program was started";
    }
    for (const wchar_t* tszName : {L"QUASTOR_EXIT_CODE", L"QUASTOR_RESULT_FILE"}) SetEnvironmentVariableW(tszName, nullptr);
  }
}

// A run killed during the window leaves the new version with its leftovers;
// the same command again finishes the commit.
TEST_F(HealthCheckTest, ARunKilledDuringTheWindowIsCommittedByTheSameCommandAgain) {
  WriteVersions(pathOld, pathNew);
  std::wstring strCommand = QuoteArgument(BuiltProgram(L"quastor")) + L" " + QuoteArgument(L"oldpath:" + pathOld) + L" " +
                            QuoteArgument(L"newpath:" + pathNew) + L" silent:1 healthcheck:2";
  for (const auto& str : FollowUp(pathOld, L"0 1500")) strCommand += L" " + QuoteArgument(str);
  {
    Process first(strCommand, strLogs);
    ASSERT_TRUE(first.Started());
    ASSERT_EQ(1u, Report(1).size()) << "the new version did not start";
    first.Kill();
  }
  EXPECT_EQ(strHelper.size() + 4096, ReadBytes(pathOld).size()) << "the new version stays in place";
  EXPECT_TRUE(PathExists(pathTemp)) << "with its leftovers";
  EXPECT_EQ(0, Run({L"oldpath:" + pathOld, L"newpath:" + pathNew, L"silent:1", L"healthcheck:2",
                    FollowUp(pathOld, L"0 0")[0], FollowUp(pathOld, L"0 0")[1]}));
  EXPECT_EQ(strHelper.size() + 4096, ReadBytes(pathOld).size());
  EXPECT_FALSE(PathExists(pathNew));
  EXPECT_FALSE(PathExists(pathTemp));
}

}  // namespace

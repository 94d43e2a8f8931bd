// The whole run in this process with a pause that only counts: the retry
// limits, the exact log, each exit code and what it leaves on disk. Real
// obstacles stand in the way: natively immutable files, under Windows files
// held open by another process or a running program's image.
#include "driver/run.h"
#include "driver/update.h"

#include "trust/file_hash.h"

#include "support/test_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace quastor;
using namespace quastor::test;

namespace {

// The pauses the run asked for, in order, and what the test does at each
// (called with the number of pauses so far).
std::vector<DWORD> g_arrPauses;
std::function<void(size_t)> g_onPause;
// What the test does once a stage of the update is done for every file.
std::function<void(const std::wstring&)> g_onStage;

void OnStage(const wchar_t* tszStage) {
  if (g_onStage) g_onStage(tszStage);
}

void CountPause(DWORD dwMilliseconds) {
  g_arrPauses.push_back(dwMilliseconds);
  if (g_onPause) g_onPause(g_arrPauses.size());
}

std::vector<DWORD> Pauses(size_t nCount, DWORD dwMilliseconds) { return std::vector<DWORD>(nCount, dwMilliseconds); }

class ReplacementTest : public ReplacementFilesTest {
 protected:
  void SetUp() override {
    pathSaved = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::path(dir.Path()));  // the log goes to the current folder
    g_arrPauses.clear();
    g_onPause = nullptr;
    g_onStage = nullptr;
    SetUpdateStageHook(OnStage);
  }
  void TearDown() override {
    g_onPause = nullptr;
    g_onStage = nullptr;
    SetUpdateStageHook(nullptr);
    std::filesystem::current_path(pathSaved);
  }

  // Runs with argument 0 "quastor" and gives the exit code; the full argument
  // vector is kept for the expected log.
  int Run(const std::vector<std::wstring>& arrArgs) {
    arrArgv.assign(1, L"quastor");
    arrArgv.insert(arrArgv.end(), arrArgs.begin(), arrArgs.end());
    std::vector<const wchar_t*> arrPointers;
    for (const auto& str : arrArgv) arrPointers.push_back(str.c_str());
    arrPointers.push_back(nullptr);
    return RunQuastor(static_cast<int>(arrArgv.size()), arrPointers.data(), CountPause);
  }
  int RunReplacement() {
    return Run({L"-enablelog", L"oldpath:" + pathOld, L"newpath:" + pathNew});
  }

  std::filesystem::path pathSaved;  // the current folder before the test
  std::vector<std::wstring> arrArgv;  // the arguments of the last run, argument 0 included
};

TEST_F(ReplacementTest, MissingOldFileIsTried15TimesThenExit4) {
  WriteBytes(pathNew, NewBytes());
  EXPECT_EQ(4, RunReplacement());
  EXPECT_EQ(Pauses(15, 2000), g_arrPauses);
  ExpectOnDisk(nullptr, "new", nullptr);
  ExpectedLog log;
  log.Start(arrArgv).Copy(pathNew, pathOld, 0, true).Move(pathOld, pathRename, 15, false);
  log.Line(L"[Error] Invalid old file path (4). Error Code : 2");
  ExpectSameLines(log.arrLines, ReadRunLog(dir.Path()));
}

// A file that someone puts at the old path after the move is never
// overwritten: every try of the placing fails on it, and the Error line
// carries the code of the last try. The first try of the staging fails on a
// folder left at the staging name, which no try may install or leave half made.
TEST_F(ReplacementTest, FileAppearingAtTheOldPathAfterTheMoveKeepsTheInstallFailing) {
  WriteOldAndNew();
  ASSERT_TRUE(CreateDirectoryW(pathStaged.c_str(), nullptr));
  g_onPause = [&](size_t nPauses) {
    if (nPauses == 1) RemoveDirectoryW(pathStaged.c_str());
  };
  g_onStage = [&](const std::wstring& strStage) {
    if (strStage == L"movedAside") WriteBytes(pathOld, "someone else's file");
  };
  EXPECT_EQ(5, RunReplacement());
  EXPECT_EQ(Pauses(16, 2000), g_arrPauses);
  EXPECT_EQ("someone else's file", ReadBytes(pathOld));
  EXPECT_FALSE(PathExists(pathStaged));
  ExpectOnDisk("", "new", "old");
  ExpectedLog log;
  log.Start(arrArgv).Copy(pathNew, pathOld, 1, true).Move(pathOld, pathRename, 0, true).Place(pathStaged, pathOld, 15, false);
  log.Line(L"[Error] Invalid updated file path (5). Error Code : 80");
  ExpectSameLines(log.arrLines, ReadRunLog(dir.Path()));
}

TEST_F(ReplacementTest, NoArgumentsAtAllEndWith0WithoutALog) {
  WriteOldAndNew();
  const wchar_t* arrNone[] = {nullptr};
  EXPECT_EQ(0, RunQuastor(0, arrNone, CountPause));
  EXPECT_EQ(0, RunQuastor(-1, arrNone, CountPause));
  EXPECT_TRUE(LogFilesIn(dir.Path()).empty());
  ExpectOnDisk("old", "new", nullptr);
}

// The old file cannot be moved for three tries, then is let go: the fourth
// try moves it and the run completes.
TEST_F(ReplacementTest, OldFileReleasedWithinTheLimitIsMovedAtTheNextTry) {
  WriteOldAndNew();
#ifdef _WIN32
  Holder holder(dir, pathOld);
  ASSERT_TRUE(holder.Holding());
  g_onPause = [&](size_t nPauses) {
    if (nPauses == 3) holder.Release();
  };
#else
  if (!CanSetImmutable(dir.Path())) GTEST_SKIP() << "chattr +i is not possible here (needs root on ext4 or similar)";
  ASSERT_TRUE(SetImmutable(pathOld, true));
  g_onPause = [&](size_t nPauses) {
    if (nPauses == 3) SetImmutable(pathOld, false);
  };
#endif
  EXPECT_EQ(0, RunReplacement());
  EXPECT_EQ(Pauses(3, 2000), g_arrPauses);
  ExpectOnDisk("new", nullptr, nullptr);
  ExpectedLog log;
  log.Start(arrArgv).Copy(pathNew, pathOld, 0, true).Move(pathOld, pathRename, 3, true).Place(pathStaged, pathOld, 0, true);
  log.Delete(pathNew, 0, true).Delete(pathRename, 0, true).End();
  ExpectSameLines(log.arrLines, ReadRunLog(dir.Path()));
}

TEST_F(ReplacementTest, NewFileThatCannotBeDeletedIsTried40TimesThenExit6) {
  WriteOldAndNew();
#ifdef _WIN32
  const wchar_t* tszCode = L"32";  // held without delete sharing: a sharing violation
  Holder holder(dir, pathNew);
  ASSERT_TRUE(holder.Holding());
#else
  const wchar_t* tszCode = L"5";  // immutable: access denied
  if (!CanSetImmutable(dir.Path())) GTEST_SKIP() << "chattr +i is not possible here (needs root on ext4 or similar)";
  ASSERT_TRUE(SetImmutable(pathNew, true));
#endif
  EXPECT_EQ(6, RunReplacement());
  EXPECT_EQ(Pauses(40, 500), g_arrPauses);
#ifdef _WIN32
  holder.Release();
#else
  SetImmutable(pathNew, false);
#endif
  ExpectOnDisk("new", "new", "old");
  ExpectedLog log;
  log.Start(arrArgv).Install(pathNew, pathOld, pathRename).Delete(pathNew, 40, false);
  log.Line(std::wstring(L"[Error] Timedout. Fail to delete old file(6). Error Code : ") + tszCode);
  ExpectSameLines(log.arrLines, ReadRunLog(dir.Path()));
}

TEST_F(ReplacementTest, MovedAsideFileThatCannotBeDeletedIsTried40TimesThenExit6With7) {
#ifdef _WIN32
  // As in a real update, the old file is a running program: it can be moved
  // aside, but its image cannot be deleted while it runs.
  pathOld = dir / L"app.exe";
  pathRename = dir / L"__quastor_temp__app.exe";
  pathStaged = dir / L"__quastor_new__app.exe";
  ASSERT_NE(FALSE, CopyFileW(BuiltProgram(L"quastor_testhelper").c_str(), pathOld.c_str(), TRUE));
  std::string strOldImage = ReadBytes(pathOld);
  WriteBytes(pathNew, NewBytes());
  Process running(QuoteArgument(pathOld) + L" wait " + QuoteArgument(dir / L"ready") + L" " + QuoteArgument(dir / L"release"));
  ASSERT_TRUE(running.Started());
  for (int i = 0; i < 3000 && !PathExists(dir / L"ready"); ++i) Sleep(10);
  ASSERT_TRUE(PathExists(dir / L"ready"));
  const wchar_t* tszCode = L"5";
  std::vector<DWORD> arrExpectedPauses = Pauses(40, 500);
  size_t nNewFailures = 0;
#else
  // The new file resists one delete; at that pause the moved-aside file
  // becomes immutable and the new file is let go.
  if (!CanSetImmutable(dir.Path())) GTEST_SKIP() << "chattr +i is not possible here (needs root on ext4 or similar)";
  WriteOldAndNew();
  std::string strOldImage = OldBytes();
  ASSERT_TRUE(SetImmutable(pathNew, true));
  g_onPause = [&](size_t nPauses) {
    if (nPauses != 1) return;
    SetImmutable(pathRename, true);
    SetImmutable(pathNew, false);
  };
  const wchar_t* tszCode = L"5";
  std::vector<DWORD> arrExpectedPauses = Pauses(41, 500);
  size_t nNewFailures = 1;
#endif
  EXPECT_EQ(6, RunReplacement());
  EXPECT_EQ(arrExpectedPauses, g_arrPauses);
#ifdef _WIN32
  WriteBytes(dir / L"release", "");
  EXPECT_EQ(0u, running.Wait(30000));
#else
  SetImmutable(pathRename, false);
#endif
  EXPECT_TRUE(ReadBytes(pathOld) == NewBytes()) << "the new file is installed";
  EXPECT_FALSE(PathExists(pathNew));
  EXPECT_TRUE(ReadBytes(pathRename) == strOldImage) << "the old file stays under its temporary name";
  ExpectedLog log;
  log.Start(arrArgv).Install(pathNew, pathOld, pathRename);
  log.Delete(pathNew, nNewFailures, true).Delete(pathRename, 40, false);
  log.Line(std::wstring(L"[Error] Timedout. Fail to delete old file(7). Error Code : ") + tszCode);
  ExpectSameLines(log.arrLines, ReadRunLog(dir.Path()));
}

TEST_F(ReplacementTest, FollowUpThatCannotStartEndsWith7AfterTheReplacement) {
  std::wstring strFolder = dir / L"follow up";
  CreateDirectoryW(strFolder.c_str(), nullptr);
  std::wstring pathNoProgram = JoinPath(strFolder, quastor::test::ProgramFileName(L"no program"));
  WriteBytes(pathNoProgram, "plain text, no program\n");
  std::filesystem::permissions(std::filesystem::path(pathNoProgram), std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  struct Row {
    const char* szName;       // the situation
    std::wstring pathAutoRun;  // the follow-up program
    const wchar_t* tszCode;   // the error code the Error line shows; null: any
  } arrRows[] = {
      {"a file that is no program", pathNoProgram, nullptr},
  };
  for (const Row& row : arrRows) {
    for (const auto& strName : LogFilesIn(dir.Path())) DeleteFileW((dir / strName).c_str());
    WriteOldAndNew();
    EXPECT_EQ(7, Run({L"-enablelog", L"oldpath:" + pathOld, L"newpath:" + pathNew, L"autorunpath:" + row.pathAutoRun,
                      L"autorunarg:--flag value"}))
        << row.szName;
    EXPECT_TRUE(g_arrPauses.empty());
    ExpectOnDisk("new", nullptr, nullptr);
    std::vector<std::wstring> arrLines = ReadRunLog(dir.Path());
    const std::wstring strErrorStart = L"[Error] Invalid auto run path(7). Error Code : ";
    if (!row.tszCode && !arrLines.empty() && arrLines.back().rfind(strErrorStart, 0) == 0 &&
        arrLines.back() != strErrorStart + L"0")
      arrLines.back() = strErrorStart + L"?";
    ExpectedLog log;
    log.Start(arrArgv).Install(pathNew, pathOld, pathRename);
    log.Delete(pathNew, 0, true).Delete(pathRename, 0, true);
    log.Line(L"[Trace] 자동 실행 파일 : \"\"" + row.pathAutoRun + L"\" --flag value\"");
    log.Line(strErrorStart + (row.tszCode ? row.tszCode : L"?"));
    ExpectSameLines(log.arrLines, arrLines);
  }
}

}  // namespace

namespace {

// A run that finds the old path empty and the old file under its temporary
// name goes on from there, whatever was left at the staging name; so a run
// again after an exit 5 or an interruption completes the update.
TEST_F(ReplacementTest, RunAfterAnInterruptedOneCompletesTheUpdate) {
  struct Row {
    const char* szName;   // what the earlier run left
    const char* szStaged;  // at the staging name, or null for nothing
  } arrRows[] = {
      {"the old file aside", nullptr},
      {"the old file aside and part of a staged copy", "part of"},
  };
  for (const Row& row : arrRows) {
    for (const auto& strName : LogFilesIn(dir.Path())) DeleteFileW((dir / strName).c_str());
    DeleteFileW(pathOld.c_str());
    WriteBytes(pathRename, OldBytes());
    WriteBytes(pathNew, NewBytes());
    if (row.szStaged) WriteBytes(pathStaged, row.szStaged);
    EXPECT_EQ(0, RunReplacement()) << row.szName;
    EXPECT_TRUE(g_arrPauses.empty()) << row.szName;
    ExpectOnDisk("new", nullptr, nullptr);
    ExpectedLog log;
    log.Start(arrArgv).Copy(pathNew, pathOld, 0, true);
    log.Line(L"[Trace] 이전 실행에서 이동된 파일 사용 : \"" + pathRename + L"\"");
    log.Place(pathStaged, pathOld, 0, true).Delete(pathNew, 0, true).Delete(pathRename, 0, true).End();
    ExpectSameLines(log.arrLines, ReadRunLog(dir.Path()));
  }
}

// A staging that gives up leaves the old file in place: there is nothing
// to roll back. A folder at the staging name keeps every try failing.
TEST_F(ReplacementTest, StagingThatGivesUpLeavesTheOldFileInPlace) {
  for (const wchar_t* tszRollback : {L"", L"rollback:1"}) {
    for (const auto& strName : LogFilesIn(dir.Path())) DeleteFileW((dir / strName).c_str());
    WriteOldAndNew();
    ASSERT_TRUE(CreateDirectoryW(pathStaged.c_str(), nullptr) || std::filesystem::is_directory(FsPath(pathStaged)));
    g_arrPauses.clear();
    std::vector<std::wstring> arrArgs = {L"-enablelog", L"oldpath:" + pathOld, L"newpath:" + pathNew};
    if (*tszRollback) arrArgs.push_back(tszRollback);
    EXPECT_EQ(5, Run(arrArgs)) << Utf8(tszRollback);
    EXPECT_EQ(Pauses(15, 2000), g_arrPauses) << Utf8(tszRollback);
    RemoveDirectoryW(pathStaged.c_str());
    ExpectOnDisk("old", "new", nullptr);
    ExpectedLog log;
    log.Start(arrArgv).Copy(pathNew, pathOld, 15, false);
    log.Line(L"[Error] Invalid updated file path (5). Error Code : 5");
    ExpectSameLines(log.arrLines, ReadRunLog(dir.Path()));
  }
}

// A placing that gives up leaves the old file aside, or with rollback:1
// moves it back; only the value 1 turns that on. The move back never
// replaces a file that appeared at the old path meanwhile.
TEST_F(ReplacementTest, RollbackPutsTheOldFileBackWhenThePlacingGivesUp) {
  struct Row {
    const char* szName;
    const wchar_t* tszRollback;  // the argument, or null for none
    bool bForeignFile;           // after the move aside a file appears at the old path; else the staged copy goes
    const char* szAtOld;         // what the old path holds at the end: "old", "" (none) or the foreign text
    const char* szAtTemp;        // what the temporary name holds: "old" or null
    const wchar_t* tszPlaceCode;  // the code of the placing's last try
  } arrRows[] = {
      {"no rollback key", nullptr, false, "", "old", L"2"},
      {"rollback:1", L"rollback:1", false, "old", nullptr, L"2"},
      {"rollback:0", L"rollback:0", false, "", "old", L"2"},
      {"rollback:yes", L"rollback:yes", false, "", "old", L"2"},
      {"a file appeared, no rollback", nullptr, true, "someone else's file", "old", L"80"},
      {"a file appeared, rollback:1", L"rollback:1", true, "someone else's file", "old", L"80"},
  };
  for (const Row& row : arrRows) {
    for (const auto& strName : LogFilesIn(dir.Path())) DeleteFileW((dir / strName).c_str());
    DeleteFileW(pathOld.c_str());
    DeleteFileW(pathRename.c_str());
    WriteOldAndNew();
    g_arrPauses.clear();
    g_onStage = [&](const std::wstring& strStage) {
      if (strStage != L"movedAside") return;
      if (row.bForeignFile) WriteBytes(pathOld, "someone else's file");
      else DeleteFileW(pathStaged.c_str());
    };
    std::vector<std::wstring> arrArgs = {L"-enablelog", L"oldpath:" + pathOld, L"newpath:" + pathNew};
    if (row.tszRollback) arrArgs.push_back(row.tszRollback);
    EXPECT_EQ(5, Run(arrArgs)) << row.szName;
    bool bMoveBack = row.tszRollback && std::wstring(row.tszRollback) == L"rollback:1";
    EXPECT_EQ(Pauses(bMoveBack && row.bForeignFile ? 30 : 15, 2000), g_arrPauses) << row.szName;
    if (*row.szAtOld) EXPECT_EQ(std::string(row.szAtOld) == "old" ? OldBytes() : row.szAtOld, ReadBytes(pathOld)) << row.szName;
    else EXPECT_FALSE(PathExists(pathOld)) << row.szName;
    if (row.szAtTemp) EXPECT_EQ(OldBytes(), ReadBytes(pathRename)) << row.szName;
    else EXPECT_FALSE(PathExists(pathRename)) << row.szName;
    EXPECT_EQ(NewBytes(), ReadBytes(pathNew)) << row.szName;
    EXPECT_FALSE(PathExists(pathStaged)) << row.szName;
    ExpectedLog log;
    log.Start(arrArgv).Copy(pathNew, pathOld, 0, true).Move(pathOld, pathRename, 0, true);
    log.Place(pathStaged, pathOld, 15, false);
    log.Line(std::wstring(L"[Error] Invalid updated file path (5). Error Code : ") + row.tszPlaceCode);
    if (bMoveBack) {
      log.Move(pathRename, pathOld, row.bForeignFile ? 15 : 0, !row.bForeignFile);
      if (row.bForeignFile) log.Line(L"[Error] Fail to restore old file (5). Error Code : 183");
    }
    ExpectSameLines(log.arrLines, ReadRunLog(dir.Path()));
  }
}

#ifndef _WIN32
// The installed file keeps the old file's mode, owner and group, whatever the
// download had; set-user-ID and set-group-ID come only from the old file.
TEST_F(ReplacementTest, InstalledFileKeepsTheOldFilesModeAndOwner) {
  struct Row {
    const char* szName;
    mode_t modeOld, modeNew;  // before the run
    bool bOldOwnedByOther;    // the old file belongs to another user and group (root only)
    mode_t modeInstalled;     // what the old path has afterwards
  } arrRows[] = {
      {"a program stays executable", 0755, 0644, false, 0755},
      {"a private file stays private", 0600, 0666, false, 0600},
      {"no set-user-ID from the download", 0755, 04755, false, 0755},
      {"set-user-ID kept with its owner", 04755, 0755, true, 04755},
      {"group and owner kept", 0750, 0777, true, 0750},
  };
  const bool bRoot = geteuid() == 0;
  for (const Row& row : arrRows) {
    if (row.bOldOwnedByOther && !bRoot) continue;
    WriteOldAndNew();
    const std::string strOld = Utf8(pathOld), strNew = Utf8(pathNew);
    if (row.bOldOwnedByOther) {
      ASSERT_EQ(0, chown(strOld.c_str(), 65534, 65534)) << row.szName;
    }
    ASSERT_EQ(0, chmod(strOld.c_str(), row.modeOld)) << row.szName;
    ASSERT_EQ(0, chmod(strNew.c_str(), row.modeNew)) << row.szName;
    EXPECT_EQ(0, Run({L"oldpath:" + pathOld, L"newpath:" + pathNew})) << row.szName;
    ExpectOnDisk("new", nullptr, nullptr);
    struct stat st = {};
    ASSERT_EQ(0, stat(strOld.c_str(), &st)) << row.szName;
    EXPECT_EQ(row.modeInstalled, st.st_mode & 07777) << row.szName << ": mode " << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(row.bOldOwnedByOther ? 65534u : geteuid(), st.st_uid) << row.szName;
    EXPECT_EQ(row.bOldOwnedByOther ? 65534u : getegid(), st.st_gid) << row.szName;
  }
}
#endif

}  // namespace

namespace {

// Three files replaced as one update from a list: two old files in the test's
// folder, one in a folder of its own, their downloads in another.
class ListReplacementTest : public ReplacementTest {
 protected:
  struct Listed {
    std::wstring pathOld, pathNew, pathTemp, pathStaged;
    std::string strOld, strNew;
  };

  void SetUp() override {
    ReplacementTest::SetUp();
    CreateDirectoryW((dir / L"sub").c_str(), nullptr);
    CreateDirectoryW((dir / L"dl").c_str(), nullptr);
    const std::wstring arrFolders[] = {dir.Path(), dir.Path(), dir / L"sub"};
    for (int i = 0; i < 3; ++i) {
      std::wstring strName = L"file" + std::to_wstring(i + 1) + L".bin";
      Listed file;
      file.pathOld = JoinPath(arrFolders[i], strName);
      file.pathNew = JoinPath(dir / L"dl", strName);
      file.pathTemp = JoinPath(arrFolders[i], L"__quastor_temp__" + strName);
      file.pathStaged = JoinPath(arrFolders[i], L"__quastor_new__" + strName);
      file.strOld = "old " + std::to_string(i + 1) + std::string(1000 * (i + 1), 'o');
      file.strNew = "NEW " + std::to_string(i + 1) + std::string(1500 * (i + 1), 'n');
      arrFiles.push_back(file);
    }
    pathList = dir / L"update.list";
  }

  void WriteFiles() {
    for (const Listed& file : arrFiles) {
      WriteBytes(file.pathOld, file.strOld);
      WriteBytes(file.pathNew, file.strNew);
    }
  }
  std::wstring ListText() const {
    std::wstring str = L"# three files\r\n";
    for (const Listed& file : arrFiles) str += file.pathOld + L"\t" + file.pathNew + L"\r\n";
    return str;
  }
  int RunList(const std::vector<std::wstring>& arrMore = {}) {
    std::vector<std::wstring> arrArgs = {L"-enablelog", L"list:" + pathList};
    arrArgs.insert(arrArgs.end(), arrMore.begin(), arrMore.end());
    for (const auto& strName : LogFilesIn(dir.Path())) DeleteFileW((dir / strName).c_str());
    g_arrPauses.clear();
    return Run(arrArgs);
  }
  // Every old file in place and every download there, or every file new and
  // nothing else left; no staging file either way.
  void ExpectAll(bool bNew, const std::string& strRow) {
    for (const Listed& file : arrFiles) {
      EXPECT_TRUE(ReadBytes(file.pathOld) == (bNew ? file.strNew : file.strOld))
          << strRow << ": " << Utf8(file.pathOld) << " should hold the " << (bNew ? "new" : "old") << " content";
      EXPECT_EQ(!bNew, ReadBytes(file.pathNew) == file.strNew) << strRow << ": " << Utf8(file.pathNew);
      EXPECT_FALSE(PathExists(file.pathTemp)) << strRow << ": " << Utf8(file.pathTemp) << " left";
      EXPECT_FALSE(PathExists(file.pathStaged)) << strRow << ": " << Utf8(file.pathStaged) << " left";
    }
  }

  // Runs the list and stops it, as a kill would, once `tszStage` is done:
  // what the run changed stays as it is. True when it stopped there.
  bool RunStoppedAfter(const wchar_t* tszStage) {
    struct Stop {};
    g_onStage = [&](const std::wstring& strStage) {
      if (strStage == tszStage) throw Stop();
    };
    bool bStopped = false;
    try {
      RunList();
    } catch (const Stop&) {
      bStopped = true;
    }
    g_onStage = nullptr;
    return bStopped;
  }

  // No name of the program's own (temporary, staging, lock or marker) is
  // left in the folders of the list.
  bool RunsOwnNamesGone() const {
    for (const std::wstring& strFolder : {dir.Path(), dir / L"sub"})
      for (const auto& entry : std::filesystem::directory_iterator(FsPath(strFolder)))
        if (WideOf(entry.path().filename()).rfind(L"__quastor_", 0) == 0) return false;
    return true;
  }

  std::vector<Listed> arrFiles;
  std::wstring pathList;
};

TEST_F(ListReplacementTest, ThreeFilesFromAListInEachEncoding) {
  struct Row {
    const char* szName;
    std::string strBytes;
  } arrRows[] = {
      {"UTF-8", Utf8(ListText())},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + Utf8(ListText())},
      {"UTF-16 LE", Utf16Bytes(ListText(), false)},
      {"UTF-16 BE", Utf16Bytes(ListText(), true)},
  };
  for (const Row& row : arrRows) {
    WriteFiles();
    WriteBytes(pathList, row.strBytes);
    EXPECT_EQ(0, RunList()) << row.szName;
    EXPECT_TRUE(g_arrPauses.empty()) << row.szName;
    ExpectAll(true, row.szName);
    ExpectedLog log;
    log.Start(arrArgv);
    for (size_t i = 0; i < arrFiles.size(); ++i) log.ListLine(static_cast<unsigned>(i + 2), L"replace", arrFiles[i].pathOld);
    for (const Listed& file : arrFiles) log.Copy(file.pathNew, file.pathOld, 0, true);
    for (const Listed& file : arrFiles) log.Move(file.pathOld, file.pathTemp, 0, true);
    for (const Listed& file : arrFiles) log.Move(file.pathStaged, file.pathOld, 0, true);
    for (const Listed& file : arrFiles) log.Delete(file.pathNew, 0, true);
    for (const Listed& file : arrFiles) log.Delete(file.pathTemp, 0, true);
    log.End();
    ExpectSameLines(log.arrLines, ReadRunLog(dir.Path()));
  }
}

// The third old file cannot be moved: the two moved before it come back, the
// staged copies go, and the run ends with the move's exit code.
TEST_F(ListReplacementTest, OldFileThatCannotBeMovedUndoesTheWholeUpdate) {
  WriteFiles();
  WriteBytes(pathList, Utf8(ListText()));
#ifdef _WIN32
  Holder holder(dir, arrFiles[2].pathOld);
  ASSERT_TRUE(holder.Holding());
  const wchar_t* tszCode = L"32";
#else
  if (!CanSetImmutable(dir.Path())) GTEST_SKIP() << "chattr +i is not possible here (needs root on ext4 or similar)";
  ASSERT_TRUE(SetImmutable(arrFiles[2].pathOld, true));
  const wchar_t* tszCode = L"5";
#endif
  EXPECT_EQ(4, RunList());
#ifdef _WIN32
  holder.Release();
#else
  SetImmutable(arrFiles[2].pathOld, false);
#endif
  EXPECT_EQ(Pauses(15, 2000), g_arrPauses);
  ExpectAll(false, "held");
  ExpectedLog log;
  log.Start(arrArgv);
  for (size_t i = 0; i < arrFiles.size(); ++i) log.ListLine(static_cast<unsigned>(i + 2), L"replace", arrFiles[i].pathOld);
  for (const Listed& file : arrFiles) log.Copy(file.pathNew, file.pathOld, 0, true);
  log.Move(arrFiles[0].pathOld, arrFiles[0].pathTemp, 0, true).Move(arrFiles[1].pathOld, arrFiles[1].pathTemp, 0, true);
  log.Move(arrFiles[2].pathOld, arrFiles[2].pathTemp, 15, false);
  log.Line(L"[Trace] 목록 4번째 줄 : \"" + arrFiles[2].pathNew + L"\"");  // the list's comment is line 1
  log.Line(std::wstring(L"[Error] Invalid old file path (4). Error Code : ") + tszCode);
  log.Move(arrFiles[1].pathTemp, arrFiles[1].pathOld, 0, true).Move(arrFiles[0].pathTemp, arrFiles[0].pathOld, 0, true);
  ExpectSameLines(log.arrLines, ReadRunLog(dir.Path()));
}

// Failures in the two install steps undo everything too: a staging copy that
// cannot be made (a folder sits at its name), and a staged copy that is gone
// when it should be renamed into place, after two files already were. It is
// taken away at the one pause of a move that fails once.
TEST_F(ListReplacementTest, InstallThatGivesUpUndoesTheWholeUpdate) {
  WriteFiles();
  WriteBytes(pathList, Utf8(ListText()));
  ASSERT_TRUE(CreateDirectoryW(arrFiles[2].pathStaged.c_str(), nullptr));
  EXPECT_EQ(5, RunList()) << "staging";
  RemoveDirectoryW(arrFiles[2].pathStaged.c_str());
  EXPECT_EQ(Pauses(15, 2000), g_arrPauses) << "staging";
  ExpectAll(false, "staging");

  WriteFiles();
#ifdef _WIN32
  Holder holder(dir, arrFiles[2].pathOld);
  ASSERT_TRUE(holder.Holding());
  g_onPause = [&](size_t nPauses) {
    if (nPauses != 1) return;
    holder.Release();
    DeleteFileW(arrFiles[2].pathStaged.c_str());
  };
#else
  if (!CanSetImmutable(dir.Path())) GTEST_SKIP() << "chattr +i is not possible here (needs root on ext4 or similar)";
  ASSERT_TRUE(SetImmutable(arrFiles[2].pathOld, true));
  g_onPause = [&](size_t nPauses) {
    if (nPauses != 1) return;
    SetImmutable(arrFiles[2].pathOld, false);
    DeleteFileW(arrFiles[2].pathStaged.c_str());
  };
#endif
  EXPECT_EQ(5, RunList()) << "renaming into place";
  g_onPause = nullptr;
  std::vector<DWORD> arrExpected = Pauses(16, 2000);
  EXPECT_EQ(arrExpected, g_arrPauses) << "renaming into place";
  ExpectAll(false, "renaming into place");
}

// A run stopped after any stage leaves each file in a state the same
// command recognises, and that command then completes the update, whatever
// an older update left at the temporary names.
TEST_F(ListReplacementTest, RunAfterAnInterruptedOneCompletesTheUpdate) {
  struct Row {
    const char* szName;
    const wchar_t* tszStopAfter;  // the stage the first run is stopped after; null: no first run
  } arrRows[] = {
      {"staging was under way, leftovers at the temporary names", nullptr},
      {"stopped once everything was staged", L"staged"},
      {"stopped once every old file was aside", L"movedAside"},
      {"stopped once everything was in place", L"placed"},
      {"stopped once the downloads were deleted", L"deletedNew"},
  };
  for (const Row& row : arrRows) {
    for (const Listed& file : arrFiles)
      for (const std::wstring* p : {&file.pathOld, &file.pathNew, &file.pathTemp, &file.pathStaged}) DeleteFileW(p->c_str());
    WriteFiles();
    WriteBytes(pathList, Utf8(ListText()));
    if (row.tszStopAfter) {
      EXPECT_TRUE(RunStoppedAfter(row.tszStopAfter)) << row.szName;
      // The updater keeps its downloads until it sees the outcome.
      for (const Listed& file : arrFiles)
        if (!PathExists(file.pathNew)) WriteBytes(file.pathNew, file.strNew);
    } else {
      WriteBytes(arrFiles[0].pathStaged, "part of");
      WriteBytes(arrFiles[2].pathTemp, "left by a much older run");
    }
    EXPECT_EQ(0, RunList()) << row.szName;
    EXPECT_TRUE(g_arrPauses.empty()) << row.szName;
    ExpectAll(true, row.szName);
    EXPECT_TRUE(RunsOwnNamesGone()) << row.szName;
  }
}

// What an earlier update left at a temporary name is never taken for this
// update's own: an undo does not put it over the file in place, and it does
// not stand in for missing downloads.
TEST_F(ListReplacementTest, ALeftoverOfAnEarlierUpdateIsNotThisUpdatesOwn) {
  const std::string strStale = "two versions back";
  // The first file ships unchanged; the third cannot be moved aside.
  WriteFiles();
  WriteBytes(arrFiles[0].pathNew, arrFiles[0].strOld);
  WriteBytes(arrFiles[0].pathTemp, strStale);
  WriteBytes(pathList, Utf8(ListText()));
#ifdef _WIN32
  Holder holder(dir, arrFiles[2].pathOld);
  ASSERT_TRUE(holder.Holding());
#else
  if (!CanSetImmutable(dir.Path())) GTEST_SKIP() << "chattr +i is not possible here (needs root on ext4 or similar)";
  ASSERT_TRUE(SetImmutable(arrFiles[2].pathOld, true));
#endif
  EXPECT_EQ(4, RunList()) << "the third file cannot be moved";
#ifdef _WIN32
  holder.Release();
#else
  SetImmutable(arrFiles[2].pathOld, false);
#endif
  EXPECT_EQ(arrFiles[0].strOld, ReadBytes(arrFiles[0].pathOld)) << "the undo put a leftover over the file in place";
  EXPECT_EQ(arrFiles[1].strOld, ReadBytes(arrFiles[1].pathOld));
  EXPECT_EQ(arrFiles[2].strOld, ReadBytes(arrFiles[2].pathOld));

  // Every download missing, a leftover beside a file in place: nothing to install.
  for (const Listed& file : arrFiles) DeleteFileW(file.pathNew.c_str());
  WriteBytes(arrFiles[0].pathTemp, strStale);
  EXPECT_EQ(5, RunList()) << "no download, only a leftover";
  EXPECT_EQ(strStale, ReadBytes(arrFiles[0].pathTemp));
  for (const Listed& file : arrFiles) EXPECT_EQ(file.strOld, ReadBytes(file.pathOld)) << Utf8(file.pathOld);
  std::vector<std::wstring> arrLines = ReadRunLog(dir.Path());
  EXPECT_EQ(L"[Error] Invalid updated file path (5). Error Code : 2", arrLines.empty() ? L"" : arrLines.back());
}

// A list that cannot be used ends with exit 9 before anything is touched, its
// Error line naming the line; a download that cannot be used, with exit 5.
TEST_F(ListReplacementTest, BadListOrDownloadIsRefusedBeforeAnythingIsTouched) {
  struct Row {
    const char* szName;
    std::function<std::string()> listBytes;  // what the list file holds; null: no list file
    std::vector<std::wstring> arrMore;       // further arguments
    int nExit;
    std::wstring strError;                   // the start of the Error line
  } arrRows[] = {
      {"no list file", nullptr, {}, 9, L"[Error] Invalid argument (9). Key : list, Line : 0, the list cannot be opened. Error Code : 2"},
      {"with oldpath", [&] { return Utf8(ListText()); }, {L"oldpath:" + arrFiles[0].pathOld}, 9,
       L"[Error] Invalid argument (9). Key : list, Line : 0, given together with oldpath or newpath. Error Code : 87"},
      {"a malformed line", [&] { return Utf8(ListText()) + "\n" + Utf8(arrFiles[0].pathOld) + "\n"; }, {}, 9,
       L"[Error] Invalid argument (9). Key : list, Line : 6, no TAB between the old and the new path. Error Code : 0"},
      {"a download missing",
       [&] {
         DeleteFileW(arrFiles[1].pathNew.c_str());
         return Utf8(ListText());
       },
       {}, 5, L"[Error] Invalid updated file path (5). Error Code : 2"},
      {"a download that is another file's old file",
       [&] {
         std::wstring str = ListText();
         size_t n = str.find(arrFiles[2].pathNew);
         str.replace(n, arrFiles[2].pathNew.size(), arrFiles[0].pathOld);
         return Utf8(str);
       },
       {}, 5, L"[Error] Invalid updated file path (5). Error Code : 87"},
  };
  for (const Row& row : arrRows) {
    WriteFiles();
    DeleteFileW(pathList.c_str());
    if (row.listBytes) WriteBytes(pathList, row.listBytes());
    std::map<std::wstring, std::string> mapBefore;
    for (const Listed& file : arrFiles)
      for (const std::wstring* p : {&file.pathOld, &file.pathNew}) mapBefore[*p] = ReadBytes(*p);
    EXPECT_EQ(row.nExit, RunList(row.arrMore)) << row.szName;
    EXPECT_TRUE(g_arrPauses.empty()) << row.szName;
    for (const auto& item : mapBefore)
      EXPECT_TRUE(ReadBytes(item.first) == item.second) << row.szName << ": " << Utf8(item.first) << " changed";
    for (const Listed& file : arrFiles) {
      EXPECT_FALSE(PathExists(file.pathTemp)) << row.szName;
      EXPECT_FALSE(PathExists(file.pathStaged)) << row.szName;
    }
    std::vector<std::wstring> arrLines = ReadRunLog(dir.Path());
    ASSERT_FALSE(arrLines.empty()) << row.szName;
    EXPECT_EQ(Utf8(row.strError), Utf8(arrLines.back())) << row.szName;
  }
}

// Rewrites the third download, as a second writer would, right before it is
// staged.
void ChangeThirdDownload(const wchar_t* tszPathNew) {
  std::wstring strPath = tszPathNew;
  if (strPath.size() >= 9 && strPath.compare(strPath.size() - 9, 9, L"file3.bin") == 0) WriteBytes(strPath, "changed");
}

// Each line's digest: checked on every download before anything is touched,
// and on every staged copy before any old file moves. A mismatch anywhere
// leaves every old file and every download as they were.
TEST_F(ListReplacementTest, DigestsOnTheLinesAreCheckedTwice) {
  struct Row {
    const char* szName;
    int nWrongLine;     // the line (1 to 3) given a wrong digest, or 0
    bool bChangeThird;  // the third download changes before it is staged
    std::vector<std::wstring> arrMore;  // more arguments
    int nExit;
  };
  const Row kRows[] = {
      {"all digests match", 0, false, {}, kExitDone},
      {"the second digest is wrong", 2, false, {}, kExitBadHash},
      {"the third download changes before it is staged", 0, true, {}, kExitBadHash},
      {"one sha256 key for the whole list", 0, false, {L"sha256:" + std::wstring(64, L'a')}, kExitBadArgument},
  };
  for (const Row& row : kRows) {
    WriteFiles();
    std::wstring strList;
    for (size_t i = 0; i < arrFiles.size(); ++i) {
      Sha256Digest digest = {};
      ASSERT_NE(FALSE, HashFileSha256(arrFiles[i].pathNew.c_str(), digest));
      if (static_cast<int>(i) + 1 == row.nWrongLine) digest[0] ^= 1;
      strList += arrFiles[i].pathOld + L"\t" + arrFiles[i].pathNew + L"\t" + Sha256Text(digest) + L"\n";
    }
    WriteBytes(pathList, Utf8(strList));
    if (row.bChangeThird) SetBeforeStagedCopyHook(ChangeThirdDownload);
    int nExit = RunList(row.arrMore);
    SetBeforeStagedCopyHook(nullptr);
    EXPECT_EQ(row.nExit, nExit) << row.szName;
    EXPECT_TRUE(g_arrPauses.empty()) << row.szName;
    if (row.bChangeThird) {
      EXPECT_EQ("changed", ReadBytes(arrFiles[2].pathNew)) << row.szName;
      WriteBytes(arrFiles[2].pathNew, arrFiles[2].strNew);  // so that the check below sees the rest
    }
    ExpectAll(row.nExit == kExitDone, row.szName);
    std::vector<std::wstring> arrLog = ReadRunLog(dir.Path());
    const std::wstring strHashLine = L"[Trace] 파일 해시 확인 : \"";
    size_t nHashLines = 0;
    for (const auto& strLine : arrLog)
      if (strLine.compare(0, strHashLine.size(), strHashLine) == 0) ++nHashLines;
    size_t nExpectedHashLines = row.nExit == kExitDone ? 6 : row.nWrongLine ? 2 : row.bChangeThird ? 6 : 0;
    EXPECT_EQ(nExpectedHashLines, nHashLines) << row.szName << ": the downloads, then the staged copies";
  }
}

}  // namespace

#ifndef _WIN32
namespace {

// The disk fills while the third download is staged: the staging copies go,
// no old file has left its place, and the Error line has the true cause.
TEST_F(ListReplacementTest, FullDiskWhileStagingTheThirdFileLeavesEveryOldFileInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::wstring strDisk = dir / L"sub";
  std::string strMount = "mount -t tmpfs -o size=256k tmpfs '" + Utf8(strDisk) + "' 2>/dev/null";
  if (std::system(strMount.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string strCommand;
    ~Unmount() { std::system(strCommand.c_str()); }
  } unmount{"umount '" + Utf8(strDisk) + "'"};
  arrFiles[2].strNew = std::string(400 * 1024, 'N');  // more than the small disk holds
  WriteFiles();
  WriteBytes(pathList, Utf8(ListText()));
  EXPECT_EQ(5, RunList());
  EXPECT_EQ(Pauses(15, 2000), g_arrPauses);
  ExpectAll(false, "full disk");
  std::vector<std::wstring> arrLines = ReadRunLog(dir.Path());
  EXPECT_NE(arrLines.end(), std::find(arrLines.begin(), arrLines.end(),
                                      L"[Error] Invalid updated file path (5). Error Code : 112"));
}

}  // namespace
#endif

namespace {

// The result file of a list run has one object per line in "files": every
// file named as the list gives it, the step the run ended in, and the code
// of the file whose step gave up.
TEST_F(ListReplacementTest, ResultFileNamesEveryFile) {
  struct Row {
    const char* szName;
    bool bHeld;            // the third old file cannot be moved
    int nExit;
    const char* szStep;
  } arrRows[] = {{"a complete update", false, 0, "done"}, {"a move that gives up", true, 4, "move"}};
  std::wstring pathResult = dir / L"result.json";
  for (const Row& row : arrRows) {
    WriteFiles();
    WriteBytes(pathList, Utf8(ListText()));
    DeleteFileW(pathResult.c_str());
#ifdef _WIN32
    std::unique_ptr<Holder> holder(row.bHeld ? new Holder(dir, arrFiles[2].pathOld) : nullptr);
#else
    if (row.bHeld && !CanSetImmutable(dir.Path())) continue;
    if (row.bHeld) SetImmutable(arrFiles[2].pathOld, true);
#endif
    EXPECT_EQ(row.nExit, RunList({L"result:" + pathResult})) << row.szName;
#ifdef _WIN32
    holder.reset();
#else
    if (row.bHeld) SetImmutable(arrFiles[2].pathOld, false);
#endif
    nlohmann::json result;
    ASSERT_NO_THROW(result = nlohmann::json::parse(ReadBytes(pathResult))) << row.szName << ": " << ReadBytes(pathResult);
    EXPECT_EQ(row.nExit, result["exitCode"].get<int>()) << row.szName;
    EXPECT_EQ(row.szStep, result["step"].get<std::string>()) << row.szName;
    ASSERT_TRUE(result["files"].is_array()) << row.szName;
    ASSERT_EQ(3u, result["files"].size()) << row.szName;
    for (size_t i = 0; i < 3; ++i) {
      const nlohmann::json& file = result["files"][i];
      EXPECT_EQ(Utf8(arrFiles[i].pathOld), file["oldPath"].get<std::string>()) << row.szName << ", file " << i;
      EXPECT_EQ(Utf8(arrFiles[i].pathNew), file["newPath"].get<std::string>()) << row.szName << ", file " << i;
      EXPECT_EQ(Utf8(arrFiles[i].pathTemp), file["tempPath"].get<std::string>()) << row.szName << ", file " << i;
      EXPECT_EQ(row.szStep, file["step"].get<std::string>()) << row.szName << ", file " << i;
      int nCode = row.bHeld && i == 2 ?
#ifdef _WIN32
                                      32
#else
                                      5
#endif
                                      : 0;
      EXPECT_EQ(nCode, file["errorCode"].get<int>()) << row.szName << ", file " << i;
    }
  }
}

// A release that replaces two files, adds one in a folder that does not
// exist yet, and removes one: lines 2 (replace), 3 (add), 4 (delete of the
// second listed file), 5 (replace of the third).
class AddDeleteListTest : public ListReplacementTest {
 protected:
  void SetUp() override {
    ListReplacementTest::SetUp();
    pathFolder = dir / L"plugins";
    pathInner = JoinPath(pathFolder, L"pdf");
    pathAdded = JoinPath(pathInner, L"p.bin");
    pathAddedNew = JoinPath(dir / L"dl", L"p.bin");
    pathAddedStaged = JoinPath(pathInner, L"__quastor_new__p.bin");
  }
  void WriteAll() {
    WriteFiles();
    DeleteFileW(arrFiles[1].pathNew.c_str());  // a delete has no download
    DeleteFileW(pathAdded.c_str());
    RemoveDirectoryW(pathInner.c_str());
    RemoveDirectoryW(pathFolder.c_str());
    WriteBytes(pathAddedNew, strAdded);
  }
  std::wstring AddDeleteListText() const {
    return L"# 2.2\r\n" + arrFiles[0].pathOld + L"\t" + arrFiles[0].pathNew + L"\r\nadd\t" + pathAdded + L"\t" +
           pathAddedNew + L"\r\ndelete\t" + arrFiles[1].pathOld + L"\r\n" + arrFiles[2].pathOld + L"\t" +
           arrFiles[2].pathNew + L"\r\n";
  }
  // The update whole: two files new, the added one in place, the deleted one
  // gone, no download and no name of the program's own left.
  void ExpectUpdated(const std::string& strRow) {
    for (size_t i : {0u, 2u}) {
      EXPECT_EQ(arrFiles[i].strNew, ReadBytes(arrFiles[i].pathOld)) << strRow << ": " << Utf8(arrFiles[i].pathOld);
      EXPECT_FALSE(PathExists(arrFiles[i].pathNew)) << strRow << ": " << Utf8(arrFiles[i].pathNew);
    }
    EXPECT_FALSE(PathExists(arrFiles[1].pathOld)) << strRow << ": the deleted file is there";
    EXPECT_EQ(strAdded, ReadBytes(pathAdded)) << strRow << ": the added file";
    EXPECT_FALSE(PathExists(pathAddedNew)) << strRow << ": the added file's download";
    EXPECT_TRUE(RunsOwnNamesGone()) << strRow;
    EXPECT_EQ(std::vector<std::wstring>{L"p.bin"}, NamesIn(pathInner)) << strRow;
  }
  // Every file as before the update: the old content at each old path, the
  // downloads kept, the added file and the folders made for it gone.
  void ExpectAsBefore(const std::string& strRow) {
    for (const Listed& file : arrFiles)
      EXPECT_EQ(file.strOld, ReadBytes(file.pathOld)) << strRow << ": " << Utf8(file.pathOld);
    for (size_t i : {0u, 2u}) EXPECT_EQ(arrFiles[i].strNew, ReadBytes(arrFiles[i].pathNew)) << strRow;
    EXPECT_EQ(strAdded, ReadBytes(pathAddedNew)) << strRow << ": the added file's download";
    EXPECT_FALSE(PathExists(pathFolder)) << strRow << ": the folder made for the added file is left";
    EXPECT_TRUE(RunsOwnNamesGone()) << strRow;
  }
  static std::vector<std::wstring> NamesIn(const std::wstring& strFolder) {
    std::vector<std::wstring> arr;
    if (!PathExists(strFolder)) return arr;
    for (const auto& entry : std::filesystem::directory_iterator(FsPath(strFolder)))
      arr.push_back(WideOf(entry.path().filename()));
    std::sort(arr.begin(), arr.end());
    return arr;
  }
  // The log's first lines: one per list line, naming its kind.
  void StartLog(ExpectedLog& log) const {
    log.Start(arrArgv);
    log.ListLine(2, L"replace", arrFiles[0].pathOld).ListLine(3, L"add", pathAdded);
    log.ListLine(4, L"delete", arrFiles[1].pathOld).ListLine(5, L"replace", arrFiles[2].pathOld);
  }

  std::wstring pathFolder, pathInner, pathAdded, pathAddedNew, pathAddedStaged;
  std::string strAdded = "ADDED " + std::string(2500, 'a');
};

TEST_F(AddDeleteListTest, AddsIntoANewFolderRemovesAndReplacesInEachEncoding) {
  struct Row {
    const char* szName;
    bool bUtf16;
  } arrRows[] = {{"UTF-8", false}, {"UTF-16 LE", true}};
  for (const Row& row : arrRows) {
    WriteAll();
    WriteBytes(pathList, row.bUtf16 ? Utf16Bytes(AddDeleteListText(), false) : Utf8(AddDeleteListText()));
#ifndef _WIN32
    // An added program stays runnable, and writable by its owner alone.
    ASSERT_EQ(0, chmod(Utf8(pathAddedNew).c_str(), 06777)) << row.szName;
#endif
    EXPECT_EQ(0, RunList()) << row.szName;
    EXPECT_TRUE(g_arrPauses.empty()) << row.szName;
    ExpectUpdated(row.szName);
#ifndef _WIN32
    struct stat st;
    ASSERT_EQ(0, stat(Utf8(pathAdded).c_str(), &st)) << row.szName;
    EXPECT_EQ(0755u, st.st_mode & 07777u) << row.szName << ": the added file's mode";
#endif
    ExpectedLog log;
    StartLog(log);
    log.Line(L"[Trace] 폴더 생성 : \"" + pathFolder + L"\"").Line(L"[Trace] 폴더 생성 : \"" + pathInner + L"\"");
    log.Copy(arrFiles[0].pathNew, arrFiles[0].pathOld, 0, true).Copy(pathAddedNew, pathAdded, 0, true);
    log.Copy(arrFiles[2].pathNew, arrFiles[2].pathOld, 0, true);
    for (const Listed& file : arrFiles) log.Move(file.pathOld, file.pathTemp, 0, true);
    log.Place(arrFiles[0].pathStaged, arrFiles[0].pathOld, 0, true).Place(pathAddedStaged, pathAdded, 0, true);
    log.Place(arrFiles[2].pathStaged, arrFiles[2].pathOld, 0, true);
    log.Delete(arrFiles[0].pathNew, 0, true).Delete(pathAddedNew, 0, true).Delete(arrFiles[2].pathNew, 0, true);
    for (const Listed& file : arrFiles) log.Delete(file.pathTemp, 0, true);
    log.End();
    ExpectSameLines(log.arrLines, ReadRunLog(dir.Path()));
  }
}

// The last file cannot be moved aside, or its staged copy is gone when it
// should be renamed into place (after the added file was): every file comes
// back, the deleted one too, and the added file and its folders go.
TEST_F(AddDeleteListTest, AThirdFileThatCannotBeChangedUndoesAddAndDeleteToo) {
#ifdef _WIN32
  const wchar_t* tszCode = L"32";
#else
  if (!CanSetImmutable(dir.Path())) GTEST_SKIP() << "chattr +i is not possible here (needs root on ext4 or similar)";
  const wchar_t* tszCode = L"5";
#endif
  struct Row {
    const char* szName;
    bool bStagedGone;  // released at the first pause, with its staged copy taken away
    int nExit;
    size_t nPauses;
  } arrRows[] = {{"cannot be moved aside", false, 4, 15}, {"its staged copy is gone", true, 5, 16}};
  for (const Row& row : arrRows) {
    WriteAll();
    WriteBytes(pathList, Utf8(AddDeleteListText()));
#ifdef _WIN32
    // The previous row's holder left its signal files.
    DeleteFileW((dir / L"holder_ready").c_str());
    DeleteFileW((dir / L"holder_release").c_str());
    Holder holder(dir, arrFiles[2].pathOld);
    ASSERT_TRUE(holder.Holding()) << row.szName;
    auto release = [&] { holder.Release(); };
#else
    ASSERT_TRUE(SetImmutable(arrFiles[2].pathOld, true)) << row.szName;
    auto release = [&] { SetImmutable(arrFiles[2].pathOld, false); };
#endif
    g_onPause = [&](size_t nPauses) {
      if (!row.bStagedGone || nPauses != 1) return;
      release();
      DeleteFileW(arrFiles[2].pathStaged.c_str());
    };
    EXPECT_EQ(row.nExit, RunList()) << row.szName;
    g_onPause = nullptr;
    release();
    EXPECT_EQ(Pauses(row.nPauses, 2000), g_arrPauses) << row.szName;
    ExpectAsBefore(row.szName);
    if (row.bStagedGone) continue;
    ExpectedLog log;
    StartLog(log);
    log.Line(L"[Trace] 폴더 생성 : \"" + pathFolder + L"\"").Line(L"[Trace] 폴더 생성 : \"" + pathInner + L"\"");
    log.Copy(arrFiles[0].pathNew, arrFiles[0].pathOld, 0, true).Copy(pathAddedNew, pathAdded, 0, true);
    log.Copy(arrFiles[2].pathNew, arrFiles[2].pathOld, 0, true);
    log.Move(arrFiles[0].pathOld, arrFiles[0].pathTemp, 0, true).Move(arrFiles[1].pathOld, arrFiles[1].pathTemp, 0, true);
    log.Move(arrFiles[2].pathOld, arrFiles[2].pathTemp, 15, false);
    log.Line(L"[Trace] 목록 5번째 줄 : \"" + arrFiles[2].pathNew + L"\"");
    log.Line(std::wstring(L"[Error] Invalid old file path (4). Error Code : ") + tszCode);
    log.Move(arrFiles[1].pathTemp, arrFiles[1].pathOld, 0, true).Move(arrFiles[0].pathTemp, arrFiles[0].pathOld, 0, true);
    log.Line(L"[Trace] 생성한 폴더 삭제 : \"" + pathInner + L"\"").Line(L"[Trace] 생성한 폴더 삭제 : \"" + pathFolder + L"\"");
    ExpectSameLines(log.arrLines, ReadRunLog(dir.Path()));
  }
}

#ifndef _WIN32
// Under umask 0 nothing the run makes takes a bit from the umask: a folder
// made for an add has its parent's mode less group and other write and the
// set-ID and sticky bits; the result file and the log are their owner's,
// readable by whoever may list the list's folder and writable by nobody else.
TEST_F(AddDeleteListTest, ModesComeFromTheFoldersNeverFromTheUmask) {
  const struct {
    const char* szName;
    mode_t modeParent;  // the test folder's: the parent of the made folders, the list's folder
    mode_t modeMade;    // each made folder's
    mode_t modeRun;     // the result file's and the log's
  } kRows[] = {
      {"a folder all may write, sticky", 01777, 0755, 0644},
      {"a set-group-ID folder its group may write", 02770, 0750, 0640},
      {"a folder of its owner's alone", 0700, 0700, 0600},
  };
  const std::wstring pathResult = dir / L"result.json";
  const mode_t modeUmask = umask(0);
  for (const auto& row : kRows) {
    WriteAll();
    DeleteFileW(pathResult.c_str());
    WriteBytes(pathList, Utf8(AddDeleteListText()));
    ASSERT_EQ(0, chmod(Utf8(dir.Path()).c_str(), row.modeParent)) << row.szName;
    EXPECT_EQ(0, RunList({L"result:" + pathResult})) << row.szName;
    ASSERT_EQ(0, chmod(Utf8(dir.Path()).c_str(), 0700)) << row.szName;
    ExpectUpdated(row.szName);
    struct stat st;
    for (const std::wstring& path : {pathFolder, pathInner}) {
      ASSERT_EQ(0, stat(Utf8(path).c_str(), &st)) << row.szName;
      EXPECT_EQ(row.modeMade, st.st_mode & 07777u) << row.szName << ": " << Utf8(path);
    }
    std::vector<std::wstring> arrRunFiles = {pathResult};
    for (const auto& strName : LogFilesIn(dir.Path())) arrRunFiles.push_back(dir / strName);
    EXPECT_EQ(2u, arrRunFiles.size()) << row.szName << ": the result and one log";
    for (const std::wstring& path : arrRunFiles) {
      ASSERT_EQ(0, stat(Utf8(path).c_str(), &st)) << row.szName;
      EXPECT_EQ(row.modeRun, st.st_mode & 07777u) << row.szName << ": " << Utf8(path);
    }
  }
  umask(modeUmask);
}
#endif

// What is on disk before the run decides each add and delete line: refusals
// touch nothing and name the line; what an earlier run did counts as done.
TEST_F(AddDeleteListTest, WhatIsThereDecidesEachLine) {
  struct Row {
    const char* szName;
    std::function<void()> prepare;  // after WriteAll
    int nExit;
    const wchar_t* tszLastLine;  // the log's last line, or null
  } arrRows[] = {
      {"the path to add holds something else", [&] {
         CreateDirectoryW(pathFolder.c_str(), nullptr);
         CreateDirectoryW(pathInner.c_str(), nullptr);
         WriteBytes(pathAdded, "some file of the user's");
       }, 9, L"[Error] Invalid argument (9). Key : list, Line : 3, the path to add exists and does not hold the download. Error Code : 80"},
      {"the path to delete is a folder", [&] {
         DeleteFileW(arrFiles[1].pathOld.c_str());
         CreateDirectoryW(arrFiles[1].pathOld.c_str(), nullptr);
       }, 9, L"[Error] Invalid argument (9). Key : list, Line : 4, the path to delete is a folder. Error Code : 267"},
      {"the added file's download is missing", [&] { DeleteFileW(pathAddedNew.c_str()); }, 5,
       L"[Error] Invalid updated file path (5). Error Code : 2"},
      {"the path to add already holds the download's content", [&] {
         CreateDirectoryW(pathFolder.c_str(), nullptr);
         CreateDirectoryW(pathInner.c_str(), nullptr);
         WriteBytes(pathAdded, strAdded);
       }, 0, nullptr},
      {"the file to delete is already missing", [&] { DeleteFileW(arrFiles[1].pathOld.c_str()); }, 0, nullptr},
  };
  for (const Row& row : arrRows) {
    RemoveDirectoryW(arrFiles[1].pathOld.c_str());
    WriteAll();
    row.prepare();
    WriteBytes(pathList, Utf8(AddDeleteListText()));
    std::map<std::wstring, std::string> mapBefore;
    for (const std::wstring& path : {arrFiles[0].pathOld, arrFiles[2].pathOld, pathAdded, arrFiles[1].pathOld})
      mapBefore[path] = PathExists(path) ? ReadBytes(path) : "-";
    EXPECT_EQ(row.nExit, RunList()) << row.szName;
    std::vector<std::wstring> arrLines = ReadRunLog(dir.Path());
    if (row.nExit != 0) {
      for (const auto& item : mapBefore) {
        std::string strNow = PathExists(item.first) ? ReadBytes(item.first) : "-";
        EXPECT_EQ(item.second, strNow) << row.szName << ": " << Utf8(item.first) << " was touched";
      }
      EXPECT_TRUE(RunsOwnNamesGone()) << row.szName;
      EXPECT_EQ(Utf8(row.tszLastLine), Utf8(arrLines.empty() ? L"" : arrLines.back())) << row.szName;
      continue;
    }
    ExpectUpdated(row.szName);
    const wchar_t* tszCounted = row.szName[4] == 'f' ? L"이미 삭제된 파일 : \"" : L"이미 설치된 파일 : \"";
    const std::wstring& path = row.szName[4] == 'f' ? arrFiles[1].pathOld : pathAdded;
    EXPECT_NE(arrLines.end(), std::find(arrLines.begin(), arrLines.end(), L"[Trace] " + (tszCounted + path) + L"\""))
        << row.szName << ": no line saying it was done before";
  }
  RemoveDirectoryW(arrFiles[1].pathOld.c_str());
}

// The result file names each line's kind; a delete has no download, an add
// no temporary name.
TEST_F(AddDeleteListTest, ResultFileNamesEachLinesKind) {
  WriteAll();
  WriteBytes(pathList, Utf8(AddDeleteListText()));
  std::wstring pathResult = dir / L"result.json";
  EXPECT_EQ(0, RunList({L"result:" + pathResult}));
  nlohmann::json result;
  ASSERT_NO_THROW(result = nlohmann::json::parse(ReadBytes(pathResult))) << ReadBytes(pathResult);
  ASSERT_EQ(4u, result["files"].size());
  const struct {
    const char* szKind;
    std::wstring pathOld, pathNew, pathTemp;
  } kExpected[] = {{"replace", arrFiles[0].pathOld, arrFiles[0].pathNew, arrFiles[0].pathTemp},
                   {"add", pathAdded, pathAddedNew, L""},
                   {"delete", arrFiles[1].pathOld, L"", arrFiles[1].pathTemp},
                   {"replace", arrFiles[2].pathOld, arrFiles[2].pathNew, arrFiles[2].pathTemp}};
  for (size_t i = 0; i < 4; ++i) {
    const nlohmann::json& file = result["files"][i];
    EXPECT_EQ(kExpected[i].szKind, file["kind"].get<std::string>()) << "file " << i;
    EXPECT_EQ(Utf8(kExpected[i].pathOld), file["oldPath"].get<std::string>()) << "file " << i;
    EXPECT_EQ(Utf8(kExpected[i].pathNew), file["newPath"].get<std::string>()) << "file " << i;
    EXPECT_EQ(Utf8(kExpected[i].pathTemp), file["tempPath"].get<std::string>()) << "file " << i;
  }
}

}  // namespace

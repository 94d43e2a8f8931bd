// The whole run in this process with a pause that only counts: the retry
// limits, the exact log, each exit code and what it leaves on disk. Real
// obstacles stand in the way: natively immutable files, under Windows files
// held open by another process or a running program's image.
#include "driver/replacement.h"

#include "support/test_support.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace quastor;
using namespace quastor::test;

namespace {

// The pauses the run asked for, in order, and what the test does at each
// (called with the number of pauses so far).
std::vector<DWORD> g_arrPauses;
std::function<void(size_t)> g_onPause;

void CountPause(DWORD dwMilliseconds) {
  g_arrPauses.push_back(dwMilliseconds);
  if (g_onPause) g_onPause(g_arrPauses.size());
}

std::vector<DWORD> Pauses(size_t nCount, DWORD dwMilliseconds) { return std::vector<DWORD>(nCount, dwMilliseconds); }

// Another program that holds a file open, sharing reading only, until it is
// released; Windows then refuses to move or delete the file.
class Holder {
 public:
  Holder(const TempDir& dir, const std::wstring& strPath)
      : strReady(dir / L"holder_ready"), strRelease(dir / L"holder_release"),
        process(QuoteArgument(BuiltProgram(L"quastor_testhelper")) + L" holduntil " + QuoteArgument(strPath) +
                L" read " + QuoteArgument(strReady) + L" " + QuoteArgument(strRelease)) {
    for (int i = 0; i < 3000 && process.Started() && !PathExists(strReady); ++i) Sleep(10);
  }
  ~Holder() { Release(); }
  bool Holding() const { return PathExists(strReady); }
  // Lets the file go and waits until the holder has ended.
  void Release() {
    if (!process.Started() || bReleased) return;
    WriteBytes(strRelease, "");
    process.Wait(30000);
    bReleased = true;
  }

 private:
  std::wstring strReady;    // the holder writes it once it holds the file
  std::wstring strRelease;  // the holder ends once it appears
  Process process;          // the holder
  bool bReleased = false;   // Release ran
};

class ReplacementTest : public ReplacementFilesTest {
 protected:
  void SetUp() override {
    pathSaved = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::path(dir.Path()));  // the log goes to the current folder
    g_arrPauses.clear();
    g_onPause = nullptr;
  }
  void TearDown() override {
    g_onPause = nullptr;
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

TEST_F(ReplacementTest, ReplacesReadOnlyOldFileOverALeftoverTemporaryFile) {
  WriteOldAndNew();
  MakeReadOnly(pathOld, true);
  WriteBytes(pathRename, "left by an earlier run");
  EXPECT_EQ(0, RunReplacement());
  EXPECT_TRUE(g_arrPauses.empty());
  ExpectOnDisk("new", nullptr, nullptr);
  EXPECT_FALSE(IsReadOnly(pathOld));
  ExpectedLog log;
  log.Start(arrArgv).Move(pathOld, pathRename, 0, true).Copy(pathNew, pathOld, 0, true);
  log.Delete(pathNew, 0, true).Delete(pathRename, 0, true).End();
  ExpectSameLines(log.arrLines, ReadRunLog(dir.Path()));
}

TEST_F(ReplacementTest, OldPathWithoutSeparatorEndsWith3AndTouchesNothing) {
  WriteOldAndNew();
#ifdef _WIN32
  const wchar_t* tszOtherSeparator = L"oldpath:C:/App/app.exe";  // forward slashes do not count
#else
  const wchar_t* tszOtherSeparator = L"oldpath:C:\\App\\app.exe";  // a backslash is a name character here
#endif
  const std::vector<std::wstring> arrRows[] = {
      {L"-enablelog", L"newpath:" + pathNew},
      {L"-enablelog", L"oldpath:app", L"newpath:" + pathNew},
      {L"-enablelog", L"oldpath:", L"newpath:" + pathNew},
      {L"-enablelog", tszOtherSeparator, L"newpath:" + pathNew},
  };
  for (const auto& arrArgs : arrRows) {
    for (const auto& strName : LogFilesIn(dir.Path())) DeleteFileW((dir / strName).c_str());
    std::string strRow = Utf8(arrArgs[1]);
    EXPECT_EQ(3, Run(arrArgs)) << strRow;
    EXPECT_TRUE(g_arrPauses.empty()) << strRow;
    ExpectOnDisk("old", "new", nullptr);
    ExpectedLog log;
    log.Start(arrArgv).Line(L"[Error] Invalid old file path (3)");
    ExpectSameLines(log.arrLines, ReadRunLog(dir.Path()));
  }
}

TEST_F(ReplacementTest, MissingOldFileIsTried15TimesThenExit4) {
  WriteBytes(pathNew, NewBytes());
  EXPECT_EQ(4, RunReplacement());
  EXPECT_EQ(Pauses(15, 2000), g_arrPauses);
  ExpectOnDisk(nullptr, "new", nullptr);
  ExpectedLog log;
  log.Start(arrArgv).Move(pathOld, pathRename, 15, false).Line(L"[Error] Invalid old file path (4). Error Code : 2");
  ExpectSameLines(log.arrLines, ReadRunLog(dir.Path()));
}

// A file that someone puts at the old path after the move is never
// overwritten: every later try fails on it, and the Error line carries the
// code of the last try. The first try fails on a folder left at the staging
// name, which no try may install or leave half made.
TEST_F(ReplacementTest, FileAppearingAtTheOldPathAfterTheMoveKeepsTheInstallFailing) {
  WriteOldAndNew();
  ASSERT_TRUE(CreateDirectoryW(pathStaged.c_str(), nullptr));
  g_onPause = [&](size_t nPauses) {
    if (nPauses != 1) return;
    RemoveDirectoryW(pathStaged.c_str());
    WriteBytes(pathOld, "someone else's file");
  };
  EXPECT_EQ(5, RunReplacement());
  EXPECT_EQ(Pauses(15, 2000), g_arrPauses);
  EXPECT_EQ("someone else's file", ReadBytes(pathOld));
  EXPECT_FALSE(PathExists(pathStaged));
  ExpectOnDisk("", "new", "old");
  ExpectedLog log;
  log.Start(arrArgv).Move(pathOld, pathRename, 0, true).Copy(pathNew, pathOld, 15, false);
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
  log.Start(arrArgv).Move(pathOld, pathRename, 3, true).Copy(pathNew, pathOld, 0, true);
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
  log.Start(arrArgv).Move(pathOld, pathRename, 0, true).Copy(pathNew, pathOld, 0, true).Delete(pathNew, 40, false);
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
  log.Start(arrArgv).Move(pathOld, pathRename, 0, true).Copy(pathNew, pathOld, 0, true);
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
      {"missing program", JoinPath(strFolder, L"missing program"), L"2"},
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
    log.Start(arrArgv).Move(pathOld, pathRename, 0, true).Copy(pathNew, pathOld, 0, true);
    log.Delete(pathNew, 0, true).Delete(pathRename, 0, true);
    log.Line(L"[Trace] 자동 실행 파일 : \"\"" + row.pathAutoRun + L"\" --flag value\"");
    log.Line(strErrorStart + (row.tszCode ? row.tszCode : L"?"));
    ExpectSameLines(log.arrLines, arrLines);
  }
}

TEST_F(ReplacementTest, ArgumentsWithoutFollowUpPathStartNothing) {
  WriteOldAndNew();
  EXPECT_EQ(0, Run({L"-enablelog", L"oldpath:" + pathOld, L"newpath:" + pathNew, L"autorunarg:ignored"}));
  ExpectOnDisk("new", nullptr, nullptr);
  ExpectedLog log;
  log.Start(arrArgv).Move(pathOld, pathRename, 0, true).Copy(pathNew, pathOld, 0, true);
  log.Delete(pathNew, 0, true).Delete(pathRename, 0, true).End();
  ExpectSameLines(log.arrLines, ReadRunLog(dir.Path()));
}

}  // namespace

// The built program started as an updater starts it, with the program's own
// retry pauses: what each retry limit takes and leaves on disk. The exit codes
// a run ends with at once are in exit_codes_test.cpp.
#include "support/test_support.h"

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

using namespace quastor::test;

namespace {

#ifdef _WIN32
// Waits up to `dwMilliseconds` for a path to appear.
bool WaitForPath(const std::wstring& strPath, DWORD dwMilliseconds) {
  return WaitUntil([&] { return PathExists(strPath); }, dwMilliseconds);
}
#endif

class ReplacementE2eTest : public ReplacementFilesTest {
 protected:
  void SetUp() override {
    strWork = dir / L"work";  // the program's current folder, which receives the log
    CreateDirectoryW(strWork.c_str(), nullptr);
    strStderr = dir / L"stderr.txt";
  }

  // The arguments of an updater's usual call, after argument 0.
  std::vector<std::wstring> UsualArgs() const {
    return {L"-enablelog", L"oldpath:" + pathOld, L"newpath:" + pathNew};
  }

  // Starts the program with these arguments in the work folder and returns
  // the started process; the argument vector it sees is kept for the log.
  std::wstring CommandLine(const std::vector<std::wstring>& arrArgs) {
    arrArgv.assign(1, BuiltProgram(L"quastor"));
    arrArgv.insert(arrArgv.end(), arrArgs.begin(), arrArgs.end());
    std::wstring strLine;
    for (const auto& str : arrArgv) strLine += (strLine.empty() ? L"" : L" ") + QuoteArgument(str);
    return strLine;
  }

  // Runs the program to its end; its exit code, and its wall time in `dSeconds`.
  DWORD RunToEnd(const std::vector<std::wstring>& arrArgs) {
    auto tStart = std::chrono::steady_clock::now();
    DWORD dwExit = RunProgram(CommandLine(arrArgs), strWork, strStderr, 120000);
    dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    return dwExit;
  }

  // Natively the message box is one line on standard error.
  void ExpectBox(const char* szText) {
#ifdef _WIN32
    (void)szText;
#else
    std::string strExpected = szText ? std::string("Brintho Quastor Error: ") + szText + "\n" : std::string();
    EXPECT_EQ(strExpected, ReadBytes(strStderr)) << "standard error";
#endif
  }

  void ReportTime(const char* szWhat) {
    RecordProperty(szWhat, std::to_string(dSeconds));
    std::cout << szWhat << ": " << dSeconds << " s" << std::endl;
  }

  std::wstring strWork;     // current folder of the program
  std::wstring strStderr;   // the program's standard error
  std::vector<std::wstring> arrArgv;  // the arguments of the last run, argument 0 included
  double dSeconds = 0;      // wall time of the last run
};

// The next four use the program's own pauses: 15 tries 2 s apart for the move
// and the copy, 40 tries half a second apart for each delete.
TEST_F(ReplacementE2eTest, RealPausesMissingOldFileEndsWith4) {
  WriteBytes(pathNew, NewBytes());
  EXPECT_EQ(4u, RunToEnd(UsualArgs()));
  ReportTime("exit 4 seconds");
  EXPECT_GE(dSeconds, 29.0) << "15 tries with a 2 s pause after each";
  ExpectOnDisk(nullptr, "new", nullptr);
  ExpectBox("Invalid old file path (4)");
  ExpectedLog log;
  log.Start(arrArgv).Copy(pathNew, pathOld, 0, true).Move(pathOld, pathRename, 15, false);
  log.Line(L"[Error] Invalid old file path (4). Error Code : 2");
  ExpectSameLines(log.arrLines, ReadRunLog(strWork));
}

TEST_F(ReplacementE2eTest, RealPausesNewFileThatCannotBeDeletedEndsWith6) {
  WriteOldAndNew();
#ifdef _WIN32
  const wchar_t* tszCode = L"32";  // held without delete sharing
  std::wstring strRelease = dir / L"release";
  Process holder(QuoteArgument(BuiltProgram(L"quastor_testhelper")) + L" holduntil " + QuoteArgument(pathNew) + L" read " +
                 QuoteArgument(dir / L"ready") + L" " + QuoteArgument(strRelease));
  ASSERT_TRUE(WaitForPath(dir / L"ready", 30000));
#else
  const wchar_t* tszCode = L"5";  // immutable
  if (!CanSetImmutable(dir.Path())) GTEST_SKIP() << "chattr +i is not possible here (needs root on ext4 or similar)";
  ASSERT_TRUE(SetImmutable(pathNew, true));
#endif
  EXPECT_EQ(6u, RunToEnd(UsualArgs()));
  ReportTime("exit 6 (first delete) seconds");
  EXPECT_GE(dSeconds, 19.5) << "40 tries with a 0.5 s pause after each";
#ifdef _WIN32
  WriteBytes(strRelease, "");
  holder.Wait(30000);
#else
  SetImmutable(pathNew, false);
#endif
  ExpectOnDisk("new", "new", "old");
  ExpectBox("Timedout. Fail to delete old file(6)");
  ExpectedLog log;
  log.Start(arrArgv).Install(pathNew, pathOld, pathRename).Delete(pathNew, 40, false);
  log.Line(std::wstring(L"[Error] Timedout. Fail to delete old file(6). Error Code : ") + tszCode);
  ExpectSameLines(log.arrLines, ReadRunLog(strWork));
}

TEST_F(ReplacementE2eTest, RealPausesMovedAsideFileThatCannotBeDeletedEndsWith6) {
  size_t nNewFailures = 0;
  std::string strOldImage;
#ifdef _WIN32
  // As in a real update the old file is a running program: moved aside, but
  // its image cannot be deleted while it runs.
  pathOld = dir / L"app.exe";
  pathRename = dir / L"__quastor_temp__app.exe";
  ASSERT_NE(FALSE, CopyFileW(BuiltProgram(L"quastor_testhelper").c_str(), pathOld.c_str(), TRUE));
  strOldImage = ReadBytes(pathOld);
  WriteBytes(pathNew, NewBytes());
  Process running(QuoteArgument(pathOld) + L" wait " + QuoteArgument(dir / L"ready") + L" " + QuoteArgument(dir / L"release"));
  ASSERT_TRUE(WaitForPath(dir / L"ready", 30000));
  EXPECT_EQ(6u, RunToEnd(UsualArgs()));
  WriteBytes(dir / L"release", "");
  EXPECT_EQ(0u, running.Wait(30000));
#else
  // The new file resists its delete until the installed copy is there; then
  // the moved-aside file becomes immutable and the new file is let go.
  if (!CanSetImmutable(dir.Path())) GTEST_SKIP() << "chattr +i is not possible here (needs root on ext4 or similar)";
  WriteOldAndNew();
  strOldImage = OldBytes();
  ASSERT_TRUE(SetImmutable(pathNew, true));
  Process program(CommandLine(UsualArgs()), strWork, strStderr);
  auto tStart = std::chrono::steady_clock::now();
  for (int i = 0; i < 3000 && ReadBytes(pathOld) != NewBytes(); ++i) Sleep(10);
  ASSERT_TRUE(ReadBytes(pathOld) == NewBytes()) << "the copy was not made";
  // The new file is let go only once its delete has failed, however slowly
  // the run gets there.
  const std::wstring strRetry = L"파일 삭제 실패";
  std::string strRetryBytes;
  for (wchar_t ch : strRetry) strRetryBytes += {static_cast<char>(ch & 0xFF), static_cast<char>((ch >> 8) & 0xFF)};
  auto bNewResisted = [&] {
    std::vector<std::wstring> arrLogs = LogFilesIn(strWork);
    return arrLogs.size() == 1 && ReadBytes(JoinPath(strWork, arrLogs[0])).find(strRetryBytes) != std::string::npos;
  };
  for (int i = 0; i < 3000 && !bNewResisted(); ++i) Sleep(10);
  ASSERT_TRUE(SetImmutable(pathRename, true));
  ASSERT_TRUE(SetImmutable(pathNew, false));
  EXPECT_EQ(6u, program.Wait(120000));
  dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
  SetImmutable(pathRename, false);
  std::vector<std::wstring> arrLines = ReadRunLog(strWork);
  for (const auto& str : arrLines)
    if (str == L"[Trace] 파일 삭제 실패. 재시도...") ++nNewFailures;
  nNewFailures -= nNewFailures >= 40 ? 40 : nNewFailures;  // the rest were the new file's
  EXPECT_GE(nNewFailures, 1u) << "the new file resisted at least once";
#endif
  ReportTime("exit 6 (second delete) seconds");
  EXPECT_GE(dSeconds, 19.5) << "40 tries with a 0.5 s pause after each";
  EXPECT_TRUE(ReadBytes(pathOld) == NewBytes()) << "the new file is installed";
  EXPECT_FALSE(PathExists(pathNew));
  EXPECT_TRUE(ReadBytes(pathRename) == strOldImage) << "the old file stays under its temporary name";
  ExpectBox("Timedout. Fail to delete old file(7)");
  ExpectedLog log;
  log.Start(arrArgv).Install(pathNew, pathOld, pathRename);
  log.Delete(pathNew, nNewFailures, true).Delete(pathRename, 40, false);
  log.Line(L"[Error] Timedout. Fail to delete old file(7). Error Code : 5");
  ExpectSameLines(log.arrLines, ReadRunLog(strWork));
}

// The updater that started the run, still running when it starts: the old
// file is moved only once that process has exited. The helper copies the old
// path as it is right before it exits; that copy must still be the old file.
TEST_F(ReplacementE2eTest, WaitsForTheCallersExitBeforeTheMove) {
  WriteOldAndNew();
  std::wstring strPidFile = dir / L"caller.pid";
  std::wstring strSeen = dir / L"seen at exit";
  Process caller(QuoteArgument(BuiltProgram(L"quastor_testhelper")) + L" outlive " + QuoteArgument(strPidFile) +
                 L" 3000 " + QuoteArgument(pathOld) + L" " + QuoteArgument(strSeen));
  DWORD dwPid = ReadProcessId(strPidFile);
  ASSERT_NE(0u, dwPid);
  std::vector<std::wstring> arrArgs = UsualArgs();
  arrArgs.push_back(L"waitpid:" + std::to_wstring(dwPid));
  EXPECT_EQ(0u, RunToEnd(arrArgs));
  EXPECT_EQ(0u, caller.Wait(30000));
  EXPECT_TRUE(ReadBytes(strSeen) == OldBytes()) << "the old file was still in place when the caller exited";
  ExpectOnDisk("new", nullptr, nullptr);
  ExpectedLog log;
  log.Start(arrArgv).Line(L"[Trace] 프로세스 종료 대기 : " + std::to_wstring(dwPid)).Line(L"[Trace] 프로세스 종료 완료!");
  log.Install(pathNew, pathOld, pathRename);
  log.Delete(pathNew, 0, true).Delete(pathRename, 0, true).End();
  ExpectSameLines(log.arrLines, ReadRunLog(strWork));
}

TEST_F(ReplacementE2eTest, ACallerThatHasExitedIsNotWaitedFor) {
  WriteOldAndNew();
  std::wstring strPidFile = dir / L"caller.pid";
  DWORD dwPid = 0;
  {
    Process caller(QuoteArgument(BuiltProgram(L"quastor_testhelper")) + L" outlive " + QuoteArgument(strPidFile) + L" 0");
    dwPid = ReadProcessId(strPidFile);
    EXPECT_EQ(0u, caller.Wait(30000));
  }
  ASSERT_NE(0u, dwPid);
  std::vector<std::wstring> arrArgs = UsualArgs();
  arrArgs.push_back(L"waitpid:" + std::to_wstring(dwPid));
  EXPECT_EQ(0u, RunToEnd(arrArgs));
  ExpectOnDisk("new", nullptr, nullptr);
  std::vector<std::wstring> arrLines = ReadRunLog(strWork);
  ExpectedLog log;
  log.Start(arrArgv).Line(L"[Trace] 프로세스 종료 대기 : " + std::to_wstring(dwPid));
  std::wstring strNoProcess = L"[Trace] 실행 중인 프로세스 없음. 대기 생략...";
#ifdef _WIN32
  // Wine keeps an ended process a moment longer; a handle to it is signalled.
  size_t nAfterWait = log.arrLines.size();
  if (arrLines.size() > nAfterWait && arrLines[nAfterWait] == L"[Trace] 프로세스 종료 완료!") strNoProcess = arrLines[nAfterWait];
#endif
  log.Line(strNoProcess).Install(pathNew, pathOld, pathRename);
  log.Delete(pathNew, 0, true).Delete(pathRename, 0, true).End();
  ExpectSameLines(log.arrLines, arrLines);
}

// Uses the program's own limit of 60 s for the wait.
TEST_F(ReplacementE2eTest, RealPausesACallerStillRunningAfter60sIsNoLongerWaitedFor) {
  WriteOldAndNew();
  std::wstring strPidFile = dir / L"caller.pid";
  Process caller(QuoteArgument(BuiltProgram(L"quastor_testhelper")) + L" outlive " + QuoteArgument(strPidFile) + L" 68000");
  DWORD dwPid = ReadProcessId(strPidFile);
  ASSERT_NE(0u, dwPid);
  std::vector<std::wstring> arrArgs = UsualArgs();
  arrArgs.push_back(L"waitpid:" + std::to_wstring(dwPid));
  EXPECT_EQ(0u, RunToEnd(arrArgs));
  ReportTime("wait limit seconds");
  EXPECT_GE(dSeconds, 59.5) << "the wait lasts its 60 s";
  EXPECT_EQ(STILL_ACTIVE, caller.Wait(0)) << "the caller still runs";
  ExpectOnDisk("new", nullptr, nullptr);
  ExpectedLog log;
  log.Start(arrArgv).Line(L"[Trace] 프로세스 종료 대기 : " + std::to_wstring(dwPid));
  log.Line(L"[Trace] 프로세스 종료 대기 시간 초과. 계속 진행...").Install(pathNew, pathOld, pathRename);
  log.Delete(pathNew, 0, true).Delete(pathRename, 0, true).End();
  ExpectSameLines(log.arrLines, ReadRunLog(strWork));
}

// The boxes of the two new exit codes, as the program shows them.
TEST_F(ReplacementE2eTest, AWrongDigestEndsWith8AndABadValueWith9) {
  struct Row {
    const char* szName;
    std::wstring strKey;  // the argument added
    DWORD dwExit;         // the exit code
    const char* szBox;    // the box text
  };
  const Row kRows[] = {
      {"wrong digest", L"sha256:" + std::wstring(64, L'0'), 8, "Invalid updated file hash(8)"},
      {"bad digest", L"sha256:" + std::wstring(63, L'0'), 9, "Invalid argument(9)"},
      {"bad process id", L"waitpid:-1", 9, "Invalid argument(9)"},
  };
  for (const auto& row : kRows) {
    WriteOldAndNew();
    std::vector<std::wstring> arrArgs = {L"oldpath:" + pathOld, L"newpath:" + pathNew, row.strKey};
    EXPECT_EQ(row.dwExit, RunToEnd(arrArgs)) << row.szName;
    ExpectOnDisk("old", "new", nullptr);
    ExpectBox(row.szBox);
  }
}

}  // namespace

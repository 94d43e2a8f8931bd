// Attacks by what is planted beside a run: links, hard links and FIFOs under
// the log's name, a link as the old file, a folder swapped while the run
// pauses or waits, and a standard error whose reader has gone. Each runs the
// built program natively on real files.
#include "support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace quastor {
namespace test {
namespace {

// The log names of the seconds around now, so that a run started now uses one.
std::vector<std::string> LogNamesAroundNow() {
  std::vector<std::string> arrNames;
  time_t tNow = time(nullptr);
  for (int nOffset = -1; nOffset <= 6; ++nOffset) {
    time_t t = tNow + nOffset;
    struct tm tmLocal;
    localtime_r(&t, &tmLocal);
    char szName[64];
    strftime(szName, sizeof szName, "_replace_log_%Y-%m-%d %Hh %Mm %Ss.log", &tmLocal);
    arrNames.push_back(szName);
  }
  return arrNames;
}

// What a name is now: "link", "fifo", "file" or "missing".
std::string KindOf(const std::string& strPath) {
  struct stat st;
  if (lstat(strPath.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) return "link";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  return "file";
}

// Starts the built program in `strFolder` with `arrArgs`, standard error to
// `fdStderr`, SIGPIPE ignored or at its default; standard output to `fdStdout`
// and standard input from `fdStdin` where they are given (else output goes
// to /dev/null and input is ours). The child's pid, or -1.
pid_t StartQuastor(const std::vector<std::string>& arrArgs, const std::string& strFolder, int fdStderr, bool bIgnorePipe,
                   int fdStdout = -1, int fdStdin = -1) {
  std::string strProgram = Utf8(BuiltProgram(L"quastor"));
  std::vector<std::string> arrAll = {strProgram};
  arrAll.insert(arrAll.end(), arrArgs.begin(), arrArgs.end());
  std::vector<char*> argv;
  for (auto& str : arrAll) argv.push_back(&str[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, strFolder.c_str());
  if (fdStdout >= 0) posix_spawn_file_actions_adddup2(&actions, fdStdout, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (fdStdin >= 0) posix_spawn_file_actions_adddup2(&actions, fdStdin, 0);
  if (fdStderr >= 0) posix_spawn_file_actions_adddup2(&actions, fdStderr, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t setPipe;
  sigemptyset(&setPipe);
  sigaddset(&setPipe, SIGPIPE);
  if (!bIgnorePipe) {
    posix_spawnattr_setsigdefault(&attributes, &setPipe);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  }
  struct sigaction stOld, stIgnore = {};
  stIgnore.sa_handler = SIG_IGN;
  if (bIgnorePipe) sigaction(SIGPIPE, &stIgnore, &stOld);  // inherited through the spawn
  pid_t pid = -1;
  int nResult = posix_spawn(&pid, strProgram.c_str(), &actions, &attributes, argv.data(), environ);
  if (bIgnorePipe) sigaction(SIGPIPE, &stOld, nullptr);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return nResult == 0 ? pid : -1;
}

// Waits up to `nMilliseconds` for the child; its wait status, or -1 while it runs.
int WaitFor(pid_t pid, int nMilliseconds) {
  for (int i = 0; i <= nMilliseconds / 10; ++i) {
    int nStatus = 0;
    if (waitpid(pid, &nStatus, WNOHANG) == pid) return nStatus;
    usleep(10000);
  }
  return -1;
}

std::string StatusText(int nStatus) {
  if (nStatus == -1) return "still running";
  if (WIFSIGNALED(nStatus)) return "killed by signal " + std::to_string(WTERMSIG(nStatus));
  return "exit code " + std::to_string(WEXITSTATUS(nStatus));
}

class PlantedEntries : public TempDirTest {
 protected:
  std::string Folder(const std::string& strName) {
    std::string strFolder = Utf8(dir / std::wstring(strName.begin(), strName.end()));
    EXPECT_EQ(mkdir(strFolder.c_str(), 0777), 0) << strFolder;
    return strFolder;
  }
};

// Whatever is planted under the log's name, a run with -enablelog neither
// writes through it nor waits on it: it goes on without a log and ends with
// its own exit code.
TEST_F(PlantedEntries, NothingPlantedAsTheLogIsWrittenOrWaitedOn) {
  std::string strVictim = Utf8(dir / L"root_owned.conf");
  const std::string kPrecious = "root's own content\n";
  WriteBytes(dir / L"root_owned.conf", kPrecious);
  std::string strNeverMade = Utf8(dir / L"made_by_log");
  const struct {
    const char* szRow;                                     // what is planted
    const char* szKind;                                    // what each planted name must still be
    std::function<int(const std::string&)> plant;          // plants one name; 0 on success
  } arrRows[] = {
      {"link_to_a_root_owned_file", "link", [&](const std::string& s) { return symlink(strVictim.c_str(), s.c_str()); }},
      {"link_to_a_missing_file", "link", [&](const std::string& s) { return symlink(strNeverMade.c_str(), s.c_str()); }},
      {"hard_link_to_a_root_owned_file", "file", [&](const std::string& s) { return link(strVictim.c_str(), s.c_str()); }},
      {"fifo_without_a_reader", "fifo", [&](const std::string& s) { return mkfifo(s.c_str(), 0666); }},
      {"fifo_with_a_reader", "fifo", [&](const std::string& s) { return mkfifo(s.c_str(), 0666); }},
  };
  std::vector<std::string> arrNames = LogNamesAroundNow();
  std::vector<std::string> arrFolders;
  std::vector<int> arrReaders;  // the FIFO ends this test holds open for reading
  std::vector<pid_t> arrPids;
  for (const auto& row : arrRows) {
    std::string strFolder = Folder(row.szRow);
    arrFolders.push_back(strFolder);
    for (const auto& strName : arrNames) {
      std::string strPlanted = strFolder + "/" + strName;
      ASSERT_EQ(row.plant(strPlanted), 0) << row.szRow;
      if (std::string(row.szRow) == "fifo_with_a_reader")
        arrReaders.push_back(open(strPlanted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    arrPids.push_back(StartQuastor({"-enablelog", "oldpath:app", "newpath:app.new"}, strFolder, -1, false));
  }
  for (size_t i = 0; i < sizeof arrRows / sizeof arrRows[0]; ++i) {
    const auto& row = arrRows[i];
    ASSERT_GT(arrPids[i], 0) << row.szRow;
    int nStatus = WaitFor(arrPids[i], 20000);
    if (nStatus == -1) {
      // Let a run that waits on a FIFO go, so the test ends.
      for (const auto& strName : arrNames) {
        int fd = open((arrFolders[i] + "/" + strName).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
      }
      nStatus = WaitFor(arrPids[i], 20000);
    }
    EXPECT_TRUE(nStatus != -1 && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 3)
        << row.szRow << ": expected exit code 3, got " << StatusText(nStatus);
    for (const auto& strName : arrNames)
      EXPECT_EQ(KindOf(arrFolders[i] + "/" + strName), row.szKind) << row.szRow << ": " << strName;
    EXPECT_EQ(LogFilesIn(dir / std::wstring(row.szRow, row.szRow + strlen(row.szRow))).size(), arrNames.size())
        << row.szRow << ": the run made a log file of its own beside the planted names";
  }
  EXPECT_TRUE(ReadBytes(dir / L"root_owned.conf") == kPrecious) << "the log was written through a planted name";
  EXPECT_EQ(KindOf(strNeverMade), "missing") << "the log was created through a dangling link";
  for (int fd : arrReaders) {
    char ch;
    EXPECT_LE(read(fd, &ch, 1), 0) << "the log was written into a FIFO";
    close(fd);
  }
}

// A closed pipe as standard error: the box's line fails quietly and the run
// still ends with its own exit code. The follow-up program gets SIGPIPE as
// the program itself got it from its caller.
TEST_F(PlantedEntries, AStandardErrorWithoutReaderLeavesTheExitCodeAlone) {
  int arrPipe[2];
  ASSERT_EQ(pipe2(arrPipe, O_CLOEXEC), 0);
  close(arrPipe[0]);  // the updater that read it has gone
  pid_t pid = StartQuastor({"oldpath:app", "newpath:app.new"}, Utf8(dir.Path()), arrPipe[1], false);
  close(arrPipe[1]);
  ASSERT_GT(pid, 0);
  int nStatus = WaitFor(pid, 20000);
  EXPECT_TRUE(nStatus != -1 && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 3)
      << "expected exit code 3, got " << StatusText(nStatus);

  const struct {
    const char* szRow;   // how the caller left SIGPIPE
    bool bIgnore;        // ignored by the caller
  } arrRows[] = {{"sigpipe_default", false}, {"sigpipe_ignored", true}};
  for (const auto& row : arrRows) {
    std::string strFolder = Folder(row.szRow);
    std::ofstream(strFolder + "/old") << "old";
    std::ofstream(strFolder + "/new") << "new";
    pid = StartQuastor({"oldpath:" + strFolder + "/old", "newpath:" + strFolder + "/new", "autorunpath:/bin/sh",
                        "autorunarg:-c \"grep SigIgn /proc/self/status > sigign.txt\""},
                       strFolder, -1, row.bIgnore);
    ASSERT_GT(pid, 0) << row.szRow;
    nStatus = WaitFor(pid, 20000);
    EXPECT_TRUE(nStatus != -1 && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << row.szRow << ": " << StatusText(nStatus);
    std::string strLine;
    for (int i = 0; i < 200 && strLine.empty(); ++i) {
      usleep(10000);
      std::ifstream in(strFolder + "/sigign.txt");
      std::getline(in, strLine);
    }
    ASSERT_EQ(strLine.rfind("SigIgn:", 0), 0u) << row.szRow << ": the follow-up program wrote \"" << strLine << "\"";
    unsigned long long uMask = std::stoull(strLine.substr(7), nullptr, 16);
    EXPECT_EQ((uMask >> (SIGPIPE - 1)) & 1, row.bIgnore ? 1u : 0u) << row.szRow << ": SigIgn " << strLine.substr(7);
  }
}

// A caller that reads the run's standard output and error to their end, as
// Python's subprocess.run(capture_output=True) does, is not kept waiting by a
// follow-up program that outlives the run: as on Windows, that program
// inherits none of the run's standard streams and has /dev/null for all three.
TEST_F(PlantedEntries, AFollowUpThatOutlivesTheRunHoldsNoneOfItsStandardStreams) {
  std::string strFolder = Utf8(dir.Path());
  std::ofstream(strFolder + "/old") << "old";
  std::ofstream(strFolder + "/new") << "new";
  int arrOutput[2], arrInput[2];
  ASSERT_EQ(pipe2(arrOutput, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(arrInput, O_CLOEXEC), 0);
  std::string strPidFile = strFolder + "/follow_up.pid";
  // The follow-up program lives 20 s unless this test ends it first.
  pid_t pid = StartQuastor({"oldpath:" + strFolder + "/old", "newpath:" + strFolder + "/new",
                            "autorunpath:" + Utf8(BuiltProgram(L"quastor_testhelper")),
                            "autorunarg:outlive \"" + strPidFile + "\" 20000"},
                           strFolder, arrOutput[1], false, arrOutput[1], arrInput[0]);
  close(arrOutput[1]);
  close(arrInput[0]);
  ASSERT_GT(pid, 0);
  std::string strOutput;
  char buf[256];
  for (ssize_t cb; (cb = read(arrOutput[0], buf, sizeof buf)) != 0;) {
    if (cb < 0 && errno == EINTR) continue;
    if (cb < 0) break;
    strOutput.append(buf, static_cast<size_t>(cb));
  }
  close(arrOutput[0]);
  int nStatus = WaitFor(pid, 20000);
  EXPECT_TRUE(nStatus != -1 && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << StatusText(nStatus) << ": " << strOutput;
  pid_t pidFollowUp = static_cast<pid_t>(ReadProcessId(dir / L"follow_up.pid"));
  ASSERT_GT(pidFollowUp, 0) << "the follow-up program did not start";
  EXPECT_EQ(kill(pidFollowUp, 0), 0) << "the caller's read of the run's output ended only with the follow-up program";
  for (int fd = 0; fd < 3; ++fd) {
    std::string strLink = "/proc/" + std::to_string(pidFollowUp) + "/fd/" + std::to_string(fd);
    char szTarget[256] = {};
    ssize_t cch = readlink(strLink.c_str(), szTarget, sizeof szTarget - 1);
    EXPECT_EQ(std::string(szTarget, cch > 0 ? static_cast<size_t>(cch) : 0), "/dev/null")
        << "standard stream " << fd << " of the follow-up program";
  }
  kill(pidFollowUp, SIGKILL);
  close(arrInput[1]);
}

// A link at the old path to a read-only file elsewhere: the run replaces the
// link, and the file it pointed to keeps its content and its mode.
TEST_F(PlantedEntries, ALinkAsTheOldFileLeavesWhatItPointsToAlone) {
  std::string strOutside = Folder("outside");
  std::string strTarget = strOutside + "/target";
  std::ofstream(strTarget) << "outside";
  ASSERT_EQ(chmod(strTarget.c_str(), 0444), 0);
  std::string strFolder = Folder("app");
  ASSERT_EQ(symlink(strTarget.c_str(), (strFolder + "/old").c_str()), 0);
  std::ofstream(strFolder + "/new") << "new";
  pid_t pid = StartQuastor({"oldpath:" + strFolder + "/old", "newpath:" + strFolder + "/new"}, strFolder, -1, false);
  ASSERT_GT(pid, 0);
  int nStatus = WaitFor(pid, 60000);
  EXPECT_TRUE(nStatus != -1 && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << StatusText(nStatus);
  struct stat st;
  ASSERT_EQ(stat(strTarget.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u) << "the mode change followed the link";
  std::ifstream in(strTarget);
  std::string strContent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(strContent, "outside");
  EXPECT_EQ(KindOf(strFolder + "/old"), "file");
}

// The old file is held immutable, so the move retries. During a pause an
// unprivileged user renames a world-writable folder above it and puts a link
// to another folder in its place. The run still works in the folder it began
// in: the other folder's file of the same name is never touched.
TEST_F(PlantedEntries, AFolderSwappedDuringAPauseRedirectsNoStep) {
  if (!CanSetImmutable(dir.Path())) GTEST_SKIP() << "chattr +i is not possible here (needs root on ext4 or similar)";
  if (std::system("runuser -u nobody -- true 2>/dev/null") != 0) GTEST_SKIP() << "no runuser or no user nobody here";
  const struct {
    const char* szRow;  // how the file is named to the run
    bool bList;         // in a list file rather than by oldpath and newpath
  } arrRows[] = {{"by_oldpath", false}, {"by_list", true}};
  auto read = [](const std::string& strPath) {
    std::ifstream in(strPath);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (const auto& row : arrRows) {
    std::string strRow = Folder(row.szRow);
    std::wstring strRowWide = dir / std::wstring(row.szRow, row.szRow + strlen(row.szRow));
    std::string strWorld = strRow + "/world";
    ASSERT_EQ(mkdir(strWorld.c_str(), 0777), 0);
    ASSERT_EQ(chmod(strWorld.c_str(), 0777), 0);
    std::string strParent = strWorld + "/parent";
    ASSERT_EQ(mkdir(strParent.c_str(), 0777), 0);
    ASSERT_EQ(chmod(strParent.c_str(), 0777), 0);
    std::string strOther = strRow + "/other";
    ASSERT_EQ(mkdir(strOther.c_str(), 0755), 0);
    std::ofstream(strParent + "/app") << "old";
    std::ofstream(strOther + "/app") << "other's own file";
    std::ofstream(strOther + "/keep") << "keep";
    std::string strNew = strRow + "/app.new";
    std::ofstream(strNew) << "new";
    std::string strWork = strRow + "/work";
    ASSERT_EQ(mkdir(strWork.c_str(), 0755), 0);
    ASSERT_TRUE(SetImmutable(strRowWide + L"/world/parent/app", true)) << row.szRow;

    std::vector<std::string> arrArgs = {"-enablelog"};
    if (row.bList) {
      std::ofstream(strRow + "/files.txt") << strParent << "/app\t" << strNew << "\n";
      arrArgs.push_back("list:" + strRow + "/files.txt");
    } else {
      arrArgs.push_back("oldpath:" + strParent + "/app");
      arrArgs.push_back("newpath:" + strNew);
    }
    pid_t pid = StartQuastor(arrArgs, strWork, -1, false);
    ASSERT_GT(pid, 0) << row.szRow;
    // The first failed move shows in the log; the swap comes in the pause after it.
    const std::wstring strRetry = L"파일 이동 실패";
    std::string strRetryBytes;
    for (wchar_t ch : strRetry) strRetryBytes += {static_cast<char>(ch & 0xFF), static_cast<char>((ch >> 8) & 0xFF)};
    auto bRetried = [&] {
      std::vector<std::wstring> arrLogs = LogFilesIn(strRowWide + L"/work");
      return arrLogs.size() == 1 && ReadBytes(strRowWide + L"/work/" + arrLogs[0]).find(strRetryBytes) != std::string::npos;
    };
    for (int i = 0; i < 2000 && !bRetried(); ++i) usleep(10000);
    EXPECT_TRUE(bRetried()) << row.szRow << ": the move did not fail once";
    std::string strSwap = "runuser -u nobody -- sh -c 'mv \"" + strParent + "\" \"" + strParent + ".moved\" && ln -s \"" +
                          strOther + "\" \"" + strParent + "\"'";
    EXPECT_EQ(std::system(strSwap.c_str()), 0) << row.szRow << ": the unprivileged user could not swap the folder";
    EXPECT_EQ(KindOf(strParent), "link") << row.szRow;
    EXPECT_TRUE(SetImmutable(strRowWide + L"/world/parent.moved/app", false)) << row.szRow;

    int nStatus = WaitFor(pid, 120000);
    EXPECT_TRUE(nStatus != -1 && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << row.szRow << ": " << StatusText(nStatus);
    EXPECT_EQ(read(strOther + "/app"), "other's own file") << row.szRow << ": a step was redirected into the other folder";
    EXPECT_EQ(read(strOther + "/keep"), "keep") << row.szRow;
    EXPECT_EQ(KindOf(strOther + "/__quastor_temp__app"), "missing") << row.szRow;
    EXPECT_EQ(KindOf(strOther + "/__quastor_new__app"), "missing") << row.szRow;
    EXPECT_EQ(read(strParent + ".moved/app"), "new") << row.szRow << ": the update went to the folder the run began in";
    EXPECT_EQ(KindOf(strNew), "missing") << row.szRow;
  }
}

// The updater the run waits for (waitpid) is still running. During the wait
// an unprivileged user renames a world-writable folder above the old file
// and puts a link to another folder in its place. The run holds its folders
// before it waits: it still works in the folder it began in, and the other
// folder's file of the same name is never touched.
TEST_F(PlantedEntries, AFolderSwappedDuringTheWaitRedirectsNoStep) {
  if (std::system("runuser -u nobody -- true 2>/dev/null") != 0) GTEST_SKIP() << "no runuser or no user nobody here";
  auto read = [](const std::string& strPath) {
    std::ifstream in(strPath);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::string strWorld = Folder("world");
  ASSERT_EQ(chmod(strWorld.c_str(), 0777), 0);
  std::string strParent = strWorld + "/parent";
  ASSERT_EQ(mkdir(strParent.c_str(), 0777), 0);
  ASSERT_EQ(chmod(strParent.c_str(), 0777), 0);
  std::string strOther = Folder("other");
  std::ofstream(strParent + "/app") << "old";
  std::ofstream(strOther + "/app") << "other's own file";
  std::string strNew = Utf8(dir / L"app.new");
  std::ofstream(strNew) << "new";
  std::string strWork = Folder("work");

  // The updater: the helper, running until it is told to end.
  std::wstring pathReady = dir / L"updater.ready", pathRelease = dir / L"updater.release";
  Process updater(QuoteArgument(BuiltProgram(L"quastor_testhelper")) + L" wait " + QuoteArgument(pathReady) + L" " +
                  QuoteArgument(pathRelease));
  DWORD dwPid = ReadProcessId(pathReady);
  ASSERT_NE(0u, dwPid) << "the updater did not start";

  pid_t pid = StartQuastor({"-enablelog", "oldpath:" + strParent + "/app", "newpath:" + strNew,
                            "waitpid:" + std::to_string(dwPid)},
                           strWork, -1, false);
  ASSERT_GT(pid, 0);
  const std::wstring strWaiting = L"프로세스 종료 대기";
  std::string strWaitingBytes;
  for (wchar_t ch : strWaiting) strWaitingBytes += {static_cast<char>(ch & 0xFF), static_cast<char>((ch >> 8) & 0xFF)};
  auto bWaiting = [&] {
    std::vector<std::wstring> arrLogs = LogFilesIn(dir / L"work");
    return arrLogs.size() == 1 && ReadBytes(dir / L"work" + std::wstring(1, L'/') + arrLogs[0]).find(strWaitingBytes) != std::string::npos;
  };
  for (int i = 0; i < 2000 && !bWaiting(); ++i) usleep(10000);
  EXPECT_TRUE(bWaiting()) << "the run did not start waiting";
  std::string strSwap = "runuser -u nobody -- sh -c 'mv \"" + strParent + "\" \"" + strParent + ".moved\" && ln -s \"" +
                        strOther + "\" \"" + strParent + "\"'";
  EXPECT_EQ(std::system(strSwap.c_str()), 0) << "the unprivileged user could not swap the folder";
  EXPECT_EQ(KindOf(strParent), "link");
  WriteBytes(pathRelease, "");
  EXPECT_EQ(0u, updater.Wait(30000));

  int nStatus = WaitFor(pid, 60000);
  EXPECT_TRUE(nStatus != -1 && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << StatusText(nStatus);
  EXPECT_EQ(read(strOther + "/app"), "other's own file") << "a step was redirected into the other folder";
  EXPECT_EQ(KindOf(strOther + "/__quastor_temp__app"), "missing");
  EXPECT_EQ(KindOf(strOther + "/__quastor_new__app"), "missing");
  EXPECT_EQ(read(strParent + ".moved/app"), "new") << "the update went to the folder the run began in";
  EXPECT_EQ(KindOf(strNew), "missing");
}

}  // namespace
}  // namespace test
}  // namespace quastor
#endif

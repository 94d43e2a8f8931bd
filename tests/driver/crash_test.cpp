// Native builds only: a run stopped dead at each of its system calls in turn,
// as a power cut would stop it. After every stop the files must be in a state
// the program can recover from, and a run of the same command must then
// complete the update.
#include "driver/replacement.h"

#include "support/test_support.h"

#if !defined(_WIN32)

#include "platform/posix/syscall_test_hooks.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace quastor;
using namespace quastor::test;

namespace {

void NoPause(DWORD) {}

// Forcing data to disk has no part in a stop of the process, only in a stop
// of the machine; the real fsync would make the many runs slow.
int NoSync(int) { return 0; }

// One way to run the copy: the kernel's, or the read and write loop that file
// systems without a kernel copy get (with a download of several buffers, so
// that a stop can fall between two writes).
struct CopyKind {
  const char* szName;    // for failure messages
  size_t cbNew;          // size of the download
  bool bByteLoop;        // clone and kernel copy are refused
};

class CrashTest : public InjectedFaultTest {
 protected:
  std::wstring pathOld = dir / L"app";
  std::wstring pathNew = dir / L"app.new";
  std::wstring pathTemp = dir / L"__quastor_temp__app";
  std::wstring pathStaged = dir / L"__quastor_new__app";
  std::string strOld = std::string(3000, 'o');
  std::string strNew;

  // Puts the old file and the download in place, nothing else.
  void Prepare(const CopyKind& kind) {
    for (const std::wstring* p : {&pathOld, &pathNew, &pathTemp, &pathStaged}) std::remove(Utf8(*p).c_str());
    strNew.assign(kind.cbNew, 'n');
    for (size_t i = 0; i < strNew.size(); i += 4096) strNew[i] = static_cast<char>('A' + (i / 4096) % 26);
    WriteBytes(pathOld, strOld);
    WriteBytes(pathNew, strNew);
  }

  // Runs the command in this process, the byte loop forced when asked, and
  // leaves the table as it is.
  int RunArmed(const CopyKind& kind) {
    posix_test::ReplaceSystemCall("fsync", reinterpret_cast<posix_test::AnySystemCall>(&NoSync));
    if (kind.bByteLoop) {
      posix_test::FailSystemCall("ioctl", 1, EOPNOTSUPP, 1000000);
      posix_test::FailSystemCall("copy_file_range", 1, ENOSYS, 1000000);
    }
    std::wstring argOld = L"oldpath:" + pathOld, argNew = L"newpath:" + pathNew;
    const wchar_t* arrArgs[] = {L"quastor", argOld.c_str(), argNew.c_str()};
    return RunQuastor(3, arrArgs, NoPause);
  }

  // The same, then the real calls back.
  int Run(const CopyKind& kind) {
    int nExit = RunArmed(kind);
    posix_test::ResetSystemCalls();
    return nExit;
  }

  // What is at a name: "old", "new", "-" for nothing, or "part" for anything else.
  std::string What(const std::wstring& path) const {
    if (!PathExists(path)) return "-";
    std::string str = ReadBytes(path);
    return str == strOld ? "old" : str == strNew ? "new" : "part";
  }
};

TEST_F(CrashTest, EveryStopLeavesARecoverableStateAndARunCompletesTheUpdate) {
  const CopyKind kKinds[] = {{"kernel copy", 5000, false}, {"read and write loop", 600 * 1024, true}};
  for (const CopyKind& kind : kKinds) {
    // A whole run first: its calls bound the stops.
    Prepare(kind);
    posix_test::RecordSystemCalls(true);
    unsigned long nBefore = posix_test::SystemCallCount();
    ASSERT_EQ(0, RunArmed(kind)) << kind.szName;
    unsigned long nCalls = posix_test::SystemCallCount() - nBefore;
    std::vector<std::string> arrCalls = posix_test::RecordedSystemCalls();
    posix_test::ResetSystemCalls();
    ASSERT_GT(nCalls, 10u) << kind.szName;

    for (unsigned long n = 1; n <= nCalls; ++n) {
      Prepare(kind);
      std::string strAt = std::string(kind.szName) + ", stopped before call " + std::to_string(n) + " (" +
                          (n - 1 < arrCalls.size() ? arrCalls[n - 1] : std::string("?")) + ")";
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        posix_test::StopDeadAtCall(n);
        _exit(100 + RunArmed(kind));
      }
      int nStatus = 0;
      ASSERT_EQ(pid, waitpid(pid, &nStatus, 0));
      EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == posix_test::kStoppedDeadExitCode)
          << strAt << ": the run did not stop there (status " << nStatus << ")";

      std::string strAtOld = What(pathOld), strAtTemp = What(pathTemp), strAtNew = What(pathNew);
      std::string strState = "old path: " + strAtOld + ", temporary name: " + strAtTemp + ", download: " + strAtNew +
                             ", staging name: " + What(pathStaged);
      EXPECT_NE(strAtOld, "part") << strAt << ": the old path holds part of a file; " << strState;
      EXPECT_TRUE(strAtOld == "new" || strAtOld == "old" || strAtTemp == "old")
          << strAt << ": the old content is lost before the new is in place; " << strState;
      EXPECT_TRUE(strAtOld == "new" || strAtNew == "new") << strAt << ": the new content is lost; " << strState;

      // The updater runs the command again, with its download, which it still
      // has even where this run already deleted it.
      if (strAtNew == "-") WriteBytes(pathNew, strNew);
      EXPECT_EQ(0, Run(kind)) << strAt << ": the run after the stop failed; the stop left " << strState;
      EXPECT_EQ(What(pathOld), "new") << strAt << "; the stop left " << strState;
      EXPECT_FALSE(PathExists(pathNew) || PathExists(pathTemp) || PathExists(pathStaged))
          << strAt << ": a name is left behind; the stop left " << strState;
    }
  }
}

}  // namespace

#endif

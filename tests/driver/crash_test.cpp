// Native builds only: a run stopped dead at each of its system calls in turn,
// as a power cut would stop it. After every stop the files must be in a state
// the program can recover from, and a run of the same command must then
// complete the update.
#include "driver/run.h"
#include "driver/update.h"

#include "support/test_support.h"

#if !defined(_WIN32)

#include "platform/posix/syscall_test_hooks.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace quastor;
using namespace quastor::test;

namespace {

void NoPause(DWORD) {}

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
      int nStatus = RunStoppedDeadAt(n, [&] { return RunArmed(kind); });
      EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == posix_test::kStoppedDeadExitCode)
          << strAt << ": the run did not stop there (status " << nStatus << ")";

      std::string strAtOld = What(pathOld), strAtTemp = What(pathTemp), strAtNew = What(pathNew);
      std::string strState = "old path: " + strAtOld + ", temporary name: " + strAtTemp + ", download: " + strAtNew +
                             ", staging name: " + What(pathStaged);
      EXPECT_NE(strAtOld, "part") << strAt << ": the old path holds part of a file; " << strState;
      EXPECT_TRUE(strAtOld == "new" || strAtOld == "old" || strAtTemp == "old")
          << strAt << ": the old content is lost before the new is in place; " << strState;
      EXPECT_TRUE(strAtOld == "new" || strAtNew == "new") << strAt << ": the new content is lost; " << strState;
      // The old file is moved aside only once its replacement is complete.
      EXPECT_TRUE(What(pathStaged) != "part" || strAtOld == "old")
          << strAt << ": the old path was emptied during the copy; " << strState;

      // The updater runs the command again, with its download, which it still
      // has even where this run already deleted it.
      if (strAtNew == "-") WriteBytes(pathNew, strNew);
      EXPECT_EQ(0, Run(kind)) << strAt << ": the run after the stop failed; the stop left " << strState;
      EXPECT_EQ(What(pathOld), "new") << strAt << "; the stop left " << strState;
      EXPECT_FALSE(PathExists(pathNew) || PathExists(pathTemp) || PathExists(pathStaged))
          << strAt << ": a name is left behind; the stop left " << strState;
      for (const auto& entry : std::filesystem::directory_iterator(FsPath(dir.Path())))
        EXPECT_NE(0u, WideOf(entry.path().filename()).rfind(L"__quastor_", 0))
            << strAt << ": " << entry.path() << " is left behind; the stop left " << strState;
    }
  }
}

// What was forced to disk, in order, and what stood at the old path when the
// download was deleted.
struct DiskEvents {
  std::string strOld;              // the old path
  std::string strDownload;         // the download
  std::vector<std::string> arrEvents;  // "file <inode>" or "folder <inode>" per fsync, "delete" for the download's unlink
  std::string strAtOldWhenDeleted;     // "file <inode>" of what was at the old path then
};
DiskEvents g_events;

int RecordingFsync(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0)
    g_events.arrEvents.push_back(std::string(S_ISDIR(st.st_mode) ? "folder " : "file ") + std::to_string(st.st_ino));
  return 0;
}

int RecordingUnlink(const char* szPath) {
  if (g_events.strDownload == szPath) {
    g_events.arrEvents.push_back("delete");
    struct stat st;
    if (lstat(g_events.strOld.c_str(), &st) == 0) g_events.strAtOldWhenDeleted = "file " + std::to_string(st.st_ino);
  }
  return reinterpret_cast<int (*)(const char*)>(posix_test::RealSystemCall("unlink"))(szPath);
}

// Before the download is deleted, the installed file's content was forced to
// disk, and then its folder, so that the name is durable too: after a power
// cut the update is either whole at the old path or still in the download.
TEST_F(CrashTest, TheInstalledFileIsOnDiskBeforeTheDownloadGoes) {
  Prepare({"kernel copy", 5000, false});
  g_events = DiskEvents();
  g_events.strOld = Utf8(pathOld);
  g_events.strDownload = Utf8(pathNew);
  struct stat stFolder;
  ASSERT_EQ(0, stat(Utf8(dir.Path()).c_str(), &stFolder));
  posix_test::ReplaceSystemCall("fsync", reinterpret_cast<posix_test::AnySystemCall>(&RecordingFsync));
  posix_test::ReplaceSystemCall("unlink", reinterpret_cast<posix_test::AnySystemCall>(&RecordingUnlink));
  std::wstring argOld = L"oldpath:" + pathOld, argNew = L"newpath:" + pathNew;
  const wchar_t* arrArgs[] = {L"quastor", argOld.c_str(), argNew.c_str()};
  EXPECT_EQ(0, RunQuastor(3, arrArgs, NoPause));
  posix_test::ResetSystemCalls();

  const std::vector<std::string>& arr = g_events.arrEvents;
  size_t nDelete = std::find(arr.begin(), arr.end(), "delete") - arr.begin();
  ASSERT_LT(nDelete, arr.size()) << "the download was never deleted";
  size_t nFile = std::find(arr.begin(), arr.begin() + nDelete, g_events.strAtOldWhenDeleted) - arr.begin();
  EXPECT_LT(nFile, nDelete) << "the installed file was not forced to disk before the download went";
  std::string strFolder = "folder " + std::to_string(stFolder.st_ino);
  EXPECT_NE(std::find(arr.begin() + (nFile < nDelete ? nFile : 0), arr.begin() + nDelete, strFolder), arr.begin() + nDelete)
      << "the folder was not forced to disk after the installed file and before the download went";
}

}  // namespace

#endif

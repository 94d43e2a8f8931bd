// What the test suites share: a temporary folder per test, file helpers,
// starting the built programs, and native-only fault injection.
#pragma once

#include "platform/owned_handle.h"
#include "platform/system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quastor {
namespace test {

// Whether this run is the Windows program under Wine.
bool UnderWine();

// The separator of native paths: a backslash on Windows, '/' elsewhere.
std::wstring JoinPath(const std::wstring& strFolder, const std::wstring& strName);

// UTF-8 of wide text, for failure messages.
std::string Utf8(const std::wstring& str);

// Wide text as UTF-16 bytes in that order, after its byte-order mark.
std::string Utf16Bytes(const std::wstring& str, bool bBigEndian);

// Paths between wide text and std::filesystem the way the program's own
// services convert them, so names that are not valid UTF-8 work too.
std::filesystem::path FsPath(const std::wstring& str);
std::wstring WideOf(const std::filesystem::path& path);

// A new empty folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::wstring& Path() const { return strPath; }
  std::wstring operator/(const std::wstring& strName) const { return JoinPath(strPath, strName); }

 private:
  std::wstring strPath;  // absolute path of the folder
};

// Every test that touches files gets its own folder.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir dir;
};

#if !defined(_WIN32)
// Native builds only: a test that fails chosen system calls of the stand-ins
// (platform/posix/syscall_test_hooks.h) or calls of the cryptography library
// (platform/posix/crypto_test_hooks.h). The real calls are back, and every
// fault disarmed, when it ends.
class InjectedFaultTest : public TempDirTest {
 protected:
  ~InjectedFaultTest() override;

  // Runs `run` in a child process told to stop dead before its system call
  // `nCall`, as a power cut would stop it; gives the child's wait status.
  static int RunStoppedDeadAt(unsigned long nCall, const std::function<int()>& run);

  // An fsync that does nothing: forcing data to disk has no part in a stop of
  // the process, only in a stop of the machine, and would make many runs slow.
  static int NoSync(int);
};
#endif

// The three names of one replacement in the test's folder: the installed
// file, its update and the temporary name beside the installed file.
class ReplacementFilesTest : public TempDirTest {
 protected:
  static std::string OldBytes();  // content of the installed file
  static std::string NewBytes();  // content of the update

  // Writes the installed file and the update.
  void WriteOldAndNew();

  // What a run left on disk: each of the three names with its content ("old",
  // "new"), absent (null) or not looked at (""). A finished run never leaves
  // a staging file.
  void ExpectOnDisk(const char* szOld, const char* szNew, const char* szRename);

  std::wstring pathOld = dir / L"app";                   // the file to be replaced
  std::wstring pathNew = dir / L"app.new";               // the update
  std::wstring pathRename = dir / L"__quastor_temp__app";  // the temporary name beside the old file
  std::wstring pathStaged = dir / L"__quastor_new__app";   // where the new content is made complete
};

void WriteBytes(const std::wstring& strPath, const std::string& strBytes);
std::string ReadBytes(const std::wstring& strPath);  // empty when the file cannot be read
bool PathExists(const std::wstring& strPath);
void MakeReadOnly(const std::wstring& strPath, bool bReadOnly);
bool IsReadOnly(const std::wstring& strPath);

// The full path of a program built beside the test executables ("quastor",
// "quastor_testhelper"), with ".exe" on Windows.
std::wstring BuiltProgram(const std::wstring& strName);

// The full path of a file or folder the build put beside the test
// executables ("signing" holds the signing fixtures).
std::wstring BuiltFile(const std::wstring& strName);

// The file name of a program: with ".exe" on Windows, as it is elsewhere.
std::wstring ProgramFileName(const std::wstring& strName);

// One argument quoted for a Windows command line, as the C runtime splits it.
std::wstring QuoteArgument(const std::wstring& strArg);

// A started program that is waited for when the object goes.
class Process {
 public:
  // Starts `strCommandLine` in `strDirectory` (empty: ours). With a non-empty
  // `strStderrFile` its standard error goes to that file.
  Process(const std::wstring& strCommandLine, const std::wstring& strDirectory = L"",
          const std::wstring& strStderrFile = L"");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return hProcess.IsSet(); }
  DWORD StartError() const { return dwStartError; }
  // Waits at most `dwMilliseconds`; the exit code, or STILL_ACTIVE on time-out.
  DWORD Wait(DWORD dwMilliseconds = 600000);
  // Ends the program at once, as a kill would, and waits for its end.
  void Kill();

 private:
  OwnedHandle hProcess;       // the child, none when it did not start
  DWORD dwStartError = 0;     // GetLastError of a failed start
};

// Asks `condition` every 10 ms until it holds or `dwMilliseconds` have
// passed; whether it held at last.
bool WaitUntil(const std::function<bool()>& condition, DWORD dwMilliseconds = 30000);

// Another program (the test helper) that holds a file open, sharing reading
// only, until it is released or goes; Windows then refuses to move or delete
// the file, POSIX does not (share modes bind only Windows processes there).
class Holder {
 public:
  // Starts the holder and waits until it holds the file; its signal files
  // go into `dir` (or the folder `strSignalFolder`).
  // `tszShare` is the helper's share mode: "read" (the default), "none",
  // "delete" or "readdelete".
  Holder(const TempDir& dir, const std::wstring& strPath, const wchar_t* tszShare = L"read")
      : Holder(dir.Path(), strPath, tszShare) {}
  Holder(const std::wstring& strSignalFolder, const std::wstring& strPath, const wchar_t* tszShare = L"read");
  ~Holder() { Release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Whether it has opened the file.
  bool Holding() const;
  // Its process id, as it gave it once it held the file; 0 when it did not.
  DWORD ProcessId() const;
  // Lets the file go and waits until the holder has ended.
  void Release();

 private:
  std::wstring strReady;    // the holder writes it once it holds the file
  std::wstring strRelease;  // the holder ends once it appears
  Process process;          // the holder
  bool bReleased = false;   // Release ran
};

// A copy of the test helper, run from the test's folder under a name of its
// own until the object goes: a running program whose file that one process
// holds (Windows then refuses to delete or replace the file, not to rename it).
class RunningCopy {
 public:
  // Copies the helper to `strName` (".exe" added on Windows) in `dir`,
  // starts it, and waits until it runs.
  RunningCopy(const TempDir& dir, const std::wstring& strName);
  ~RunningCopy();
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;

  const std::wstring& Program() const { return strProgram; }
  // Its process id, as it gave it once it ran; 0 when it did not start.
  DWORD ProcessId() const;

 private:
  std::wstring strProgram;  // the copy
  std::wstring strReady;    // the copy writes its id there once it runs
  std::wstring strRelease;  // the copy ends once it appears
  Process process;          // the copy, running
};

// The process id that the helper's "outlive" mode wrote to `strPidFile`,
// waiting up to 30 s for it to appear; 0 when none came.
DWORD ReadProcessId(const std::wstring& strPidFile);

// Runs a program to its end and gives its exit code (STILL_ACTIVE when it
// did not end within the time, 0xFFFFFFFF when it did not start).
DWORD RunProgram(const std::wstring& strCommandLine, const std::wstring& strDirectory = L"",
                 const std::wstring& strStderrFile = L"", DWORD dwMilliseconds = 600000);

// Native builds only: sets or clears the immutable attribute (chattr +i), which
// makes rename and unlink fail even for root. False where that is not possible
// (not root, a file system without it, or Windows).
bool SetImmutable(const std::wstring& strPath, bool bImmutable);
bool CanSetImmutable(const std::wstring& strFolder);

// The files named like the program's log ("_replace_log_" ... ".log") in a folder.
std::vector<std::wstring> LogFilesIn(const std::wstring& strFolder);

// The lines of the one log file in the folder, each without its CR LF and its
// "[YYYY-MM-DD HHh MMm SSs] " prefix. Adds a test failure and gives what it
// could read when there is not exactly one log file, its name is not
// "_replace_log_YYYY-MM-DD HHh MMm SSs.log", it does not start with FF FE, or
// a line lacks its CR LF or a well-formed time prefix.
std::vector<std::wstring> ReadRunLog(const std::wstring& strFolder);

// Compares two lists of lines, naming each line that differs and the counts.
void ExpectSameLines(const std::vector<std::wstring>& arrExpected, const std::vector<std::wstring>& arrActual);

// The lines a run of the program writes, without their time prefixes, built
// step by step in the order the program writes them.
struct ExpectedLog {
  std::vector<std::wstring> arrLines;  // "[Level] message" per line

  // The banner, argument 0, every further argument with its index, and the
  // two parsing lines.
  ExpectedLog& Start(const std::vector<std::wstring>& arrArgv);
  // A file step: its header, one retry line per failed try, then its success
  // line when `bDone`.
  ExpectedLog& Move(const std::wstring& pathOld, const std::wstring& pathRename, size_t nFailures, bool bDone);
  ExpectedLog& Copy(const std::wstring& pathNew, const std::wstring& pathOld, size_t nFailures, bool bDone);
  // The staged copy renamed into place: a move by its lines.
  ExpectedLog& Place(const std::wstring& pathStaged, const std::wstring& pathOld, size_t nFailures, bool bDone) {
    return Move(pathStaged, pathOld, nFailures, bDone);
  }
  // A single file's install that succeeds at every first try: staged, moved
  // aside, placed. The staging name is the temporary name's sibling.
  ExpectedLog& Install(const std::wstring& pathNew, const std::wstring& pathOld, const std::wstring& pathRename);
  ExpectedLog& Delete(const std::wstring& path, size_t nFailures, bool bDone);
  // The Trace line that names a list line's kind ("replace", "add" or
  // "delete") and the path it changes.
  ExpectedLog& ListLine(unsigned nLine, const std::wstring& strKind, const std::wstring& path);
  // "[Level] text" as it stands.
  ExpectedLog& Line(const std::wstring& strLine);
  ExpectedLog& End();
};

}  // namespace test
}  // namespace quastor

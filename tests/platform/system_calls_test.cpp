// Native builds only: the stand-ins' error paths, reached by failing chosen
// system calls through the system-call table, where no real fault can be made
// without root.
#include "platform/system.h"

#include "support/test_support.h"

#if !defined(_WIN32)

#include "platform/posix/syscall_test_hooks.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using quastor::test::InjectedFaultTest;
using quastor::test::PathExists;
using quastor::test::ReadBytes;
using quastor::test::WriteBytes;
namespace hooks = quastor::posix_test;

namespace {

// How many times `strName` occurs in the recorded calls.
size_t CountOf(const std::vector<std::string>& arrCalls, const std::string& strName) {
  size_t n = 0;
  for (const auto& str : arrCalls) n += str == strName;
  return n;
}

// The index of the first `strName` at or after `nFrom`, or npos.
size_t IndexOf(const std::vector<std::string>& arrCalls, const std::string& strName, size_t nFrom = 0) {
  for (size_t i = nFrom; i < arrCalls.size(); ++i)
    if (arrCalls[i] == strName) return i;
  return std::string::npos;
}

}  // namespace

// The table itself: the nth matching call fails, the others are made; a
// replaced entry is called in place of the real one; names it does not have
// are refused.
TEST_F(InjectedFaultTest, TheTableFailsTheNthCallAndReplacesEntries) {
  WriteBytes(dir / L"a", "x");
  ASSERT_TRUE(hooks::FailSystemCall("lstat", 2, EIO));
  EXPECT_NE(GetFileAttributesW((dir / L"a").c_str()), INVALID_FILE_ATTRIBUTES) << "the first lstat is made";
  EXPECT_EQ(GetFileAttributesW((dir / L"a").c_str()), INVALID_FILE_ATTRIBUTES) << "the second fails";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
  EXPECT_NE(GetFileAttributesW((dir / L"a").c_str()), INVALID_FILE_ATTRIBUTES) << "the third is made again";

  ASSERT_TRUE(hooks::FailSystemCall(nullptr, 1, ENOSPC, 2));
  EXPECT_FALSE(DeleteFileW((dir / L"a").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL)) << "any entry fails";
  EXPECT_FALSE(DeleteFileW((dir / L"a").c_str()));
  EXPECT_TRUE(PathExists(dir / L"a"));

  static int s_nUnlinks = 0;
  int (*pfnUnlink)(const char*) = [](const char*) { ++s_nUnlinks; return 0; };
  ASSERT_TRUE(hooks::ReplaceSystemCall("unlink", reinterpret_cast<hooks::AnySystemCall>(pfnUnlink)));
  EXPECT_TRUE(DeleteFileW((dir / L"a").c_str()));
  EXPECT_EQ(s_nUnlinks, 1);
  EXPECT_TRUE(PathExists(dir / L"a")) << "the replacement was called, not the real unlink";
  ASSERT_TRUE(hooks::ReplaceSystemCall("unlink", nullptr));
  EXPECT_TRUE(DeleteFileW((dir / L"a").c_str()));
  EXPECT_FALSE(PathExists(dir / L"a"));

  EXPECT_FALSE(hooks::FailSystemCall("no_such_call", 1, EIO));
  EXPECT_FALSE(hooks::ReplaceSystemCall("no_such_call", nullptr));
}

// A process told to stop dead at its nth call ends there with the stop's
// status, having made the calls before it and none after.
TEST_F(InjectedFaultTest, StopDeadEndsTheProcessBeforeTheNthCall) {
  std::wstring strFile = dir / L"made";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    hooks::StopDeadAtCall(2);
    CreateDirectoryW(strFile.c_str(), nullptr);  // call 1: mkdir
    RemoveDirectoryW(strFile.c_str());           // call 2: never made
    _exit(0);
  }
  int nStatus = 0;
  ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(nStatus));
  EXPECT_EQ(WEXITSTATUS(nStatus), hooks::kStoppedDeadExitCode);
  EXPECT_TRUE(PathExists(strFile)) << "the first call was made, the second not";
}

// Every error path below once survived a planted fault: each row fails the
// calls named and checks the outcome a caller sees.
TEST_F(InjectedFaultTest, InjectedFailuresReachTheErrorPaths) {
  const std::string strBig(600 * 1024, 'b');  // more than one buffer of the copy loop
  struct Fault {
    const char* szCall;   // the entry failed
    unsigned long nNth;   // its first failing call
    int nErrno;           // with this errno
  };
  struct Row {
    const char* szRow;                // what the row shows
    std::vector<Fault> arrFaults;     // what is failed
    std::function<BOOL()> operation;  // the Win32 call under test
    BOOL bResult;                     // what it returns
    DWORD dwError;                    // and the last error when it fails
    std::function<std::string()> state;  // what is on disk afterwards, as text
    std::string strState;             // and what is expected there
  };
  std::wstring a = dir / L"a", b = dir / L"b";
  auto onDisk = [&] {
    return std::string(PathExists(a) ? "a:" + ReadBytes(a).substr(0, 3) : "a:-") + " " +
           (PathExists(b) ? "b:" + ReadBytes(b).substr(0, 3) : "b:-");
  };
  const Row kRows[] = {
      {"a copy that fails part-way leaves no partial target",
       {{"ioctl", 1, EOPNOTSUPP}, {"copy_file_range", 1, ENOSYS}, {"write", 2, ENOSPC}},
       [&] { return CopyFileW(a.c_str(), b.c_str(), TRUE); }, FALSE, ERROR_DISK_FULL, onDisk, "a:bbb b:-"},
      {"a copy whose kernel copy fails leaves no target",
       {{"ioctl", 1, EOPNOTSUPP}, {"copy_file_range", 1, EIO}},
       [&] { return CopyFileW(a.c_str(), b.c_str(), FALSE); }, FALSE, ERROR_IO_DEVICE, onDisk, "a:bbb b:-"},
      {"the no-replace move without renameat2 links and unlinks",
       {{"renameat2", 1, EINVAL}},
       [&] { return MoveFileW(a.c_str(), b.c_str()); }, TRUE, 0, onDisk, "a:- b:bbb"},
      {"the no-replace move fails whole when the unlink after the link fails",
       {{"renameat2", 1, ENOSYS}, {"unlink", 1, EPERM}},
       [&] { return MoveFileW(a.c_str(), b.c_str()); }, FALSE, ERROR_ACCESS_DENIED, onDisk, "a:bbb b:-"},
      {"a move to another file system is refused without MOVEFILE_COPY_ALLOWED",
       {{"rename", 1, EXDEV}},
       [&] { return MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING); }, FALSE, ERROR_NOT_SAME_DEVICE,
       onDisk, "a:bbb b:-"},
      {"a move to another file system copies with MOVEFILE_COPY_ALLOWED",
       {{"rename", 1, EXDEV}},
       [&] { return MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED); }, TRUE, 0,
       onDisk, "a:- b:bbb"},
      {"a copying move whose unlink fails reports it",
       {{"renameat2", 1, EXDEV}, {"unlink", 1, EACCES}},
       [&] { return MoveFileW(a.c_str(), b.c_str()); }, FALSE, ERROR_ACCESS_DENIED, onDisk, "a:bbb b:bbb"},
      {"a failed flush is reported",
       {{"fsync", 1, EIO}},
       [&] {
         HANDLE h = CreateFileW(a.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
         BOOL bFlushed = FlushFileBuffers(h);
         DWORD dwError = GetLastError();
         CloseHandle(h);
         SetLastError(dwError);
         return bFlushed;
       },
       FALSE, ERROR_IO_DEVICE, onDisk, "a:bbb b:-"},
      {"a failed close is reported",
       {{"close", 1, EIO}},
       [&] {
         HANDLE h = CreateFileW(a.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
         return CloseHandle(h);
       },
       FALSE, ERROR_IO_DEVICE, onDisk, "a:bbb b:-"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.szRow);
    hooks::ResetSystemCalls();
    std::remove(quastor::test::Utf8(b).c_str());
    WriteBytes(a, strBig);
    for (const Fault& fault : row.arrFaults) EXPECT_TRUE(hooks::FailSystemCall(fault.szCall, fault.nNth, fault.nErrno));
    SetLastError(0);
    BOOL bResult = row.operation();
    DWORD dwError = GetLastError();
    hooks::ResetSystemCalls();
    EXPECT_EQ(bResult, row.bResult);
    if (!row.bResult) {
      EXPECT_EQ(dwError, row.dwError);
    }
    EXPECT_EQ(row.state(), row.strState);
  }
}

namespace {

std::string g_strVanishing;  // the entry the readdir below removes as soon as it has read it

// readdir that removes the entry g_strVanishing right after reading it, as
// another process could between the read and the look at the entry.
struct dirent* ReaddirThenRemove(DIR* pDir) {
  auto pfnReal = reinterpret_cast<struct dirent* (*)(DIR*)>(hooks::RealSystemCall("readdir"));
  struct dirent* pEntry = pfnReal(pDir);
  if (pEntry && g_strVanishing.size() > 1 && g_strVanishing.compare(g_strVanishing.rfind('/') + 1, std::string::npos,
                                                                    pEntry->d_name) == 0)
    unlink(g_strVanishing.c_str());
  return pEntry;
}

}  // namespace

// A search skips an entry that went away after the folder was read, and
// delivers the others whole.
TEST_F(InjectedFaultTest, ASearchSkipsAnEntryRemovedAfterItWasRead) {
  WriteBytes(dir / L"gone", "1");
  WriteBytes(dir / L"kept", "12345");
  g_strVanishing = quastor::test::Utf8(dir / L"gone");
  ASSERT_TRUE(hooks::ReplaceSystemCall("readdir", reinterpret_cast<hooks::AnySystemCall>(&ReaddirThenRemove)));
  WIN32_FIND_DATAW data;
  std::vector<std::string> arrFound;
  HANDLE hFind = FindFirstFileW((dir / L"*").c_str(), &data);
  ASSERT_NE(hFind, INVALID_HANDLE_VALUE);
  do {
    std::string strName = quastor::test::Utf8(data.cFileName);
    arrFound.push_back(strName);
    if (strName == "kept") {
      EXPECT_EQ(data.nFileSizeLow, 5u);
      EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    }
  } while (FindNextFileW(hFind, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  FindClose(hFind);
  std::sort(arrFound.begin(), arrFound.end());
  EXPECT_EQ(arrFound, (std::vector<std::string>{".", "..", "kept"}));

  // A search for that one name finds nothing once it is gone.
  WriteBytes(dir / L"gone", "1");
  SetLastError(0);
  EXPECT_EQ(FindFirstFileW((dir / L"gone").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// MOVEFILE_WRITE_THROUGH forces the target's folder to disk once the name has
// moved; a move without it does not.
TEST_F(InjectedFaultTest, WriteThroughSyncsTheFolderAfterTheMove) {
  struct Row {
    DWORD dwFlags;  // the move's flags
    bool bSyncs;    // whether an fsync follows the rename
  };
  const Row kRows[] = {{MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, true}, {MOVEFILE_REPLACE_EXISTING, false}};
  for (const Row& row : kRows) {
    WriteBytes(dir / L"a", "x");
    hooks::RecordSystemCalls(true);
    EXPECT_TRUE(MoveFileExW((dir / L"a").c_str(), (dir / L"b").c_str(), row.dwFlags));
    std::vector<std::string> arrCalls = hooks::RecordedSystemCalls();
    hooks::RecordSystemCalls(false);
    size_t nRename = IndexOf(arrCalls, "rename");
    ASSERT_NE(nRename, std::string::npos);
    EXPECT_EQ(IndexOf(arrCalls, "fsync", nRename) != std::string::npos, row.bSyncs) << "flags " << row.dwFlags;
    EXPECT_EQ(CountOf(arrCalls, "fsync"), row.bSyncs ? 1u : 0u) << "flags " << row.dwFlags;
  }
}

// A flush forces the file to disk, and its folder too on the handle's first
// flush where the open made the name; a name that was there before is left to
// whoever made it.
TEST_F(InjectedFaultTest, FirstFlushSyncsTheFolderOnlyForANameTheHandleMade) {
  struct Row {
    const char* tszName;
    DWORD dwDisposition;
    bool bExisting;       // the file is there before the open
    size_t nFirstSyncs;   // fsync calls of the first flush
  };
  const Row kRows[] = {
      {"CREATE_NEW", CREATE_NEW, false, 2},
      {"CREATE_ALWAYS, new file", CREATE_ALWAYS, false, 2},
      {"CREATE_ALWAYS over a file", CREATE_ALWAYS, true, 1},
      {"OPEN_ALWAYS, new file", OPEN_ALWAYS, false, 2},
      {"OPEN_ALWAYS, existing file", OPEN_ALWAYS, true, 1},
      {"OPEN_EXISTING", OPEN_EXISTING, true, 1},
      {"TRUNCATE_EXISTING", TRUNCATE_EXISTING, true, 1},
  };
  for (const Row& row : kRows) {
    std::wstring path = dir / L"f";
    DeleteFileW(path.c_str());
    if (row.bExisting) WriteBytes(dir / L"f", "x");
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, row.dwDisposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << row.tszName;
    hooks::RecordSystemCalls(true);
    EXPECT_TRUE(FlushFileBuffers(h)) << row.tszName;
    size_t nFirst = CountOf(hooks::RecordedSystemCalls(), "fsync");
    hooks::RecordSystemCalls(false);
    hooks::RecordSystemCalls(true);
    EXPECT_TRUE(FlushFileBuffers(h)) << row.tszName;
    size_t nSecond = CountOf(hooks::RecordedSystemCalls(), "fsync");
    hooks::RecordSystemCalls(false);
    CloseHandle(h);
    EXPECT_EQ(nFirst, row.nFirstSyncs) << row.tszName;
    EXPECT_EQ(nSecond, 1u) << row.tszName << ": the folder needs forcing once";
  }
}

#endif

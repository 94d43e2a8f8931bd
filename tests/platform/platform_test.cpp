// The platform services as the program relies on them. The same tests run
// against the real Windows API under Wine and against our POSIX stand-ins.
#include "platform/system.h"

#include "platform/posix/syscall_test_hooks.h"
#include "platform/wide_text.h"
#include "support/test_support.h"

#include <cerrno>
#include <cstring>
#include <vector>

using quastor::test::BuiltProgram;
using quastor::test::PathExists;
using quastor::test::Process;
using quastor::test::QuoteArgument;
using quastor::test::ReadProcessId;
using quastor::test::ReadBytes;
using quastor::test::TempDirTest;
using quastor::test::Utf8;
using quastor::test::WriteBytes;

namespace {

const std::wstring kSep(1, QUASTOR_PATH_SEPARATOR);

}  // namespace

TEST_F(TempDirTest, CreateFileDispositionsAndErrorCodes) {
  WriteBytes(dir / L"present", "12345");
  struct Case {
    const char* tszRow;       // the situation
    std::wstring strPath;     // what is opened
    DWORD dwAccess;           // desired access
    DWORD dwDisposition;      // creation disposition
    bool bOpens;              // whether a handle comes back
    DWORD dwError;            // the last error afterwards (0: not checked on success unless noted)
  };
  const Case kCases[] = {
      {"missing file", dir / L"missing", GENERIC_READ, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
      {"missing folder", dir / L"nofolder" + kSep + L"x", GENERIC_READ, OPEN_EXISTING, false, ERROR_PATH_NOT_FOUND},
      {"a directory", dir.Path(), GENERIC_READ, OPEN_EXISTING, false, ERROR_ACCESS_DENIED},
      {"create new on existing", dir / L"present", GENERIC_WRITE, CREATE_NEW, false, ERROR_FILE_EXISTS},
      {"open always on existing", dir / L"present", GENERIC_WRITE, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS},
      {"create always on existing", dir / L"present", GENERIC_WRITE, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS},
      {"open always on missing", dir / L"fresh1", GENERIC_WRITE, OPEN_ALWAYS, true, ERROR_SUCCESS},
      {"create always on missing", dir / L"fresh2", GENERIC_WRITE, CREATE_ALWAYS, true, ERROR_SUCCESS},
  };
  for (const auto& c : kCases) {
    SetLastError(12345);
    HANDLE h = CreateFileW(c.strPath.c_str(), c.dwAccess, FILE_SHARE_READ, nullptr, c.dwDisposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD dwError = GetLastError();
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.bOpens) << c.tszRow;
    EXPECT_EQ(dwError, c.dwError) << c.tszRow;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  EXPECT_EQ(ReadBytes(dir / L"present"), "") << "CREATE_ALWAYS truncated it";
}

TEST_F(TempDirTest, ReadWriteSeekAndSize) {
  std::wstring strPath = dir / L"data";
  HANDLE h = CreateFileW(strPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD dw = 99;
  EXPECT_TRUE(WriteFile(h, "0123456789", 10, &dw, nullptr));
  EXPECT_EQ(dw, 10u);
  EXPECT_EQ(GetFileSize(h, nullptr), 10u);
  EXPECT_EQ(SetFilePointer(h, -3, nullptr, FILE_END), 7u);
  char szBuffer[8] = {};
  EXPECT_TRUE(ReadFile(h, szBuffer, 8, &dw, nullptr));
  EXPECT_EQ(dw, 3u);
  EXPECT_STREQ(szBuffer, "789");
  EXPECT_TRUE(ReadFile(h, szBuffer, 8, &dw, nullptr));
  EXPECT_EQ(dw, 0u) << "end of file is a read of 0 bytes";
  SetLastError(0);
  EXPECT_EQ(SetFilePointer(h, -11, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  EXPECT_TRUE(FlushFileBuffers(h));
  EXPECT_TRUE(CloseHandle(h));

  HANDLE hRead = CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(hRead, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteFile(hRead, "x", 1, &dw, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(FlushFileBuffers(hRead)) << "flushing needs write access";
  CloseHandle(hRead);

  EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, szBuffer, 1, &dw, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GetFileSize(INVALID_HANDLE_VALUE, nullptr), INVALID_FILE_SIZE);
}

TEST_F(TempDirTest, SuccessLeavesTheLastErrorAlone) {
  WriteBytes(dir / L"a", "x");
  SetLastError(4242);
  EXPECT_NE(GetFileAttributesW((dir / L"a").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(MoveFileExW((dir / L"a").c_str(), (dir / L"b").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_TRUE(DeleteFileW((dir / L"b").c_str()));
  EXPECT_EQ(GetLastError(), 4242u);
}

// The follow-up program's command line is split as the Windows C runtime
// splits it; the helper writes back the arguments it received.
TEST_F(TempDirTest, CommandLineSplitting) {
  struct Case {
    const wchar_t* tszArgs;               // what follows the program on the command line
    std::vector<std::wstring> arrExpected;  // the arguments the program sees
  };
  const Case kCases[] = {
      {L"a b\tc", {L"a", L"b", L"c"}},
      {L"\"a b\" c", {L"a b", L"c"}},
      {L"a\"b c\"d", {L"ab cd"}},
      {L"\\\\server\\share", {L"\\\\server\\share"}},
      {L"a\\\"b", {L"a\"b"}},
      {L"\"a\\\\\" b", {L"a\\", L"b"}},
      {L"; touch pwned", {L";", L"touch", L"pwned"}},
      {L"$(id) `id` | &", {L"$(id)", L"`id`", L"|", L"&"}},
      {L"\"\" x", {L"", L"x"}},
      {L"파일 \U0001F600", {L"파일", L"\U0001F600"}},
  };
  int nRow = 0;
  for (const auto& c : kCases) {
    std::wstring strOut = dir / (L"args" + std::to_wstring(nRow++));
    std::wstring strCommand = QuoteArgument(BuiltProgram(L"quastor_testhelper")) + L" mark " + QuoteArgument(strOut) + L" " + c.tszArgs;
    EXPECT_EQ(quastor::test::RunProgram(strCommand, dir.Path()), 0u) << Utf8(c.tszArgs);
    std::string strExpected;
    for (const auto& str : c.arrExpected) strExpected += Utf8(str) + "\n";
    EXPECT_EQ(ReadBytes(strOut), strExpected) << "command line: " << Utf8(c.tszArgs);
  }
  EXPECT_FALSE(PathExists(dir / L"pwned")) << "no shell took part";
}

TEST_F(TempDirTest, ProcessStartErrors) {
  quastor::test::Process missing(QuoteArgument(dir / L"no-such-program"));
  EXPECT_FALSE(missing.Started());
  EXPECT_EQ(missing.StartError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  quastor::test::Process missingFolder(QuoteArgument(dir / L"nofolder" + kSep + L"prog"));
  EXPECT_FALSE(missingFolder.Started());
  // Windows answers either code for a program in a missing folder.
  EXPECT_TRUE(missingFolder.StartError() == ERROR_PATH_NOT_FOUND || missingFolder.StartError() == ERROR_FILE_NOT_FOUND)
      << missingFolder.StartError();
}

#ifndef _WIN32
// A handle that was closed, or never was one, is refused without being read.
TEST_F(TempDirTest, ClosedHandlesAreRefused) {
  HANDLE h = CreateFileW((dir / L"f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(h));
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  DWORD dw = 0;
  EXPECT_FALSE(WriteFile(h, "x", 1, &dw, nullptr));
  int nNotAHandle = 0;
  EXPECT_FALSE(CloseHandle(&nNotAHandle));
  EXPECT_FALSE(FindClose(&nNotAHandle));
}

// File names that are not valid UTF-8 reach the program as wide text and go
// back to the file system as the same bytes.
TEST_F(TempDirTest, UndecodableBytesSurviveTheRoundTrip) {
  const char szBytes[] = "\xFF\xFE-\xC3(-\xED\xA0\x80.bin";
  int cch = MultiByteToWideChar(CP_UTF8, 0, szBytes, -1, nullptr, 0);
  std::vector<wchar_t> name(static_cast<size_t>(cch));
  MultiByteToWideChar(CP_UTF8, 0, szBytes, -1, name.data(), cch);
  std::wstring strOld = dir / name.data();
  std::wstring strNew = dir / L"new.bin";
  WriteBytes(strNew, "new content");
  HANDLE h = CreateFileW(strOld.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  ASSERT_EQ(ReadBytes(strOld), "");

  std::wstring strCommand = QuoteArgument(BuiltProgram(L"quastor")) + L" " + QuoteArgument(L"oldpath:" + strOld) + L" " +
                            QuoteArgument(L"newpath:" + strNew);
  EXPECT_EQ(quastor::test::RunProgram(strCommand, dir.Path()), 0u);
  EXPECT_EQ(ReadBytes(strOld), "new content") << "the old file was found and replaced by its raw name";
  EXPECT_FALSE(PathExists(strNew));
}
#endif

#ifndef _WIN32
namespace {
// False: the stand-ins act as on a kernel without pidfd_open. True: as on this one.
void UsePidfd(bool bPidfd) {
  quastor::posix_test::ResetSystemCalls();
  if (!bPidfd) quastor::posix_test::FailSystemCall("pidfd_open", 1, ENOSYS, ~0ul);
}
}  // namespace
#endif

// Waiting for a process by its id alone, as for an updater that started us.
// Natively both ways a kernel may offer: a pidfd, and probing.
TEST_F(TempDirTest, WaitingForAProcessByItsId) {
#ifdef _WIN32
  const bool arrPidfd[] = {true};
#else
  const bool arrPidfd[] = {true, false};
#endif
  for (bool bPidfd : arrPidfd) {
#ifndef _WIN32
    UsePidfd(bPidfd);
#endif
    const char* szWay = bPidfd ? "pidfd" : "probing";
    std::wstring strPidFile = dir / (bPidfd ? L"pid1" : L"pid2");
    DWORD dwPid = 0;
    {
      Process running(QuoteArgument(BuiltProgram(L"quastor_testhelper")) + L" outlive " + QuoteArgument(strPidFile) +
                      L" 1500");
      dwPid = ReadProcessId(strPidFile);
      ASSERT_NE(0u, dwPid) << szWay;
      HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, dwPid);
      ASSERT_NE(nullptr, h) << szWay << ", error " << GetLastError();
      EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(h, 50)) << szWay << ": still running";
      DWORD dwExit = 0;
      EXPECT_EQ(FALSE, GetExitCodeProcess(h, &dwExit)) << szWay << ": a handle for waiting only";
      EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError()) << szWay;
      EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 30000)) << szWay << ": ended";
      EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 0)) << szWay << ": stays ended";
      EXPECT_NE(FALSE, CloseHandle(h)) << szWay;
    }
    // Ended, waited for and its handle closed: the id names no process. Wine
    // keeps an ended process for a moment longer; a handle to it is then
    // already signalled, so nobody waits either way.
    SetLastError(0);
    HANDLE hEnded = OpenProcess(SYNCHRONIZE, FALSE, dwPid);
    if (hEnded) {
      EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hEnded, 0)) << szWay << ": an ended process is signalled";
      CloseHandle(hEnded);
    } else {
      EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << szWay;
    }
#ifndef _WIN32
    EXPECT_EQ(nullptr, hEnded) << szWay;
#endif
    EXPECT_EQ(nullptr, OpenProcess(SYNCHRONIZE, FALSE, 0)) << szWay;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << szWay;
  }
#ifndef _WIN32
  UsePidfd(true);
#endif
}

#ifndef _WIN32
// A process that has exited but was not reaped by its parent yet (a zombie)
// is no running process: nobody would wait on it.
TEST_F(TempDirTest, AnExitedChildNotYetReapedCountsAsEnded) {
  for (bool bPidfd : {true, false}) {
    UsePidfd(bPidfd);
    std::wstring strPidFile = dir / (bPidfd ? L"pid1" : L"pid2");
    Process child(QuoteArgument(BuiltProgram(L"quastor_testhelper")) + L" outlive " + QuoteArgument(strPidFile) + L" 0");
    DWORD dwPid = ReadProcessId(strPidFile);
    ASSERT_NE(0u, dwPid);
    HANDLE h = nullptr;
    for (int i = 0; i < 3000 && (h = OpenProcess(SYNCHRONIZE, FALSE, dwPid)) != nullptr; ++i) {
      CloseHandle(h);
      Sleep(2);
    }
    EXPECT_EQ(nullptr, h) << (bPidfd ? "pidfd" : "probing") << ": the zombie still counts as running";
  }
  UsePidfd(true);
}
#endif

/*
 * Gives the tests their surroundings: temporary folders, raw file access, child processes and log
 * comparison. Paths travel as wide strings and are converted by FsPath and WideOf where
 * std::filesystem is used. Holder and RunningCopy start a helper program and meet it through two
 * files: the constructor waits for the ready file, and writing the release file lets the helper
 * end. ReadRunLog decodes a run's single log and strips the time prefixes, so its lines can be
 * compared by ExpectSameLines with those an ExpectedLog has built up through chained calls.
 */
#include "support/test_support.h"

#include "platform/wide_text.h"
#if !defined(_WIN32)
#include "platform/posix/crypto_test_hooks.h"
#include "platform/posix/syscall_test_hooks.h"

#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cwchar>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace quastor {
namespace test {

// Wine's ntdll exports wine_get_version and that of Windows does not, so the export tells them
// apart. A native build answers false without looking.
bool UnderWine() {
#ifdef _WIN32
  HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
  return hNtdll && GetProcAddress(hNtdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::wstring JoinPath(const std::wstring& strFolder, const std::wstring& strName) {
  if (!strFolder.empty() && strFolder.back() == QUASTOR_PATH_SEPARATOR) return strFolder + strName;
  return strFolder + QUASTOR_PATH_SEPARATOR + strName;
}

// The first call measures and the second fills. The length is passed explicitly, so embedded zeros
// are kept and no terminator is counted. Empty text returns early because the conversion treats a
// length of 0 as an error. A failed conversion gives an empty string.
std::string Utf8(const std::wstring& str) {
  if (str.empty()) return std::string();
  int cb = WideCharToMultiByte(CP_UTF8, 0, str.data(), static_cast<int>(str.size()), nullptr, 0, nullptr, nullptr);
  std::string strBytes(cb > 0 ? cb : 0, '\0');
  if (cb > 0) WideCharToMultiByte(CP_UTF8, 0, str.data(), static_cast<int>(str.size()), &strBytes[0], cb, nullptr, nullptr);
  return strBytes;
}

// The result starts with the byte order mark. After it, L'A' becomes 00 41 in big-endian order and
// 41 00 otherwise.
std::string Utf16Bytes(const std::wstring& str, bool bBigEndian) {
  std::string strBytes = bBigEndian ? "\xFE\xFF" : "\xFF\xFE";
  auto add = [&](unsigned v) {
    char lo = static_cast<char>(v & 0xFF), hi = static_cast<char>(v >> 8);
    strBytes += bBigEndian ? std::string{hi, lo} : std::string{lo, hi};
  };
  for (wchar_t ch : str) {
    unsigned long u = static_cast<unsigned long>(ch);
    // For U+1F600 the offset is F600: its upper bits 3D give D83D and its low ten bits 200 give
    // DE00. Where wchar_t has 16 bits this branch is not reached, and pairs already in the text
    // pass through unit by unit.
    if (u >= 0x10000) {
      add(static_cast<unsigned>(0xD800 + ((u - 0x10000) >> 10)));
      add(static_cast<unsigned>(0xDC00 + ((u - 0x10000) & 0x3FF)));
    } else {
      add(static_cast<unsigned>(u));
    }
  }
  return strBytes;
}

#ifdef _WIN32
fs::path FsPath(const std::wstring& str) { return fs::path(str); }
std::wstring WideOf(const fs::path& path) { return path.wstring(); }
#else
fs::path FsPath(const std::wstring& str) { return fs::path(Utf8(str)); }
// The reverse of the native FsPath: the path's bytes are read as UTF-8, so a name made from wide
// text comes back unchanged.
std::wstring WideOf(const fs::path& path) {
  const std::string& strNative = path.native();
  if (strNative.empty()) return std::wstring();
  int cch = MultiByteToWideChar(CP_UTF8, 0, strNative.data(), static_cast<int>(strNative.size()), nullptr, 0);
  std::wstring str(cch > 0 ? cch : 0, L'\0');
  if (cch > 0) MultiByteToWideChar(CP_UTF8, 0, strNative.data(), static_cast<int>(strNative.size()), &str[0], cch);
  return str;
}
#endif

TempDir::TempDir() {
  // Shared by all instances in the process, so two folders made within the same clock tick still
  // get different names.
  static std::atomic<unsigned> s_nCounter{0};
  auto nTicks = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path base = fs::temp_directory_path();
  for (;;) {
    std::wstringstream ss;
    ss << L"qt" << std::hex << (static_cast<unsigned long long>(nTicks) & 0xFFFFFFF) << L"_" << s_nCounter++;
    fs::path candidate = base / ss.str();
    std::error_code ec;
    // create_directory returns false for a folder that is already there, so a name taken by
    // another process is not shared: the loop tries again with the next counter value.
    if (fs::create_directory(candidate, ec)) {
      strPath = WideOf(fs::absolute(candidate));
      break;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Files a test left read-only or immutable must not outlive it.
  for (auto it = fs::recursive_directory_iterator(FsPath(strPath), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Links are passed over because fs::permissions follows them and would change a target that
    // may lie outside this folder.
    if (!it->is_symlink(ec)) {
      // The immutable flag has to go first, since a file that carries it refuses the permission
      // change too.
      SetImmutable(WideOf(it->path()), false);
      fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ec);
    }
  }
  // The error_code form keeps a failed removal from throwing out of the destructor. Links are
  // removed themselves, not what they point to.
  fs::remove_all(FsPath(strPath), ec);
}

#if !defined(_WIN32)
// The injected faults belong to the process and not to the fixture, so without this reset the next
// test would still meet them.
InjectedFaultTest::~InjectedFaultTest() {
  posix_test::ResetSystemCalls();
  posix_test::ResetCryptoCalls();
}

// Runs `run` in a forked child that is set to stop at its nCall-th system call. The result is the
// raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS, or -1 when the fork or the
// wait failed.
int InjectedFaultTest::RunStoppedDeadAt(unsigned long nCall, const std::function<int()>& run) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    posix_test::StopDeadAtCall(nCall);
    // Reached only when the run ends before the stop: a result of 0 exits with 100. An exit status
    // keeps 8 bits, so the result must lie within 0 to 155. _exit skips the destructors and exit
    // handlers copied from the parent, which would otherwise clean up the parent's test folder.
    _exit(100 + run());
  }
  int nStatus = 0;
  return waitpid(pid, &nStatus, 0) == pid ? nStatus : -1;
}

// Has the shape of fsync, so it can stand in for it: it does nothing and reports success.
int InjectedFaultTest::NoSync(int) { return 0; }
#endif

// Binary mode keeps line ends as given. Empty bytes still create the file, which the release
// signals further down depend on.
void WriteBytes(const std::wstring& strPath, const std::string& strBytes) {
  std::ofstream out(FsPath(strPath), std::ios::binary | std::ios::trunc);
  out.write(strBytes.data(), static_cast<std::streamsize>(strBytes.size()));
}

// A missing file reads as an empty string, the same as an empty one; ReadProcessId relies on this
// while it waits.
std::string ReadBytes(const std::wstring& strPath) {
  std::ifstream in(FsPath(strPath), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReplacementFilesTest::OldBytes() {
  static const char kOldBytes[] = "MZ old program\0\x01\x02";
  // sizeof counts the literal's terminator, hence the 1 taken off. The explicit length keeps the
  // zero byte inside the text and the bytes after it.
  return std::string(kOldBytes, sizeof kOldBytes - 1);
}

std::string ReplacementFilesTest::NewBytes() {
  static const char kNewBytes[] = "MZ new program, a bit longer\0\xff\xfe\r\n";
  return std::string(kNewBytes, sizeof kNewBytes - 1);
}

void ReplacementFilesTest::WriteOldAndNew() {
  WriteBytes(pathOld, OldBytes());
  WriteBytes(pathNew, NewBytes());
}

void ReplacementFilesTest::ExpectOnDisk(const char* szOld, const char* szNew, const char* szRename) {
  const struct {
    const std::wstring& strPath;  // the name
    const char* szWhat;           // "old", "new", "" or null for absent
  } arrNames[] = {{pathOld, szOld}, {pathNew, szNew}, {pathRename, szRename}};
  for (const auto& name : arrNames) {
    if (name.szWhat && !*name.szWhat) continue;  // "": not looked at
    if (!name.szWhat) {
      EXPECT_FALSE(PathExists(name.strPath)) << Utf8(name.strPath) << " should be gone";
    } else {
      // Any text other than "old" that gets this far means the new bytes.
      std::string strExpected = std::string(name.szWhat) == "old" ? OldBytes() : NewBytes();
      // Compared inside EXPECT_TRUE, so a mismatch reports the path and not the binary contents.
      EXPECT_TRUE(ReadBytes(name.strPath) == strExpected) << Utf8(name.strPath) << " should hold the " << name.szWhat << " file";
    }
  }
  // Checked whatever the arguments are: no expected outcome may include a staged file.
  EXPECT_FALSE(PathExists(pathStaged)) << Utf8(pathStaged) << " was left behind";
}

// Looks at the name itself and does not follow a link, so a dangling link counts as present. A
// name that cannot be examined counts as absent.
bool PathExists(const std::wstring& strPath) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(FsPath(strPath), ec));
}

// Changes one bit and writes the other attributes back as they were read. A missing path is left
// without a report.
void MakeReadOnly(const std::wstring& strPath, bool bReadOnly) {
  DWORD dw = GetFileAttributesW(strPath.c_str());
  if (dw == INVALID_FILE_ATTRIBUTES) return;
  SetFileAttributesW(strPath.c_str(), bReadOnly ? (dw | FILE_ATTRIBUTE_READONLY) : (dw & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)));
}

bool IsReadOnly(const std::wstring& strPath) {
  DWORD dw = GetFileAttributesW(strPath.c_str());
  return dw != INVALID_FILE_ATTRIBUTES && (dw & FILE_ATTRIBUTE_READONLY);
}

std::wstring BuiltProgram(const std::wstring& strName) { return BuiltFile(ProgramFileName(strName)); }

// Looks beside the running test program, so the result does not depend on the current folder.
std::wstring BuiltFile(const std::wstring& strName) {
  wchar_t tszSelf[4096] = {};
  DWORD cch = GetModuleFileNameW(nullptr, tszSelf, 4096);
  std::wstring strSelf(tszSelf, cch);
  size_t nSlash = strSelf.rfind(QUASTOR_PATH_SEPARATOR);
  std::wstring strFolder = nSlash == std::wstring::npos ? std::wstring() : strSelf.substr(0, nSlash);
  return JoinPath(strFolder, strName);
}

std::wstring ProgramFileName(const std::wstring& strName) {
#ifdef _WIN32
  return strName + L".exe";
#else
  return strName;
#endif
}

// Quotes by the rule Windows programs use to split a command line: a backslash is ordinary unless
// a run of them stands before a quote. An empty argument must be quoted too, or it would vanish
// from the line.
std::wstring QuoteArgument(const std::wstring& strArg) {
  if (!strArg.empty() && strArg.find_first_of(L" \t\"") == std::wstring::npos) return strArg;
  std::wstring str = L"\"";
  size_t nSlashes = 0;
  for (wchar_t ch : strArg) {
    if (ch == L'\\') {
      ++nSlashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote, so one backslash and
    // a quote become three backslashes and a quote.
    if (ch == L'"') str.append(nSlashes * 2 + 1, L'\\');
    else str.append(nSlashes, L'\\');
    nSlashes = 0;
    str.push_back(ch);
  }
  // A run at the end is doubled, or its last backslash would escape the closing quote: two
  // blank-separated words ending in one backslash end in two.
  str.append(nSlashes * 2, L'\\');
  str.push_back(L'"');
  return str;
}

Process::Process(const std::wstring& strCommandLine, const std::wstring& strDirectory, const std::wstring& strStderrFile) {
  // CreateProcessW may write into the command line, so it gets a mutable copy with its own
  // terminator.
  std::vector<wchar_t> cmdLine(strCommandLine.begin(), strCommandLine.end());
  cmdLine.push_back(L'\0');
  STARTUPINFOW stStartup = {};
  stStartup.cb = sizeof stStartup;
  // Closes this process's copy of the handle when the constructor ends; a started child goes on
  // writing through the one it inherited.
  OwnedHandle hStderr;
  BOOL bInherit = FALSE;
  if (!strStderrFile.empty()) {
    // The TRUE marks the handle as inheritable. bInherit must be set as well, since the child
    // receives it only with both.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    hStderr.Reset(CreateFileW(strStderrFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    // With this flag all three standard handles come from the structure, so the child gets no
    // input, and its output and errors share one file.
    stStartup.dwFlags = STARTF_USESTDHANDLES;
    stStartup.hStdInput = nullptr;
    stStartup.hStdOutput = hStderr.Get();
    stStartup.hStdError = hStderr.Get();
    bInherit = TRUE;
  }
  PROCESS_INFORMATION stProcess = {};
  if (CreateProcessW(nullptr, cmdLine.data(), nullptr, nullptr, bInherit, 0, nullptr,
                     strDirectory.empty() ? nullptr : strDirectory.c_str(), &stStartup, &stProcess)) {
    hProcess.Reset(stProcess.hProcess);
    OwnedHandle hThread(stProcess.hThread);  // not needed: closed at once
  } else {
    // Read before hStderr goes out of scope, because closing a handle could change the last error.
    dwStartError = GetLastError();
  }
}

// Gives the exit code, 0xFFFFFFFF when no process was started, or STILL_ACTIVE when the wait did
// not see the process end. A program that exits with 259 looks the same as the last case.
DWORD Process::Wait(DWORD dwMilliseconds) {
  if (!hProcess) return 0xFFFFFFFF;
  if (WaitForSingleObject(hProcess.Get(), dwMilliseconds) != WAIT_OBJECT_0) return STILL_ACTIVE;
  DWORD dwExitCode = 0xFFFFFFFF;
  GetExitCodeProcess(hProcess.Get(), &dwExitCode);
  return dwExitCode;
}

void Process::Kill() {
  if (!hProcess) return;
  TerminateProcess(hProcess.Get(), 1);
  // TerminateProcess can return before the process has ended, so this waits for it to be gone.
  Wait();
}

Process::~Process() {
  // Closing the handle would not end the child, so a started one is waited for first.
  if (hProcess) Wait();
}

// Counts its sleeps, not the clock, so a slow condition stretches the total. With 25 it checks at
// 0, 10 and 20 and once more after the third sleep; with 0 it checks exactly once.
bool WaitUntil(const std::function<bool()>& condition, DWORD dwMilliseconds) {
  for (DWORD dw = 0; dw < dwMilliseconds; dw += 10) {
    if (condition()) return true;
    Sleep(10);
  }
  return condition();
}

// The command line is built from both signal paths, so the class must declare them before
// `process`: members are initialised in declaration order. The constructor also returns when the
// helper never became ready, so callers should ask Holding(). tszShare goes in unquoted and must
// not contain blanks.
Holder::Holder(const std::wstring& strSignalFolder, const std::wstring& strPath, const wchar_t* tszShare)
    : strReady(JoinPath(strSignalFolder, L"holder_ready")),
      strRelease(JoinPath(strSignalFolder, L"holder_release")),
      process(QuoteArgument(BuiltProgram(L"quastor_testhelper")) + L" holduntil " + QuoteArgument(strPath) + L" " +
              tszShare + L" " +
              QuoteArgument(strReady) + L" " + QuoteArgument(strRelease)) {
  if (process.Started()) WaitUntil([&] { return PathExists(strReady); });
}

bool Holder::Holding() const { return PathExists(strReady); }

DWORD Holder::ProcessId() const { return Holding() ? ReadProcessId(strReady) : 0; }

// The release file's existence is the signal, so it is written empty. Waiting up to 30 seconds
// lets the helper end before the caller goes on, and a second call does nothing.
void Holder::Release() {
  if (!process.Started() || bReleased) return;
  WriteBytes(strRelease, "");
  process.Wait(30000);
  bReleased = true;
}

namespace {

// The copy of the helper at `strProgram`, for RunningCopy to start.
const std::wstring& CopiedHelper(const std::wstring& strProgram) {
  // Called from within the initialiser list, so that the copy is there before the process starts
  // from it. FALSE lets it replace an earlier copy.
  CopyFileW(BuiltProgram(L"quastor_testhelper").c_str(), strProgram.c_str(), FALSE);
  return strProgram;
}

}  // namespace

RunningCopy::RunningCopy(const TempDir& dir, const std::wstring& strName)
    : strProgram(dir / ProgramFileName(strName)),
      strReady(dir / (strName + L"_ready")),
      strRelease(dir / (strName + L"_release")),
      process(QuoteArgument(CopiedHelper(strProgram)) + L" wait " + QuoteArgument(strReady) + L" " +
              QuoteArgument(strRelease)) {
  if (process.Started()) WaitUntil([&] { return PathExists(strReady); });
}

RunningCopy::~RunningCopy() {
  if (!process.Started()) return;
  // Must come before the `process` member is destroyed, whose destructor waits for a helper that
  // would not yet have been told to end.
  WriteBytes(strRelease, "");
  process.Wait(30000);
}

DWORD RunningCopy::ProcessId() const { return PathExists(strReady) ? ReadProcessId(strReady) : 0; }

// The file can appear before its text does, so an empty read is tried again: 3000 times 10 ms,
// about 30 seconds, and then 0. Text that does not start with a number makes std::stoul throw.
DWORD ReadProcessId(const std::wstring& strPidFile) {
  for (int i = 0; i < 3000; ++i) {
    std::string strText = ReadBytes(strPidFile);
    if (!strText.empty()) return static_cast<DWORD>(std::stoul(strText));
    Sleep(10);
  }
  return 0;
}

DWORD RunProgram(const std::wstring& strCommandLine, const std::wstring& strDirectory, const std::wstring& strStderrFile,
                 DWORD dwMilliseconds) {
  Process process(strCommandLine, strDirectory, strStderrFile);
  // STILL_ACTIVE means the time ran out; the destructor of `process` then waits again before this
  // function returns.
  return process.Wait(dwMilliseconds);
}

bool SetImmutable(const std::wstring& strPath, bool bImmutable) {
#ifdef _WIN32
  return false;
#else
  std::string strCommand = std::string("chattr ") + (bImmutable ? "+i" : "-i") + " -- '" + Utf8(strPath) + "' 2>/dev/null";
  // Setting the flag takes root rights and a file system that supports it, so false is an ordinary
  // answer here and chattr's message is discarded.
  return std::system(strCommand.c_str()) == 0;
#endif
}

// A successful chattr is not taken as proof: the probe must also withstand a delete.
bool CanSetImmutable(const std::wstring& strFolder) {
  std::wstring strProbe = JoinPath(strFolder, L"immutable_probe");
  WriteBytes(strProbe, "x");
  bool bOk = SetImmutable(strProbe, true);
  if (bOk) {
    bOk = DeleteFileW(strProbe.c_str()) == FALSE;
    // The flag has to come off before the delete below, or the probe file would stay in the
    // folder.
    SetImmutable(strProbe, false);
  }
  DeleteFileW(strProbe.c_str());
  return bOk;
}

namespace {

bool IsDigits(const std::wstring& str, size_t nStart, size_t cch) {
  if (nStart + cch > str.size()) return false;
  for (size_t i = nStart; i < nStart + cch; ++i)
    if (str[i] < L'0' || str[i] > L'9') return false;
  return true;
}

// "YYYY-MM-DD HHh MMm SSs" at `nStart`, the text of the log's name and prefix.
bool IsDateTimeText(const std::wstring& str, size_t nStart) {
  // Each 0 stands for any digit and the other characters for themselves, 22 in all. Only the shape
  // is checked, so a month of 99 passes.
  static const wchar_t kShape[] = L"0000-00-00 00h 00m 00s";
  size_t cch = wcslen(kShape);
  if (nStart + cch > str.size()) return false;
  for (size_t i = 0; i < cch; ++i) {
    wchar_t ch = str[nStart + i];
    if (kShape[i] == L'0' ? !IsDigits(str, nStart + i, 1) : ch != kShape[i]) return false;
  }
  return true;
}

}  // namespace

// The names come in whatever order the folder yields them, and a folder that cannot be read gives
// an empty list.
std::vector<std::wstring> LogFilesIn(const std::wstring& strFolder) {
  std::vector<std::wstring> arrNames;
  std::error_code ec;
  for (auto it = fs::directory_iterator(FsPath(strFolder), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::wstring strName = WideOf(it->path().filename());
    if (strName.rfind(L"_replace_log_", 0) == 0 && strName.size() >= 4 && strName.compare(strName.size() - 4, 4, L".log") == 0)
      arrNames.push_back(strName);
  }
  return arrNames;
}

std::vector<std::wstring> ReadRunLog(const std::wstring& strFolder) {
  std::vector<std::wstring> arrLines;
  std::vector<std::wstring> arrNames = LogFilesIn(strFolder);
  if (arrNames.size() != 1) {
    ADD_FAILURE() << "expected one log file in " << Utf8(strFolder) << ", found " << arrNames.size();
    return arrLines;
  }
  const std::wstring& strName = arrNames[0];
  const size_t cchPrefix = wcslen(L"_replace_log_");
  // 22 characters of date and time and 4 for ".log".
  EXPECT_TRUE(strName.size() == cchPrefix + 22 + 4 && IsDateTimeText(strName, cchPrefix))
      << "log file name: " << Utf8(strName);
  std::string strBytes = ReadBytes(JoinPath(strFolder, strName));
  if (strBytes.size() < 2 || strBytes[0] != '\xFF' || strBytes[1] != '\xFE' || strBytes.size() % 2 != 0) {
    ADD_FAILURE() << "log file does not start with FF FE or has an odd size (" << strBytes.size() << " bytes)";
    return arrLines;
  }
  std::wstring strText;
  for (size_t i = 2; i + 1 < strBytes.size(); i += 2) {
    // The low byte comes first. The casts to unsigned char keep bytes from 0x80 up from being
    // sign-extended.
    unsigned u = static_cast<unsigned char>(strBytes[i]) | (static_cast<unsigned char>(strBytes[i + 1]) << 8);
    // Where wchar_t holds whole code points, a surrogate pair becomes one.
    if (sizeof(wchar_t) == 4 && u >= 0xD800 && u < 0xDC00 && i + 3 < strBytes.size()) {
      unsigned uLow = static_cast<unsigned char>(strBytes[i + 2]) | (static_cast<unsigned char>(strBytes[i + 3]) << 8);
      if (uLow >= 0xDC00 && uLow < 0xE000) {
        // D83D DE00 gives 10000 + F400 + 200 = 1F600. The extra step of 2 skips the low half,
        // which has been used up here.
        u = 0x10000 + ((u - 0xD800) << 10) + (uLow - 0xDC00);
        i += 2;
      }
    }
    strText.push_back(static_cast<wchar_t>(u));
  }
  size_t nStart = 0;
  while (nStart < strText.size()) {
    size_t nEnd = strText.find(L"\r\n", nStart);
    if (nEnd == std::wstring::npos) {
      ADD_FAILURE() << "log line without CR LF: " << Utf8(strText.substr(nStart));
      // The unfinished last line is still kept; nStart then lies past the end, which stops the
      // loop.
      nEnd = strText.size();
    }
    std::wstring strLine = strText.substr(nStart, nEnd - nStart);
    nStart = nEnd + 2;
    // "[" date time "] " then the rest, which the caller compares exactly.
    if (strLine.size() >= 25 && strLine[0] == L'[' && IsDateTimeText(strLine, 1) && strLine.compare(23, 2, L"] ") == 0) {
      // The prefix takes 1 + 22 + 2 = 25 characters, which puts "] " at index 23 and the message
      // at 25.
      arrLines.push_back(strLine.substr(25));
    } else {
      ADD_FAILURE() << "log line without its time prefix: " << Utf8(strLine);
      // Kept whole, so the lines after it still match their expected positions.
      arrLines.push_back(strLine);
    }
  }
  return arrLines;
}

void ExpectSameLines(const std::vector<std::wstring>& arrExpected, const std::vector<std::wstring>& arrActual) {
  // Runs to the longer list's length, so missing and surplus lines are each shown beside "(no
  // line)". The count check at the end also catches a real line with that very text.
  size_t n = arrExpected.size() > arrActual.size() ? arrExpected.size() : arrActual.size();
  for (size_t i = 0; i < n; ++i) {
    std::string strExpected = i < arrExpected.size() ? Utf8(arrExpected[i]) : std::string("(no line)");
    std::string strActual = i < arrActual.size() ? Utf8(arrActual[i]) : std::string("(no line)");
    EXPECT_EQ(strExpected, strActual) << "log line " << i + 1;
  }
  EXPECT_EQ(arrExpected.size(), arrActual.size()) << "number of log lines";
}

namespace {

// One step gives its header, a retry line per failure and the closing line if it succeeded: 2
// failures and bDone make four lines. bDone is false for a step that was given up.
void AddStep(std::vector<std::wstring>& arrLines, const std::wstring& strHeader, const wchar_t* tszRetry,
             const wchar_t* tszDone, size_t nFailures, bool bDone) {
  arrLines.push_back(L"[Trace] " + strHeader);
  for (size_t i = 0; i < nFailures; ++i) arrLines.push_back(std::wstring(L"[Trace] ") + tszRetry);
  if (bDone) arrLines.push_back(std::wstring(L"[Trace] ") + tszDone);
}

}  // namespace

ExpectedLog& ExpectedLog::Start(const std::vector<std::wstring>& arrArgv) {
  arrLines.push_back(L"[Information] =============== Start logging... ===============");
  // An empty argument list still gives this line, with nothing between the quotes. The numbered
  // lines below start at 1, as element 0 is the program.
  arrLines.push_back(L"[Information] 실행파일명 : \"" + (arrArgv.empty() ? std::wstring() : arrArgv[0]) + L"\"");
  for (size_t i = 1; i < arrArgv.size(); ++i)
    arrLines.push_back(L"[Information] 명령인수[" + std::to_wstring(i) + L"] : \"" + arrArgv[i] + L"\"");
  arrLines.push_back(L"[Trace] 구문분석 중...");
  arrLines.push_back(L"[Trace] 구문분석 완료!");
  return *this;
}

ExpectedLog& ExpectedLog::Move(const std::wstring& pathOld, const std::wstring& pathRename, size_t nFailures, bool bDone) {
  AddStep(arrLines, L"파일 이동 : \"" + pathOld + L"\" => \"" + pathRename + L"\"", L"파일 이동 실패. 재시도...",
          L"파일 이동 완료!", nFailures, bDone);
  return *this;
}

ExpectedLog& ExpectedLog::Copy(const std::wstring& pathNew, const std::wstring& pathOld, size_t nFailures, bool bDone) {
  AddStep(arrLines, L"파일 복사 : \"" + pathNew + L"\" => \"" + pathOld + L"\"", L"파일 복사 실패. 재시도...",
          L"파일 복사 완료!", nFailures, bDone);
  return *this;
}

ExpectedLog& ExpectedLog::Install(const std::wstring& pathNew, const std::wstring& pathOld,
                                  const std::wstring& pathRename) {
  std::wstring pathStaged = pathRename;
  const std::wstring strTemp = L"__quastor_temp__";
  // Searches from the end, so a folder earlier in the path that contains the same marker keeps its
  // name. Without the marker the staged path equals pathRename.
  size_t n = pathStaged.rfind(strTemp);
  if (n != std::wstring::npos) pathStaged.replace(n, strTemp.size(), L"__quastor_new__");
  // The order is that of a run without retries. The copy line names pathOld as its target; the
  // staged path goes only to Place.
  return Copy(pathNew, pathOld, 0, true).Move(pathOld, pathRename, 0, true).Place(pathStaged, pathOld, 0, true);
}

ExpectedLog& ExpectedLog::Delete(const std::wstring& path, size_t nFailures, bool bDone) {
  AddStep(arrLines, L"파일 삭제 : \"" + path + L"\"", L"파일 삭제 실패. 재시도...", L"파일 삭제 완료!", nFailures, bDone);
  return *this;
}

ExpectedLog& ExpectedLog::ListLine(unsigned nLine, const std::wstring& strKind, const std::wstring& path) {
  arrLines.push_back(L"[Trace] 목록 " + std::to_wstring(nLine) + L"번째 줄 (" + strKind + L") : \"" + path + L"\"");
  return *this;
}

// Adds the line as it stands, so the caller supplies the level tag, such as "[Trace] ", but no
// time prefix.
ExpectedLog& ExpectedLog::Line(const std::wstring& strLine) {
  arrLines.push_back(strLine);
  return *this;
}

ExpectedLog& ExpectedLog::End() {
  arrLines.push_back(L"[Information] =============== End logging... ===============");
  return *this;
}

}  // namespace test
}  // namespace quastor

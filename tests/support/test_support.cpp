#include "support/test_support.h"

#include "platform/wide_text.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace quastor {
namespace test {

std::wstring JoinPath(const std::wstring& strFolder, const std::wstring& strName) {
  if (!strFolder.empty() && strFolder.back() == QUASTOR_PATH_SEPARATOR) return strFolder + strName;
  return strFolder + QUASTOR_PATH_SEPARATOR + strName;
}

std::string Utf8(const std::wstring& str) {
  if (str.empty()) return std::string();
  int cb = WideCharToMultiByte(CP_UTF8, 0, str.data(), static_cast<int>(str.size()), nullptr, 0, nullptr, nullptr);
  std::string strBytes(cb > 0 ? cb : 0, '\0');
  if (cb > 0) WideCharToMultiByte(CP_UTF8, 0, str.data(), static_cast<int>(str.size()), &strBytes[0], cb, nullptr, nullptr);
  return strBytes;
}

namespace {

// Paths between wide text and std::filesystem the way the program's own
// services convert them, so names that are not valid UTF-8 work too.
#ifdef _WIN32
fs::path FsPath(const std::wstring& str) { return fs::path(str); }
std::wstring WideOf(const fs::path& path) { return path.wstring(); }
#else
fs::path FsPath(const std::wstring& str) { return fs::path(Utf8(str)); }
std::wstring WideOf(const fs::path& path) {
  const std::string& strNative = path.native();
  if (strNative.empty()) return std::wstring();
  int cch = MultiByteToWideChar(CP_UTF8, 0, strNative.data(), static_cast<int>(strNative.size()), nullptr, 0);
  std::wstring str(cch > 0 ? cch : 0, L'\0');
  if (cch > 0) MultiByteToWideChar(CP_UTF8, 0, strNative.data(), static_cast<int>(strNative.size()), &str[0], cch);
  return str;
}
#endif

}  // namespace

TempDir::TempDir() {
  static std::atomic<unsigned> s_nCounter{0};
  auto nTicks = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path base = fs::temp_directory_path();
  for (;;) {
    std::wstringstream ss;
    ss << L"qt" << std::hex << (static_cast<unsigned long long>(nTicks) & 0xFFFFFFF) << L"_" << s_nCounter++;
    fs::path candidate = base / ss.str();
    std::error_code ec;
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
    if (!it->is_symlink(ec)) {
      SetImmutable(WideOf(it->path()), false);
      fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(FsPath(strPath), ec);
}

void WriteBytes(const std::wstring& strPath, const std::string& strBytes) {
  std::ofstream out(FsPath(strPath), std::ios::binary | std::ios::trunc);
  out.write(strBytes.data(), static_cast<std::streamsize>(strBytes.size()));
}

std::string ReadBytes(const std::wstring& strPath) {
  std::ifstream in(FsPath(strPath), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool PathExists(const std::wstring& strPath) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(FsPath(strPath), ec));
}

void MakeReadOnly(const std::wstring& strPath, bool bReadOnly) {
  DWORD dw = GetFileAttributesW(strPath.c_str());
  if (dw == INVALID_FILE_ATTRIBUTES) return;
  SetFileAttributesW(strPath.c_str(), bReadOnly ? (dw | FILE_ATTRIBUTE_READONLY) : (dw & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)));
}

bool IsReadOnly(const std::wstring& strPath) {
  DWORD dw = GetFileAttributesW(strPath.c_str());
  return dw != INVALID_FILE_ATTRIBUTES && (dw & FILE_ATTRIBUTE_READONLY);
}

std::wstring BuiltProgram(const std::wstring& strName) {
  wchar_t tszSelf[4096] = {};
  DWORD cch = GetModuleFileNameW(nullptr, tszSelf, 4096);
  std::wstring strSelf(tszSelf, cch);
  size_t nSlash = strSelf.rfind(QUASTOR_PATH_SEPARATOR);
  std::wstring strFolder = nSlash == std::wstring::npos ? std::wstring() : strSelf.substr(0, nSlash);
#ifdef _WIN32
  return JoinPath(strFolder, strName + L".exe");
#else
  return JoinPath(strFolder, strName);
#endif
}

std::wstring QuoteArgument(const std::wstring& strArg) {
  if (!strArg.empty() && strArg.find_first_of(L" \t\"") == std::wstring::npos) return strArg;
  std::wstring str = L"\"";
  size_t nSlashes = 0;
  for (wchar_t ch : strArg) {
    if (ch == L'\\') {
      ++nSlashes;
      continue;
    }
    if (ch == L'"') str.append(nSlashes * 2 + 1, L'\\');
    else str.append(nSlashes, L'\\');
    nSlashes = 0;
    str.push_back(ch);
  }
  str.append(nSlashes * 2, L'\\');
  str.push_back(L'"');
  return str;
}

Process::Process(const std::wstring& strCommandLine, const std::wstring& strDirectory, const std::wstring& strStderrFile) {
  std::vector<wchar_t> cmdLine(strCommandLine.begin(), strCommandLine.end());
  cmdLine.push_back(L'\0');
  STARTUPINFOW stStartup = {};
  stStartup.cb = sizeof stStartup;
  HANDLE hStderr = INVALID_HANDLE_VALUE;
  BOOL bInherit = FALSE;
  if (!strStderrFile.empty()) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    hStderr = CreateFileW(strStderrFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    stStartup.dwFlags = STARTF_USESTDHANDLES;
    stStartup.hStdInput = nullptr;
    stStartup.hStdOutput = hStderr;
    stStartup.hStdError = hStderr;
    bInherit = TRUE;
  }
  PROCESS_INFORMATION stProcess = {};
  if (CreateProcessW(nullptr, cmdLine.data(), nullptr, nullptr, bInherit, 0, nullptr,
                     strDirectory.empty() ? nullptr : strDirectory.c_str(), &stStartup, &stProcess)) {
    hProcess = stProcess.hProcess;
    CloseHandle(stProcess.hThread);
  } else {
    dwStartError = GetLastError();
  }
  if (hStderr != INVALID_HANDLE_VALUE) CloseHandle(hStderr);
}

DWORD Process::Wait(DWORD dwMilliseconds) {
  if (!hProcess) return 0xFFFFFFFF;
  if (WaitForSingleObject(hProcess, dwMilliseconds) != WAIT_OBJECT_0) return STILL_ACTIVE;
  DWORD dwExitCode = 0xFFFFFFFF;
  GetExitCodeProcess(hProcess, &dwExitCode);
  return dwExitCode;
}

Process::~Process() {
  if (!hProcess) return;
  Wait();
  CloseHandle(hProcess);
}

DWORD RunProgram(const std::wstring& strCommandLine, const std::wstring& strDirectory, const std::wstring& strStderrFile,
                 DWORD dwMilliseconds) {
  Process process(strCommandLine, strDirectory, strStderrFile);
  return process.Wait(dwMilliseconds);
}

bool SetImmutable(const std::wstring& strPath, bool bImmutable) {
#ifdef _WIN32
  return false;
#else
  std::string strCommand = std::string("chattr ") + (bImmutable ? "+i" : "-i") + " -- '" + Utf8(strPath) + "' 2>/dev/null";
  return std::system(strCommand.c_str()) == 0;
#endif
}

bool CanSetImmutable(const std::wstring& strFolder) {
  std::wstring strProbe = JoinPath(strFolder, L"immutable_probe");
  WriteBytes(strProbe, "x");
  bool bOk = SetImmutable(strProbe, true);
  if (bOk) {
    bOk = DeleteFileW(strProbe.c_str()) == FALSE;
    SetImmutable(strProbe, false);
  }
  DeleteFileW(strProbe.c_str());
  return bOk;
}

}  // namespace test
}  // namespace quastor

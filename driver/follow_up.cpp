/*
 * Puts together the command line of the program to run after an update and launches it, unless
 * cmd.exe would reinterpret its argument. StartFollowUp passes path and argument to
 * FindBatchArgumentHazard, which looks for a hazard only once IsBatchFile has accepted the path. A
 * nonzero character ends the start before CreateProcessW, and NameOfHazard words it for the log.
 * Failures are logged and returned as an Outcome; no state is kept between calls.
 */
#include "driver/follow_up.h"

#include "platform/owned_handle.h"
#include "platform/wide_text.h"

#include <utility>
#include <vector>

namespace quastor {

namespace {

wchar_t LowerAscii(wchar_t ch) { return ch >= L'A' && ch <= L'Z' ? static_cast<wchar_t>(ch - L'A' + L'a') : ch; }

// Only `str` is folded, so the suffix must be given in lower case.
bool EndsWithIgnoringCase(const std::wstring& str, size_t cchEnd, const wchar_t* tszSuffix, size_t cchSuffix) {
  // Keeps the unsigned subtraction below from wrapping around.
  if (cchEnd < cchSuffix) return false;
  for (size_t i = 0; i < cchSuffix; ++i)
    if (LowerAscii(str[cchEnd - cchSuffix + i]) != tszSuffix[i]) return false;
  return true;
}

}  // namespace

bool IsBatchFile(const std::wstring& pathAutoRun) {
  // "run.BAT. ." has 10 characters; cchEnd stops at 7, so the suffix is compared from index 3,
  // ".BAT".
  size_t cchEnd = pathAutoRun.size();
  while (cchEnd > 0 && (pathAutoRun[cchEnd - 1] == L'.' || pathAutoRun[cchEnd - 1] == L' ')) --cchEnd;
  return EndsWithIgnoringCase(pathAutoRun, cchEnd, L".bat", 4) || EndsWithIgnoringCase(pathAutoRun, cchEnd, L".cmd", 4);
}

wchar_t FindBatchArgumentHazard(const std::wstring& pathAutoRun, const std::wstring& argAutoRun) {
  if (!IsBatchFile(pathAutoRun)) return 0;
  size_t nAt = argAutoRun.find_first_of(L"&|<>^%!\"\r\n");
  return nAt == std::wstring::npos ? 0 : argAutoRun[nAt];
}

std::wstring NameOfHazard(wchar_t ch) {
  if (ch == L'\r') return L"CR";
  if (ch == L'\n') return L"LF";
  return std::wstring(L"'") + ch + L"'";
}

Outcome StartFollowUp(Logger& logger, const std::wstring& pathAutoRun, const std::wstring& argAutoRun,
                      const std::wstring& strFolder, OwnedHandle* phProcess) {
  std::wstring strExecuteFilePathName = FormatWide(L"\"%s\" %s", pathAutoRun.c_str(), argAutoRun.c_str());
  logger.Write(LogLevel::Trace, L"자동 실행 파일 : \"%s\"", strExecuteFilePathName.c_str());
  // Windows runs a batch file through cmd.exe, which would read such a
  // character as part of a command of its own: that follow-up is not started.
  if (wchar_t chHazard = FindBatchArgumentHazard(pathAutoRun, argAutoRun)) {
    logger.Write(LogLevel::Error,
                 L"Invalid auto run path(7). The argument of a batch file holds %s, which cmd.exe interprets. "
                 L"Error Code : %d",
                 NameOfHazard(chHazard).c_str(), static_cast<int>(ERROR_INVALID_PARAMETER));
    return Outcome::Failure(kExitAutoRunFailed, L"followUp", ERROR_INVALID_PARAMETER, L"Invalid auto run path(7)");
  }

  std::vector<wchar_t> cmdLine(strExecuteFilePathName.begin(), strExecuteFilePathName.end());
  cmdLine.push_back(L'\0');  // CreateProcessW may write into its command line
  STARTUPINFOW stStartup = {};
  stStartup.cb = sizeof stStartup;
  stStartup.dwFlags = STARTF_USESHOWWINDOW;
  stStartup.wShowWindow = SW_SHOW;
  PROCESS_INFORMATION stProcess = {};
  // With no application name, Windows takes the program from the quoted start of the command line.
  // The null environment lets it inherit this process's variables, which is how
  // WatchUpdatedProgram hands over the readiness file's path.
  if (!CreateProcessW(nullptr, cmdLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      strFolder.empty() ? nullptr : strFolder.c_str(), &stStartup, &stProcess)) {
    // Read before logging, whose own calls could change it.
    DWORD dwError = GetLastError();
    logger.Write(LogLevel::Error, L"Invalid auto run path(7). Error Code : %d", static_cast<int>(dwError));
    return Outcome::Failure(kExitAutoRunFailed, L"followUp", dwError, L"Invalid auto run path(7)");
  }
  // Owned from here on, so both handles are closed on return unless moved out; closing them does
  // not end the program.
  OwnedHandle hThread(stProcess.hThread), hProcess(stProcess.hProcess);
  if (phProcess) *phProcess = std::move(hProcess);  // otherwise nothing waits for the program
  logger.Write(LogLevel::Trace, L"파일 실행 완료!");
  return Outcome();
}

}  // namespace quastor

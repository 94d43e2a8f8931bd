#include "driver/replacement.h"

#include "driver/command_line.h"
#include "fsutil/single_file.h"
#include "logging/logger.h"
#include "platform/wide_text.h"

#include <vector>

namespace quastor {

namespace {

const wchar_t kCaption[] = L"Brintho Quastor Error";
const wchar_t kTempMarker[] = L"__quastor_temp__";

// One file step of the sequence: its texts, pause, limit and exit code.
struct FileStep {
  const wchar_t* tszRetryLine;  // written after each failed try
  const wchar_t* tszDoneLine;   // written once the operation succeeded
  DWORD dwPause;                // milliseconds between tries
  DWORD dwLimit;                // the step ends when the pauses reach this
  const wchar_t* tszErrorLine;  // the Error line; its %d is the system's error code
  const wchar_t* tszBoxText;    // the message box's text
  int nExitCode;                // what the process returns when the step fails
};

const FileStep kMoveAside = {L"파일 이동 실패. 재시도...", L"파일 이동 완료!", 2000, 30000,
                             L"Invalid old file path (4). Error Code : %d", L"Invalid old file path (4)",
                             kExitMoveFailed};
const FileStep kInstall = {L"파일 복사 실패. 재시도...", L"파일 복사 완료!", 2000, 30000,
                           L"Invalid updated file path (5). Error Code : %d", L"Invalid updated file path(5)",
                           kExitCopyFailed};
const FileStep kDeleteNew = {L"파일 삭제 실패. 재시도...", L"파일 삭제 완료!", 500, 20000,
                             L"Timedout. Fail to delete old file(6). Error Code : %d",
                             L"Timedout. Fail to delete old file(6)", kExitDeleteFailed};
const FileStep kDeleteOld = {L"파일 삭제 실패. 재시도...", L"파일 삭제 완료!", 500, 20000,
                             L"Timedout. Fail to delete old file(7). Error Code : %d",
                             L"Timedout. Fail to delete old file(7)", kExitDeleteFailed};

void ShowError(const wchar_t* tszText) { MessageBoxW(nullptr, tszText, kCaption, MB_OK | MB_ICONERROR); }

// Tries `operation` until it succeeds or the pauses reach the step's limit.
// On failure writes the Error line with the error code of the last failed try,
// shows the box and gives the step's exit code through `nExitCode`.
template <typename Operation>
bool RunFileStep(Logger& logger, const FileStep& step, PauseFunction pfnPause, Operation operation, int& nExitCode) {
  DWORD dwElapsed = 0;
  DWORD dwError = ERROR_SUCCESS;
  do {
    if (operation()) {
      logger.Write(LogLevel::Trace, step.tszDoneLine);
      return true;
    }
    // Taken before the log is written, so the log's own calls cannot change it.
    dwError = GetLastError();
    logger.Write(LogLevel::Trace, step.tszRetryLine);
    pfnPause(step.dwPause);
    dwElapsed += step.dwPause;
  } while (dwElapsed < step.dwLimit);
  logger.Write(LogLevel::Error, step.tszErrorLine, static_cast<int>(dwError));
  ShowError(step.tszBoxText);
  nExitCode = step.nExitCode;
  return false;
}

// Forces the installed file to disk before the other two copies go, so that a
// power cut cannot leave an empty file as the only one. Best effort.
void FlushInstalledFile(const std::wstring& pathOld) {
  HANDLE hFile = CreateFileW(pathOld.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return;
  FlushFileBuffers(hFile);
  CloseHandle(hFile);
}

// Starts the follow-up program without waiting for it: the path in double
// quotes, so that no other program can stand in for a path with spaces, then
// one space and the arguments, as a wide command line.
int StartFollowUp(Logger& logger, const std::wstring& pathAutoRun, const std::wstring& argAutoRun) {
  std::wstring strExecuteFilePathName = FormatWide(L"\"%s\" %s", pathAutoRun.c_str(), argAutoRun.c_str());
  logger.Write(LogLevel::Trace, L"자동 실행 파일 : \"%s\"", strExecuteFilePathName.c_str());

  std::vector<wchar_t> cmdLine(strExecuteFilePathName.begin(), strExecuteFilePathName.end());
  cmdLine.push_back(L'\0');  // CreateProcessW may write into its command line
  STARTUPINFOW stStartup = {};
  stStartup.cb = sizeof stStartup;
  stStartup.dwFlags = STARTF_USESHOWWINDOW;
  stStartup.wShowWindow = SW_SHOW;
  PROCESS_INFORMATION stProcess = {};
  if (!CreateProcessW(nullptr, cmdLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &stStartup, &stProcess)) {
    DWORD dwError = GetLastError();
    logger.Write(LogLevel::Error, L"Invalid auto run path(7). Error Code : %d", static_cast<int>(dwError));
    ShowError(L"Invalid auto run path(7)");
    return kExitAutoRunFailed;
  }
  CloseHandle(stProcess.hThread);
  CloseHandle(stProcess.hProcess);
  logger.Write(LogLevel::Trace, L"파일 실행 완료!");
  return kExitDone;
}

int RunReplacement(Logger& logger, const KeyValues& values, PauseFunction pfnPause) {
  const std::wstring& pathOld = values.pathOld;
  const std::wstring& pathNew = values.pathNew;

  std::wstring pathRename = pathOld;
  size_t nSeparator = pathRename.rfind(QUASTOR_PATH_SEPARATOR);
  if (nSeparator == std::wstring::npos) {
    logger.Write(LogLevel::Error, L"Invalid old file path (3)");
    ShowError(L"Invalid old file path (3)");
    return kExitBadOldPath;
  }
  pathRename.insert(nSeparator + 1, kTempMarker);

  int nExitCode = kExitDone;
  logger.Write(LogLevel::Trace, L"파일 이동 : \"%s\" => \"%s\"", pathOld.c_str(), pathRename.c_str());
  if (!RunFileStep(logger, kMoveAside, pfnPause,
                   [&] { return MoveSingleFile(pathOld.c_str(), pathRename.c_str(), 1, 1) != 0; }, nExitCode))
    return nExitCode;

  logger.Write(LogLevel::Trace, L"파일 복사 : \"%s\" => \"%s\"", pathNew.c_str(), pathOld.c_str());
  if (!RunFileStep(logger, kInstall, pfnPause,
                   [&] { return CopySingleFile(pathNew.c_str(), pathOld.c_str(), 1, 1) != 0; }, nExitCode))
    return nExitCode;
  FlushInstalledFile(pathOld);

  logger.Write(LogLevel::Trace, L"파일 삭제 : \"%s\"", pathNew.c_str());
  if (!RunFileStep(logger, kDeleteNew, pfnPause, [&] { return DeleteFileW(pathNew.c_str()) != FALSE; }, nExitCode))
    return nExitCode;

  logger.Write(LogLevel::Trace, L"파일 삭제 : \"%s\"", pathRename.c_str());
  if (!RunFileStep(logger, kDeleteOld, pfnPause, [&] { return DeleteFileW(pathRename.c_str()) != FALSE; }, nExitCode))
    return nExitCode;

  if (!values.pathAutoRun.empty()) {
    nExitCode = StartFollowUp(logger, values.pathAutoRun, values.argAutoRun);
    if (nExitCode != kExitDone) return nExitCode;
  }

  logger.Write(LogLevel::Information, L"=============== End logging... ===============");
  logger.Close();
  return kExitDone;
}

}  // namespace

int RunQuastor(int argc, const wchar_t* const* argv, PauseFunction pfnPause) {
  KeyValues values;
  Logger logger;
  if (argc <= 0) return kExitDone;

  CommandLine commandLine;
  commandLine.Parse(argc, argv);
  std::wstring strFirstArgv = WideFrom(commandLine.GetAt(1));
  std::wstring strLogFileName = FormatWide(L"_replace_log_%s.log", Logger::GetLocalDateTimeText().c_str());
  logger.Open(strLogFileName, strFirstArgv == L"-enablelog", true);
  logger.SetLineBreak(true);
  logger.SetFlushAfterWrite(true);
  logger.SetTimePrefix(true);
  logger.SetLevelPrefix(true);
  logger.SetLevelMask(LogLevel::All);

  logger.Write(LogLevel::Information, L"=============== Start logging... ===============");
  logger.Write(LogLevel::Information, L"실행파일명 : \"%s\"", WideFrom(commandLine.GetAt(0)).c_str());
  for (unsigned i = 1; i < commandLine.GetCount(); ++i)
    logger.Write(LogLevel::Information, L"명령인수[%d] : \"%s\"", static_cast<int>(i), commandLine.GetAt(i));

  logger.Write(LogLevel::Trace, L"구문분석 중...");
  ParseKeys(commandLine, values);
  logger.Write(LogLevel::Trace, L"구문분석 완료!");

  return RunReplacement(logger, values, pfnPause);
}

}  // namespace quastor

#include "driver/replacement.h"

#include "driver/command_line.h"
#include "fsutil/download_mark.h"
#include "fsutil/file_security.h"
#include "fsutil/folder_pin.h"
#include "fsutil/long_name.h"
#include "fsutil/long_path.h"
#include "fsutil/single_file.h"
#include "logging/logger.h"
#include "platform/file_metadata.h"
#include "platform/wide_text.h"
#include "platform/window_station.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace quastor {

namespace {

const wchar_t kCaption[] = L"Brintho Quastor Error";
const wchar_t kTempMarker[] = L"__quastor_temp__";
const wchar_t kStagingMarker[] = L"__quastor_new__";

// One file step of the sequence: its texts, pause, limit and exit code.
struct FileStep {
  const wchar_t* tszStep;       // the step's name in the run's outcome
  const wchar_t* tszRetryLine;  // written after each failed try
  const wchar_t* tszDoneLine;   // written once the operation succeeded
  DWORD dwPause;                // milliseconds between tries
  DWORD dwLimit;                // the step ends when the pauses reach this
  const wchar_t* tszErrorLine;  // the Error line; its %d is the system's error code
  const wchar_t* tszBoxText;    // the message box's text
  int nExitCode;                // what the process returns when the step fails
};

const FileStep kMoveAside = {L"move", L"파일 이동 실패. 재시도...", L"파일 이동 완료!", 2000, 30000,
                             L"Invalid old file path (4). Error Code : %d", L"Invalid old file path (4)",
                             kExitMoveFailed};
const FileStep kInstall = {L"install", L"파일 복사 실패. 재시도...", L"파일 복사 완료!", 2000, 30000,
                           L"Invalid updated file path (5). Error Code : %d", L"Invalid updated file path(5)",
                           kExitCopyFailed};
// Puts the moved-aside file back when the install gave up and "rollback" asks
// for it; the run still ends with the install's exit code and box.
const FileStep kMoveBack = {L"install", L"파일 이동 실패. 재시도...", L"파일 이동 완료!", 2000, 30000,
                            L"Fail to restore old file (5). Error Code : %d", L"Invalid updated file path(5)",
                            kExitCopyFailed};
const FileStep kDeleteNew = {L"deleteNew", L"파일 삭제 실패. 재시도...", L"파일 삭제 완료!", 500, 20000,
                             L"Timedout. Fail to delete old file(6). Error Code : %d",
                             L"Timedout. Fail to delete old file(6)", kExitDeleteFailed};
const FileStep kDeleteOld = {L"deleteOld", L"파일 삭제 실패. 재시도...", L"파일 삭제 완료!", 500, 20000,
                             L"Timedout. Fail to delete old file(7). Error Code : %d",
                             L"Timedout. Fail to delete old file(7)", kExitDeleteFailed};

// A box in a window station nobody can see would never return: none is shown
// there, as with silent:1.
void ShowError(const wchar_t* tszText) {
  if (!CanShowBox()) return;
  MessageBoxW(nullptr, tszText, kCaption, MB_OK | MB_ICONERROR);
}

// How a run ended: what the process returns, the step that decided it, the
// system's code of the failure and the box text ("" on success).
struct Outcome {
  int nExitCode = kExitDone;
  const wchar_t* tszStep = L"done";
  DWORD dwError = ERROR_SUCCESS;
  std::wstring strMessage;
};

// The names one replacement works with, all in the old file's folder.
struct ReplacementPaths {
  std::wstring pathOld;     // the file to replace
  std::wstring pathNew;     // the download
  std::wstring pathTemp;    // where the old file waits: __quastor_temp__<name>
  std::wstring pathStaged;  // where the new content is made complete: __quastor_new__<name>
};

// The same names as the file calls are given them (FileCallPath): full, and
// in the long-path form from MAX_PATH characters on. A name the system cannot
// make full is given as it is, so that its call reports why.
ReplacementPaths ForFileCalls(const ReplacementPaths& shown) {
  auto Convert = [](const std::wstring& path) {
    std::wstring pathCall = FileCallPath(path);
    return pathCall.empty() ? path : pathCall;
  };
  ReplacementPaths paths;
  paths.pathOld = Convert(shown.pathOld);
  paths.pathNew = Convert(shown.pathNew);
  paths.pathTemp = Convert(shown.pathTemp);
  paths.pathStaged = Convert(shown.pathStaged);
  return paths;
}

// The folder of `pathFile`: everything before its last separator, with the
// separator only where the folder is a root ("C:\" or "/").
std::wstring FolderOf(const std::wstring& pathFile) {
  size_t nSeparator = pathFile.find_last_of(L"\\/");
  if (nSeparator == std::wstring::npos) return std::wstring();
  if (nSeparator == 0 || pathFile[nSeparator - 1] == L':') return pathFile.substr(0, nSeparator + 1);
  return pathFile.substr(0, nSeparator);
}

// What the staged copy takes over besides KeepOldFileMetadata, before it is
// flushed and renamed into place: the explicit entries of the old file's
// access list. Best effort, as the design's copy kept none: a list that
// cannot be copied leaves the copy with what its folder gives, and a log line.
void KeepOldAccessList(Logger& logger, const ReplacementPaths& paths) {
  if (!CopyExplicitDacl(paths.pathTemp.c_str(), paths.pathStaged.c_str()))
    logger.Write(LogLevel::Trace, L"접근 권한 복사 실패. 오류 코드 : %d", static_cast<int>(GetLastError()));
}

// Ends the run with a failure of `step`: the Error line with `dwError`, the
// box, and the outcome.
Outcome Fail(Logger& logger, const FileStep& step, DWORD dwError) {
  logger.Write(LogLevel::Error, step.tszErrorLine, static_cast<int>(dwError));
  ShowError(step.tszBoxText);
  Outcome outcome;
  outcome.nExitCode = step.nExitCode;
  outcome.tszStep = step.tszStep;
  outcome.dwError = dwError;
  outcome.strMessage = step.tszBoxText;
  return outcome;
}

// Tries `operation` until it succeeds or the pauses reach the step's limit.
// False when the step gave up; `dwError` then holds the code of the last try.
template <typename Operation>
bool RetryFileStep(Logger& logger, const FileStep& step, PauseFunction pfnPause, Operation operation, DWORD& dwError) {
  DWORD dwElapsed = 0;
  dwError = ERROR_SUCCESS;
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
  return false;
}

// Closes a handle without disturbing the error code about to be reported.
void CloseKeepingError(HANDLE h) {
  DWORD dwError = GetLastError();
  CloseHandle(h);
  SetLastError(dwError);
}

// What names the file at `tszPath`: its volume and index, and its kind.
struct FileIdentity {
  DWORD dwVolume = 0;
  DWORD dwIndexHigh = 0;
  DWORD dwIndexLow = 0;
  bool bRegular = false;  // a disk file, not a folder, pipe or device
  bool SameFileAs(const FileIdentity& other) const {
    return dwVolume == other.dwVolume && dwIndexHigh == other.dwIndexHigh && dwIndexLow == other.dwIndexLow;
  }
};

// Asks for the identity through a handle that reads nothing, so that neither
// a holder's sharing nor a FIFO stands in the way. False with the last error.
bool QueryIdentity(const std::wstring& path, FileIdentity& identity) {
  HANDLE hFile = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(hFile, &info)) {
    CloseKeepingError(hFile);
    return false;
  }
  identity.dwVolume = info.dwVolumeSerialNumber;
  identity.dwIndexHigh = info.nFileIndexHigh;
  identity.dwIndexLow = info.nFileIndexLow;
  identity.bRegular = GetFileType(hFile) == FILE_TYPE_DISK && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(hFile);
  return true;
}

// Why `pathNew` cannot be the download, known before anything is touched:
// the system's code when it names nothing, ERROR_BAD_FILE_TYPE when it names
// no regular file, ERROR_INVALID_PARAMETER when it is the old file under any
// of its three names. ERROR_SUCCESS otherwise, also when it cannot be asked
// yet (a holder, a scanner): the install's retries meet that.
DWORD RefusalOfNewPath(const ReplacementPaths& paths) {
  FileIdentity identityNew;
  if (!QueryIdentity(paths.pathNew, identityNew)) {
    DWORD dwError = GetLastError();
    switch (dwError) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_NAME:
      case ERROR_DIRECTORY:
        return dwError;
      default:
        return ERROR_SUCCESS;
    }
  }
  if (!identityNew.bRegular) return ERROR_BAD_FILE_TYPE;
  for (const std::wstring* pPath : {&paths.pathOld, &paths.pathTemp, &paths.pathStaged}) {
    FileIdentity identity;
    if (QueryIdentity(*pPath, identity) && identity.SameFileAs(identityNew)) return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

// Removes the staging file, whatever an earlier try or run left there; true
// when none is left.
bool RemoveStaged(const std::wstring& pathStaged) {
  if (GetFileAttributesW(pathStaged.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
  return DeleteSingleFile(pathStaged.c_str(), 1) != 0 || GetFileAttributesW(pathStaged.c_str()) == INVALID_FILE_ATTRIBUTES;
}

// Forces the staged copy's content to disk. A read-only copy is made writable
// for the flush and read-only again after it.
bool FlushStaged(const std::wstring& pathStaged) {
  DWORD dwAttributes = GetFileAttributesW(pathStaged.c_str());
  if (dwAttributes == INVALID_FILE_ATTRIBUTES) return false;
  bool bReadOnly = (dwAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (bReadOnly && !SetFileAttributesW(pathStaged.c_str(), dwAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)))
    return false;
  HANDLE hFile = CreateFileW(pathStaged.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  bool bFlushed = hFile != INVALID_HANDLE_VALUE && FlushFileBuffers(hFile);
  if (hFile != INVALID_HANDLE_VALUE) CloseKeepingError(hFile);
  if (bReadOnly) {
    DWORD dwError = GetLastError();
    if (!SetFileAttributesW(pathStaged.c_str(), dwAttributes) && bFlushed) return false;
    SetLastError(dwError);
  }
  return bFlushed;
}

// One try of the install: the download is copied to the staging name, given
// the old file's metadata, forced to disk, then renamed onto the old path
// without replacing anything there. So the old path never holds part of a
// file, and a file that appeared there since the move keeps the try failing
// with ERROR_FILE_EXISTS. A failed try leaves no staging file, and its last
// error is the cause.
bool InstallOnce(Logger& logger, const ReplacementPaths& paths) {
  if (GetFileAttributesW(paths.pathOld.c_str()) != INVALID_FILE_ATTRIBUTES) {
    SetLastError(ERROR_FILE_EXISTS);
    return false;
  }
  if (!RemoveStaged(paths.pathStaged)) return false;
  bool bInstalled = CopyFileW(paths.pathNew.c_str(), paths.pathStaged.c_str(), TRUE) &&
                    KeepOldFileMetadata(paths.pathStaged.c_str(), paths.pathTemp.c_str());
  if (bInstalled) KeepOldAccessList(logger, paths);
  bInstalled = bInstalled && FlushStaged(paths.pathStaged) &&
               MoveFileExW(paths.pathStaged.c_str(), paths.pathOld.c_str(), MOVEFILE_WRITE_THROUGH);
  if (bInstalled) return true;
  DWORD dwError = GetLastError();
  if (dwError == ERROR_ALREADY_EXISTS) dwError = ERROR_FILE_EXISTS;  // the rename met a file at the old path
  RemoveStaged(paths.pathStaged);
  SetLastError(dwError);
  return false;
}

// Starts the follow-up program without waiting for it: the path in double
// quotes, so that no other program can stand in for a path with spaces, then
// one space and the arguments, as a wide command line.
Outcome StartFollowUp(Logger& logger, const std::wstring& pathAutoRun, const std::wstring& argAutoRun) {
  std::wstring strExecuteFilePathName = FormatWide(L"\"%s\" %s", pathAutoRun.c_str(), argAutoRun.c_str());
  logger.Write(LogLevel::Trace, L"자동 실행 파일 : \"%s\"", strExecuteFilePathName.c_str());

  std::vector<wchar_t> cmdLine(strExecuteFilePathName.begin(), strExecuteFilePathName.end());
  cmdLine.push_back(L'\0');  // CreateProcessW may write into its command line
  STARTUPINFOW stStartup = {};
  stStartup.cb = sizeof stStartup;
  stStartup.dwFlags = STARTF_USESHOWWINDOW;
  stStartup.wShowWindow = SW_SHOW;
  PROCESS_INFORMATION stProcess = {};
  Outcome outcome;
  if (!CreateProcessW(nullptr, cmdLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &stStartup, &stProcess)) {
    DWORD dwError = GetLastError();
    logger.Write(LogLevel::Error, L"Invalid auto run path(7). Error Code : %d", static_cast<int>(dwError));
    ShowError(L"Invalid auto run path(7)");
    outcome.nExitCode = kExitAutoRunFailed;
    outcome.tszStep = L"followUp";
    outcome.dwError = dwError;
    outcome.strMessage = L"Invalid auto run path(7)";
    return outcome;
  }
  CloseHandle(stProcess.hThread);
  CloseHandle(stProcess.hProcess);
  logger.Write(LogLevel::Trace, L"파일 실행 완료!");
  return outcome;
}

// The name `strMarker` + the old file's name, in the old file's folder.
std::wstring BesideOldFile(const std::wstring& pathOld, size_t nSeparator, const wchar_t* tszMarker) {
  std::wstring path = pathOld;
  path.insert(nSeparator + 1, tszMarker);
  return path;
}

Outcome RunReplacement(Logger& logger, const KeyValues& values, PauseFunction pfnPause) {
  size_t nSeparator = values.pathOld.rfind(QUASTOR_PATH_SEPARATOR);
  if (nSeparator == std::wstring::npos) {
    logger.Write(LogLevel::Error, L"Invalid old file path (3)");
    ShowError(L"Invalid old file path (3)");
    Outcome outcome;
    outcome.nExitCode = kExitBadOldPath;
    outcome.tszStep = L"arguments";
    outcome.strMessage = L"Invalid old file path (3)";
    return outcome;
  }
  // A short alias as the old file's name would be moved aside and installed
  // under the alias, and the real name lost: the temporary names are made
  // from the long name. The folder part, and so the separator, stay.
  std::wstring pathOld = ExpandShortFileName(values.pathOld);
  if (pathOld != values.pathOld)
    logger.Write(LogLevel::Trace, L"짧은 이름 확장 : \"%s\" => \"%s\"", values.pathOld.c_str(), pathOld.c_str());
  // The names as given (the old one expanded) are what the log shows; the
  // file calls get their full, long-path forms.
  ReplacementPaths shown;
  shown.pathOld = pathOld;
  shown.pathNew = values.pathNew;
  shown.pathTemp = BesideOldFile(pathOld, nSeparator, kTempMarker);
  shown.pathStaged = BesideOldFile(pathOld, nSeparator, kStagingMarker);
  const ReplacementPaths paths = ForFileCalls(shown);
  // The old file's folder is held open for the whole run, at any length, so
  // that it cannot be renamed or swapped under the steps. A folder that cannot
  // be opened is met by the move's own error.
  FolderPin pinOldFolder;
  pinOldFolder.Pin(FolderOf(paths.pathOld));
  const bool bRollback = values.strRollback == L"1";

  // A download that is missing, no file, or the old file itself is refused
  // before the old file is moved from its place.
  DWORD dwRefusal = RefusalOfNewPath(paths);
  if (dwRefusal != ERROR_SUCCESS) {
    Outcome outcome = Fail(logger, kInstall, dwRefusal);
    outcome.tszStep = L"verify";
    return outcome;
  }

  DWORD dwError = ERROR_SUCCESS;
  // An earlier run that moved the old file aside and then failed or was
  // stopped left it under the temporary name and nothing at the old path: the
  // move is done, and moving again would have nothing to move.
  bool bMovedBefore = GetFileAttributesW(paths.pathOld.c_str()) == INVALID_FILE_ATTRIBUTES &&
                      GetLastError() == ERROR_FILE_NOT_FOUND &&
                      GetFileAttributesW(paths.pathTemp.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (bMovedBefore) {
    logger.Write(LogLevel::Trace, L"이전 실행에서 이동된 파일 사용 : \"%s\"", shown.pathTemp.c_str());
  } else {
    logger.Write(LogLevel::Trace, L"파일 이동 : \"%s\" => \"%s\"", shown.pathOld.c_str(), shown.pathTemp.c_str());
    if (!RetryFileStep(logger, kMoveAside, pfnPause,
                       [&] { return MoveSingleFile(paths.pathOld.c_str(), paths.pathTemp.c_str(), 1, 1) != 0; },
                       dwError))
      return Fail(logger, kMoveAside, dwError);
  }

  logger.Write(LogLevel::Trace, L"파일 복사 : \"%s\" => \"%s\"", shown.pathNew.c_str(), shown.pathOld.c_str());
  if (!RetryFileStep(logger, kInstall, pfnPause, [&] { return InstallOnce(logger, paths); }, dwError)) {
    logger.Write(LogLevel::Error, kInstall.tszErrorLine, static_cast<int>(dwError));
    if (bRollback) {
      logger.Write(LogLevel::Trace, L"파일 이동 : \"%s\" => \"%s\"", shown.pathTemp.c_str(), shown.pathOld.c_str());
      DWORD dwBackError = ERROR_SUCCESS;
      if (!RetryFileStep(logger, kMoveBack, pfnPause, [&] {
            return MoveFileExW(paths.pathTemp.c_str(), paths.pathOld.c_str(), MOVEFILE_WRITE_THROUGH) != FALSE;
          }, dwBackError))
        logger.Write(LogLevel::Error, kMoveBack.tszErrorLine, static_cast<int>(dwBackError));
    }
    ShowError(kInstall.tszBoxText);
    Outcome outcome;
    outcome.nExitCode = kInstall.nExitCode;
    outcome.tszStep = kInstall.tszStep;
    outcome.dwError = dwError;
    outcome.strMessage = kInstall.tszBoxText;
    return outcome;
  }

  logger.Write(LogLevel::Trace, L"파일 삭제 : \"%s\"", shown.pathNew.c_str());
  if (!RetryFileStep(logger, kDeleteNew, pfnPause, [&] { return DeleteFileW(paths.pathNew.c_str()) != FALSE; }, dwError))
    return Fail(logger, kDeleteNew, dwError);

  logger.Write(LogLevel::Trace, L"파일 삭제 : \"%s\"", shown.pathTemp.c_str());
  if (!RetryFileStep(logger, kDeleteOld, pfnPause, [&] { return DeleteFileW(paths.pathTemp.c_str()) != FALSE; }, dwError))
    return Fail(logger, kDeleteOld, dwError);

  if (!values.pathAutoRun.empty()) {
    Outcome outcome = StartFollowUp(logger, values.pathAutoRun, values.argAutoRun);
    if (outcome.nExitCode != kExitDone) return outcome;
  }

  logger.Write(LogLevel::Information, L"=============== End logging... ===============");
  logger.Close();
  return Outcome();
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

  // Every run that got this far ends here, with its outcome.
  Outcome outcome = RunReplacement(logger, values, pfnPause);
  return outcome.nExitCode;
}

}  // namespace quastor

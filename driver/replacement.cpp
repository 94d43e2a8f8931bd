#include "driver/replacement.h"

#include "driver/command_line.h"
#include "driver/file_list.h"
#include "driver/follow_up.h"
#include "driver/result_file.h"
#include "driver/update_checks.h"
#include "fsutil/download_mark.h"
#include "fsutil/file_security.h"
#include "fsutil/folder_pin.h"
#include "fsutil/long_name.h"
#include "fsutil/long_path.h"
#include "fsutil/single_file.h"
#include "logging/logger.h"
#include "platform/file_metadata.h"
#include "platform/owned_handle.h"
#include "platform/shell_ui.h"
#include "platform/wide_text.h"
#include "platform/window_station.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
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
// Renames the staged copies of a list into place: a move by its lines, an
// install by its outcome.
const FileStep kPlace = {L"install", L"파일 이동 실패. 재시도...", L"파일 이동 완료!", 2000, 30000,
                         L"Invalid updated file path (5). Error Code : %d", L"Invalid updated file path(5)",
                         kExitCopyFailed};
// Puts the old file back when the staged copy did not have the digest asked
// for; the run then ends with the digest's exit code and box.
const FileStep kMoveBackAfterHash = {L"verify", L"파일 이동 실패. 재시도...", L"파일 이동 완료!", 2000, 30000,
                                     L"Fail to restore old file (8). Error Code : %d",
                                     L"Invalid updated file hash(8)", kExitBadHash};
const FileStep kDeleteNew = {L"deleteNew", L"파일 삭제 실패. 재시도...", L"파일 삭제 완료!", 500, 20000,
                             L"Timedout. Fail to delete old file(6). Error Code : %d",
                             L"Timedout. Fail to delete old file(6)", kExitDeleteFailed};
const FileStep kDeleteOld = {L"deleteOld", L"파일 삭제 실패. 재시도...", L"파일 삭제 완료!", 500, 20000,
                             L"Timedout. Fail to delete old file(7). Error Code : %d",
                             L"Timedout. Fail to delete old file(7)", kExitDeleteFailed};

// The failure's message box; shown once, where the run ends. A box in a
// window station nobody can see would never return: none is shown there, as
// with silent:1.
void ShowFailureBox(const wchar_t* tszText) {
  if (!CanShowBox()) return;
  ShowMessageBox(nullptr, tszText, kCaption, MB_OK | MB_ICONERROR);
}

// How a run ended: what the process returns, the step that decided it, the
// system's code of the failure and the box text ("" on success).
struct Outcome {
  int nExitCode = kExitDone;
  const wchar_t* tszStep = L"done";
  DWORD dwError = ERROR_SUCCESS;
  std::wstring strMessage;
  bool bList = false;                 // a list run: the files below
  std::vector<FileOutcome> arrFiles;  // a list run's files, in the list's order

  // A failure that ended the run in `tszAt` with `dwCode` and box text `tszBox`.
  static Outcome Failure(int nExit, const wchar_t* tszAt, DWORD dwCode, const wchar_t* tszBox) {
    Outcome outcome;
    outcome.nExitCode = nExit;
    outcome.tszStep = tszAt;
    outcome.dwError = dwCode;
    outcome.strMessage = tszBox;
    return outcome;
  }
};

// The names one replacement works with, all in the old file's folder.
struct ReplacementPaths {
  std::wstring pathOld;     // the file to replace
  std::wstring pathNew;     // the download
  std::wstring pathTemp;    // where the old file waits: __quastor_temp__<name>
  std::wstring pathStaged;  // where the new content is made complete: __quastor_new__<name>
};

// A name as a file call is given it (FileCallPath): full, and in the
// long-path form from MAX_PATH characters on. A name the system cannot make
// full is given as it is, so that its call reports why.
std::wstring ForFileCall(const std::wstring& path) {
  std::wstring pathCall = FileCallPath(path);
  return pathCall.empty() ? path : pathCall;
}

// The four names of one replacement, each as ForFileCall gives it.
ReplacementPaths ForFileCalls(const ReplacementPaths& shown) {
  auto Convert = ForFileCall;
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
  // A backslash is part of a name on POSIX, where only '/' separates.
  size_t nSeparator = pathFile.find_last_of(QUASTOR_PATH_SEPARATOR == L'\\' ? L"\\/" : L"/");
  if (nSeparator == std::wstring::npos) return std::wstring();
  if (nSeparator == 0 || pathFile[nSeparator - 1] == L':') return pathFile.substr(0, nSeparator + 1);
  return pathFile.substr(0, nSeparator);
}

// `strName` in `strFolder`.
std::wstring JoinedPath(const std::wstring& strFolder, const std::wstring& strName) {
  if (!strFolder.empty() && strFolder.back() == QUASTOR_PATH_SEPARATOR) return strFolder + strName;
  return strFolder + QUASTOR_PATH_SEPARATOR + strName;
}

// The file's name within its folder: what follows the last separator.
std::wstring NameInFolder(const std::wstring& path) {
  size_t nSeparator = path.rfind(QUASTOR_PATH_SEPARATOR);
  return nSeparator == std::wstring::npos ? path : path.substr(nSeparator + 1);
}

// Whether `strName` names an entry of its folder: not empty, "." or "..".
bool IsEntryName(const std::wstring& strName) { return !strName.empty() && strName != L"." && strName != L".."; }

// The names of one file once the run works inside its old file's folder: the
// three names beside the old file become names relative to that folder, and a
// relative download is made full against `strCallerFolder`, the folder it
// was relative to.
ReplacementPaths RelativeToEnteredFolder(const ReplacementPaths& pathsFull, const std::wstring& strCallerFolder) {
  ReplacementPaths paths;
  paths.pathOld = NameInFolder(pathsFull.pathOld);
  paths.pathTemp = NameInFolder(pathsFull.pathTemp);
  paths.pathStaged = NameInFolder(pathsFull.pathStaged);
  paths.pathNew = pathsFull.pathNew;
  if (!paths.pathNew.empty() && paths.pathNew[0] != QUASTOR_PATH_SEPARATOR)
    paths.pathNew = JoinedPath(strCallerFolder, paths.pathNew);
  return paths;
}

// The names to work with once the old file's folder is pinned. Where the pin
// can enter the folder (POSIX), every step then reaches into the folder as it
// was when the run started. Elsewhere, or where the old file's name is no
// entry name, the folder is not entered and the names stay full.
ReplacementPaths InsidePinnedFolder(const ReplacementPaths& pathsFull, FolderPin& pin) {
  if (!IsEntryName(NameInFolder(pathsFull.pathOld)) || !pin.Enter()) return pathsFull;
  return RelativeToEnteredFolder(pathsFull, pin.CallerFolder());
}

// What the staged copy takes over besides KeepOldFileMetadata, before it is
// flushed and renamed into place: the explicit entries of the old file's
// access list. Best effort, as a plain copy kept none: a list that
// cannot be copied leaves the copy with what its folder gives, and a log line.
void KeepOldAccessList(Logger& logger, const std::wstring& pathOldContent, const std::wstring& pathStaged) {
  if (!CopyExplicitDacl(pathOldContent.c_str(), pathStaged.c_str()))
    logger.Write(LogLevel::Trace, L"접근 권한 복사 실패. 오류 코드 : %d", static_cast<int>(GetLastError()));
}

// Ends the run with a failure of `step`: the Error line with `dwError`, and
// the outcome that carries the box text.
Outcome Fail(Logger& logger, const FileStep& step, DWORD dwError) {
  logger.Write(LogLevel::Error, step.tszErrorLine, static_cast<int>(dwError));
  return Outcome::Failure(step.nExitCode, step.tszStep, dwError, step.tszBoxText);
}

// Tries `operation` until it succeeds or the pauses reach the step's limit.
// False when the step gave up; `dwError` then holds the code of the last try.
// A failed try that sets `*pbGiveUp` ends the step at once, without a retry.
template <typename Operation>
bool RetryFileStep(Logger& logger, const FileStep& step, PauseFunction pfnPause, Operation operation, DWORD& dwError,
                   const bool* pbGiveUp = nullptr) {
  DWORD dwElapsed = 0;
  dwError = ERROR_SUCCESS;
  do {
    if (operation()) {
      logger.Write(LogLevel::Trace, step.tszDoneLine);
      return true;
    }
    // Taken before the log is written, so the log's own calls cannot change it.
    dwError = GetLastError();
    if (pbGiveUp && *pbGiveUp) return false;
    logger.Write(LogLevel::Trace, step.tszRetryLine);
    pfnPause(step.dwPause);
    dwElapsed += step.dwPause;
  } while (dwElapsed < step.dwLimit);
  return false;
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
  // An order of identities, for sorting and searching.
  static bool Less(const FileIdentity& a, const FileIdentity& b) {
    if (a.dwVolume != b.dwVolume) return a.dwVolume < b.dwVolume;
    if (a.dwIndexHigh != b.dwIndexHigh) return a.dwIndexHigh < b.dwIndexHigh;
    return a.dwIndexLow < b.dwIndexLow;
  }
};

// Asks for the identity through a handle that reads nothing, so that neither
// a holder's sharing nor a FIFO stands in the way. False with the last error.
bool QueryIdentity(const std::wstring& path, FileIdentity& identity) {
  OwnedHandle hFile(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!hFile || !GetFileInformationByHandle(hFile.Get(), &info)) return false;
  identity.dwVolume = info.dwVolumeSerialNumber;
  identity.dwIndexHigh = info.nFileIndexHigh;
  identity.dwIndexLow = info.nFileIndexLow;
  identity.bRegular =
      GetFileType(hFile.Get()) == FILE_TYPE_DISK && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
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
  OwnedHandle hFile(CreateFileW(pathStaged.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  bool bFlushed = hFile && FlushFileBuffers(hFile.Get());
  hFile.Close();
  if (bReadOnly) {
    DWORD dwError = GetLastError();
    if (!SetFileAttributesW(pathStaged.c_str(), dwAttributes) && bFlushed) return false;
    SetLastError(dwError);
  }
  return bFlushed;
}

StagedCopyHook g_pfnBeforeStagedCopy = nullptr;  // tests only

// Removes the staging file and gives back the error of what failed, so that
// the next try and the Error line see the true cause.
bool DiscardStaged(const std::wstring& pathStaged) {
  DWORD dwError = GetLastError();
  RemoveStaged(pathStaged);
  SetLastError(dwError);
  return false;
}

// Makes the staging copy complete: whatever was left at the staging name is
// replaced by a copy of the download, which gets the metadata and access list
// of `pathOldContent` and is forced to disk. A failed try leaves no staging
// file.
bool StageOnce(Logger& logger, const ReplacementPaths& paths, const std::wstring& pathOldContent) {
  if (!RemoveStaged(paths.pathStaged)) return false;
  if (g_pfnBeforeStagedCopy) g_pfnBeforeStagedCopy(paths.pathNew.c_str());
  if (!CopyFileW(paths.pathNew.c_str(), paths.pathStaged.c_str(), TRUE) ||
      !KeepOldFileMetadata(paths.pathStaged.c_str(), pathOldContent.c_str()))
    return DiscardStaged(paths.pathStaged);
  KeepOldAccessList(logger, pathOldContent, paths.pathStaged);
  return FlushStaged(paths.pathStaged) || DiscardStaged(paths.pathStaged);
}

// Renames the staging copy onto the old path without replacing anything
// there: a file at the old path fails with ERROR_FILE_EXISTS. `dwFlags` adds
// MOVEFILE_WRITE_THROUGH where this rename must reach the disk before the
// call returns.
bool PlaceStagedOnce(const ReplacementPaths& paths, DWORD dwFlags) {
  if (GetFileAttributesW(paths.pathOld.c_str()) != INVALID_FILE_ATTRIBUTES) {
    SetLastError(ERROR_FILE_EXISTS);
    return false;
  }
  if (MoveFileExW(paths.pathStaged.c_str(), paths.pathOld.c_str(), dwFlags)) return true;
  if (GetLastError() == ERROR_ALREADY_EXISTS) SetLastError(ERROR_FILE_EXISTS);
  return false;
}

// The digest the staged copy must have before it goes into place, when the
// run asks for one. A copy without it, or one that cannot be hashed, is
// rejected: the install then ends without another try.
struct StagedCheck {
  const Sha256Digest* pExpected = nullptr;  // null: no check
  bool bRejected = false;                   // the staged copy failed the check
  DWORD dwError = ERROR_SUCCESS;            // the code of a copy that could not be hashed
};

// Checks the staged copy against the digest asked for, if any; a copy that
// fails is removed, with the check's code as the last error. A copy that
// matches loses the download's mark of the web: the digest says it is the
// file that was meant. Removing the mark is best effort.
bool CheckStaged(Logger& logger, const ReplacementPaths& paths, const ReplacementPaths& shown, StagedCheck& check) {
  if (!check.pExpected) return true;
  if (CheckFileDigest(logger, paths.pathStaged, shown.pathStaged, *check.pExpected, check.dwError)) {
    RemoveZoneIdentifier(paths.pathStaged.c_str());
    return true;
  }
  check.bRejected = true;
  RemoveStaged(paths.pathStaged);
  SetLastError(check.dwError);
  return false;
}

// One try of the install: the download is staged beside the old path,
// checked against the digest asked for, then renamed onto it. So the old path
// never holds part of a file, nor a file other than the one checked, and a
// file that appeared there since the move keeps the try failing with
// ERROR_FILE_EXISTS. A failed try leaves no staging file, and its last error
// is the cause.
bool InstallOnce(Logger& logger, const ReplacementPaths& paths, const ReplacementPaths& shown, StagedCheck& check) {
  if (GetFileAttributesW(paths.pathOld.c_str()) != INVALID_FILE_ATTRIBUTES) {
    SetLastError(ERROR_FILE_EXISTS);
    return false;
  }
  if (!StageOnce(logger, paths, paths.pathTemp) || !CheckStaged(logger, paths, shown, check)) return false;
  return PlaceStagedOnce(paths, MOVEFILE_WRITE_THROUGH) || DiscardStaged(paths.pathStaged);
}

// Starts the follow-up program without waiting for it: the path in double
// quotes, so that no other program can stand in for a path with spaces, then
// one space and the arguments, as a wide command line.
Outcome StartFollowUp(Logger& logger, const std::wstring& pathAutoRun, const std::wstring& argAutoRun) {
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
  if (!CreateProcessW(nullptr, cmdLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &stStartup, &stProcess)) {
    DWORD dwError = GetLastError();
    logger.Write(LogLevel::Error, L"Invalid auto run path(7). Error Code : %d", static_cast<int>(dwError));
    return Outcome::Failure(kExitAutoRunFailed, L"followUp", dwError, L"Invalid auto run path(7)");
  }
  OwnedHandle hThread(stProcess.hThread), hProcess(stProcess.hProcess);  // nothing waits for the program
  logger.Write(LogLevel::Trace, L"파일 실행 완료!");
  return Outcome();
}

// Moves the old file from its temporary name back to the old path, without
// replacing anything there, with the tries of `step`; one that gives up
// writes its Error line and the run goes on to its end.
void MoveBack(Logger& logger, const FileStep& step, PauseFunction pfnPause, const ReplacementPaths& shown,
              const ReplacementPaths& paths) {
  logger.Write(LogLevel::Trace, L"파일 이동 : \"%s\" => \"%s\"", shown.pathTemp.c_str(), shown.pathOld.c_str());
  DWORD dwError = ERROR_SUCCESS;
  if (!RetryFileStep(logger, step, pfnPause, [&] {
        return MoveFileExW(paths.pathTemp.c_str(), paths.pathOld.c_str(), MOVEFILE_WRITE_THROUGH) != FALSE;
      }, dwError))
    logger.Write(LogLevel::Error, step.tszErrorLine, static_cast<int>(dwError));
}

// The name `strMarker` + the old file's name, in the old file's folder.
std::wstring BesideOldFile(const std::wstring& pathOld, size_t nSeparator, const wchar_t* tszMarker) {
  std::wstring path = pathOld;
  path.insert(nSeparator + 1, tszMarker);
  return path;
}

Outcome RunListReplacement(Logger& logger, const KeyValues& values, PauseFunction pfnPause);

// Ends a run whose "waitpid" or "sha256" cannot be used: exit 9, nothing touched.
Outcome RefuseBadKey(Logger& logger, const BadKey& badKey) {
  logger.Write(LogLevel::Error, L"Invalid argument (9). Key : %s, Value : \"%s\"", badKey.tszKey,
               badKey.strValue.c_str());
  return Outcome::Failure(kExitBadArgument, L"arguments", ERROR_INVALID_PARAMETER, L"Invalid argument(9)");
}

// Ends a run whose download, or its staged copy, lacks the digest asked for
// (its Error line is written): the box and exit 8.
Outcome HashOutcome(DWORD dwError) {
  return Outcome::Failure(kExitBadHash, L"verify", dwError, kMoveBackAfterHash.tszBoxText);
}

// The replacement sequence. `shown` receives the names as the log shows them
// (the temporary and staging names stay empty when the old path gives none,
// and for a list).
Outcome RunReplacement(Logger& logger, const KeyValues& values, PauseFunction pfnPause, ReplacementPaths& shown) {
  shown = ReplacementPaths();
  shown.pathOld = values.pathOld;
  shown.pathNew = values.pathNew;
  if (!values.pathList.empty()) return RunListReplacement(logger, values, pfnPause);
  size_t nSeparator = values.pathOld.rfind(QUASTOR_PATH_SEPARATOR);
  if (nSeparator == std::wstring::npos) {
    logger.Write(LogLevel::Error, L"Invalid old file path (3)");
    return Outcome::Failure(kExitBadOldPath, L"arguments", ERROR_SUCCESS, L"Invalid old file path (3)");
  }

  UpdateChecks checks;
  BadKey badKey = ParseUpdateChecks(values, checks);
  if (badKey.tszKey) return RefuseBadKey(logger, badKey);
  // The updater that started us may still hold the old file, or be about to
  // start it again: it is let go first.
  if (checks.dwWaitPid != 0) WaitForProcessExit(logger, checks.dwWaitPid, kProcessWaitLimit);

  // A short alias as the old file's name would be moved aside and installed
  // under the alias, and the real name lost: the temporary names are made
  // from the long name. The folder part, and so the separator, stay.
  std::wstring pathOld = ExpandShortFileName(values.pathOld);
  if (pathOld != values.pathOld)
    logger.Write(LogLevel::Trace, L"짧은 이름 확장 : \"%s\" => \"%s\"", values.pathOld.c_str(), pathOld.c_str());
  // The names as given (the old one expanded) are what the log shows; the
  // file calls get their full, long-path forms.
  shown.pathOld = pathOld;
  shown.pathTemp = BesideOldFile(pathOld, nSeparator, kTempMarker);
  shown.pathStaged = BesideOldFile(pathOld, nSeparator, kStagingMarker);
  const ReplacementPaths pathsFull = ForFileCalls(shown);
  // The old file's folder is held for the whole run, at any length, so that
  // neither it nor a folder above it can be renamed or swapped under the
  // steps: on Windows by an open handle, on POSIX by working inside it. A
  // folder that cannot be held is met by the move's own error.
  FolderPin pinOldFolder;
  pinOldFolder.Pin(FolderOf(pathsFull.pathOld));
  const ReplacementPaths paths = InsidePinnedFolder(pathsFull, pinOldFolder);
  const bool bRollback = values.strRollback == L"1";

  // A download that is missing, no file, or the old file itself is refused
  // before the old file is moved from its place.
  DWORD dwRefusal = RefusalOfNewPath(paths);
  if (dwRefusal != ERROR_SUCCESS) {
    Outcome outcome = Fail(logger, kInstall, dwRefusal);
    outcome.tszStep = L"verify";
    return outcome;
  }

  // A download without the digest asked for is never installed.
  DWORD dwError = ERROR_SUCCESS;
  if (checks.bHasDigest && !CheckFileDigest(logger, paths.pathNew, shown.pathNew, checks.digestExpected, dwError))
    return HashOutcome(dwError);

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
  StagedCheck check;
  check.pExpected = checks.bHasDigest ? &checks.digestExpected : nullptr;
  if (!RetryFileStep(logger, kInstall, pfnPause, [&] { return InstallOnce(logger, paths, shown, check); }, dwError,
                     &check.bRejected)) {
    if (check.bRejected) {
      // The copy was not what was checked: the old file goes back to its
      // place, and the download stays where it is.
      MoveBack(logger, kMoveBackAfterHash, pfnPause, shown, paths);
      return HashOutcome(check.dwError);
    }
    Outcome outcome = Fail(logger, kInstall, dwError);
    if (bRollback) MoveBack(logger, kMoveBack, pfnPause, shown, paths);
    return outcome;
  }

  logger.Write(LogLevel::Trace, L"파일 삭제 : \"%s\"", shown.pathNew.c_str());
  if (!RetryFileStep(logger, kDeleteNew, pfnPause, [&] { return DeleteFileW(paths.pathNew.c_str()) != FALSE; }, dwError))
    return Fail(logger, kDeleteNew, dwError);

  logger.Write(LogLevel::Trace, L"파일 삭제 : \"%s\"", shown.pathTemp.c_str());
  if (!RetryFileStep(logger, kDeleteOld, pfnPause, [&] { return DeleteFileW(paths.pathTemp.c_str()) != FALSE; }, dwError))
    return Fail(logger, kDeleteOld, dwError);

  // The follow-up (started by the caller of this) starts in the caller's
  // folder, as it would have without the pin.
  return Outcome();
}

// --- Several files as one update ------------------------------------------
//
// A list run stages every download beside its old file, then moves every old
// file aside, then renames every staged copy into place, and only then deletes
// the downloads and the moved-aside files. Until the last rename is done, a
// failure undoes everything: staged copies go, and every old file is put back.
//
// Each file's state is seen from its names alone, so a run killed at any
// instant can be repeated with the same command. What a run finds, per file
// (old = the old path, temp = __quastor_temp__<name>, staged =
// __quastor_new__<name>, new = the download):
//
//   old  temp  new  old holds  state          what the run does
//   yes  any   yes  not new    untouched      stage, move aside (a temp is a leftover), install
//   yes  yes   yes  new        installed      nothing until the clean-up
//   no   yes   yes  -          moved aside    stage again, install
//   no   no    yes  -          no old file    the move's retries, then exit 4 and undo
//   yes  yes   no   -          cleaning up    delete temp
//   yes  no    no   -          done           nothing
//   no   any   no   -          no download    exit 5 at once
//
// A leftover staging file is always replaced, never installed. A download
// missing is accepted only when every file is installed or done and some
// moved-aside file is still there: an earlier run was stopped while cleaning
// up. Otherwise a missing download is refused, as for one file.

enum class ListState { Untouched, Installed, MovedAside, CleaningUp, Done };

// One file of a list run.
struct ListFile {
  ReplacementPaths shown;                  // its names as the list gives them, for the log
  ReplacementPaths paths;                  // the same for the file calls
  std::wstring strSha256;                  // the digest the download must have, or empty
  bool bHasDigest = false;                 // `digest` holds strSha256
  Sha256Digest digest = {};
  unsigned nLine = 0;                      // its line in the list
  ListState state = ListState::Untouched;  // as found, then as the run changes it
  bool bStaged = false;                    // a complete staging copy of this run is there
};

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// True when the two files have the same bytes; false also when either cannot be read.
bool SameContent(const std::wstring& pathA, const std::wstring& pathB) {
  auto open = [](const std::wstring& path) {
    return OwnedHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  OwnedHandle hA = open(pathA), hB = open(pathB);
  BY_HANDLE_FILE_INFORMATION infoA, infoB;
  bool bSame = hA && hB && GetFileInformationByHandle(hA.Get(), &infoA) &&
               GetFileInformationByHandle(hB.Get(), &infoB) && infoA.nFileSizeHigh == infoB.nFileSizeHigh &&
               infoA.nFileSizeLow == infoB.nFileSizeLow;
  std::vector<BYTE> bufferA(1 << 16), bufferB(1 << 16);
  while (bSame) {
    DWORD cbA = 0, cbB = 0;
    if (!ReadFile(hA.Get(), bufferA.data(), static_cast<DWORD>(bufferA.size()), &cbA, nullptr) ||
        !ReadFile(hB.Get(), bufferB.data(), static_cast<DWORD>(bufferB.size()), &cbB, nullptr) || cbA != cbB) {
      bSame = false;
      break;
    }
    if (cbA == 0) break;
    bSame = std::equal(bufferA.begin(), bufferA.begin() + cbA, bufferB.begin());
  }
  return bSame;
}

ListState StateOf(const ReplacementPaths& paths) {
  bool bOld = Exists(paths.pathOld), bTemp = Exists(paths.pathTemp), bNew = Exists(paths.pathNew);
  if (bNew) {
    if (bOld && bTemp && SameContent(paths.pathOld, paths.pathNew)) return ListState::Installed;
    if (!bOld && bTemp) return ListState::MovedAside;
    return ListState::Untouched;
  }
  if (bOld) return bTemp ? ListState::CleaningUp : ListState::Done;
  return ListState::Untouched;  // the download's refusal names it
}

// Ends a list run that could not start: exit 9 with the list's line.
Outcome RefuseList(Logger& logger, unsigned nLine, const wchar_t* tszReason, DWORD dwError) {
  logger.Write(LogLevel::Error, L"Invalid argument (9). Key : list, Line : %d, %s. Error Code : %d",
               static_cast<int>(nLine), tszReason, static_cast<int>(dwError));
  return Outcome::Failure(kExitBadArgument, L"arguments", dwError, L"Invalid argument(9)");
}

// Puts every old file of the list back where it was and removes every staging
// copy, after a failure before the last rename. Each move back has the move's
// retries; one that gives up is logged and the others still go.
void UndoList(Logger& logger, std::vector<ListFile>& arrFiles, PauseFunction pfnPause) {
  for (auto it = arrFiles.rbegin(); it != arrFiles.rend(); ++it) {
    ListFile& file = *it;
    const ReplacementPaths& paths = file.paths;
    if (file.state == ListState::Installed || file.state == ListState::MovedAside) {
      bool bReplace = file.state == ListState::Installed;  // the new content at the old path gives way
      logger.Write(LogLevel::Trace, L"파일 이동 : \"%s\" => \"%s\"", file.shown.pathTemp.c_str(), file.shown.pathOld.c_str());
      DWORD dwError = ERROR_SUCCESS;
      if (RetryFileStep(logger, kMoveBack, pfnPause, [&] {
            if (bReplace) {
              DWORD dwAttributes = GetFileAttributesW(paths.pathOld.c_str());
              if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_READONLY))
                SetFileAttributesW(paths.pathOld.c_str(), dwAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
            }
            return MoveFileExW(paths.pathTemp.c_str(), paths.pathOld.c_str(),
                               MOVEFILE_WRITE_THROUGH | (bReplace ? MOVEFILE_REPLACE_EXISTING : 0)) != FALSE;
          }, dwError))
        file.state = ListState::Untouched;
      else
        logger.Write(LogLevel::Error, kMoveBack.tszErrorLine, static_cast<int>(dwError));
    }
    if (file.bStaged || Exists(paths.pathStaged)) RemoveStaged(paths.pathStaged);
  }
}

// The list run's failure in `step`: its Error line, then the undo; the
// outcome carries the box text.
Outcome FailList(Logger& logger, const FileStep& step, DWORD dwError, std::vector<ListFile>& arrFiles,
                 PauseFunction pfnPause) {
  Outcome outcome = Fail(logger, step, dwError);
  UndoList(logger, arrFiles, pfnPause);
  return outcome;
}

// The list run's steps; `nFailing` is set to the index of the file whose step
// gave up, if one did.
Outcome RunListSteps(Logger& logger, const KeyValues& values, PauseFunction pfnPause, std::vector<ListFile>& arrFiles,
                     size_t& nFailing) {
  if (!values.pathOld.empty() || !values.pathNew.empty())
    return RefuseList(logger, 0, L"given together with oldpath or newpath", ERROR_INVALID_PARAMETER);
  std::vector<ListEntry> arrEntries;
  ListError listError;
  DWORD dwError = ERROR_SUCCESS;
  if (!ReadFileList(ForFileCall(values.pathList), arrEntries, listError, dwError))
    return RefuseList(logger, listError.nLine, listError.tszReason, dwError);
  // A list gives each download's digest on its line; one "sha256" for all of
  // them would be a mistake of the caller's.
  UpdateChecks checks;
  BadKey badKey = ParseUpdateChecks(values, checks);
  if (!badKey.tszKey && values.bSha256Given) {
    badKey.tszKey = L"sha256";
    badKey.strValue = values.strSha256;
  }
  if (badKey.tszKey) return RefuseBadKey(logger, badKey);
  if (checks.dwWaitPid != 0) WaitForProcessExit(logger, checks.dwWaitPid, kProcessWaitLimit);

  arrFiles.resize(arrEntries.size());
  auto failing = [&](const ListFile& file) { nFailing = static_cast<size_t>(&file - arrFiles.data()); };
  for (size_t i = 0; i < arrEntries.size(); ++i) {
    ListFile& file = arrFiles[i];
    std::wstring pathOld = ExpandShortFileName(arrEntries[i].pathOld);
    if (pathOld != arrEntries[i].pathOld)
      logger.Write(LogLevel::Trace, L"짧은 이름 확장 : \"%s\" => \"%s\"", arrEntries[i].pathOld.c_str(), pathOld.c_str());
    size_t nSeparator = pathOld.rfind(QUASTOR_PATH_SEPARATOR);
    file.shown.pathOld = pathOld;
    file.shown.pathNew = arrEntries[i].pathNew;
    file.shown.pathTemp = BesideOldFile(pathOld, nSeparator, kTempMarker);
    file.shown.pathStaged = BesideOldFile(pathOld, nSeparator, kStagingMarker);
    file.paths = ForFileCalls(file.shown);
    file.strSha256 = arrEntries[i].strSha256;
    file.bHasDigest = ParseSha256Text(file.strSha256, file.digest);
    file.nLine = arrEntries[i].nLine;
  }

  // Every old file's folder is held for the whole run, as for one file. On
  // POSIX the run can work inside one folder only: a list whose old files
  // all share one folder is pinned by entering it, as one file is.
  std::vector<std::unique_ptr<FolderPin>> arrPins;
  std::set<std::wstring> setPinned;
  bool bEntryNames = true;
  for (const ListFile& file : arrFiles) {
    bEntryNames = bEntryNames && IsEntryName(NameInFolder(file.paths.pathOld));
    std::wstring strFolder = FolderOf(file.paths.pathOld);
    if (!setPinned.insert(strFolder).second) continue;
    arrPins.emplace_back(new FolderPin());
    arrPins.back()->Pin(strFolder);
  }
  if (arrPins.size() == 1 && bEntryNames && arrPins[0]->Enter()) {
    for (ListFile& file : arrFiles) file.paths = RelativeToEnteredFolder(file.paths, arrPins[0]->CallerFolder());
  }
  for (ListFile& file : arrFiles) file.state = StateOf(file.paths);

  // An earlier run stopped while cleaning up goes straight to the deletes.
  bool bCleaningUp = false, bAnyTemp = false, bOnlyInstalled = true;
  for (const ListFile& file : arrFiles) {
    if (file.state == ListState::CleaningUp) bCleaningUp = true;
    if (file.state == ListState::CleaningUp || file.state == ListState::Installed) bAnyTemp = true;
    if (file.state != ListState::CleaningUp && file.state != ListState::Installed && file.state != ListState::Done)
      bOnlyInstalled = false;
  }
  const bool bCleanUpOnly = bCleaningUp && bAnyTemp && bOnlyInstalled;

  if (!bCleanUpOnly) {
    // 1. Every download is checked before anything is touched, also against
    // the other files' names: a download that is another file's old file
    // would be deleted at the end.
    std::vector<FileIdentity> arrListed;
    for (const ListFile& file : arrFiles) {
      for (const std::wstring* pPath : {&file.paths.pathOld, &file.paths.pathTemp, &file.paths.pathStaged}) {
        FileIdentity identity;
        if (QueryIdentity(*pPath, identity)) arrListed.push_back(identity);
      }
    }
    std::sort(arrListed.begin(), arrListed.end(), FileIdentity::Less);
    for (const ListFile& file : arrFiles) {
      if (file.state == ListState::Installed) continue;
      DWORD dwRefusal = RefusalOfNewPath(file.paths);
      FileIdentity identityNew;
      if (dwRefusal == ERROR_SUCCESS && QueryIdentity(file.paths.pathNew, identityNew) &&
          std::binary_search(arrListed.begin(), arrListed.end(), identityNew, FileIdentity::Less))
        dwRefusal = ERROR_INVALID_PARAMETER;
      if (dwRefusal != ERROR_SUCCESS) {
        logger.Write(LogLevel::Trace, L"목록 %d번째 줄 : \"%s\"", static_cast<int>(file.nLine), file.shown.pathNew.c_str());
        failing(file);
        Outcome outcome = Fail(logger, kInstall, dwRefusal);
        outcome.tszStep = L"verify";
        return outcome;
      }
    }
    // A download without the digest its line asks for is never installed,
    // nor is any other of the list.
    for (const ListFile& file : arrFiles) {
      if (file.state == ListState::Installed || !file.bHasDigest) continue;
      if (!CheckFileDigest(logger, file.paths.pathNew, file.shown.pathNew, file.digest, dwError))
        return failing(file), HashOutcome(dwError);
    }

    // 2. Every download is staged beside its old file.
    for (ListFile& file : arrFiles) {
      if (file.state == ListState::Installed) continue;
      const std::wstring& pathOldContent = file.state == ListState::MovedAside ? file.paths.pathTemp : file.paths.pathOld;
      logger.Write(LogLevel::Trace, L"파일 복사 : \"%s\" => \"%s\"", file.shown.pathNew.c_str(), file.shown.pathOld.c_str());
      StagedCheck check;
      check.pExpected = file.bHasDigest ? &file.digest : nullptr;
      if (!RetryFileStep(logger, kInstall, pfnPause, [&] {
            return StageOnce(logger, file.paths, pathOldContent) && CheckStaged(logger, file.paths, file.shown, check);
          }, dwError, &check.bRejected)) {
        failing(file);
        if (!check.bRejected) return FailList(logger, kInstall, dwError, arrFiles, pfnPause);
        UndoList(logger, arrFiles, pfnPause);
        return HashOutcome(check.dwError);
      }
      file.bStaged = true;
    }

    // 3. Every old file is moved aside.
    for (ListFile& file : arrFiles) {
      if (file.state == ListState::Installed) continue;
      if (file.state == ListState::MovedAside) {
        logger.Write(LogLevel::Trace, L"이전 실행에서 이동된 파일 사용 : \"%s\"", file.shown.pathTemp.c_str());
        continue;
      }
      logger.Write(LogLevel::Trace, L"파일 이동 : \"%s\" => \"%s\"", file.shown.pathOld.c_str(), file.shown.pathTemp.c_str());
      if (!RetryFileStep(logger, kMoveAside, pfnPause, [&] {
            return MoveSingleFile(file.paths.pathOld.c_str(), file.paths.pathTemp.c_str(), 1, 1) != 0;
          }, dwError))
        return failing(file), FailList(logger, kMoveAside, dwError, arrFiles, pfnPause);
      file.state = ListState::MovedAside;
    }

    // 4. Every staged copy is renamed into place. Each folder is written
    // through once, with its last rename, which makes the earlier ones in it
    // durable too.
    std::map<std::wstring, size_t> mapLastInFolder;
    for (size_t i = 0; i < arrFiles.size(); ++i)
      if (arrFiles[i].state != ListState::Installed)
        mapLastInFolder[FolderOf(arrFiles[i].paths.pathOld)] = i;
    for (size_t i = 0; i < arrFiles.size(); ++i) {
      ListFile& file = arrFiles[i];
      if (file.state == ListState::Installed) continue;
      bool bLastInFolder = mapLastInFolder[FolderOf(file.paths.pathOld)] == i;
      logger.Write(LogLevel::Trace, L"파일 이동 : \"%s\" => \"%s\"", file.shown.pathStaged.c_str(), file.shown.pathOld.c_str());
      if (!RetryFileStep(logger, kPlace, pfnPause, [&] {
            return PlaceStagedOnce(file.paths, bLastInFolder ? MOVEFILE_WRITE_THROUGH : 0);
          }, dwError))
        return failing(file), FailList(logger, kPlace, dwError, arrFiles, pfnPause);
      file.bStaged = false;
      file.state = ListState::Installed;
    }
  }

  // 5. The downloads go, then the moved-aside files.
  struct DeleteStep {
    ListState stateFrom, stateTo;          // the files it takes, and what they become
    const FileStep* pStep;                 // its texts, pause and limit
    std::wstring ReplacementPaths::*pName;  // the name it deletes
  };
  const DeleteStep kDeletes[] = {
      {ListState::Installed, ListState::CleaningUp, &kDeleteNew, &ReplacementPaths::pathNew},
      {ListState::CleaningUp, ListState::Done, &kDeleteOld, &ReplacementPaths::pathTemp},
  };
  for (const DeleteStep& del : kDeletes) {
    for (ListFile& file : arrFiles) {
      if (file.state != del.stateFrom) continue;
      logger.Write(LogLevel::Trace, L"파일 삭제 : \"%s\"", (file.shown.*del.pName).c_str());
      if (!RetryFileStep(logger, *del.pStep, pfnPause,
                         [&] { return DeleteFileW((file.paths.*del.pName).c_str()) != FALSE; }, dwError))
        return failing(file), Fail(logger, *del.pStep, dwError);
      file.state = del.stateTo;
    }
  }

  // 6. The follow-up program, once, in the caller's folder: the caller of
  // this starts it once the pins are gone.
  return Outcome();
}

Outcome RunListReplacement(Logger& logger, const KeyValues& values, PauseFunction pfnPause) {
  std::vector<ListFile> arrFiles;
  size_t nFailing = arrFiles.max_size();
  Outcome outcome = RunListSteps(logger, values, pfnPause, arrFiles, nFailing);
  outcome.bList = true;
  for (size_t i = 0; i < arrFiles.size(); ++i) {
    FileOutcome file;
    file.pathOld = arrFiles[i].shown.pathOld;
    file.pathNew = arrFiles[i].shown.pathNew;
    file.pathTemp = arrFiles[i].shown.pathTemp;
    file.strStep = outcome.tszStep;
    file.dwErrorCode = i == nFailing ? outcome.dwError : ERROR_SUCCESS;
    outcome.arrFiles.push_back(file);
  }
  return outcome;
}

// True when two paths for file calls are spelled alike: ignoring case on
// Windows, as its file names do.
bool SamePathText(const std::wstring& pathA, const std::wstring& pathB) {
#ifdef _WIN32
  return CompareStringOrdinal(pathA.c_str(), static_cast<int>(pathA.size()), pathB.c_str(),
                              static_cast<int>(pathB.size()), TRUE) == CSTR_EQUAL;
#else
  return pathA == pathB;
#endif
}

// True when `pathResultCall` names one of the run's own files, by its name
// or as the same file: a result written there would replace the installed or
// moved-aside file, a download or the list, or take the place of an old file
// that is away under its temporary name.
bool IsFileOfTheRun(const std::wstring& pathResultCall, const ReplacementPaths& shown,
                    const std::vector<FileOutcome>& arrFiles, const std::wstring& pathList) {
  std::vector<const std::wstring*> arrPaths = {&shown.pathOld, &shown.pathNew, &shown.pathTemp, &shown.pathStaged,
                                               &pathList};
  for (const FileOutcome& file : arrFiles) {
    arrPaths.push_back(&file.pathOld);
    arrPaths.push_back(&file.pathNew);
    arrPaths.push_back(&file.pathTemp);
  }
  FileIdentity identityResult;
  bool bResultExists = QueryIdentity(pathResultCall, identityResult);
  for (const std::wstring* pPath : arrPaths) {
    if (pPath->empty()) continue;
    std::wstring pathCall = FileCallPath(*pPath);
    if (pathCall.empty()) pathCall = *pPath;
    if (SamePathText(pathResultCall, pathCall)) return true;
    FileIdentity identity;
    if (bResultExists && QueryIdentity(pathCall, identity) && identity.SameFileAs(identityResult)) return true;
  }
  return false;
}

// Writes the outcome, with the names the run worked with, to the file
// "result" names, unless that is one of the run's own files. A failure is
// logged and changes nothing else.
void WriteResult(Logger& logger, const KeyValues& values, const Outcome& outcome, const ReplacementPaths& shown,
                 ULONGLONG u64Start) {
  RunOutcome result;
  result.nExitCode = outcome.nExitCode;
  result.strStep = outcome.tszStep;
  result.dwErrorCode = outcome.dwError;
  result.strMessage = outcome.strMessage;
  result.pathOld = shown.pathOld;
  result.pathNew = shown.pathNew;
  result.pathTemp = shown.pathTemp;
  result.u64ElapsedMs = GetTickCount64() - u64Start;
  result.bList = outcome.bList;
  result.arrFiles = outcome.arrFiles;

  logger.Write(LogLevel::Trace, L"결과 파일 쓰기 : \"%s\"", values.pathResult.c_str());
  std::wstring pathResultCall = FileCallPath(values.pathResult);
  if (pathResultCall.empty()) pathResultCall = values.pathResult;
  DWORD dwError = ERROR_INVALID_PARAMETER;  // a result must not take the place of a file of the run
  if (!IsFileOfTheRun(pathResultCall, shown, outcome.arrFiles, values.pathList)) {
    if (WriteResultFile(pathResultCall, FormatResult(result))) {
      logger.Write(LogLevel::Trace, L"결과 파일 쓰기 완료!");
      return;
    }
    dwError = GetLastError();
  }
  logger.Write(LogLevel::Error, L"Fail to write the result file. Error Code : %d", static_cast<int>(dwError));
}

}  // namespace

void SetBeforeStagedCopyHook(StagedCopyHook pfnHook) { g_pfnBeforeStagedCopy = pfnHook; }

int RunQuastor(int argc, const wchar_t* const* argv, PauseFunction pfnPause) {
  const ULONGLONG u64Start = GetTickCount64();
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

  // Every run that got this far ends here, with its outcome: the result file,
  // then the box (unless "silent" is 1), then the end of the log.
  // A follow-up program finds the result file of a complete update already
  // there; the file is written again if the follow-up cannot be started.
  ReplacementPaths shown;
  Outcome outcome = RunReplacement(logger, values, pfnPause, shown);
  if (outcome.nExitCode == kExitDone && !values.pathAutoRun.empty()) {
    if (!values.pathResult.empty()) WriteResult(logger, values, outcome, shown, u64Start);
    Outcome followUp = StartFollowUp(logger, values.pathAutoRun, values.argAutoRun);
    if (followUp.nExitCode != kExitDone) {
      followUp.bList = outcome.bList;
      followUp.arrFiles = outcome.arrFiles;
      for (FileOutcome& file : followUp.arrFiles) file.strStep = followUp.tszStep;
      outcome = followUp;
      if (!values.pathResult.empty()) WriteResult(logger, values, outcome, shown, u64Start);
    }
  } else if (!values.pathResult.empty()) {
    WriteResult(logger, values, outcome, shown, u64Start);
  }
  if (!outcome.strMessage.empty() && values.strSilent != L"1") ShowFailureBox(outcome.strMessage.c_str());
  if (outcome.nExitCode == kExitDone) {
    logger.Write(LogLevel::Information, L"=============== End logging... ===============");
    logger.Close();
  }
  return outcome.nExitCode;
}

}  // namespace quastor

// Everything an update does to one file: its names, the table of its steps,
// the retries, and the staging, placing and moving back of its content.
#pragma once

#include "driver/outcome.h"
#include "driver/run_status.h"
#include "driver/update_checks.h"
#include "trust/file_hash.h"
#include "guards/file_identity.h"
#include "logging/logger.h"

#include <string>

namespace quastor {

// What the run waits with between tries; the program passes Sleep.
using PauseFunction = void (*)(DWORD dwMilliseconds);

// The name beside the old file where it waits while the new one goes in, and
// the name where the new content is made complete first.
extern const wchar_t kTempMarker[];
extern const wchar_t kStagingMarker[];

// One file step of the sequence: its texts, pause, limit and exit code.
struct FileStep {
  const wchar_t* tszStep;        // the step's name in the run's outcome
  const wchar_t* tszHeaderLine;  // written before the first try: the names it works on (%s, %s)
  const wchar_t* tszRetryLine;   // written after each failed try
  const wchar_t* tszDoneLine;    // written once the operation succeeded
  DWORD dwPause;                 // milliseconds between tries
  DWORD dwLimit;                 // the step ends when the pauses reach this
  const wchar_t* tszErrorLine;   // the Error line; its %d is the system's error code
  const wchar_t* tszBoxText;     // the message box's text
  int nExitCode;                 // what the process returns when the step fails
};

extern const FileStep kStage;       // the download copied to the staging name, checked and flushed
extern const FileStep kMoveAside;   // the old file moved to the temporary name
extern const FileStep kReadInstalled;  // the installed file read while another process has it
extern const FileStep kPlace;       // the staged copy renamed onto the old path
extern const FileStep kMoveBack;    // the old file put back after a failure
extern const FileStep kMoveBackAfterHash;  // the same after a staged copy failed its digest
extern const FileStep kDeleteNew;   // the download deleted
extern const FileStep kDeleteOld;   // the moved-aside old file deleted
extern const FileStep kRemoveAdded;  // an added file removed again after a failure

// Ends the run with a failure of `step`: the Error line with `dwError`, and
// the outcome that carries the box text.
Outcome FailStep(Logger& logger, const FileStep& step, DWORD dwError);

// The pause of `step` after a failed try, `dwElapsed` (the pauses so far)
// counting it; the status is told of the try that follows, if one does.
void PauseBeforeRetry(const FileStep& step, PauseFunction pfnPause, DWORD& dwElapsed);

// Writes the step's header with `tszFirst` and `tszSecond`, then tries
// `operation` until it succeeds or the pauses reach the step's limit. False
// when the step gave up; `dwError` then holds the code of the last try. A
// failed try that sets `*pbGiveUp` ends the step at once, without a retry.
template <typename Operation>
bool RetryFileStep(Logger& logger, const FileStep& step, PauseFunction pfnPause, const wchar_t* tszFirst,
                   const wchar_t* tszSecond, Operation operation, DWORD& dwError, const bool* pbGiveUp = nullptr) {
  logger.Write(LogLevel::Trace, step.tszHeaderLine, tszFirst, tszSecond);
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
    PauseBeforeRetry(step, pfnPause, dwElapsed);
  } while (dwElapsed < step.dwLimit);
  return false;
}

// --- Names ----------------------------------------------------------------

// The position of the separator before a file's name: the last '\' or '/'
// on Windows, the last '/' on POSIX; npos without one.
size_t LastSeparator(const std::wstring& path);

// The folder of `pathFile`: everything before its last separator, with the
// separator only where the folder is a root ("C:\" or "/"). Empty without one.
std::wstring FolderOf(const std::wstring& pathFile);

// The file's name within its folder: what follows the last separator.
std::wstring NameInFolder(const std::wstring& path);

// `strName` in `strFolder`.
std::wstring JoinedPath(const std::wstring& strFolder, const std::wstring& strName);

// Whether `strName` names an entry of its folder: not empty, "." or "..".
bool IsEntryName(const std::wstring& strName);

// `tszMarker` + the file's name, in the file's folder.
std::wstring BesideFile(const std::wstring& pathFile, const wchar_t* tszMarker);

// A name as a file call is given it (FileCallPath): full, and in the
// long-path form from MAX_PATH characters on. A name the system cannot make
// full is given as it is, so that its call reports why.
std::wstring ForFileCall(const std::wstring& path);

// The names one file of an update works with, all but the download in the
// old file's folder.
struct FileNames {
  std::wstring pathOld;     // the file to replace
  std::wstring pathNew;     // the download
  std::wstring pathTemp;    // where the old file waits: __quastor_temp__<name>
  std::wstring pathStaged;  // where the new content is made complete: __quastor_new__<name>

  // The names of replacing `pathOldFile` by `pathDownload`, as typed.
  static FileNames Of(const std::wstring& pathOldFile, const std::wstring& pathDownload);
  // The same names, each as ForFileCall gives it.
  FileNames ForFileCalls() const;
  // The names once the run works inside the old file's folder: the three
  // beside the old file relative to it, a relative download made full against
  // `strCallerFolder`, the folder it was relative to.
  FileNames RelativeToEnteredFolder(const std::wstring& strCallerFolder) const;
};

// --- Operations -----------------------------------------------------------

bool Exists(const std::wstring& path);

// True when the two files have the same bytes; false also when either
// cannot be read, with the last error of what failed (ERROR_SUCCESS when
// both were read and differ).
bool SameContent(const std::wstring& pathA, const std::wstring& pathB);

// Why `paths.pathNew` cannot be the download, known before anything is
// touched: the system's code when it names nothing, ERROR_BAD_FILE_TYPE when
// it names no regular file, ERROR_INVALID_PARAMETER when it is the old file
// under any of its three names. ERROR_SUCCESS otherwise, also when it cannot
// be asked yet (a holder, a scanner): the staging's retries meet that.
DWORD RefusalOfNewPath(const FileNames& paths);

// Removes the staging file, whatever an earlier try or run left there; true
// when none is left.
bool RemoveStaged(const std::wstring& pathStaged);

// What the staged copy must satisfy before it goes into place: the digest
// asked for and, while keys are in force, the signature and a version no
// lower than the installed file's. A copy that fails is rejected: the
// staging then ends without another try. One that cannot be read for its
// digest (a scanner holds it without sharing reading) fails the try, and the
// staging tries again like a copy that failed.
struct StagedCheck {
  DownloadCheck download;                   // the digest and the signature; nothing asked: no check
  const InstalledRead* pInstalled = nullptr;  // with keys in force: the installed content as read, for its version
  bool bRejected = false;                   // the staged copy failed the check
  bool bUnreadable = false;                 // the last try could not read the staged copy
  CheckFault fault = CheckFault::None;      // which check it failed
  DWORD dwError = ERROR_SUCCESS;            // that check's code
};

// One try of the staging: whatever was left at the staging name is replaced
// by a copy of the download, forced to disk and checked against the digest
// asked for. `identity` receives what identifies the copy written, as its
// writing handle saw it. A failed try leaves no staging file, and its last
// error is the cause.
bool StageOnce(Logger& logger, const FileNames& paths, const FileNames& shown, StagedCheck& check,
               FileIdentity& identity);

// One try of the placing: the staged copy, when the staging name still
// names the file this run wrote (`identity`), gets the metadata and access
// list of the moved-aside old file and is renamed onto the old path without
// replacing anything there (ERROR_FILE_EXISTS). `dwFlags` adds
// MOVEFILE_WRITE_THROUGH where this rename must reach the disk before the
// call returns. A staging name that holds anything else fails the try with
// ERROR_FILE_INVALID. With `bAdded` no file was at the old path before this
// update: the copy takes the download's permissions (GiveAddedFileMode)
// instead of an old file's.
bool PlaceStagedOnce(Logger& logger, const FileNames& paths, const FileIdentity& identity, DWORD dwFlags,
                     bool bAdded = false);

// Readies the staged copy to be renamed onto the old path at the next
// restart: when the staging name still names the file this run wrote
// (`identity`), it gets the metadata and access list of the old file, which
// is at the old path. False with the last error (ERROR_FILE_INVALID for a
// staging name that holds anything else).
bool ReadyStagedForRestart(Logger& logger, const FileNames& paths, const FileIdentity& identity);

// Puts the moved-aside old file back at the old path with the tries of
// `step`. What is at the old path gives way only when it is
// `*pReplaceable` (the copy this run placed there) or, with
// `bReplaceInstalled`, whatever an earlier run of this update installed;
// otherwise a file there keeps the move failing. False when it gave up (the
// Error line is written, after the list line `nLine` when it is not 0), with
// the code of its last try in `dwError`.
bool MoveBack(Logger& logger, const FileStep& step, PauseFunction pfnPause, const FileNames& shown, const FileNames& paths,
              const FileIdentity* pReplaceable, bool bReplaceInstalled, DWORD& dwError, unsigned nLine = 0);

// Tests only: called with the download's path right before each try of the
// staging copies it, so a test can change the download between the check of
// its digest and the copy. Null (the default) for none.
using StagedCopyHook = void (*)(const wchar_t* tszPathNew);
void SetBeforeStagedCopyHook(StagedCopyHook pfnHook);

// Tests only: called with the staged copy's path right after its mark of the
// web was removed, so a test can do to the copy what removing a stream may do
// on NTFS (move its write time on). Null (the default) for none.
void SetAfterMarkRemovedHook(StagedCopyHook pfnHook);

}  // namespace quastor

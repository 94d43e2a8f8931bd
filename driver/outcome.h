// How a run ended: the one outcome every step, the result file and the
// program's exit share.
#pragma once

#include "guards/file_holders.h"
#include "platform/system.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quastor {

// Exit codes, the program's interface to the updater that started it.
enum ExitCode : int {
  kExitDone = 0,             // the whole sequence ran
  kExitBadOldPath = 3,       // "oldpath" holds no directory separator
  kExitMoveFailed = 4,       // the old file was not moved aside
  kExitCopyFailed = 5,       // the new file was not put at the old path
  kExitDeleteFailed = 6,     // the new file or the moved-aside old file was not deleted
  kExitAutoRunFailed = 7,    // the follow-up program could not be started
  kExitBadHash = 8,          // the download, or its staged copy, does not have the digest asked for
  kExitBadArgument = 9,      // a key's value (or the file list it names) is malformed
  kExitBusy = 10,            // another update of the same folder was still running after the wait
  kExitUpdatedProgramFailed = 11,  // the updated program failed its first start: the update was put back
  kExitPendingRestart = 12,  // the update is ready and scheduled for the next restart ("reboot" 1)
};

// What the outcome tells of one file of a list run.
struct FileOutcome {
  std::wstring strKind = L"replace";  // what its line does: "replace", "add" or "delete"
  std::wstring pathOld;             // as the list names it
  std::wstring pathNew;             // empty for a delete
  std::wstring pathTemp;            // the moved-aside name made from it; empty for an add
  unsigned nLine = 0;               // its line in the list
  std::wstring strStep = L"done";   // the step the run ended in, as for the run; the failing file's own
  DWORD dwErrorCode = 0;            // the system's code, for the file whose step failed; else 0
  bool bFailed = false;             // this file's step, or its move back, ended the run
};

// How a run ended: what the process returns, the step that decided it, the
// system's code of the failure, the box text ("" on success), and the names
// the run worked with, as the log shows them.
struct Outcome {
  int nExitCode = kExitDone;
  std::wstring strStep = L"done";    // where the run ended: "arguments", "lock", "verify", "move", "install",
                                     // "rollback" (a move back failed), "deleteNew", "deleteOld", "followUp",
                                     // or "done"
  DWORD dwErrorCode = ERROR_SUCCESS;  // the system's code of the failure, 0 without one
  std::wstring strMessage;           // the message box's text, empty on success
  std::wstring pathOld;              // the installed file, as the run used it
  std::wstring pathNew;              // the update
  std::wstring pathTemp;             // the moved-aside name, empty when the old path gave none
  std::uint64_t u64ElapsedMs = 0;    // milliseconds from the start of the run
  std::vector<FileHolder> arrHolders;  // the processes that held the file the run gave up on, when named
  bool bPendingRestart = false;      // the update is scheduled for the next restart of the system
  bool bFollowUpStarted = false;     // the follow-up program was started, or could not be, for this outcome
  bool bFollowUpExited = false;      // the watched follow-up exited within its window, with the code below
  DWORD dwFollowUpExitCode = 0;
  bool bRolledBack = false;          // the run moved old files aside and, after its failure, put every one back
  bool bList = false;                // a list run: the files below, one per line
  std::vector<FileOutcome> arrFiles;

  // A failure that ended the run in `tszAt` with `dwCode` and box text `tszBox`.
  static Outcome Failure(int nExit, const wchar_t* tszAt, DWORD dwCode, const wchar_t* tszBox) {
    Outcome outcome;
    outcome.nExitCode = nExit;
    outcome.strStep = tszAt;
    outcome.dwErrorCode = dwCode;
    outcome.strMessage = tszBox;
    return outcome;
  }
};

}  // namespace quastor

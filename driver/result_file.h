// The result file: how a run ended, as a JSON object in UTF-8 that the caller
// (or the updated application at its next start) reads.
#pragma once

#include "fsutil/file_holders.h"
#include "platform/system.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quastor {

// What the result file tells of one file of a list run.
struct FileOutcome {
  std::wstring pathOld;             // as the list names it
  std::wstring pathNew;
  std::wstring pathTemp;            // the moved-aside name made from it
  std::wstring strStep = L"done";   // the step the run ended in, as for the run
  DWORD dwErrorCode = 0;            // the system's code, for the file whose step failed; else 0
};

// What the result file tells of a run.
struct RunOutcome {
  int nExitCode = 0;                 // the process's exit code
  std::wstring strStep = L"done";    // where the run ended: "arguments", "wait", "verify", "move", "install",
                                     // "deleteNew", "deleteOld", "followUp", or "done"
  DWORD dwErrorCode = 0;             // the system's code of the failure, 0 without one
  std::wstring strMessage;           // the message box's text, empty on success
  std::wstring pathOld;              // the installed file, as the run used it
  std::wstring pathNew;              // the update
  std::wstring pathTemp;             // the moved-aside name, empty when the old path gave none
  std::uint64_t u64ElapsedMs = 0;    // milliseconds from the start of the run
  std::vector<FileHolder> arrHolders;  // the processes that held the file the run gave up on, when named
  bool bPendingRestart = false;      // the update is scheduled for the next restart of the system
  bool bList = false;                // a list run: "files" follows, one object per line
  std::vector<FileOutcome> arrFiles;
};

// The program's version, as the result file gives it.
const wchar_t* ProgramVersionText();

// The result object: exitCode, step, errorCode, message, oldPath, newPath,
// tempPath, elapsedMs, version, holders (an array of objects with pid and
// name, empty when nobody was named) and pendingRestart, in that order, and
// for a list run "files": an array of objects with oldPath, newPath,
// tempPath, step and errorCode; every text exactly as held
// (see JsonWriter for text that is not valid UTF-16).
std::string FormatResult(const RunOutcome& outcome);

// Writes `strContent` to `pathResult` so that a reader sees either the earlier
// file or the whole new one: into a new temporary file beside it (the same
// name with ".<process id>.tmp" added), forced to disk, then renamed over
// `pathResult`. The temporary file is created new, without following a link
// at its name, and the rename replaces nothing but a regular file (anything
// else at `pathResult`: ERROR_ACCESS_DENIED). FALSE when any step failed,
// with the system's last-error code of that step; the temporary file is
// removed then.
BOOL WriteResultFile(const std::wstring& pathResult, const std::string& strContent);

}  // namespace quastor

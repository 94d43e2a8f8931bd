// The result file: how a run ended, as a JSON object in UTF-8 that the caller
// (or the updated application at its next start) reads.
#pragma once

#include "driver/command_line.h"
#include "driver/outcome.h"
#include "logging/logger.h"

#include <string>
#include <vector>

namespace quastor {

// The program's version, as the result file gives it.
const wchar_t* ProgramVersionText();

// The result object: exitCode, step, errorCode, message, oldPath, newPath,
// tempPath, elapsedMs, version, holders (an array of objects with pid and
// name, empty when nobody was named) and pendingRestart, in that order, then
// followUpExitCode when a watched follow-up exited within its window, and
// for a list run "files": an array of objects with oldPath, newPath,
// tempPath, step and errorCode; every text exactly as held
// (see JsonWriter for text that is not valid UTF-16).
std::string FormatResult(const Outcome& outcome);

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

namespace quastor {

// Writes `outcome` to the file "result" names, unless that is one of the
// run's own files (`arrOwnPaths`: every name the run works with, the list
// included, as the log shows them). A failure is logged and changes nothing
// else.
void WriteResult(Logger& logger, const KeyValues& values, const Outcome& outcome,
                 const std::vector<std::wstring>& arrOwnPaths);

}  // namespace quastor

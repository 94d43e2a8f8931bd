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
// removed then. The file is its owner's alone (POSIX), whatever the umask,
// unless `pathReadersFolder` is given: it is then readable by those who may
// list that folder (ShareReadingAsFolder; where that fails, it stays
// private), never writable by others.
BOOL WriteResultFile(const std::wstring& pathResult, const std::string& strContent,
                     const std::wstring& pathReadersFolder = std::wstring());

// The same, forced to disk only with `bForce`: a file replaced often whose
// loss in a power cut costs nothing (the status) is not.
BOOL ReplaceWithContent(const std::wstring& pathResult, const std::string& strContent, bool bForce,
                        const std::wstring& pathReadersFolder = std::wstring());

// True when `pathCall` (a name for file calls) names one of the run's own
// files (`arrPaths`, as the log shows them), by its name or as the same file:
// a file written there would replace the installed or moved-aside file, a
// download or the list, or take the place of an old file that is away under
// its temporary name.
bool IsFileOfTheRun(const std::wstring& pathCall, const std::vector<const std::wstring*>& arrPaths);

}  // namespace quastor

namespace quastor {

// Writes `outcome` to the file "result" names, unless that is one of the
// run's own files (`arrOwnPaths`: every name the run works with, the list
// included, as the log shows them). A failure is logged and changes nothing
// else. The file is readable by those who may list the old file's folder
// (the list's folder for a list: UpdateReadersFolder), else its owner's only.
// The folder whose readers may read the run's result and log: the old file's,
// or the list file's for a list; empty when the arguments name neither.
std::wstring UpdateReadersFolder(const KeyValues& values);

void WriteResult(Logger& logger, const KeyValues& values, const Outcome& outcome,
                 const std::vector<std::wstring>& arrOwnPaths);

}  // namespace quastor

// The updated program's first start, watched ("healthcheck"), and the
// follow-up started after every outcome that leaves a complete program
// ("autorunalways").
#pragma once

#include "driver/command_line.h"
#include "driver/outcome.h"
#include "driver/update.h"
#include "logging/logger.h"

#include <string>

namespace quastor {

// The variables the follow-up program finds in its environment.
extern const wchar_t kReadyFileVariable[];   // QUASTOR_READY_FILE: create it to say the program is ready
extern const wchar_t kExitCodeVariable[];    // QUASTOR_EXIT_CODE: how the run ended (autorunalways)
extern const wchar_t kResultFileVariable[];  // QUASTOR_RESULT_FILE: the result file, when "result" is given

// The folder the readiness file's own folder is made in: this user's folder
// for temporary files, ending in its separator; empty when it cannot be told.
// A health check ends with exit 9 before anything is touched when another
// user could rename entries there (IsFolderKeptFromOthers).
std::wstring ReadyFolderParent();

// Starts the follow-up on the update in place and watches it for
// `dwSeconds`. The update is committed (its deletes run) when the program is
// still running at the end, exits with 0 within the window, or creates the
// file QUASTOR_READY_FILE names (in a new folder only this run's user can
// write); it is reverted (every old file back, the downloads kept) when the
// program exits with another code or is killed within the window: exit 11,
// with `outcome.bFollowUpExited` and its code. A follow-up that cannot be
// started is exit 7 with the update committed, as without the watch.
// `strCallerFolder` is where the program starts.
Outcome WatchUpdatedProgram(Logger& logger, const KeyValues& values, Update& update, DWORD dwSeconds,
                            const std::wstring& strCallerFolder);

// Whether "autorunalways" asks for the follow-up after this outcome: the key
// is 1, a follow-up is given, the outcome is not one that started (or failed
// to start) it already, and every old file is at its path.
bool WantsFollowUpAfter(const KeyValues& values, const Outcome& outcome, bool bOldFilesInPlace);

// Puts the outcome's exit code, and the result file's path when "result" is
// given, into the environment the follow-up program inherits.
void SetFollowUpEnvironment(const KeyValues& values, const Outcome& outcome);

}  // namespace quastor

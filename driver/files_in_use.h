// Files another process holds: naming the holders on the log, freeing the
// temporary name from a leftover a running program still holds, and the
// schedules that finish an update at the next restart.
#pragma once

#include "guards/file_holders.h"
#include "logging/logger.h"

#include <string>
#include <vector>

namespace quastor {

// The Error line of a schedule the system refused; its %d is the code.
extern const wchar_t kScheduleErrorLine[];

// Whether a step that gave up with `dwError` met a file in use: a sharing
// violation or an access denial.
bool IsFileInUseError(DWORD dwError);

// The processes that hold `pathCall` (the log shows it as `pathShown`), one
// Trace line each. A Restart Manager that cannot be asked is a Trace line
// with its code, and nobody.
std::vector<FileHolder> TraceHolders(Logger& logger, const std::wstring& pathShown, const std::wstring& pathCall);

// Frees the temporary name `pathCall` (shown as `pathShown`) of a leftover
// that a running program holds, so it can be neither deleted nor replaced:
// the leftover is renamed to a free name beside it and its deletion is
// scheduled for the next restart; a refused schedule leaves it there, on a
// Trace line. True when the name is free; false, with the rename's code as
// the last error, when the leftover could not be moved.
bool MoveHeldLeftover(Logger& logger, const std::wstring& pathShown, const std::wstring& pathCall);

// Deletes the moved-aside file `pathCall` (shown as `pathShown`) that a
// running program holds at the next restart: it is renamed to a free name
// beside it first, so that the deletion waiting for the restart can never
// meet a later update's file under the temporary name, and that name is
// free now. A refused schedule puts the file back under its name and is an
// Error line with the code. False, with that code (or the rename's) as the
// last error, when the file stays.
bool ScheduleHeldDeletion(Logger& logger, const std::wstring& pathShown, const std::wstring& pathCall);

// Schedules the staged copy `pathStagedCall` to be renamed onto
// `pathOldCall` at the next restart (the log shows them as `pathStagedShown`
// and `pathOldShown`). The copy first moves to a free name beside the
// staging name (the staging name and ".1", ".2", ...), which no later run
// writes into: a later run stopped halfway through its own staging can never
// leave a partial file for the restart to install. `pathPendingCall`
// receives that name. A refused schedule is an Error line with the code, and
// the copy stays under the new name. False, with the code as the last error,
// when it is not scheduled; `pathPendingCall` is empty when the copy was not moved.
bool SchedulePendingCopy(Logger& logger, const std::wstring& pathStagedShown, const std::wstring& pathOldShown,
                         const std::wstring& pathStagedCall, const std::wstring& pathOldCall,
                         std::wstring& pathPendingCall);

// Deletes the copies an earlier update left beside `pathStagedCall` (shown as
// `pathStagedShown`) to be installed at the next restart, from ".1" up to the
// first name that is missing: the update that calls this takes their place,
// and their renames then find nothing to install.
void DropPendingCopies(Logger& logger, const std::wstring& pathStagedShown, const std::wstring& pathStagedCall);

}  // namespace quastor

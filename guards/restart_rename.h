// Renames and deletions that Windows carries out at its next start, before
// any program runs (MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT), for files
// that a running program holds now. Only an administrator may schedule them.
#pragma once

#include "platform/system.h"

#include <string>

namespace quastor {

// Schedules `tszSource` to be renamed onto `tszTarget`, replacing whatever
// is there then, at the next restart. FALSE with the system's code: without
// administrator rights ERROR_ACCESS_DENIED; on POSIX, which has no such
// renames, it is always refused (see MoveFileExW in platform/system.h).
BOOL ScheduleReplaceAtRestart(const wchar_t* tszSource, const wchar_t* tszTarget);

// Schedules the deletion of `tszPath` at the next restart; FALSE as above.
BOOL ScheduleDeleteAtRestart(const wchar_t* tszPath);

// Tests only: from now on every schedule of this file's functions is refused
// with `dwError` without being asked for, as the system refuses a user without
// administrator rights; ERROR_SUCCESS (the default) asks the system again.
void SetRestartScheduleRefusalForTests(DWORD dwError);

// The most free names MoveLeftoverAside tries.
const unsigned kLeftoverNames = 100;

// Renames `path` to the first free name of `path` followed by "." and a
// counter from 1 to kLeftoverNames, never replacing anything. The new name,
// in its long form where it reaches MAX_PATH (ExtendedLengthPath); empty,
// with the rename's code as the last error, when the file was not moved
// (ERROR_FILE_EXISTS when every name is taken).
std::wstring RenameToFreeName(const std::wstring& path);

// The "." and counter RenameToFreeName put after a name: all of
// `pathFree` from its last "."; empty when it has none.
std::wstring FreeNameSuffix(const std::wstring& pathFree);

// What MoveLeftoverAside did.
struct LeftoverMove {
  std::wstring pathMoved;           // the name the leftover has now; empty when it was not moved
  DWORD dwMoveError = ERROR_SUCCESS;  // why it was not moved
  bool bDeleteScheduled = false;    // its deletion at the next restart is scheduled
  DWORD dwScheduleError = ERROR_SUCCESS;  // why that was refused
};

// Renames the file at `pathLeftover` (a moved-aside file that a running
// program still holds, so it can be renamed but not deleted or replaced) to
// the first free name of `pathLeftover` followed by "." and a counter from 1
// to kLeftoverNames, never replacing anything, then schedules the deletion of
// the renamed file at the next restart. Once it is moved, `pathLeftover` is
// free whether or not the deletion could be scheduled. Not moved when every
// name is taken (ERROR_FILE_EXISTS) or the rename fails for another reason
// (its code), which ends the search.
LeftoverMove MoveLeftoverAside(const std::wstring& pathLeftover);

}  // namespace quastor

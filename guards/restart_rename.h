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

// Where a rename at the next restart can be carried out.
enum class RestartVolume {
  kLocal,        // a local volume under its own drive letter (or no drive letter: POSIX)
  kRemote,       // a network share or a mapped network drive: the delayed rename cannot work there
  kSubstituted,  // a drive letter that names a folder (subst): the boot-time rename does not know it
};

// GetDriveTypeW's answers for a local disk and a network drive.
const UINT kDriveFixed = 3;   // DRIVE_FIXED
const UINT kDriveRemote = 4;  // DRIVE_REMOTE

// What `pathFull` (a full path, in the long form or not) is on, from the
// drive type of its root (`uDriveType`, GetDriveTypeW) and the device its
// drive letter names (`strDosDevice`, QueryDosDeviceW; empty when unknown).
// Pure: no system call.
RestartVolume ClassifyRestartVolume(const std::wstring& pathFull, UINT uDriveType, const std::wstring& strDosDevice);

// ClassifyRestartVolume of `pathFull` with the system's answers. POSIX:
// kLocal.
RestartVolume RestartVolumeOf(const std::wstring& pathFull);

// The path the system gives the entry at `path` through a handle opened to
// it (GetFinalPathNameByHandleW, in the long form), so that a folder the
// system redirects for this process (an x86 program's System32) is named as
// it really is; for a name that cannot be opened or resolved, its parent's
// final path and the name; `path` itself when neither can be. POSIX: `path`.
std::wstring FinalPathOf(const std::wstring& path);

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

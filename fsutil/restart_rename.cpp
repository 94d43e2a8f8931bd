// Renames and deletions at the next restart, through MoveFileExW.
#include "fsutil/restart_rename.h"

#include <atomic>

namespace quastor {

namespace {

std::atomic<DWORD> g_dwTestRefusal{ERROR_SUCCESS};  // tests only

// MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT and `dwFlags`, unless a test refuses it.
BOOL Schedule(const wchar_t* tszSource, const wchar_t* tszTarget, DWORD dwFlags) {
  // A stored zero (ERROR_SUCCESS) means no refusal. Otherwise the code is set as the last error,
  // so callers see the same signs as after a real failure.
  if (DWORD dwRefusal = g_dwTestRefusal.load()) {
    SetLastError(dwRefusal);
    return FALSE;
  }
  return MoveFileExW(tszSource, tszTarget, MOVEFILE_DELAY_UNTIL_REBOOT | dwFlags);
}

}  // namespace

BOOL ScheduleReplaceAtRestart(const wchar_t* tszSource, const wchar_t* tszTarget) {
  return Schedule(tszSource, tszTarget, MOVEFILE_REPLACE_EXISTING);
}

// With the delay flag, a null target tells MoveFileExW to delete the source at the restart.
BOOL ScheduleDeleteAtRestart(const wchar_t* tszPath) { return Schedule(tszPath, nullptr, 0); }

void SetRestartScheduleRefusalForTests(DWORD dwError) { g_dwTestRefusal.store(dwError); }

LeftoverMove MoveLeftoverAside(const std::wstring& pathLeftover) {
  LeftoverMove move;
  // Stays as the result when the loop runs out because each numbered name was taken.
  move.dwMoveError = ERROR_FILE_EXISTS;
  for (unsigned n = 1; n <= kLeftoverNames; ++n) {
    std::wstring pathFree = pathLeftover + L"." + std::to_wstring(n);
    // Flags of 0 forbid replacing, so a taken name fails here and the loop goes on from "x.1" to
    // "x.2". Trying the move itself leaves no gap between a check and the move.
    if (MoveFileExW(pathLeftover.c_str(), pathFree.c_str(), 0)) {
      move.pathMoved = pathFree;
      move.dwMoveError = ERROR_SUCCESS;
      break;
    }
    DWORD dwError = GetLastError();
    // Another error would not be cured by another number, so it is reported at once.
    if (dwError != ERROR_ALREADY_EXISTS && dwError != ERROR_FILE_EXISTS) {
      move.dwMoveError = dwError;
      return move;
    }
  }
  if (move.pathMoved.empty()) return move;
  move.bDeleteScheduled = ScheduleDeleteAtRestart(move.pathMoved.c_str()) != FALSE;
  // A failed scheduling does not undo the move: pathMoved still tells where the file now is.
  if (!move.bDeleteScheduled) move.dwScheduleError = GetLastError();
  return move;
}

}  // namespace quastor

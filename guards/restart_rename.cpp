// Renames and deletions at the next restart, through MoveFileExW.
#include "guards/restart_rename.h"

#include "guards/long_path.h"

#include <atomic>

namespace quastor {

namespace {

std::atomic<DWORD> g_dwTestRefusal{ERROR_SUCCESS};  // tests only

// MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT and `dwFlags`, unless a test refuses it.
BOOL Schedule(const wchar_t* tszSource, const wchar_t* tszTarget, DWORD dwFlags) {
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

BOOL ScheduleDeleteAtRestart(const wchar_t* tszPath) { return Schedule(tszPath, nullptr, 0); }

void SetRestartScheduleRefusalForTests(DWORD dwError) { g_dwTestRefusal.store(dwError); }

std::wstring RenameToFreeName(const std::wstring& path) {
  for (unsigned n = 1; n <= kLeftoverNames; ++n) {
    std::wstring pathFree = ExtendedLengthPath(path + L"." + std::to_wstring(n));
    if (MoveFileExW(path.c_str(), pathFree.c_str(), 0)) return pathFree;
    DWORD dwError = GetLastError();
    if (dwError != ERROR_ALREADY_EXISTS && dwError != ERROR_FILE_EXISTS) return std::wstring();
  }
  SetLastError(ERROR_FILE_EXISTS);
  return std::wstring();
}

std::wstring FreeNameSuffix(const std::wstring& pathFree) {
  size_t nDot = pathFree.rfind(L'.');
  return nDot == std::wstring::npos ? std::wstring() : pathFree.substr(nDot);
}

LeftoverMove MoveLeftoverAside(const std::wstring& pathLeftover) {
  LeftoverMove move;
  move.pathMoved = RenameToFreeName(pathLeftover);
  if (move.pathMoved.empty()) {
    move.dwMoveError = GetLastError();
    return move;
  }
  move.bDeleteScheduled = ScheduleDeleteAtRestart(move.pathMoved.c_str()) != FALSE;
  if (!move.bDeleteScheduled) move.dwScheduleError = GetLastError();
  return move;
}

}  // namespace quastor

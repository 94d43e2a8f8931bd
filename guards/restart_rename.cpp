// Renames and deletions at the next restart, through MoveFileExW.
#include "guards/restart_rename.h"

#include "guards/long_path.h"

#include <atomic>

namespace quastor {

namespace {

std::atomic<DWORD> g_dwTestRefusal{ERROR_SUCCESS};  // tests only

// MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT and `dwFlags`, unless a test refuses it.
BOOL Schedule(const wchar_t* tszSource, const wchar_t* tszTarget, DWORD dwFlags) {
  // ERROR_SUCCESS is 0, so the default skips this branch; any other code comes back as the last
  // error with nothing scheduled.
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

// A null target makes the delayed move a deletion.
BOOL ScheduleDeleteAtRestart(const wchar_t* tszPath) { return Schedule(tszPath, nullptr, 0); }

RestartVolume ClassifyRestartVolume(const std::wstring& pathFull, UINT uDriveType, const std::wstring& strDosDevice) {
  std::wstring path = pathFull;
  // Tested before the shorter prefix, which this form also starts with: cutting only "\\?\" would
  // leave "UNC\server\share", no longer recognisable as a network path by its leading backslashes.
  if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) return RestartVolume::kRemote;
  if (path.compare(0, 4, L"\\\\?\\") == 0) path = path.substr(4);
  if (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\') return RestartVolume::kRemote;
  if (uDriveType == kDriveRemote) return RestartVolume::kRemote;
  // A subst drive names a folder in the DOS device space ("\??\C:\dir").
  if (strDosDevice.compare(0, 4, L"\\??\\") == 0) return RestartVolume::kSubstituted;
  return RestartVolume::kLocal;
}

RestartVolume RestartVolumeOf(const std::wstring& pathFull) {
#ifdef _WIN32
  // The drive letter must come first for the lookups below, so "\\?\C:\dir" becomes "C:\dir"; a
  // network path is left whole and skips them.
  std::wstring path = pathFull.compare(0, 4, L"\\\\?\\") == 0 && pathFull.compare(0, 8, L"\\\\?\\UNC\\") != 0
                          ? pathFull.substr(4)
                          : pathFull;
  UINT uDriveType = 0;  // DRIVE_UNKNOWN
  std::wstring strDosDevice;
  if (path.size() >= 2 && path[1] == L':') {
    // GetDriveTypeW takes the root with its trailing backslash, QueryDosDeviceW the bare drive
    // without one.
    wchar_t tszRoot[] = {path[0], L':', L'\\', 0};
    wchar_t tszDrive[] = {path[0], L':', 0};
    uDriveType = GetDriveTypeW(tszRoot);
    wchar_t tszDevice[1024] = {};
    // The buffer can hold several strings; the assignment stops at the first terminator and so
    // takes the current mapping. On failure the device stays empty and the drive type alone
    // decides.
    if (QueryDosDeviceW(tszDrive, tszDevice, 1024)) strDosDevice = tszDevice;
  }
  return ClassifyRestartVolume(pathFull, uDriveType, strDosDevice);
#else
  return ClassifyRestartVolume(pathFull, kDriveFixed, std::wstring());
#endif
}

#ifdef _WIN32
namespace {

// GetFinalPathNameByHandleW of the entry at `path`; empty when it cannot be
// opened or resolved.
std::wstring FinalPathOfEntry(const std::wstring& path) {
  // No access right is requested and all sharing is allowed, so a file that a running program
  // holds can usually still be opened; the backup flag is what lets a folder be opened.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::wstring();
  std::wstring strFinal(MAX_PATH, L'\0');
  DWORD cch = GetFinalPathNameByHandleW(h, &strFinal[0], static_cast<DWORD>(strFinal.size()), FILE_NAME_NORMALIZED);
  // A count that does not fit is the size needed, so one larger try follows. If the path has grown
  // again by then, the check after CloseHandle gives up with an empty result.
  if (cch >= strFinal.size()) {
    strFinal.resize(cch + 1);
    cch = GetFinalPathNameByHandleW(h, &strFinal[0], static_cast<DWORD>(strFinal.size()), FILE_NAME_NORMALIZED);
  }
  CloseHandle(h);
  if (cch == 0 || cch >= strFinal.size()) return std::wstring();
  strFinal.resize(cch);
  return strFinal;
}

}  // namespace
#endif

std::wstring FinalPathOf(const std::wstring& path) {
#ifdef _WIN32
  // Kept so that failed opens in here do not replace the error code the caller may still want to
  // report.
  DWORD dwError = GetLastError();
  std::wstring strFinal = FinalPathOfEntry(path);
  if (strFinal.empty()) {
    // For a file not there yet, such as "C:\dir\new.exe", the folder "C:\dir" is resolved and
    // "\new.exe" is put back after it.
    size_t nSeparator = path.find_last_of(L"\\/");
    if (nSeparator != std::wstring::npos) {
      std::wstring strFolder = FinalPathOfEntry(path.substr(0, nSeparator));
      if (!strFolder.empty()) strFinal = strFolder + L"\\" + path.substr(nSeparator + 1);
    }
  }
  SetLastError(dwError);
  return strFinal.empty() ? path : strFinal;
#else
  return path;
#endif
}

void SetRestartScheduleRefusalForTests(DWORD dwError) { g_dwTestRefusal.store(dwError); }

std::wstring RenameToFreeName(const std::wstring& path) {
  for (unsigned n = 1; n <= kLeftoverNames; ++n) {
    std::wstring pathFree = ExtendedLengthPath(path + L"." + std::to_wstring(n));
    // The rename itself tests whether the name is free: without the replace flag a taken name
    // makes it fail, and the next number is tried. A separate check beforehand would leave a gap
    // in which another process could take the name.
    if (MoveFileExW(path.c_str(), pathFree.c_str(), 0)) return pathFree;
    DWORD dwError = GetLastError();
    if (dwError != ERROR_ALREADY_EXISTS && dwError != ERROR_FILE_EXISTS) return std::wstring();
  }
  // The last refusal may have been ERROR_ALREADY_EXISTS; callers get a single code for running out
  // of names.
  SetLastError(ERROR_FILE_EXISTS);
  return std::wstring();
}

std::wstring FreeNameSuffix(const std::wstring& pathFree) {
  // "app.exe.7" gives ".7", since the search runs from the end and passes over the dot of the
  // extension.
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
  // Scheduled under the new name and only after the rename: a deletion set for the old name would
  // remove whatever file has taken that name by the restart. A refusal does not undo the move.
  move.bDeleteScheduled = ScheduleDeleteAtRestart(move.pathMoved.c_str()) != FALSE;
  if (!move.bDeleteScheduled) move.dwScheduleError = GetLastError();
  return move;
}

}  // namespace quastor

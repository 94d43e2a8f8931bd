// Files in use: their holders on the log, held leftovers and restart schedules.
#include "driver/files_in_use.h"

#include "driver/run_status.h"
#include "guards/long_path.h"
#include "guards/restart_rename.h"
#include "fsutil/single_file.h"

namespace quastor {

// Handles files that another process keeps open, by naming the holders on the log and by moving
// such a file out of the way so that a restart can finish the job. Each operation takes a path
// twice: the shown form goes only to the log, the call form only to the system. The moving
// functions rename to a free numbered name first and schedule second, so a pending restart action
// refers to the numbered name. The boolean moving and scheduling functions report failure through
// the thread's last error, so codes are saved before logging and set again after it.
const wchar_t kScheduleErrorLine[] = L"Fail to schedule for the next restart. Error Code : %d";

// Windows also answers a delete of a running program's image with access denied, not just a
// sharing violation. Missing permissions give the same code, so true means a holder is possible,
// not proven.
bool IsFileInUseError(DWORD dwError) { return dwError == ERROR_SHARING_VIOLATION || dwError == ERROR_ACCESS_DENIED; }

// An empty result means either that nobody was found or that the query failed; only the Trace line
// tells the two apart.
std::vector<FileHolder> TraceHolders(Logger& logger, const std::wstring& pathShown, const std::wstring& pathCall) {
  std::vector<FileHolder> arrHolders;
  if (!FindFileHolders(pathCall.c_str(), arrHolders)) {
    logger.Write(LogLevel::Trace, L"파일 사용 프로세스 확인 실패 : \"%s\". 오류 코드 : %d", pathShown.c_str(),
                 static_cast<int>(GetLastError()));
    return arrHolders;
  }
  for (const FileHolder& holder : arrHolders)
    logger.Write(LogLevel::Trace, L"파일 사용 프로세스 : \"%s\", %d \"%s\"", pathShown.c_str(),
                 static_cast<int>(holder.dwProcessId), holder.strName.c_str());
  if (!arrHolders.empty()) ReportHolders(arrHolders);
  return arrHolders;
}

// Success depends on the rename alone: once the name is free the result is true, even if the
// deletion could not be scheduled. ScheduleHeldDeletion is stricter and needs both.
bool MoveHeldLeftover(Logger& logger, const std::wstring& pathShown, const std::wstring& pathCall) {
  LeftoverMove move = MoveLeftoverAside(pathCall);
  if (move.pathMoved.empty()) {
    SetLastError(move.dwMoveError);
    return false;
  }
  // The free name is the leftover's with a counter after it, in either form.
  std::wstring pathMovedShown = pathShown + FreeNameSuffix(move.pathMoved);
  logger.Write(LogLevel::Trace, L"사용 중인 남은 파일 이동 : \"%s\" => \"%s\"", pathShown.c_str(), pathMovedShown.c_str());
  if (move.bDeleteScheduled)
    logger.Write(LogLevel::Trace, L"재시작 시 삭제 예약 : \"%s\"", pathMovedShown.c_str());
  else
    logger.Write(LogLevel::Trace, L"재시작 시 삭제 예약 실패. 오류 코드 : %d", static_cast<int>(move.dwScheduleError));
  return true;
}

bool ScheduleHeldDeletion(Logger& logger, const std::wstring& pathShown, const std::wstring& pathCall) {
  LeftoverMove move = MoveLeftoverAside(pathCall);
  // Starts as the rename's code and is overwritten below only when the rename worked but the
  // schedule was refused.
  DWORD dwError = move.dwMoveError;
  if (!move.pathMoved.empty()) {
    std::wstring pathMovedShown = pathShown + FreeNameSuffix(move.pathMoved);
    if (move.bDeleteScheduled) {
      logger.Write(LogLevel::Trace, L"사용 중인 남은 파일 이동 : \"%s\" => \"%s\"", pathShown.c_str(),
                   pathMovedShown.c_str());
      logger.Write(LogLevel::Trace, L"재시작 시 삭제 예약 : \"%s\"", pathMovedShown.c_str());
      return true;
    }
    dwError = move.dwScheduleError;
    // With flags 0 the move back cannot replace a file that has meanwhile taken the name. The
    // schedule's code is already saved, so this call cannot change what is reported.
    MoveFileExW(move.pathMoved.c_str(), pathCall.c_str(), 0);
  }
  logger.Write(LogLevel::Error, kScheduleErrorLine, static_cast<int>(dwError));
  SetLastError(dwError);
  return false;
}

bool SchedulePendingCopy(Logger& logger, const std::wstring& pathStagedShown, const std::wstring& pathOldShown,
                         const std::wstring& pathStagedCall, const std::wstring& pathOldCall,
                         std::wstring& pathPendingCall) {
  // Cleared first, so the early refusal below also leaves it empty and the caller can tell that
  // the staged copy still has its own name.
  pathPendingCall.clear();
  // A restart carries out no rename on a network share or through a drive
  // letter that names a folder: refused before anything is renamed.
  RestartVolume volume = RestartVolumeOf(pathOldCall);
  if (volume != RestartVolume::kLocal) {
    if (volume == RestartVolume::kRemote)
      logger.Write(LogLevel::Trace, L"재시작 시 이동 불가 (네트워크 경로) : \"%s\"", pathOldShown.c_str());
    else
      logger.Write(LogLevel::Trace, L"재시작 시 이동 불가 (subst 드라이브) : \"%s\"", pathOldShown.c_str());
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  pathPendingCall = RenameToFreeName(pathStagedCall);
  // The schedule names the files as the system finds them through the
  // handles, not the names given: a redirected folder's real one.
  std::wstring pathPendingFinal, pathOldFinal;
  if (!pathPendingCall.empty()) {
    pathPendingFinal = FinalPathOf(pathPendingCall);
    pathOldFinal = FinalPathOf(pathOldCall);
  }
  if (pathPendingCall.empty() || !ScheduleReplaceAtRestart(pathPendingFinal.c_str(), pathOldFinal.c_str())) {
    // Serves both failures: with an empty pending name the schedule call is skipped, and the code
    // is still the rename's.
    DWORD dwError = GetLastError();
    logger.Write(LogLevel::Error, kScheduleErrorLine, static_cast<int>(dwError));
    SetLastError(dwError);
    return false;
  }
  // The suffix carries the number over to the shown form: a copy moved to ".2" is logged as the
  // shown staging name followed by ".2".
  std::wstring pathPendingShown = pathStagedShown + FreeNameSuffix(pathPendingCall);
  logger.Write(LogLevel::Trace, L"재시작 시 파일 이동 예약 : \"%s\" => \"%s\"", pathPendingShown.c_str(),
               pathOldShown.c_str());
  return true;
}

void DropPendingCopies(Logger& logger, const std::wstring& pathStagedShown, const std::wstring& pathStagedCall) {
  for (unsigned n = 1; n <= kLeftoverNames; ++n) {
    std::wstring strSuffix = L"." + std::to_wstring(n);
    std::wstring pathPending = ExtendedLengthPath(pathStagedCall + strSuffix);
    // The first gap ends the search: with ".1", ".2" and ".4" present, ".4" stays. A copy that
    // cannot be deleted is only logged, and the loop goes on to the next number.
    if (GetFileAttributesW(pathPending.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    logger.Write(LogLevel::Trace, L"재시작 대기 중인 이전 업데이트 삭제 : \"%s\"", (pathStagedShown + strSuffix).c_str());
    if (!DeleteSingleFile(pathPending.c_str(), 1))
      logger.Write(LogLevel::Trace, L"파일 삭제 실패. 오류 코드 : %d", static_cast<int>(GetLastError()));
  }
}

}  // namespace quastor

#include "driver/health_check.h"

#include "driver/file_steps.h"
#include "driver/follow_up.h"
#include "driver/run_status.h"
#include "platform/file_metadata.h"
#include "platform/wide_text.h"

#include <string>

namespace quastor {

const wchar_t kReadyFileVariable[] = L"QUASTOR_READY_FILE";
const wchar_t kExitCodeVariable[] = L"QUASTOR_EXIT_CODE";
const wchar_t kResultFileVariable[] = L"QUASTOR_RESULT_FILE";

std::wstring ReadyFolderParent() {
  wchar_t tszTemp[MAX_PATH + 1];
  DWORD cch = GetTempPathW(MAX_PATH + 1, tszTemp);
  if (cch == 0 || cch > MAX_PATH) return std::wstring();
  return std::wstring(tszTemp, cch);
}

namespace {

const DWORD kWatchPoll = 20;  // milliseconds between looks at the program and the readiness file

// A new folder for the readiness file, in this user's folder for temporary
// files and this user's alone (MakePrivateFolder); empty when none can be
// made.
std::wstring MakeReadyFolder() {
  std::wstring strTemp = ReadyFolderParent();
  if (strTemp.empty()) return std::wstring();
  return MakePrivateFolder(strTemp, L"quastor-ready-");
}

enum class Verdict { Commit, Revert };

// Watches the started program until it exits, the readiness file appears or
// the window ends, with the Trace line of how the watch ended.
Verdict Watch(Logger& logger, HANDLE hProcess, const std::wstring& pathReady, DWORD dwSeconds, Outcome& outcome) {
  logger.Write(LogLevel::Trace, L"실행 상태 확인 시작 : %u초", dwSeconds);
  ReportState(RunState::HealthCheck);
  const ULONGLONG u64End = GetTickCount64() + static_cast<ULONGLONG>(dwSeconds) * 1000;
  for (;;) {
    if (CurrentStatus()) {
      ULONGLONG u64Now = GetTickCount64();
      ReportSecondsLeft(u64Now >= u64End ? 0 : (u64End - u64Now + 999) / 1000);
    }
    DWORD dwWait = WaitForSingleObject(hProcess, kWatchPoll);
    if (dwWait == WAIT_OBJECT_0) {
      DWORD dwCode = 0;
      if (!GetExitCodeProcess(hProcess, &dwCode)) dwCode = GetLastError();
      outcome.bFollowUpExited = true;
      outcome.dwFollowUpExitCode = dwCode;
      logger.Write(LogLevel::Trace, L"업데이트된 프로그램 종료. 종료 코드 : %d", static_cast<int>(dwCode));
      return dwCode == 0 ? Verdict::Commit : Verdict::Revert;
    }
    if (dwWait != WAIT_TIMEOUT) {
      // A program that cannot be watched is not taken for one that failed.
      logger.Write(LogLevel::Trace, L"실행 상태 확인 실패. Error Code : %d", static_cast<int>(GetLastError()));
      return Verdict::Commit;
    }
    if (!pathReady.empty() && Exists(pathReady)) {
      logger.Write(LogLevel::Trace, L"준비 완료 신호 확인!");
      return Verdict::Commit;
    }
    if (GetTickCount64() >= u64End) {
      logger.Write(LogLevel::Trace, L"실행 상태 확인 시간 종료. 프로그램 실행 중");
      return Verdict::Commit;
    }
  }
}

}  // namespace

Outcome WatchUpdatedProgram(Logger& logger, const KeyValues& values, Update& update, DWORD dwSeconds,
                            const std::wstring& strCallerFolder) {
  std::wstring strFolder = MakeReadyFolder();
  std::wstring pathReady = strFolder.empty() ? std::wstring() : JoinedPath(strFolder, L"ready");
  if (pathReady.empty())
    logger.Write(LogLevel::Trace, L"준비 완료 파일 폴더 생성 실패. Error Code : %d", static_cast<int>(GetLastError()));
  SetEnvironmentVariableW(kReadyFileVariable, pathReady.empty() ? nullptr : pathReady.c_str());

  OwnedHandle hProcess;
  Outcome started = StartFollowUp(logger, values.pathAutoRun, values.argAutoRun, strCallerFolder, &hProcess);
  SetEnvironmentVariableW(kReadyFileVariable, nullptr);
  Outcome outcome;
  Verdict verdict = Verdict::Commit;
  if (started.nExitCode == kExitDone) verdict = Watch(logger, hProcess.Get(), pathReady, dwSeconds, outcome);
  hProcess.Close();
  if (!pathReady.empty()) {
    DeleteFileW(pathReady.c_str());
    RemoveDirectoryW(strFolder.c_str());
  }

  if (verdict == Verdict::Commit) {
    logger.Write(LogLevel::Trace, L"업데이트 확정!");
    Outcome committed = update.Commit();
    if (committed.nExitCode != kExitDone) return committed;
    // The follow-up was started, or could not be: that ends the run as it
    // would have without the watch.
    started.bFollowUpStarted = true;
    return started;
  }
  logger.Write(LogLevel::Trace, L"업데이트 되돌리기...");
  logger.Write(LogLevel::Error, L"Updated program failed to start (11). Exit Code : %d",
               static_cast<int>(outcome.dwFollowUpExitCode));
  Outcome failed = Outcome::Failure(kExitUpdatedProgramFailed, L"healthCheck", ERROR_SUCCESS,
                                    L"Updated program failed to start (11)");
  failed.bFollowUpExited = true;
  failed.dwFollowUpExitCode = outcome.dwFollowUpExitCode;
  update.Revert(failed);
  return failed;
}

bool WantsFollowUpAfter(const KeyValues& values, const Outcome& outcome, bool bOldFilesInPlace) {
  return values.strAutoRunAlways == L"1" && !values.pathAutoRun.empty() && !outcome.bFollowUpStarted &&
         outcome.nExitCode != kExitAutoRunFailed && bOldFilesInPlace;
}

void SetFollowUpEnvironment(const KeyValues& values, const Outcome& outcome) {
  SetEnvironmentVariableW(kExitCodeVariable, std::to_wstring(outcome.nExitCode).c_str());
  if (!values.pathResult.empty()) SetEnvironmentVariableW(kResultFileVariable, values.pathResult.c_str());
}

}  // namespace quastor

#include "driver/run.h"

#include "driver/command_line.h"
#include "driver/follow_up.h"
#include "driver/health_check.h"
#include "driver/result_file.h"
#include "driver/status_file.h"
#include "driver/update.h"
#include "driver/update_checks.h"
#include "logging/logger.h"
#include "platform/shell_ui.h"
#include "platform/wide_text.h"
#include "platform/window_station.h"

#include <string>
#include <vector>

namespace quastor {

namespace {

const wchar_t kCaption[] = L"Brintho Quastor Error";

// The failure's message box; shown once, where the run ends. A box in a
// window station nobody can see would never return: none is shown there, as
// with silent:1.
void ShowFailureBox(const wchar_t* tszText) {
  if (!CanShowBox()) return;
  ShowMessageBox(nullptr, tszText, kCaption, MB_OK | MB_ICONERROR);
}

// The current folder, where the caller started us.
std::wstring CurrentFolder() {
  DWORD cch = GetCurrentDirectoryW(0, nullptr);
  if (cch == 0) return std::wstring();
  std::wstring str(cch, L'\0');
  DWORD cchGot = GetCurrentDirectoryW(cch, &str[0]);
  if (cchGot == 0 || cchGot >= cch) return std::wstring();
  str.resize(cchGot);
  return str;
}

}  // namespace

int RunQuastor(int argc, const wchar_t* const* argv, PauseFunction pfnPause) {
  const ULONGLONG u64Start = GetTickCount64();
  KeyValues values;
  Logger logger;
  if (argc <= 0) return kExitDone;

  CommandLine commandLine;
  commandLine.Parse(argc, argv);
  std::wstring strFirstArgv = WideFrom(commandLine.GetAt(1));
  std::wstring strLogFileName = FormatWide(L"_replace_log_%s.log", Logger::GetLocalDateTimeText().c_str());
  logger.Open(strLogFileName, strFirstArgv == L"-enablelog", true);
  logger.SetLineBreak(true);
  logger.SetFlushAfterWrite(true);
  logger.SetTimePrefix(true);
  logger.SetLevelPrefix(true);
  logger.SetLevelMask(LogLevel::All);

  logger.Write(LogLevel::Information, L"=============== Start logging... ===============");
  logger.Write(LogLevel::Information, L"실행파일명 : \"%s\"", WideFrom(commandLine.GetAt(0)).c_str());
  for (unsigned i = 1; i < commandLine.GetCount(); ++i)
    logger.Write(LogLevel::Information, L"명령인수[%d] : \"%s\"", static_cast<int>(i), commandLine.GetAt(i));

  logger.Write(LogLevel::Trace, L"구문분석 중...");
  ParseKeys(commandLine, values);
  logger.Write(LogLevel::Trace, L"구문분석 완료!");
  logger.ShareReadingAsFolder(UpdateReadersFolder(values));

  // Every run that got this far ends here, with its outcome: the result file,
  // then the box (unless "silent" is 1), then the end of the log. A
  // follow-up program finds the result file of a complete update already
  // there; the file is written again if the follow-up cannot be started.
  const std::wstring strCallerFolder = CurrentFolder();
  // With "status", what the run does is written as it goes, ending with done.
  StatusFile status(logger, values);
  const bool bStatus = !values.pathStatus.empty();
  struct StatusScope {
    explicit StatusScope(StatusSink* pSink) { SetCurrentStatus(pSink); }
    ~StatusScope() { SetCurrentStatus(nullptr); }
  } statusScope(bStatus ? &status : nullptr);
  Update update(logger, values, pfnPause);
  Outcome outcome = update.Install();
  if (outcome.nExitCode == kExitDone) {
    UpdateChecks checks;
    ParseUpdateChecks(values, checks);  // a value that cannot be used ended Install already
    outcome = checks.dwHealthSeconds != 0
                  ? WatchUpdatedProgram(logger, values, update, checks.dwHealthSeconds, strCallerFolder)
                  : update.Commit();
  }
  const bool bOldFilesInPlace = update.OldFilesInPlace();
  update.Release();
  update.Describe(outcome);
  auto writeResult = [&] {
    if (values.pathResult.empty()) return;
    outcome.u64ElapsedMs = GetTickCount64() - u64Start;
    WriteResult(logger, values, outcome, update.OwnPaths());
  };
  writeResult();
  // The follow-up of a complete update; after an update put back, the old
  // version; with "autorunalways" after every outcome that leaves a complete
  // program.
  bool bStart = (outcome.nExitCode == kExitDone && !outcome.bFollowUpStarted && !values.pathAutoRun.empty()) ||
                (outcome.nExitCode == kExitUpdatedProgramFailed && bOldFilesInPlace) ||
                WantsFollowUpAfter(values, outcome, bOldFilesInPlace);
  if (bStart) {
    if (values.strAutoRunAlways == L"1") SetFollowUpEnvironment(values, outcome);
    Outcome followUp = StartFollowUp(logger, values.pathAutoRun, values.argAutoRun);
    if (followUp.nExitCode != kExitDone && outcome.nExitCode == kExitDone) {
      outcome.nExitCode = followUp.nExitCode;
      outcome.strStep = followUp.strStep;
      outcome.dwErrorCode = followUp.dwErrorCode;
      outcome.strMessage = followUp.strMessage;
      for (FileOutcome& file : outcome.arrFiles) file.strStep = followUp.strStep;
      writeResult();
    }
  }
  if (bStatus) {
    status.Begin(update.OwnPaths());  // nothing when the update began it
    status.Finish(outcome.nExitCode, pfnPause);
  }
  // An update that waits for the restart is no failure to show.
  if (!outcome.strMessage.empty() && values.strSilent != L"1" && !outcome.bPendingRestart)
    ShowFailureBox(outcome.strMessage.c_str());
  if (outcome.nExitCode == kExitDone) {
    logger.Write(LogLevel::Information, L"=============== End logging... ===============");
    logger.Close();
  }
  return outcome.nExitCode;
}

}  // namespace quastor

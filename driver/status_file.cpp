/*
 * Turns the run's reports into one JSON object that replaces the status file as it changes. The
 * Report functions pass each call to the registered sink and do nothing without one, so callers
 * need no check of their own. In StatusFile each setter edits the snapshot in memory, then
 * WriteIfDue decides whether a write is allowed now and WriteNow formats the whole snapshot. Until
 * Begin allows writing, reports only gather in the snapshot. No timer or thread runs here: a
 * change held back goes out with a later report, within Pause, or in Finish.
 */
#include "driver/status_file.h"

#include "driver/json_writer.h"
#include "driver/result_file.h"
#include "guards/long_path.h"
#include "platform/wide_text.h"

#include <algorithm>
#include <initializer_list>

namespace quastor {

namespace {

// Not owned: the sink must outlive its registration, or be replaced with null first.
StatusSink* g_pCurrentStatus = nullptr;

const wchar_t kWriteFailedLine[] = L"상태 파일 쓰기 실패. 오류 코드 : %d";
const wchar_t kFolderGoneLine[] = L"상태 파일 폴더 없음. 상태 쓰기 중단 : \"%s\"";

}  // namespace

const wchar_t* RunStateName(RunState state) {
  switch (state) {
    case RunState::WaitingForCaller: return L"waitingForCaller";
    case RunState::WaitingForLock: return L"waitingForLock";
    case RunState::Checking: return L"checking";
    case RunState::Staging: return L"staging";
    case RunState::MovingAside: return L"movingAside";
    case RunState::Placing: return L"placing";
    case RunState::Deleting: return L"deleting";
    case RunState::HealthCheck: return L"healthCheck";
    case RunState::Undoing: return L"undoing";
    case RunState::WaitingForHolders: return L"waitingForHolders";
    case RunState::Done: return L"done";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new state lacks its name.
  return L"";
}

StatusSink* CurrentStatus() { return g_pCurrentStatus; }
void SetCurrentStatus(StatusSink* pSink) { g_pCurrentStatus = pSink; }

void ReportState(RunState state) {
  if (g_pCurrentStatus) g_pCurrentStatus->EnterState(state);
}
void ReportFile(const std::wstring& path, unsigned nLine, size_t nIndex, size_t nCount) {
  if (g_pCurrentStatus) g_pCurrentStatus->SetFile(path, nLine, nIndex, nCount);
}
void ReportAttempt(unsigned nAttempt, unsigned nLimit) {
  if (g_pCurrentStatus) g_pCurrentStatus->SetAttempt(nAttempt, nLimit);
}
void ReportHolders(const std::vector<FileHolder>& arrHolders) {
  // The copy leaves the caller's list intact, since SetHolders takes over the vector it is given;
  // without a sink none is made.
  if (g_pCurrentStatus) g_pCurrentStatus->SetHolders(std::vector<FileHolder>(arrHolders));
}
void ReportSecondsLeft(std::uint64_t u64Seconds) {
  if (g_pCurrentStatus) g_pCurrentStatus->SetSecondsLeft(u64Seconds);
}
void ReportBytesTotal(std::uint64_t cb) {
  if (g_pCurrentStatus) g_pCurrentStatus->AddBytesTotal(cb);
}
void ReportPassBegin() {
  if (g_pCurrentStatus) g_pCurrentStatus->BeginPass();
}
void ReportPassProgress(std::uint64_t cbDone) {
  if (g_pCurrentStatus) g_pCurrentStatus->PassProgress(cbDone);
}
void ReportPassEnd(bool bComplete) {
  if (g_pCurrentStatus) g_pCurrentStatus->EndPass(bComplete);
}
// The wait happens with or without a sink, because polling callers such as LockFolder count it
// towards their limits.
void PauseReporting(void (*pfnPause)(DWORD), DWORD dwMilliseconds) {
  if (g_pCurrentStatus)
    g_pCurrentStatus->Pause(pfnPause, dwMilliseconds);
  else
    pfnPause(dwMilliseconds);
}

namespace {

// Writes the members of `arrFields` that are present, in order.
struct NumberField {
  const wchar_t* tszKey;
  std::uint64_t u64Value;
  bool bPresent;
};
// The signed cast undoes the widening FormatStatus gives the exit code: -1 arrives as 2^64 - 1 and
// reaches the writer as -1 again.
void WriteNumbers(JsonWriter& writer, std::initializer_list<NumberField> arrFields) {
  for (const NumberField& field : arrFields)
    if (field.bPresent) writer.Member(field.tszKey, static_cast<std::int64_t>(field.u64Value));
}

}  // namespace

std::string FormatStatus(const StatusSnapshot& snapshot) {
  JsonWriter writer;
  writer.BeginObject();
  writer.Member(L"state", RunStateName(snapshot.state));
  writer.Member(L"runId", snapshot.strRunId);
  WriteNumbers(writer, {{L"sequence", snapshot.u64Sequence, true}});
  if (snapshot.bFile) writer.Member(L"file", snapshot.pathFile);
  // EnterState and SetFile reset the attempt to 0 and a first try is 1, so both attempt members
  // appear from 2 on.
  const bool bRetry = snapshot.nAttempt > 1;
  WriteNumbers(writer, {{L"line", snapshot.nLine, snapshot.bFile && snapshot.nLine != 0},
                        {L"fileIndex", snapshot.nFileIndex, snapshot.bFile},
                        {L"fileCount", snapshot.nFileCount, snapshot.bFile},
                        {L"bytesDone", snapshot.u64BytesDone, true},
                        {L"bytesTotal", snapshot.u64BytesTotal, true},
                        {L"attempt", snapshot.nAttempt, bRetry},
                        {L"attemptLimit", snapshot.nAttemptLimit, bRetry}});
  // The flag, not the list's size, decides: holders asked for but not found give an empty array,
  // while holders never reported give no member.
  if (snapshot.bHolders) {
    writer.Key(L"holders");
    writer.BeginArray();
    for (const FileHolder& holder : snapshot.arrHolders) {
      writer.BeginObject();
      writer.Member(L"pid", static_cast<std::int64_t>(holder.dwProcessId));
      writer.Member(L"name", holder.strName);
      writer.EndObject();
    }
    writer.EndArray();
  }
  WriteNumbers(writer, {{L"secondsLeft", snapshot.u64SecondsLeft, snapshot.bSecondsLeft},
                        {L"exitCode", static_cast<std::uint64_t>(static_cast<std::int64_t>(snapshot.nExitCode)),
                         snapshot.state == RunState::Done}});
  writer.EndObject();
  return writer.Text() + "\n";
}

void StatusFile::Begin(const std::vector<std::wstring>& arrOwnPaths) {
  if (bBegun) return;
  // Set before the checks below, so a refused path stays refused and a second call cannot change
  // the run id.
  bBegun = true;
  pathCall = FileCallPath(pathShown);
  if (pathCall.empty()) pathCall = pathShown;
  pathReadersFolder = UpdateReadersFolder(values);
  SYSTEMTIME time;
  GetLocalTime(&time);
  snapshot.strRunId = FormatWide(L"%u-%04u%02u%02uT%02u%02u%02u.%03u", static_cast<unsigned>(GetCurrentProcessId()),
                                 time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond,
                                 time.wMilliseconds);
  std::vector<const std::wstring*> arrPaths = {&pathResult};
  for (const std::wstring& path : arrOwnPaths) arrPaths.push_back(&path);
  // Refusal leaves bActive false; later reports then change only the snapshot.
  if (IsFileOfTheRun(pathCall, arrPaths)) {
    logger.Write(LogLevel::Trace, kWriteFailedLine, static_cast<int>(ERROR_INVALID_PARAMETER));
    return;
  }
  bActive = true;
  // Sends what was reported before Begin. With no write made yet, WaitBeforeWrite returns 0 and it
  // goes at once.
  if (bDirty) WriteIfDue(false);
}

// Drops what belonged to the previous state but keeps the byte counts. It must come before the
// state's own SetFile, SetHolders or SetSecondsLeft, whose details it would otherwise erase.
void StatusFile::EnterState(RunState state) {
  snapshot.state = state;
  snapshot.bFile = false;
  snapshot.nAttempt = 0;
  snapshot.bHolders = false;
  snapshot.arrHolders.clear();
  snapshot.bSecondsLeft = false;
  Changed();
}

void StatusFile::SetFile(const std::wstring& path, unsigned nLine, size_t nIndex, size_t nCount) {
  snapshot.bFile = true;
  snapshot.pathFile = path;
  snapshot.nLine = nLine;
  snapshot.nFileIndex = nIndex + 1;
  snapshot.nFileCount = nCount;
  // Tries and holders belonged to the file before; the seconds left belong to the state and stay.
  snapshot.nAttempt = 0;
  snapshot.bHolders = false;
  snapshot.arrHolders.clear();
  Changed();
}

void StatusFile::SetAttempt(unsigned nAttempt, unsigned nLimit) {
  snapshot.nAttempt = nAttempt;
  snapshot.nAttemptLimit = nLimit;
  Changed();
}

void StatusFile::SetHolders(std::vector<FileHolder> arrHolders) {
  snapshot.bHolders = true;
  snapshot.arrHolders.swap(arrHolders);
  Changed();
}

void StatusFile::SetSecondsLeft(std::uint64_t u64Seconds) {
  // LockFolder reports every 100 ms in seconds rounded up, so 4900 ms and 4100 ms left both give
  // 5. Repeats do not mark the object changed, which spares a write for each poll.
  if (snapshot.bSecondsLeft && snapshot.u64SecondsLeft == u64Seconds) {
    WriteIfDue(false);  // a write skipped before is tried again
    return;
  }
  snapshot.bSecondsLeft = true;
  snapshot.u64SecondsLeft = u64Seconds;
  Changed();
}

void StatusFile::AddBytesTotal(std::uint64_t cb) {
  snapshot.u64BytesTotal += cb;
  Changed();
}

void StatusFile::BeginPass() { u64PassDone = 0; }

// `cbDone` is the pass's running total, not an increment. With 3000 bytes in completed passes and
// a try that broke off at 500, bytesDone stays 3500 until the next try passes 500.
void StatusFile::PassProgress(std::uint64_t cbDone) {
  u64PassDone = cbDone;
  // bytesDone never goes back: a pass tried again counts from where it was.
  snapshot.u64BytesDone = std::max(snapshot.u64BytesDone, u64PassBase + u64PassDone);
  WriteIfDue(true);
}

void StatusFile::EndPass(bool bComplete) {
  // Only a complete pass moves the base; a broken one leaves it, so its repeat is not counted
  // twice.
  if (bComplete) {
    u64PassBase += u64PassDone;
    snapshot.u64BytesDone = std::max(snapshot.u64BytesDone, u64PassBase);
  }
  u64PassDone = 0;
  WriteIfDue(true);
}

void StatusFile::Pause(void (*pfnPause)(DWORD), DWORD dwMilliseconds) {
  // What changed just before the wait is written within it, once the bounds allow.
  while (dwMilliseconds > 0) {
    if (!bActive || !bDirty) {
      pfnPause(dwMilliseconds);
      return;
    }
    DWORD dwBefore = WaitBeforeWrite(GetTickCount64(), false);
    if (dwBefore == 0) {
      WriteNow(GetTickCount64());
      // Success clears bDirty, so the next turn pauses for all that remains. A failure has stamped
      // its time, so the spacing counts from that try.
      continue;
    }
    // With 100 ms to pause and 30 ms until a write is allowed, this pauses 30, writes, then pauses
    // 70.
    DWORD dwPiece = std::min(dwMilliseconds, dwBefore);
    pfnPause(dwPiece);
    dwMilliseconds -= dwPiece;
  }
  // Catches a bound that runs out exactly with the pause, when the loop ends before its write, and
  // a pause of 0.
  WriteIfDue(false);
}

void StatusFile::Finish(int nExitCode, void (*pfnPause)(DWORD)) {
  snapshot.state = RunState::Done;
  snapshot.nExitCode = nExitCode;
  // The holders are kept, unlike in EnterState, so the last object can still name who held a file.
  snapshot.bFile = false;
  snapshot.nAttempt = 0;
  snapshot.bSecondsLeft = false;
  bDirty = true;
  if (!bActive) return;
  // The last object waits only for the limit of writes a second, then is
  // tried until it is in the file or the limit of its tries is reached.
  DWORD dwWaited = std::min(WaitBeforeWrite(GetTickCount64(), true), kStatusDoneLimit);
  if (dwWaited > 0) pfnPause(dwWaited);
  const DWORD kRetryPause = 20;
  // The write comes before the limit in the condition, so at least one try is made even after a
  // full wait. A first wait of 400 ms leaves room for 30 pauses of 20 ms. WriteNow clears bActive
  // when the folder is gone, which also ends the loop.
  while (bActive && !WriteNow(GetTickCount64()) && dwWaited < kStatusDoneLimit) {
    pfnPause(kRetryPause);
    dwWaited += kRetryPause;
  }
}

void StatusFile::Changed() {
  bDirty = true;
  WriteIfDue(false);
}

void StatusFile::WriteIfDue(bool bProgress) {
  if (!bActive) return;
  ULONGLONG u64Now = GetTickCount64();
  bool bDue = bDirty;
  if (!bDue && bProgress && snapshot.u64BytesDone != u64BytesWritten) {
    // The newest entry is one slot behind nNextSlot; adding the array's size first keeps slot 0
    // from wrapping below zero and gives the last slot.
    ULONGLONG u64Last = arrWriteTicks[(nNextSlot + kStatusWritesPerSecond - 1) % kStatusWritesPerSecond];
    // Far means at least one percent of the total: 50 bytes of 5000. bytesDone never falls, so the
    // unsigned difference cannot wrap.
    bool bFar = (snapshot.u64BytesDone - u64BytesWritten) * 100 >= snapshot.u64BytesTotal;
    bDue = bFar || u64Now - u64Last >= kStatusProgressPeriod;
  }
  if (bDue && WaitBeforeWrite(u64Now, false) == 0) WriteNow(u64Now);
}

DWORD StatusFile::WaitBeforeWrite(ULONGLONG u64Now, bool bLast) const {
  // Unused slots hold 0, which would otherwise be read as a write at system start.
  if (u64Writes == 0) return 0;
  ULONGLONG u64Wait = 0;
  ULONGLONG u64Last = arrWriteTicks[(nNextSlot + kStatusWritesPerSecond - 1) % kStatusWritesPerSecond];
  if (!bLast && u64Now - u64Last < kStatusSpacing) u64Wait = kStatusSpacing - (u64Now - u64Last);
  // Once the ring is full, nNextSlot holds the oldest of the last 20 writes, the one that must be
  // a second old. If it is 300 ms old, the wait is 700 ms; the longer of the two bounds wins.
  if (u64Writes >= kStatusWritesPerSecond) {
    ULONGLONG u64Oldest = arrWriteTicks[nNextSlot];
    if (u64Now - u64Oldest < 1000) u64Wait = std::max<ULONGLONG>(u64Wait, 1000 - (u64Now - u64Oldest));
  }
  return static_cast<DWORD>(u64Wait);
}

bool StatusFile::WriteNow(ULONGLONG u64Now) {
  // Every try counts against the limit of writes a second, and has a
  // sequence number of its own.
  arrWriteTicks[nNextSlot] = u64Now;
  nNextSlot = (nNextSlot + 1) % kStatusWritesPerSecond;
  ++u64Writes;
  // Failed tries use up numbers too, so a reader may see 2 followed by 4.
  snapshot.u64Sequence = u64Writes;
  if (ReplaceWithContent(pathCall, FormatStatus(snapshot), false, pathReadersFolder)) {
    // Cleared only on success, so a failed change stays due for the next report or pause.
    bDirty = false;
    u64BytesWritten = snapshot.u64BytesDone;
    return true;
  }
  // Read before any logging, which could overwrite the last error.
  DWORD dwError = GetLastError();
  if (dwError == ERROR_PATH_NOT_FOUND) {
    // The folder is gone: said once, and nothing more is written.
    logger.Write(LogLevel::Trace, kFolderGoneLine, pathShown.c_str());
    // Also turns Pause into a plain wait.
    bActive = false;
  } else if (!bFailureLogged) {
    logger.Write(LogLevel::Trace, kWriteFailedLine, static_cast<int>(dwError));
    bFailureLogged = true;
  }
  return false;
}

}  // namespace quastor

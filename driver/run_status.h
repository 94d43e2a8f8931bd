// What the engine tells about the run while it goes, for a status that a
// caller's window can show: a small interface the engine calls, with no
// knowledge of how (or whether) it is written anywhere.
#pragma once

#include "guards/file_holders.h"
#include "platform/system.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quastor {

// What the run is doing now, in the order a run goes through them.
enum class RunState {
  WaitingForCaller,   // the process of "waitpid" is waited for
  WaitingForLock,     // another update of the same folder is waited for
  Checking,           // the downloads are checked before anything is touched
  Staging,            // a download is copied beside its old file and checked again
  MovingAside,        // an old file goes to its temporary name
  Placing,            // a staged copy goes into place
  Deleting,           // the downloads and the moved-aside files go
  HealthCheck,        // the updated program's first start is watched
  Undoing,            // what the update changed goes back
  WaitingForHolders,  // the processes holding a file are waited for
  Done,               // the run has ended
};

// The state's name as the status gives it ("waitingForCaller", ...).
const wchar_t* RunStateName(RunState state);

// Receives the run's changes. Every call returns at once: none waits, none
// fails the run.
class StatusSink {
 public:
  virtual ~StatusSink() = default;

  // The run's files are known, as the log shows them: the sink may write
  // from now on.
  virtual void Begin(const std::vector<std::wstring>& arrOwnPaths) = 0;

  // A new state; the file, attempt, holders and seconds left of the one
  // before are dropped.
  virtual void EnterState(RunState state) = 0;
  // The file the state works on: its path as shown, its line in a list (0
  // for none), and its place among the update's files.
  virtual void SetFile(const std::wstring& path, unsigned nLine, size_t nIndex, size_t nCount) = 0;
  // The try of a step under way, 1 for the first, of at most `nLimit`.
  virtual void SetAttempt(unsigned nAttempt, unsigned nLimit) = 0;
  // The processes a step met holding its file.
  virtual void SetHolders(std::vector<FileHolder> arrHolders) = 0;
  // The seconds left of a wait or of the health check; called again with
  // the same value, it writes what a failed write left unwritten.
  virtual void SetSecondsLeft(std::uint64_t u64Seconds) = 0;
  // The bytes the whole update reads and writes: each hash and each copy of
  // a file counts its size once.
  virtual void AddBytesTotal(std::uint64_t cb) = 0;
  // A pass over one file's bytes (a hash or a copy) begins.
  virtual void BeginPass() = 0;
  // The current pass has reached `cbDone` of its bytes.
  virtual void PassProgress(std::uint64_t cbDone) = 0;
  // The current pass ended; `bComplete` when it read or wrote all its bytes
  // (a pass that failed is tried again from its start and counts once).
  virtual void EndPass(bool bComplete) = 0;
  // Waits `dwMilliseconds` in all through `pfnPause`, in pieces, so that what
  // changed before the wait is written during it.
  virtual void Pause(void (*pfnPause)(DWORD), DWORD dwMilliseconds) = 0;
};

// The sink of the run under way; null when no status was asked for.
StatusSink* CurrentStatus();
// Makes `pSink` (null for none) the run's sink; the caller keeps it alive
// until it sets another.
void SetCurrentStatus(StatusSink* pSink);

// The calls the engine makes: each does nothing without a sink.
void ReportState(RunState state);
void ReportFile(const std::wstring& path, unsigned nLine, size_t nIndex, size_t nCount);
void ReportAttempt(unsigned nAttempt, unsigned nLimit);
void ReportHolders(const std::vector<FileHolder>& arrHolders);
void ReportSecondsLeft(std::uint64_t u64Seconds);
void ReportBytesTotal(std::uint64_t cb);
void ReportPassBegin();
void ReportPassProgress(std::uint64_t cbDone);
void ReportPassEnd(bool bComplete);

// Pauses through the sink when there is one, else through `pfnPause` alone.
void PauseReporting(void (*pfnPause)(DWORD), DWORD dwMilliseconds);

}  // namespace quastor

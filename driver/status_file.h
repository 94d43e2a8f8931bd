// The status file: what the run is doing now, as one JSON object in UTF-8
// that a caller's window reads while the run goes ("status").
#pragma once

#include "driver/command_line.h"
#include "driver/run_status.h"
#include "logging/logger.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quastor {

// What one status object says.
struct StatusSnapshot {
  RunState state = RunState::WaitingForCaller;
  std::wstring strRunId;          // the process id and the time the run started
  std::uint64_t u64Sequence = 0;  // 1 for the first object written, one more for each after it
  bool bFile = false;             // a file is named
  std::wstring pathFile;          // as shown on the log
  unsigned nLine = 0;             // its line in a list; 0 for none
  size_t nFileIndex = 0;          // 1 for the update's first file
  size_t nFileCount = 0;
  std::uint64_t u64BytesDone = 0, u64BytesTotal = 0;
  unsigned nAttempt = 0, nAttemptLimit = 0;  // given from the second try on
  bool bHolders = false;          // holders were named for the state
  std::vector<FileHolder> arrHolders;
  bool bSecondsLeft = false;      // the state is a wait or the health check
  std::uint64_t u64SecondsLeft = 0;
  int nExitCode = 0;              // at done
};

// The object as the file holds it: state, runId, sequence, then file, line,
// fileIndex and fileCount while a file is named (line only for a list),
// bytesDone and bytesTotal, attempt and attemptLimit during retries, holders
// once named, secondsLeft during waits, and exitCode at done.
std::string FormatStatus(const StatusSnapshot& snapshot);

// The shortest time between two writes but the last, and the longest between
// two writes while bytes move; at most kStatusWritesPerSecond in any second.
const DWORD kStatusSpacing = 50;
const DWORD kStatusProgressPeriod = 250;
const unsigned kStatusWritesPerSecond = 20;
// How long the last object ("done") is tried for.
const DWORD kStatusDoneLimit = 1000;

// Writes the status to `pathStatus` as the result file is written (a new
// temporary file beside it, renamed over it; WriteResultFile's rules for
// what it may replace), but never forced to disk. A state change is written
// at once unless the last write is less than kStatusSpacing old; it then
// waits for the next report or pause. A write that fails is skipped (the next
// change writes again) and its code logged once; a folder that is gone
// (ERROR_PATH_NOT_FOUND) ends the writes. Nothing here changes the outcome.
class StatusFile : public StatusSink {
 public:
  // The status of "status" in `values`, which are kept by reference; nothing
  // is asked of the system before Begin. Its readers are those of the result
  // file (UpdateReadersFolder).
  StatusFile(Logger& logger, const KeyValues& values)
      : logger(logger), values(values), pathShown(values.pathStatus), pathResult(values.pathResult) {}

  // The last object: done with `nExitCode`, tried for up to kStatusDoneLimit
  // ms of pauses through `pfnPause` while the file cannot be replaced.
  void Finish(int nExitCode, void (*pfnPause)(DWORD));

  // A status that names one of the run's files, the result file included, is
  // never written (logged with ERROR_INVALID_PARAMETER).
  void Begin(const std::vector<std::wstring>& arrOwnPaths) override;
  void EnterState(RunState state) override;
  void SetFile(const std::wstring& path, unsigned nLine, size_t nIndex, size_t nCount) override;
  void SetAttempt(unsigned nAttempt, unsigned nLimit) override;
  void SetHolders(std::vector<FileHolder> arrHolders) override;
  void SetSecondsLeft(std::uint64_t u64Seconds) override;
  void AddBytesTotal(std::uint64_t cb) override;
  void BeginPass() override;
  void PassProgress(std::uint64_t cbDone) override;
  void EndPass(bool bComplete) override;
  void Pause(void (*pfnPause)(DWORD), DWORD dwMilliseconds) override;

 private:
  // Marks the object changed and writes it when the bounds allow.
  void Changed();
  // Writes when something changed and the bounds allow; `bProgress` also
  // writes unchanged states whose bytes moved far or long enough.
  void WriteIfDue(bool bProgress);
  // Milliseconds until the next write is allowed; 0 for now.
  DWORD WaitBeforeWrite(ULONGLONG u64Now, bool bLast) const;
  // One write of the object; false when it failed.
  bool WriteNow(ULONGLONG u64Now);

  Logger& logger;
  const KeyValues& values;
  const std::wstring& pathShown;     // the status file as given
  std::wstring pathCall;             // the same, for the file calls
  std::wstring pathReadersFolder;    // who may list it may read the status
  const std::wstring& pathResult;    // the result file as given
  bool bActive = false;              // Begin allowed writing and nothing ended it
  bool bBegun = false;
  bool bFailureLogged = false;      // a failed write was logged
  bool bDirty = false;               // something changed since the last write
  StatusSnapshot snapshot;
  std::uint64_t u64PassBase = 0;     // the bytes of the passes completed
  std::uint64_t u64PassDone = 0;     // the current pass's bytes
  std::uint64_t u64BytesWritten = 0; // bytesDone in the last write
  ULONGLONG arrWriteTicks[kStatusWritesPerSecond] = {};  // the last writes' times, oldest at nNextSlot
  unsigned nNextSlot = 0;
  std::uint64_t u64Writes = 0;
};

}  // namespace quastor

// One update of one or more files, as one transaction: a single file is a
// list of one.
#pragma once

#include "driver/command_line.h"
#include "driver/file_steps.h"
#include "driver/outcome.h"
#include "logging/logger.h"

#include <string>
#include <vector>

namespace quastor {

// How long a run waits for another update of the same folder to end.
const DWORD kLockWaitLimit = 60000;

// One update of the files the keys name: the file of "oldpath" and
// "newpath", or every file of "list". Every download is staged beside its old
// file and checked, then every old file is moved aside, then every staged
// copy is renamed into place (Install); only then do the downloads and the
// moved-aside files go (Commit), unless the update is put back (Revert). The
// folders changed are held (pinned and locked) from the start of Install
// until Release. The follow-up program is the caller's to start.
class Update {
 public:
  Update(Logger& logger, const KeyValues& values, PauseFunction pfnPause);
  ~Update();
  Update(const Update&) = delete;
  Update& operator=(const Update&) = delete;

  // Everything up to and including the renames into place; a failure undoes
  // what the update asks to be undone. Done when every file is in place.
  Outcome Install();
  // The deletes, after an Install that succeeded.
  Outcome Commit();
  // Puts every old file this update moved aside back over what it put in
  // place, after an Install that succeeded; the downloads stay. Reports into
  // `outcome` as an undo after a failure does (rolledBack, or the step
  // "rollback" when a move back gave up, its Error line written). False when
  // one could not go back.
  bool Revert(Outcome& outcome);
  // Lets every folder go: its lock, then its pin, so that the caller's
  // current folder is its own again.
  void Release();

  // Fills in the names the outcome reports, and for a list run its files.
  void Describe(Outcome& outcome) const;
  // Every name the run works with, as the log shows them.
  const std::vector<std::wstring>& OwnPaths() const;
  // True when every old file of the update is at its path, and the files it
  // adds or deletes are all as before it or all as after it: a complete program.
  bool OldFilesInPlace() const;

 private:
  class Run;
  Run* pRun;
};

// Install, then Commit when it succeeded, then Release; the outcome described.
Outcome RunUpdate(Logger& logger, const KeyValues& values, PauseFunction pfnPause,
                  std::vector<std::wstring>& arrOwnPaths);

// Tests only: called with the name of each stage of the update once it is
// done for every file ("staged", "movedAside", "placed", "deletedNew"), so a test can act
// between them. Null (the default) for none.
using UpdateStageHook = void (*)(const wchar_t* tszStageDone);
void SetUpdateStageHook(UpdateStageHook pfnHook);

}  // namespace quastor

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

// Runs the update the keys ask for: the file of "oldpath" and "newpath", or
// every file of "list". Every download is staged beside its old file and
// checked, then every old file is moved aside, then every staged copy is
// renamed into place; only then do the downloads and the moved-aside files
// go. The folders changed are held (pinned and locked) until the last
// delete is done. `arrOwnPaths` receives every name the run works with, as
// the log shows them. The follow-up program is the caller's to start.
Outcome RunUpdate(Logger& logger, const KeyValues& values, PauseFunction pfnPause,
                  std::vector<std::wstring>& arrOwnPaths);

// Tests only: called with the name of each stage of the update once it is
// done for every file ("staged", "movedAside", "placed", "deletedNew"), so a test can act
// between them. Null (the default) for none.
using UpdateStageHook = void (*)(const wchar_t* tszStageDone);
void SetUpdateStageHook(UpdateStageHook pfnHook);

}  // namespace quastor

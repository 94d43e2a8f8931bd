// The program's run: start-up, the replacement sequence and its exit codes.
#pragma once

#include "platform/system.h"

namespace quastor {

// Exit codes, the program's interface to the updater that started it.
enum ExitCode : int {
  kExitDone = 0,             // the whole sequence ran
  kExitBadOldPath = 3,       // "oldpath" holds no directory separator
  kExitMoveFailed = 4,       // the old file was not moved aside
  kExitCopyFailed = 5,       // the new file was not copied to the old path
  kExitDeleteFailed = 6,     // the new file or the moved-aside old file was not deleted
  kExitAutoRunFailed = 7,    // the follow-up program could not be started
  kExitBadHash = 8,          // the download, or its staged copy, does not have the digest asked for
  kExitBadArgument = 9,      // a key's value (or the file list it names) is malformed
};

// What the run waits with between tries; the program passes Sleep.
using PauseFunction = void (*)(DWORD dwMilliseconds);

// The whole run of the program on its arguments, as wmain does it: copies the
// arguments, opens the log when argument 1 is "-enablelog", parses the keys,
// replaces the old file and starts the follow-up program. Returns the exit
// code. Every failure is logged, shown in a message box (none when "silent"
// is 1) and returned; nothing done before it is undone. With "result", every
// run that parsed its keys ends by writing its outcome to that file.
int RunQuastor(int argc, const wchar_t* const* argv, PauseFunction pfnPause);

// Tests only: called with the download's path right before each try of the
// install copies it to the staging name, so a test can change the download
// between the check of its digest and the copy. Null (the default) for none.
using StagedCopyHook = void (*)(const wchar_t* tszPathNew);
void SetBeforeStagedCopyHook(StagedCopyHook pfnHook);

}  // namespace quastor

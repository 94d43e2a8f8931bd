// What the entry point does around the run: the answers to "--version" and
// "--help", and the end of a run that fails in a way no step reports.
#pragma once

#include "driver/run.h"

#include <string>

namespace quastor {

// The text printed for `tszArgument` when it is the only argument:
// "--version" gives the version line, "--help" the command-line summary.
// Empty for any other argument, which is a run's.
std::wstring InformationText(const wchar_t* tszArgument);

// Writes `strText` to the caller: to standard output when it leads anywhere
// (a file, a pipe, a console); on Windows otherwise to the console of the
// parent process, when it has one. Nothing is shown when neither exists.
void PrintToCaller(const std::wstring& strText);

// The run as wmain makes it: `pfnRun` on the arguments, guarded. An exception
// that leaves it, std::terminate or abort ends the process with exit code 5
// (kExitCopyFailed), an Error line in the run's log when it has one, the
// result file when "result" asks for one (step "unexpected"), and the box
// "Invalid updated file path(5)" unless "silent" is 1. The C runtime's own
// box is never shown; with "silent" 1 neither are the system's error boxes
// (SetErrorMode, which the programs the run starts inherit).
using RunFunction = int (*)(int argc, const wchar_t* const* argv, PauseFunction pfnPause);
int RunGuarded(int argc, const wchar_t* const* argv, RunFunction pfnRun, PauseFunction pfnPause);

}  // namespace quastor

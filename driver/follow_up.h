// The follow-up program's command line and what may not be in it.
#pragma once

#include "driver/outcome.h"
#include "logging/logger.h"
#include "platform/owned_handle.h"

#include <string>

namespace quastor {

// True when Windows starts `pathAutoRun` through cmd.exe: its name ends in
// ".bat" or ".cmd" in any letter case, trailing dots and spaces aside (Windows
// drops them from a file name).
bool IsBatchFile(const std::wstring& pathAutoRun);

// For a batch file, the first character of `argAutoRun` that cmd.exe would
// interpret rather than pass on: & | < > ^ % ! " CR LF. 0 when there is none,
// or when `pathAutoRun` is no batch file and no shell reads the argument.
wchar_t FindBatchArgumentHazard(const std::wstring& pathAutoRun, const std::wstring& argAutoRun);

// The character as an Error line names it: "CR" and "LF" for the line breaks,
// any other between single quotes ('&').
std::wstring NameOfHazard(wchar_t ch);

// Starts the follow-up program without waiting for it: the path in double
// quotes, so that no other program can stand in for a path with spaces, then
// one space and the arguments, as a wide command line, in `strFolder` (empty:
// the current folder). A batch file whose argument cmd.exe would interpret is
// not started. Logged; a failure is exit 7. With `phProcess`, it receives
// the started program's process handle.
Outcome StartFollowUp(Logger& logger, const std::wstring& pathAutoRun, const std::wstring& argAutoRun,
                      const std::wstring& strFolder = std::wstring(), OwnedHandle* phProcess = nullptr);

}  // namespace quastor

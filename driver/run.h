// The program's run: start-up, the update, the follow-up, the outcome.
#pragma once

#include "driver/file_steps.h"
#include "driver/outcome.h"

namespace quastor {

// The whole run of the program on its arguments, as wmain does it: copies the
// arguments, opens the log when argument 1 is "-enablelog", parses the keys,
// runs the update and starts the follow-up program. Returns the exit code.
// Every failure is logged, shown in a message box (none when "silent" is 1)
// and returned. With "result", every run that parsed its keys ends by
// writing its outcome to that file.
int RunQuastor(int argc, const wchar_t* const* argv, PauseFunction pfnPause);

}  // namespace quastor

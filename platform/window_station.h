// Whether a message box can be seen and answered. In a window station that is
// not visible (a service, a task that runs whether or not a user is logged on)
// MessageBoxW shows nothing and never returns, so the run would never end.
#pragma once

#include "platform/system.h"

namespace quastor {

// What the process's window station says about itself.
struct WindowStationFlags {
  bool bKnown;    // the query worked
  DWORD dwFlags;  // its UOI_FLAGS flags when known; WSF_VISIBLE (1) when a user can see it
};

// Asks GetProcessWindowStation and GetUserObjectInformationW(UOI_FLAGS).
// Windows: user32.dll is loaded from the system folder on the first call (it
// is not imported); when it cannot be, or a call fails, the answer is not
// known. POSIX: a visible station, since the box there is a line on standard
// error that never waits for anyone.
WindowStationFlags QueryWindowStationFlags();

// True when a box may be shown: only when the answer is known and has
// WSF_VISIBLE. A run that cannot tell shows none, as with `silent:1`; its exit
// code, Error line and result file report the failure all the same.
bool CanShowBox(WindowStationFlags (*pfnQuery)() = QueryWindowStationFlags);

}  // namespace quastor

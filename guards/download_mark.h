// The mark of the web: a browser writes where a download came from into its
// ":Zone.Identifier" stream, and CopyFileW copies the stream along. On an
// installed program it makes every later start from the shell warn.
#pragma once

#include "platform/system.h"

namespace quastor {

// Removes the ":Zone.Identifier" stream of the file `tszPath` (a path as
// given, or its file-call form). ERROR_SUCCESS when the stream is gone or was
// never there; otherwise the system's error code (also left as the last
// error), the file itself untouched. Windows only: on POSIX ':' is an
// ordinary character of a name, so a file named "<name>:Zone.Identifier" is
// another file and is left alone; ERROR_SUCCESS.
DWORD RemoveZoneIdentifier(LPCWSTR tszPath);

}  // namespace quastor

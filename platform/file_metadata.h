// What an installed file keeps of the file it replaces.
#pragma once

#include "platform/system.h"

namespace quastor {

// Gives the staged copy `tszStaged` what the old file `tszOld` had and the
// copy must not take from the download. POSIX: the old file's permission bits,
// and its owner and group where the process may set them; set-user-ID and
// set-group-ID survive only where the owner (or group) they act for could be
// kept, and never appear if the old file lacked them. Neither name's symbolic
// link is followed for a change. Windows: nothing beyond what CopyFileW gave.
// False with the last error set when a change failed; the copy must then not
// be installed.
BOOL KeepOldFileMetadata(LPCWSTR tszStaged, LPCWSTR tszOld);

}  // namespace quastor

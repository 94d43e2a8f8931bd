// What an installed file keeps of the file it replaces.
#pragma once

#include "platform/system.h"

namespace quastor {

// Gives the staged copy `tszStaged` what the old file `tszOld` had and the
// copy must not take from the download. POSIX: the old file's owner and group
// where the process may set them, then its permission bits, then, last and
// alone, its set-user-ID and set-group-ID bits: each only when the old file
// had it and the owner (or group) it acts for was given to the copy. A copy
// made by CopyFileW is private to its owner until then, so this is called
// once the copy is checked and forced to disk, right before it is renamed
// into place. Neither name's symbolic link is followed for a change. Windows:
// nothing beyond what CopyFileW gave. False with the last error set when a
// change failed; the copy must then not be installed.
BOOL KeepOldFileMetadata(LPCWSTR tszStaged, LPCWSTR tszOld);

// The same on the staged copy's own open handle (opened for reading or
// writing), so that what is changed is the file that was checked.
BOOL KeepOldFileMetadataOf(HANDLE hStaged, LPCWSTR tszOld);

}  // namespace quastor

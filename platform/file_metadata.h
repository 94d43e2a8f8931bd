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

// Gives a staged copy that goes in where no file was (nothing is replaced)
// the permission bits of the download `tszDownload` it was copied from, less
// write for group and others and less the set-ID and sticky bits: an added
// program stays runnable, and no added file is writable by other users. The
// owner stays the process's. POSIX only; neither name's symbolic link is
// followed, and a download that is no regular file lends nothing. Windows:
// nothing (the copy has the download's attributes and the access list its
// folder gives). False with the last error set when the change failed.
BOOL GiveAddedFileMode(LPCWSTR tszStaged, LPCWSTR tszDownload);

}  // namespace quastor

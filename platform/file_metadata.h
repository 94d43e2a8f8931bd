// What an installed file keeps of the file it replaces.
#pragma once

#include "platform/system.h"

#include <string>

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

// Makes the folder `tszFolder` (its parent must exist) for files to add.
// POSIX: its mode is its parent's less write for group and others and less
// the set-ID and sticky bits (0755 under a 1777 parent), never one from the
// umask: it is made its owner's alone and then given that mode on its own
// handle, and removed again when that fails. Windows: CreateDirectoryW with
// the rights its parent hands down. FALSE with the last error set on failure.
BOOL CreateFolderLikeParent(LPCWSTR tszFolder);

// Lets whoever may list the folder `tszFolder` read the file open as `hFile`
// and nobody else but its owner: the file keeps its owner's read and write
// bits and gets the folder's read bits for group and others, never a write or
// execute bit, so a file written where all may look stays readable by all and
// writable by its owner only. A null `tszFolder` leaves the owner's bits
// alone. POSIX only;
// Windows: TRUE and nothing done (the file has what its folder hands down).
// FALSE with the last error set when the change failed.
BOOL ShareReadingAsFolder(HANDLE hFile, LPCWSTR tszFolder);

// Whether no user but this one (and root) can rename or remove entries of
// the folder `tszFolder`, as a folder that holds a private one of this user's
// must be: it is owned by this user or root, and either group and others may
// not write it or it is sticky (/tmp). A link is followed, as the paths into
// it will be. POSIX only; Windows: TRUE (a folder made there keeps others out
// by its own access list). FALSE with ERROR_ACCESS_DENIED when another user
// could, or with the system's error when the folder cannot be looked at.
BOOL IsFolderKeptFromOthers(LPCWSTR tszFolder);

// Whether nobody but this user and the system's own accounts can change,
// replace or rename the regular file open as `hFile` at the absolute path
// `tszPath`, nor rename or replace any folder above it, as a file whose
// content is trusted must be. POSIX: the open file (fstat) and each folder
// from `/` down (lstat, no link followed: a link on the way is refused) are
// owned by root or this user and not writable by group or others, a sticky
// folder (/tmp) counting as kept; the entry at the path must be the open
// file. Windows: TRUE (not checked). FALSE with ERROR_ACCESS_DENIED when
// another user could, ERROR_INVALID_PARAMETER for a relative path, or the
// system's error when an entry cannot be looked at.
BOOL IsFileKeptFromOthers(HANDLE hFile, LPCWSTR tszPath);

// Makes a new folder of this user's alone in `strParent` (a path ending in
// its separator), named `tszPrefix` and a unique tail. POSIX: mkdtemp (0700,
// whatever the umask), and the folder made checked to be a folder of this
// user's. Windows: CreateDirectoryW with a protected access list that grants
// this user alone (nothing inherited from the parent, so no other user may
// create a file in it, even in C:\Windows\Temp). Its path, or empty with the
// last error set.
std::wstring MakePrivateFolder(const std::wstring& strParent, const wchar_t* tszPrefix);

// The user id of the owner of the entry at `tszPath` (a link not followed),
// for naming whose file is in the way. POSIX only; Windows: FALSE with
// ERROR_NOT_SUPPORTED. FALSE with the last error set when it cannot be read.
BOOL QueryOwnerUserId(LPCWSTR tszPath, DWORD* pdwUserId);

}  // namespace quastor

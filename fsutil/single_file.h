// Single-file copy, move and delete with read-only handling, the shell
// rename, and the per-file queries. Each returns 1 for success or yes and 0
// for failure or no (the size queries give the system's value); on failure
// the system's last-error code is what the failing call left. Flags count as
// on only when equal to 1, except `bFailIfExists`, which goes to CopyFileW as
// it is.
#pragma once

#include "platform/system.h"

namespace quastor {

// 1 if the attributes of the path can be read: a file or a directory is there.
int IsExistingPath(const wchar_t* tszPath);
int IsExistingPathA(const char* szPath);

// 1 if the path names a directory.
int IsDirectory(const wchar_t* tszPath);

// 1 if the value is not INVALID_FILE_ATTRIBUTES and has the directory bit.
int IsDirectoryAttribute(DWORD dwAttributes);

// The low 32 bits of the file's size; INVALID_FILE_SIZE on failure. The path
// form opens the file sharing reading only, so it fails while another handle
// writes the file or does not share reading.
DWORD GetFileSizeByHandle(HANDLE hFile);
DWORD GetFileSizeByPath(const wchar_t* tszPath);

// 1 if the system accepted the new valid-data length. Any privilege the
// system requires is the caller's to hold.
int SetValidDataByHandle(HANDLE hFile, DWORD dwValidDataLength);
int SetValidDataByPath(const wchar_t* tszPath, DWORD dwValidDataLength);

// 1 if the file can be opened for reading with no sharing at all (no other
// handle is open on it).
int CanOpenExclusively(const wchar_t* tszPath);

// Copies `tszSource` to `tszTarget`, first clearing a read-only attribute of
// the target when `bClearReadOnly` is 1. A target whose attributes cannot be
// read (it is absent) is left to CopyFileW, whose result then tells.
int CopySingleFile(const wchar_t* tszSource, const wchar_t* tszTarget, int bClearReadOnly, int bFailIfExists);

// Moves an existing `tszSource` to `tszTarget`, first clearing its read-only
// attribute when `bClearReadOnly` is 1; replaces an existing target only when
// `bReplaceExisting` is 1. A cleared attribute is never put back.
int MoveSingleFile(const wchar_t* tszSource, const wchar_t* tszTarget, int bClearReadOnly, int bReplaceExisting);

// Deletes an existing file, first clearing its read-only attribute when
// `bClearReadOnly` is 1.
int DeleteSingleFile(const wchar_t* tszPath, int bClearReadOnly);

// Renames through the shell's file operation, silently. With
// `bFailIfReadOnly` 1 a read-only source is refused, never made writable. The
// shell's own return code is not passed on.
int RenameWithShell(const wchar_t* tszSource, const wchar_t* tszTarget, int bFailIfReadOnly);

}  // namespace quastor

// Paths and directories: character and name tests, network paths, directory
// search patterns, the current directory, creating and removing directories.
// Wide forms work on UTF-16 code units (wchar_t); the A forms on single bytes,
// each byte tested on its own. Output buffers come with their capacity in
// characters, terminator included; a result fits when it has at most
// capacity - 1 characters. Nothing is ever written past an output buffer.
// The tests, the split and the pattern operations make no system call and
// leave the last-error code alone.
#pragma once

#include "platform/system.h"

#include <cstddef>

namespace quastor {

// 1 when the character is a dot, a separator (backslash or slash), the
// terminator or an asterisk; else 0.
int IsDotChar(wchar_t ch);
int IsDotCharA(char ch);
int IsSeparatorChar(wchar_t ch);  // a backslash or a slash
int IsSeparatorCharA(char ch);
int IsNullChar(wchar_t ch);
int IsNullCharA(char ch);
int IsAsteriskChar(wchar_t ch);

// Name tests; none reads a character behind the terminator.
int IsDotEntry(const wchar_t* tszName);  // exactly "." or ".."
int IsDotEntryA(const char* szName);
int IsDotPath(const wchar_t* tszName);   // ".", "..", each optionally followed by one separator

int IsUNCPath(const wchar_t* tszPath);   // two equal separators at the start
int IsUNCPathA(const char* szPath);

// Splits a network path ("\\host\rest" or "//host/rest") at the first
// separator after the two leading ones: the host part goes to `tszUNCHostName`,
// everything after that separator to `tszUNCSubPath`; either buffer may be
// null. Returns 1 when split. Returns 0 for a path that is no network path or
// has no separator after the host, and also when a part does not fit its
// (non-null) buffer; with 0 both buffers are untouched.
int SplitUNCPath(const wchar_t* tszPath, wchar_t* tszUNCHostName, size_t cchUNCHostName, wchar_t* tszUNCSubPath,
                 size_t cchUNCSubPath);
int SplitUNCPathA(const char* szPath, char* szUNCHostName, size_t cchUNCHostName, char* szUNCSubPath,
                  size_t cchUNCSubPath);

// The three pattern operations. When their result does not fit the output
// buffer, the output is the empty string (nothing when the capacity is 0);
// they never hand back a cut text or the pattern of another directory.

// The search pattern of a directory: it followed by "\*" (only "*" after a
// trailing separator); a directory already ending in an asterisk, or an empty
// one, is copied as it is.
void AppendWildcard(wchar_t* tszPattern, size_t cchPattern, const wchar_t* tszDirectory);

// The pattern of subdirectory `tszName` from its parent's pattern: the parent
// without its last character, then the name, then "\*". An empty parent gives
// the empty string.
void MakeChildPattern(wchar_t* tszPattern, size_t cchPattern, const wchar_t* tszParentPattern, const wchar_t* tszName);

// The directory back from a pattern: the last two characters are removed when
// the first of them is a separator or an asterisk, else the pattern is copied
// whole. A pattern shorter than two characters gives the empty string. The
// buffer needs room for the whole pattern, even where the result is shorter.
void StripWildcard(wchar_t* tszDirectory, size_t cchDirectory, const wchar_t* tszPattern);

// 1 if `tszPath` is now the current directory, else 0 with the system's error.
int ChangeCurrentDirectory(const wchar_t* tszPath);

// Reads the current directory. Returns the system's answer: its length when it
// fit (at most cchBuffer - 1), the size needed with the terminator when it did
// not (the buffer then does not hold it), 0 on failure. The last element of
// the buffer is 0 afterwards in every case; with a capacity of 0 nothing is
// written.
DWORD ReadCurrentDirectory(wchar_t* tszBuffer, DWORD cchBuffer);

// Creates one directory with default security; non-zero on success, 0 for an
// existing path or a missing parent (with the system's error).
int MakeDirectory(const wchar_t* tszPath);

// With `bRecursive` equal to 1, removes the path and everything in it through
// the shell, silently, without the recycle bin; any other value removes an
// empty directory only. 1 on success, else 0.
int DeleteDirectory(const wchar_t* tszPath, int bRecursive);

}  // namespace quastor

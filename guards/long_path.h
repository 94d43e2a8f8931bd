// Paths of any length for the Windows file calls. Without the system's
// long-path support a file call fails on a path of MAX_PATH characters or
// more; the same path with the "\\?\" prefix works on every Windows. The
// prefixed form is taken literally by the system (no "." or ".." and no
// forward slashes), so only a full, normalised path may get it.
#pragma once

#include "platform/system.h"

#include <string>

namespace quastor {

// The form of the full path `pathFull` that a file call accepts at any length.
// Shorter than MAX_PATH characters: unchanged. MAX_PATH or longer: a drive path
// ("C:\...") gets "\\?\" in front, a network path ("\\server\share\...") has
// its two leading backslashes replaced by "\\?\UNC\". A path already in the
// "\\?\" or device ("\\.\") form, and anything else that is no full path,
// stays as it is. Pure: no system call, last-error code untouched.
std::wstring ExtendedLengthPath(const std::wstring& pathFull);

// The same for a folder to be made: CreateDirectoryW refuses a path of
// MAX_PATH - 12 characters or more (room for an 8.3 name in it) without the
// prefix, so from that length on it gets the prefix as above.
std::wstring ExtendedLengthFolderPath(const std::wstring& pathFull);

// The path to hand to a file call for `path` as the caller typed it. Windows:
// a "\\?\" path stays as it is; any other is made absolute and normalised by
// GetFullPathNameW (against the current folder), then given to
// ExtendedLengthPath. POSIX: unchanged, since the POSIX calls take long paths
// as they are and a relative name must stay relative to the current folder.
// Empty, with the system's error, when GetFullPathNameW fails; an empty `path`
// gives an empty result with ERROR_PATH_NOT_FOUND.
std::wstring FileCallPath(const std::wstring& path);

}  // namespace quastor

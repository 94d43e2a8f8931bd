// Network paths to local ones, through the disk connections of the current
// user, and formatting into a buffer of fixed capacity.
#pragma once

#include "platform/system.h"

#include <cstddef>

namespace quastor {

// Formats printf-style ("%s" takes a wide string) into `tszBuffer` of
// `cchBuffer` characters, terminator included. Returns the characters written
// without the terminator; -1, with the empty string in the buffer, when the
// text and its terminator do not fit or the format is unknown.
int FormatToBuffer(wchar_t* tszBuffer, size_t cchBuffer, const wchar_t* tszFormat, ...);

// The local form of a network path (two equal separators at its start) in
// `tszLocalPath` of `cchLocalPath` characters, terminator included.
// - A path that is no network path is copied unchanged; the result is FALSE.
// - A connected disk whose remote name begins the path, followed there by a
//   separator or the end of the path, serves it: with a drive Z: connected to
//   \\host\share, \\host\share\dir becomes Z:\dir; a connection without a
//   drive gives the path unchanged. The first connection delivered decides.
// - When no connection serves it, \\host\rest becomes host:\rest, and
//   \\.\rest and \\..\rest the relative .\rest and ..\rest.
// These give TRUE. A result that does not fit leaves the empty string.
// FALSE with `tszLocalPath` untouched when the path has no separator after
// its host part, or the connections cannot be listed.
BOOL ConvertUNCPathToLocal(const wchar_t* tszPath, wchar_t* tszLocalPath, size_t cchLocalPath);

}  // namespace quastor

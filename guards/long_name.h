// Short (8.3) names. GetModuleFileNameW, and so an updater, can give a path
// whose file name is the short alias ("MYAPPL~1.EXE") of the real one. Moved
// aside under that alias, the program's real name would be lost: the copy
// then creates a file literally named like the alias.
#pragma once

#include "platform/system.h"

#include <string>

namespace quastor {

// The signature of GetLongPathNameW.
using LongPathNameFunction = DWORD(WINAPI*)(LPCWSTR tszShortPath, LPWSTR tszLongPath, DWORD cchBuffer);

// The system's long-name lookup: GetLongPathNameW on Windows. POSIX has no
// short names: 0 with ERROR_NOT_SUPPORTED.
DWORD WINAPI SystemLongPathName(LPCWSTR tszShortPath, LPWSTR tszLongPath, DWORD cchBuffer);

// `path` with its last element replaced by the last element of the long name
// that `pfnLongPathName` gives for it, when the file exists and that name
// differs other than in case; otherwise `path` unchanged. The folder part
// stays as typed. The lookup is given the file-call form of the path
// (FileCallPath), so long paths work too. A path that ends in a separator,
// ".", ".." or has no name keeps its form.
std::wstring ExpandShortFileName(const std::wstring& path, LongPathNameFunction pfnLongPathName = SystemLongPathName);

}  // namespace quastor

// Paths and directories: character and name tests, network paths, directory
// search patterns, the current directory, creating and removing directories.
// Wide forms work on UTF-16 code units (wchar_t); the A forms on single bytes.
// Output buffers come with their capacity in characters, terminator included.
#pragma once

#include "platform/system.h"

#include <cstddef>

namespace quastor {

int IsDotChar(wchar_t ch);
int IsDotCharA(char ch);
int IsSeparatorChar(wchar_t ch);  // a backslash or a slash
int IsSeparatorCharA(char ch);
int IsNullChar(wchar_t ch);
int IsNullCharA(char ch);
int IsAsteriskChar(wchar_t ch);

int IsDotEntry(const wchar_t* tszName);  // exactly "." or ".."
int IsDotEntryA(const char* szName);
int IsDotPath(const wchar_t* tszName);   // ".", "..", each optionally followed by one separator

int IsUNCPath(const wchar_t* tszPath);   // two equal separators at the start
int IsUNCPathA(const char* szPath);

int SplitUNCPath(const wchar_t* tszPath, wchar_t* tszUNCHostName, size_t cchUNCHostName, wchar_t* tszUNCSubPath,
                 size_t cchUNCSubPath);
int SplitUNCPathA(const char* szPath, char* szUNCHostName, size_t cchUNCHostName, char* szUNCSubPath,
                  size_t cchUNCSubPath);

void AppendWildcard(wchar_t* tszPattern, size_t cchPattern, const wchar_t* tszDirectory);
void MakeChildPattern(wchar_t* tszPattern, size_t cchPattern, const wchar_t* tszParentPattern, const wchar_t* tszName);
void StripWildcard(wchar_t* tszDirectory, size_t cchDirectory, const wchar_t* tszPattern);

int ChangeCurrentDirectory(const wchar_t* tszPath);
DWORD ReadCurrentDirectory(wchar_t* tszBuffer, DWORD cchBuffer);
int MakeDirectory(const wchar_t* tszPath);
int DeleteDirectory(const wchar_t* tszPath, int bRecursive);

}  // namespace quastor

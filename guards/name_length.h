// Whether a file's name leaves room for the names made from it beside it
// (the moved-aside and staging names), which the file system must accept
// as one path element.
#pragma once

#include <cstddef>
#include <string>

namespace quastor {

// The longest name of one path element the file systems allow: 255 UTF-16
// units on Windows (NTFS, exFAT, long FAT names), 255 bytes on POSIX (ext4,
// XFS, btrfs, tmpfs).
constexpr size_t kMaxNameLength = 255;

// The length of `strName` as the file system counts it: UTF-16 units on
// Windows, bytes of its native form on POSIX (UTF-8, each escaped byte
// U+DC80..U+DCFF counting one). Pure: no file is looked at.
size_t NameLengthOnDisk(const std::wstring& strName);

// True when `tszMarker` + `strName` is longer than kMaxNameLength, so that
// no file of that name can be made.
bool IsMarkedNameTooLong(const std::wstring& strName, const wchar_t* tszMarker);

}  // namespace quastor

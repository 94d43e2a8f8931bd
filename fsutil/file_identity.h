// What names a file independently of its names: its volume and index.
#pragma once

#include "platform/system.h"

#include <string>

namespace quastor {

struct FileIdentity {
  DWORD dwVolume = 0;
  DWORD dwIndexHigh = 0;
  DWORD dwIndexLow = 0;
  ULONGLONG u64Size = 0;
  FILETIME ftWrite = {};  // last write
  bool bRegular = false;  // a disk file, not a folder, pipe or device

  // The same file: same volume and index (size and time aside).
  bool SameFileAs(const FileIdentity& other) const {
    return dwVolume == other.dwVolume && dwIndexHigh == other.dwIndexHigh && dwIndexLow == other.dwIndexLow;
  }
  // An order of identities by volume and index, for sorting and searching.
  static bool Less(const FileIdentity& a, const FileIdentity& b) {
    if (a.dwVolume != b.dwVolume) return a.dwVolume < b.dwVolume;
    if (a.dwIndexHigh != b.dwIndexHigh) return a.dwIndexHigh < b.dwIndexHigh;
    return a.dwIndexLow < b.dwIndexLow;
  }
};

// The identity of the open file `hFile`. False with the last error.
bool IdentityOfHandle(HANDLE hFile, FileIdentity& identity);

// The identity of what `path` names (a link's target), asked through a handle
// that reads nothing, so that neither a holder's sharing nor a FIFO stands in
// the way. False with the last error.
bool QueryIdentity(const std::wstring& path, FileIdentity& identity);

}  // namespace quastor

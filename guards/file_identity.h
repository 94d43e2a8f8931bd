// What names a file independently of its names: its volume and file id.
#pragma once

#include "platform/system.h"

#include <cstring>
#include <string>

namespace quastor {

struct FileIdentity {
  ULONGLONG u64Volume = 0;  // the volume's serial number
  BYTE arrFileId[16] = {};  // the file's id on it; a 64-bit index fills the low 8 bytes, little-endian
  ULONGLONG u64Size = 0;
  FILETIME ftWrite = {};  // last write
  bool bRegular = false;  // a disk file, not a folder, pipe or device

  // The same file: same volume and id (size and time aside).
  bool SameFileAs(const FileIdentity& other) const {
    return u64Volume == other.u64Volume && memcmp(arrFileId, other.arrFileId, sizeof arrFileId) == 0;
  }
  // The same file, still of the size and last written when `other` was
  // taken: an id a removed file's replacement took over is not enough.
  bool SameWriteAs(const FileIdentity& other) const {
    return SameFileAs(other) && u64Size == other.u64Size && ftWrite.dwLowDateTime == other.ftWrite.dwLowDateTime &&
           ftWrite.dwHighDateTime == other.ftWrite.dwHighDateTime;
  }
  // An order of identities by volume and id, for sorting and searching.
  static bool Less(const FileIdentity& a, const FileIdentity& b) {
    if (a.u64Volume != b.u64Volume) return a.u64Volume < b.u64Volume;
    return memcmp(a.arrFileId, b.arrFileId, sizeof a.arrFileId) < 0;
  }
};

// The identity of the open file `hFile`: the 128-bit id of FILE_ID_INFO
// where the system and file system give it (Windows 8 and later; ReFS's ids
// do not fit in 64 bits), else the volume serial number and 64-bit index of
// GetFileInformationByHandle. False with the last error.
bool IdentityOfHandle(HANDLE hFile, FileIdentity& identity);

// The identity of what `path` names (a link's target), asked through a handle
// that reads nothing, so that neither a holder's sharing nor a FIFO stands in
// the way. False with the last error.
bool QueryIdentity(const std::wstring& path, FileIdentity& identity);

}  // namespace quastor

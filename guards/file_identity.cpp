/*
 * Builds a file's identity from an open handle. Size, write time and kind come from the basic
 * query, which has to succeed; volume and id come from the wider query when the system answers it,
 * otherwise from the basic one.
 */
#include "guards/file_identity.h"

#include "platform/owned_handle.h"

#include <cstring>

namespace quastor {

namespace {

// FILE_ID_INFO, declared here because the SDK declares it for Windows 8 and
// later only, while the program runs on Windows 7 too (where the call fails).
struct FileIdRecord {
  ULONGLONG u64VolumeSerialNumber;
  BYTE arrFileId[16];
};
const FILE_INFO_BY_HANDLE_CLASS kFileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);

}  // namespace

// A false return leaves `identity` as it was, since nothing is written before the first query
// succeeds.
bool IdentityOfHandle(HANDLE hFile, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(hFile, &info)) return false;
  FileIdRecord record;
  if (GetFileInformationByHandleEx(hFile, kFileIdInfo, &record, sizeof record)) {
    identity.u64Volume = record.u64VolumeSerialNumber;
    memcpy(identity.arrFileId, record.arrFileId, sizeof identity.arrFileId);
  } else {
    // The index goes in lowest byte first: 0x0102 gives 02 01, then zeros.
    identity.u64Volume = info.dwVolumeSerialNumber;
    const ULONGLONG u64Index = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    for (int i = 0; i < 8; ++i) identity.arrFileId[i] = static_cast<BYTE>(u64Index >> (8 * i));
    for (int i = 8; i < 16; ++i) identity.arrFileId[i] = 0;
  }
  identity.u64Size = (static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  identity.ftWrite = info.ftLastWriteTime;
  identity.bRegular = GetFileType(hFile) == FILE_TYPE_DISK && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  return true;
}

bool QueryIdentity(const std::wstring& path, FileIdentity& identity) {
  // Without backup semantics CreateFileW would refuse to open a folder.
  OwnedHandle hFile(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return hFile && IdentityOfHandle(hFile.Get(), identity);
}

}  // namespace quastor

/*
 * Fills a FileIdentity from one query on an open handle; the path form opens a short-lived handle
 * and passes it to the handle form.
 */
#include "fsutil/file_identity.h"

#include "platform/owned_handle.h"

namespace quastor {

bool IdentityOfHandle(HANDLE hFile, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(hFile, &info)) return false;
  identity.dwVolume = info.dwVolumeSerialNumber;
  identity.dwIndexHigh = info.nFileIndexHigh;
  identity.dwIndexLow = info.nFileIndexLow;
  // The size comes in two halves: high 1 and low 5 give 4294967301.
  identity.u64Size = (static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  identity.ftWrite = info.ftLastWriteTime;
  identity.bRegular = GetFileType(hFile) == FILE_TYPE_DISK && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  return true;
}

bool QueryIdentity(const std::wstring& path, FileIdentity& identity) {
  // Backup semantics are what lets CreateFileW open a folder as well.
  OwnedHandle hFile(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return hFile && IdentityOfHandle(hFile.Get(), identity);
}

}  // namespace quastor

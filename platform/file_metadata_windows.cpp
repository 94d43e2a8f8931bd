#include "platform/file_metadata.h"

namespace quastor {

BOOL KeepOldFileMetadata(LPCWSTR, LPCWSTR) { return TRUE; }

BOOL KeepOldFileMetadataOf(HANDLE, LPCWSTR) { return TRUE; }

BOOL GiveAddedFileMode(LPCWSTR, LPCWSTR) { return TRUE; }

BOOL CreateFolderLikeParent(LPCWSTR tszFolder) { return CreateDirectoryW(tszFolder, nullptr); }

BOOL ShareReadingAsFolder(HANDLE, LPCWSTR) { return TRUE; }

BOOL QueryOwnerUserId(LPCWSTR, DWORD*) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

}  // namespace quastor

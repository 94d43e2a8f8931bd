#include "platform/file_metadata.h"

namespace quastor {

BOOL KeepOldFileMetadata(LPCWSTR, LPCWSTR) { return TRUE; }

BOOL KeepOldFileMetadataOf(HANDLE, LPCWSTR) { return TRUE; }

BOOL GiveAddedFileMode(LPCWSTR, LPCWSTR) { return TRUE; }

}  // namespace quastor

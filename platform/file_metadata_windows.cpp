#include "platform/file_metadata.h"

namespace quastor {

BOOL KeepOldFileMetadata(LPCWSTR, LPCWSTR) { return TRUE; }

BOOL KeepOldFileMetadataOf(HANDLE, LPCWSTR) { return TRUE; }

}  // namespace quastor

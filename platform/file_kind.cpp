/*
 * Judges an open handle in steps, type first and attributes next, and gives the link count only
 * when both pass.
 */
#include "platform/file_kind.h"

namespace quastor {

bool IsPlainDiskFile(HANDLE hFile, DWORD* pdwLinks) {
  // Cleared first, so each failure below leaves the count at 0.
  if (pdwLinks) *pdwLinks = 0;
  if (GetFileType(hFile) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION stInfo = {};
  if (!GetFileInformationByHandle(hFile, &stInfo)) return false;
  const DWORD dwNotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
  if (stInfo.dwFileAttributes & dwNotPlain) return false;
  if (pdwLinks) *pdwLinks = stInfo.nNumberOfLinks;
  return true;
}

}  // namespace quastor

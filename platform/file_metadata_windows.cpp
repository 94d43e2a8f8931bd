#include "platform/file_metadata.h"

#include <cwchar>

namespace quastor {

BOOL KeepOldFileMetadata(LPCWSTR, LPCWSTR) { return TRUE; }

BOOL KeepOldFileMetadataOf(HANDLE, LPCWSTR) { return TRUE; }

BOOL GiveAddedFileMode(LPCWSTR, LPCWSTR) { return TRUE; }

BOOL CreateFolderLikeParent(LPCWSTR tszFolder) { return CreateDirectoryW(tszFolder, nullptr); }

BOOL ShareReadingAsFolder(HANDLE, LPCWSTR) { return TRUE; }

BOOL IsFolderKeptFromOthers(LPCWSTR) { return TRUE; }

std::wstring MakePrivateFolder(const std::wstring& strParent, const wchar_t* tszPrefix) {
  for (unsigned nTry = 0; nTry < 100; ++nTry) {
    wchar_t tszTail[40];
    swprintf(tszTail, 40, L"%u-%u-%u", static_cast<unsigned>(GetCurrentProcessId()),
             static_cast<unsigned>(GetTickCount64()), nTry);
    std::wstring strFolder = strParent + tszPrefix + tszTail;
    SECURITY_ATTRIBUTES attributes = {};  // the default security of a folder in the user's own temporary folder
    attributes.nLength = sizeof attributes;
    if (CreateDirectoryW(strFolder.c_str(), &attributes)) return strFolder;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return std::wstring();
}

BOOL QueryOwnerUserId(LPCWSTR, DWORD*) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

}  // namespace quastor

/*
 * Copies, moves, deletes, renames and queries one file by thin calls to the system, turning its
 * answers into 1 or 0. The operations that change files first read the attributes, which shows
 * whether the path exists and whether it is read-only, and then make the actual call. Path forms
 * of the size and valid-data functions open the file and pass the handle to the handle form.
 * Nothing here is atomic across these steps: another process may change the file between them.
 */
#include "fsutil/single_file.h"

#include "platform/owned_handle.h"
#include "platform/shell_ui.h"

#include <cwchar>
#include <vector>

namespace quastor {

namespace {

// Opens an existing file by name; the three queries that take a path use it.
OwnedHandle OpenExisting(const wchar_t* tszPath, DWORD dwAccess, DWORD dwShare) {
  return OwnedHandle(CreateFileW(tszPath, dwAccess, dwShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Clears the read-only attribute when asked and set. False when that failed.
bool ClearReadOnlyIfAsked(const wchar_t* tszPath, DWORD dwAttributes, int bClearReadOnly) {
  if (bClearReadOnly != 1 || !(dwAttributes & FILE_ATTRIBUTE_READONLY)) return true;
  return SetFileAttributesW(tszPath, dwAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) != FALSE;
}

}  // namespace

int IsExistingPath(const wchar_t* tszPath) { return GetFileAttributesW(tszPath) != INVALID_FILE_ATTRIBUTES ? 1 : 0; }

int IsExistingPathA(const char* szPath) { return GetFileAttributesA(szPath) != INVALID_FILE_ATTRIBUTES ? 1 : 0; }

int IsDirectory(const wchar_t* tszPath) { return IsDirectoryAttribute(GetFileAttributesW(tszPath)); }

int IsDirectoryAttribute(DWORD dwAttributes) {
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit too, so a missing path would pass
  // for a directory without this test.
  if (dwAttributes == INVALID_FILE_ATTRIBUTES) return 0;
  return (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
}

// The null pointer drops the high half of the size: a file of 4 GiB plus 5 bytes gives 5.
DWORD GetFileSizeByHandle(HANDLE hFile) { return GetFileSize(hFile, nullptr); }

DWORD GetFileSizeByPath(const wchar_t* tszPath) {
  OwnedHandle hFile = OpenExisting(tszPath, GENERIC_READ, FILE_SHARE_READ);
  if (!hFile) return INVALID_FILE_SIZE;
  return GetFileSizeByHandle(hFile.Get());
}

int SetValidDataByHandle(HANDLE hFile, DWORD dwValidDataLength) {
  // The length is unsigned, so widening it to 64 bits keeps values from 0x80000000 up positive.
  return SetFileValidData(hFile, static_cast<LONGLONG>(dwValidDataLength)) ? 1 : 0;
}

int SetValidDataByPath(const wchar_t* tszPath, DWORD dwValidDataLength) {
  OwnedHandle hFile = OpenExisting(tszPath, GENERIC_WRITE, FILE_SHARE_READ);
  if (!hFile) return 0;
  return SetValidDataByHandle(hFile.Get(), dwValidDataLength);
}

// Sharing mode 0 makes the open fail while another handle has conflicting access. The answer holds
// for the moment of the call; a later open can still fail.
int CanOpenExclusively(const wchar_t* tszPath) {
  return OpenExisting(tszPath, GENERIC_READ, 0) ? 1 : 0;
}

int CopySingleFile(const wchar_t* tszSource, const wchar_t* tszTarget, int bClearReadOnly, int bFailIfExists) {
  // These are the target's attributes, because CopyFileW refuses to overwrite a read-only target;
  // a read-only source can be copied as it is.
  DWORD dwAttributes = GetFileAttributesW(tszTarget);
  // Attributes that could not be read are never written back: all bits set
  // would mark a file that appears meanwhile hidden, system and the rest.
  if (dwAttributes != INVALID_FILE_ATTRIBUTES && !ClearReadOnlyIfAsked(tszTarget, dwAttributes, bClearReadOnly))
    return 0;
  return CopyFileW(tszSource, tszTarget, bFailIfExists) ? 1 : 0;
}

int MoveSingleFile(const wchar_t* tszSource, const wchar_t* tszTarget, int bClearReadOnly, int bReplaceExisting) {
  DWORD dwAttributes = GetFileAttributesW(tszSource);
  if (dwAttributes == INVALID_FILE_ATTRIBUTES) return 0;
  if (!ClearReadOnlyIfAsked(tszSource, dwAttributes, bClearReadOnly)) return 0;
  // MoveFileW fails when the target exists, which is how the call without replacement protects it.
  BOOL bMoved = bReplaceExisting == 1 ? MoveFileExW(tszSource, tszTarget, MOVEFILE_REPLACE_EXISTING)
                                      : MoveFileW(tszSource, tszTarget);
  return bMoved ? 1 : 0;
}

int DeleteSingleFile(const wchar_t* tszPath, int bClearReadOnly) {
  DWORD dwAttributes = GetFileAttributesW(tszPath);
  if (dwAttributes == INVALID_FILE_ATTRIBUTES) return 0;
  // DeleteFileW refuses a read-only file, so the attribute has to go first; without the flag such
  // a file stays and the result is 0.
  if (!ClearReadOnlyIfAsked(tszPath, dwAttributes, bClearReadOnly)) return 0;
  return DeleteFileW(tszPath) ? 1 : 0;
}

int RenameWithShell(const wchar_t* tszSource, const wchar_t* tszTarget, int bFailIfReadOnly) {
  DWORD dwAttributes = GetFileAttributesW(tszSource);
  if (dwAttributes == INVALID_FILE_ATTRIBUTES) return 0;
  // Has to be tested before the shell is called, since FOF_NOCONFIRMATION answers its questions
  // with yes.
  if (bFailIfReadOnly == 1 && (dwAttributes & FILE_ATTRIBUTE_READONLY)) return 0;

  // The shell takes lists of names, each list ended by a second terminator.
  auto makeList = [](const wchar_t* tsz) {
    size_t cch = wcslen(tsz);
    std::vector<wchar_t> list(tsz, tsz + cch);
    list.push_back(L'\0');
    list.push_back(L'\0');
    return list;
  };
  // Both lists must live until the shell call returns, because the structure holds bare pointers
  // into them.
  std::vector<wchar_t> listFrom = makeList(tszSource);
  std::vector<wchar_t> listTo = makeList(tszTarget);

  SHFILEOPSTRUCTW stFileOperation = {};
  stFileOperation.hwnd = nullptr;
  stFileOperation.wFunc = FO_RENAME;
  stFileOperation.pFrom = listFrom.data();
  stFileOperation.pTo = listTo.data();
  stFileOperation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  return RunShellFileOperation(&stFileOperation) == 0 ? 1 : 0;
}

}  // namespace quastor

/*
 * Forwards file operations to the system on a borrowed handle, turning failed reads and writes
 * into -1, and swaps the current directory for a scope. That directory belongs to the whole
 * process, so other threads see the switch too, and nested guards must end in reverse order to
 * restore the first directory.
 */
#include "fsutil/file_handle.h"

#include "fsutil/paths.h"

namespace quastor {

FileHandle::FileHandle(HANDLE hFile) : hFile(hFile) {}

FileHandle::~FileHandle() {}

int FileHandle::Read(void* pBuffer, DWORD dwCount) {
  DWORD dwRead = 0;
  if (!ReadFile(hFile, pBuffer, dwCount, &dwRead, nullptr)) return -1;
  return static_cast<int>(dwRead);
}

int FileHandle::Write(const void* pBuffer, DWORD dwCount) {
  DWORD dwWritten = 0;
  if (!WriteFile(hFile, pBuffer, dwCount, &dwWritten, nullptr)) return -1;
  return static_cast<int>(dwWritten);
}

DWORD FileHandle::Seek(LONG lDistance, DWORD dwMoveMethod) { return SetFilePointer(hFile, lDistance, nullptr, dwMoveMethod); }

DWORD FileHandle::GetSize() { return GetFileSize(hFile, nullptr); }

void FileHandle::Close() {
  if (hFile == nullptr || hFile == INVALID_HANDLE_VALUE) return;
  CloseHandle(hFile);
  // The system may reuse a closed handle's value, so a second Close must not reach it.
  hFile = INVALID_HANDLE_VALUE;
}

CurrentDirectoryGuard::CurrentDirectoryGuard(const wchar_t* tszNewDirectory) {
  tszSavedDirectory[0] = 0;
  DWORD cchSaved = ReadCurrentDirectory(tszSavedDirectory, MAX_PATH);
  // Only a directory that the query wrote whole is ever handed back to the system.
  if (cchSaved == 0 || cchSaved >= MAX_PATH) tszSavedDirectory[0] = 0;
  ChangeCurrentDirectory(tszNewDirectory);
}

CurrentDirectoryGuard::~CurrentDirectoryGuard() {
  if (tszSavedDirectory[0] != 0) ChangeCurrentDirectory(tszSavedDirectory);
}

}  // namespace quastor

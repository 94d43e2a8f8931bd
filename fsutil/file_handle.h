// A non-owning wrapper of an open file handle, and a guard that switches the
// process's current directory for the lifetime of one object.
#pragma once

#include "platform/system.h"

namespace quastor {

// Reads, writes, positions and measures a file that its caller opened. The
// wrapper never owns the handle: destroying it leaves the file open. Errors
// are reported by the results alone; the last-error code is the system's.
class FileHandle {
 public:
  // Keeps `hFile` as it is, without any check.
  explicit FileHandle(HANDLE hFile);
  // Leaves the handle open.
  ~FileHandle();
  // Not copyable: two copies could close one handle twice.
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Reads up to `dwCount` bytes at the current position: the number read
  // (0 at end of file, a short count is no error), or -1 on failure.
  int Read(void* pBuffer, DWORD dwCount);
  // Writes `dwCount` bytes at the current position: the number written, or -1.
  int Write(const void* pBuffer, DWORD dwCount);
  // Moves the position by a 32-bit distance from FILE_BEGIN, FILE_CURRENT or
  // FILE_END: the new position's low 32 bits, INVALID_SET_FILE_POINTER on failure.
  DWORD Seek(LONG lDistance, DWORD dwMoveMethod);
  // The low 32 bits of the file size, INVALID_FILE_SIZE on failure.
  DWORD GetSize();
  // Closes the handle, for callers that own it, and forgets it; with no
  // handle (0 or INVALID_HANDLE_VALUE, also after a first Close) does nothing.
  void Close();

 private:
  HANDLE hFile;  // the wrapped handle, borrowed from the caller, never duplicated
};

// Makes `tszNewDirectory` the current directory and, when destroyed, the
// directory that was current before. Guards nest. Nothing is reported: when
// the new directory cannot be made current, the current one stays. When the
// current directory could not be saved (a failed query, or 260 characters or
// more), the destructor restores nothing.
class CurrentDirectoryGuard {
 public:
  explicit CurrentDirectoryGuard(const wchar_t* tszNewDirectory);
  ~CurrentDirectoryGuard();
  CurrentDirectoryGuard(const CurrentDirectoryGuard&) = delete;
  CurrentDirectoryGuard& operator=(const CurrentDirectoryGuard&) = delete;

 private:
  wchar_t tszSavedDirectory[MAX_PATH];  // the directory to restore, zero-terminated; empty when it was not saved
};

}  // namespace quastor

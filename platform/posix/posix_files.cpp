// Files, handles, attributes, copy, move and delete on POSIX.
//
// Windows' rules are kept where callers depend on them: a read-only file (one
// without any write permission bit) cannot be opened for writing, overwritten
// or deleted, even by root; a directory is not a file; MoveFileW never
// replaces. Share modes cannot be enforced between POSIX processes and are
// accepted and ignored.
#include "platform/posix/posix_internal.h"
#include "platform/posix/syscall_test_hooks.h"
#include "platform/wide_text.h"

#include <algorithm>
#include <cstring>
#include <memory>

using namespace quastor::posix;

namespace {

constexpr unsigned long kFiClone = 0x40049409;  // the reflink ioctl of btrfs, XFS and others

bool IsReadOnlyMode(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

DWORD AttributesFromStat(const struct stat& st, bool bLink) {
  DWORD dw = 0;
  if (S_ISDIR(st.st_mode)) dw |= FILE_ATTRIBUTE_DIRECTORY;
  else dw |= FILE_ATTRIBUTE_ARCHIVE;
  if (IsReadOnlyMode(st.st_mode)) dw |= FILE_ATTRIBUTE_READONLY;
  if (bLink) dw |= FILE_ATTRIBUTE_REPARSE_POINT;
  return dw;
}

FILETIME FileTimeFrom(const struct timespec& ts) {
  // 100-ns intervals between 1601-01-01 and 1970-01-01.
  uint64_t u = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull + ts.tv_nsec / 100;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(u);
  ft.dwHighDateTime = static_cast<DWORD>(u >> 32);
  return ft;
}

std::string FolderOf(const std::string& strPath) {
  size_t nSlash = strPath.rfind('/');
  if (nSlash == std::string::npos) return ".";
  return nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

// Reads and writes the whole count, retrying short transfers and interrupts.
bool ReadAll(int fd, void* pv, size_t cb, size_t& cbDone) {
  cbDone = 0;
  while (cbDone < cb) {
    ssize_t n = sys::read(fd, static_cast<char*>(pv) + cbDone, cb - cbDone);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    cbDone += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* pv, size_t cb, size_t& cbDone) {
  cbDone = 0;
  while (cbDone < cb) {
    ssize_t n = sys::write(fd, static_cast<const char*>(pv) + cbDone, cb - cbDone);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    cbDone += static_cast<size_t>(n);
  }
  return true;
}

size_t g_cbCopyPiece = size_t(64) << 20;  // CopyFileExW's largest piece; tests make it smaller

// The progress routine of a copy, told after each piece.
struct CopyProgress {
  LPPROGRESS_ROUTINE pfnRoutine;
  LPVOID pData;
  LONGLONG cbFile;  // the source's size
};

// Tells `pProgress` (none when null) that `cbDone` bytes are copied; false
// when its routine asks for the copy to stop.
bool TellProgress(const CopyProgress* pProgress, uint64_t cbDone) {
  if (!pProgress || !pProgress->pfnRoutine) return true;
  LARGE_INTEGER liTotal, liDone;
  liTotal.QuadPart = pProgress->cbFile;
  liDone.QuadPart = static_cast<LONGLONG>(cbDone);
  return pProgress->pfnRoutine(liTotal, liDone, liTotal, liDone, 1, CALLBACK_CHUNK_FINISHED, nullptr, nullptr,
                               pProgress->pData) == PROGRESS_CONTINUE;
}

// Copies the data of one open file to another: a reflink clone where the file
// system offers one, else the kernel's copy, else a read and write loop.
// With `pProgress`, in pieces of at most g_cbCopyPiece, each told to it.
// Returns 0 or the errno of the failure (ECANCELED when the routine stopped it).
int CopyData(int fdSource, int fdTarget, const CopyProgress* pProgress = nullptr) {
  if (sys::ioctl(fdTarget, kFiClone, fdSource) == 0)
    return TellProgress(pProgress, static_cast<uint64_t>(pProgress ? pProgress->cbFile : 0)) ? 0 : ECANCELED;
  const size_t cbPiece = pProgress ? g_cbCopyPiece : size_t(1) << 30;
  uint64_t cbDone = 0;
  bool bKernelCopy = true;
  for (;;) {
    ssize_t n = sys::copy_file_range(fdSource, fdTarget, cbPiece);
    if (n > 0) {
      cbDone += static_cast<uint64_t>(n);
      if (!TellProgress(pProgress, cbDone)) return ECANCELED;
      continue;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) {
      bKernelCopy = false;
      break;
    }
    return errno;
  }
  if (!bKernelCopy) {
    // copy_file_range may have moved neither offset before failing; restart
    // from where the target ends.
    off_t offDone = sys::lseek(fdTarget, 0, SEEK_CUR);
    if (offDone < 0 || sys::lseek(fdSource, offDone, SEEK_SET) < 0) return errno;
    cbDone = static_cast<uint64_t>(offDone);
    const size_t cbBuffer = std::min<size_t>(256 * 1024, cbPiece);
    std::unique_ptr<char[]> buffer(new char[cbBuffer]);
    for (;;) {
      size_t cbRead = 0, cbWritten = 0;
      if (!ReadAll(fdSource, buffer.get(), cbBuffer, cbRead)) return errno;
      if (cbRead == 0) return 0;
      if (!WriteAll(fdTarget, buffer.get(), cbRead, cbWritten)) return errno;
      cbDone += cbWritten;
      if (!TellProgress(pProgress, cbDone)) return ECANCELED;
    }
  }
  return 0;
}

HANDLE MakeFileHandle(int fd, bool bReadable, bool bWritable, const std::string& strPath) {
  PosixHandle* p = new PosixHandle(HandleKind::File);
  p->fd = fd;
  p->bReadable = bReadable;
  p->bWritable = bWritable;
  p->strPath = strPath;
  return NewHandle(p);
}

}  // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (!lpFileName) return FailWithCode(INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);
  std::string strPath = NativeFromWide(lpFileName);
  if (strPath.empty()) return FailWithCode(INVALID_HANDLE_VALUE, ERROR_PATH_NOT_FOUND);
  bool bRead = (dwDesiredAccess & GENERIC_READ) != 0;
  bool bWrite = (dwDesiredAccess & GENERIC_WRITE) != 0;
  bool bNoFollow = (dwFlagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  bool bFolderAllowed = (dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0 && !bWrite;
  // O_NONBLOCK only for the open itself: a FIFO without a partner must not
  // hold the caller, as opening a pipe on Windows does not.
  int nFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (bNoFollow ? O_NOFOLLOW : 0) |
               (bWrite ? (bRead ? O_RDWR : O_WRONLY) : O_RDONLY);
  // No access asked: a handle for queries only, which neither reads nor
  // blocks on a FIFO or device.
  bool bQueryOnly = !bRead && !bWrite && dwCreationDisposition == OPEN_EXISTING;
  if (bQueryOnly) nFlags = O_CLOEXEC | O_PATH | (bNoFollow ? O_NOFOLLOW : 0);

  struct stat st;
  bool bExists = (bNoFollow ? sys::lstat(strPath.c_str(), &st) : sys::stat(strPath.c_str(), &st)) == 0;
  if (bExists && S_ISDIR(st.st_mode) && !bFolderAllowed) return FailWithCode(INVALID_HANDLE_VALUE, ERROR_ACCESS_DENIED);
  switch (dwCreationDisposition) {
    case CREATE_NEW: nFlags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: nFlags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: nFlags |= O_CREAT; break;
    case TRUNCATE_EXISTING:
      if (!bWrite) return FailWithCode(INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);
      nFlags |= O_TRUNC;
      break;
    default: return FailWithCode(INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);
  }
  if (bExists && dwCreationDisposition == CREATE_NEW) return FailWithCode(INVALID_HANDLE_VALUE, ERROR_FILE_EXISTS);
  bool bTruncates = dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING;
  if (bExists && !S_ISLNK(st.st_mode) && (bWrite || bTruncates) && IsReadOnlyMode(st.st_mode))
    return FailWithCode(INVALID_HANDLE_VALUE, ERROR_ACCESS_DENIED);
  bool bDeleteOnClose = (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  // A caller that gives security attributes asks for a file of its own.
  mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444
                : (bDeleteOnClose || lpSecurityAttributes) ? 0600
                                                           : 0666;

  // A writer that does not share writing locks first and truncates after, so
  // it never empties a file that another such writer holds.
  bool bExclusiveWriter = bWrite && !(dwShareMode & FILE_SHARE_WRITE);
  int nOpenFlags = bExclusiveWriter ? (nFlags & ~O_TRUNC) : nFlags;
  int fd;
  do {
    fd = sys::open(strPath.c_str(), nOpenFlags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailWithCode(INVALID_HANDLE_VALUE, CreateFileError(errno, strPath));
  // What was opened may not be what was looked at: a directory swapped in
  // meanwhile is refused all the same.
  struct stat stOpened;
  if (sys::fstat(fd, &stOpened) != 0) {
    int nErrno = errno;
    sys::close(fd);
    return FailWithErrno(INVALID_HANDLE_VALUE, nErrno);
  }
  if (S_ISDIR(stOpened.st_mode) && !bFolderAllowed) {
    sys::close(fd);
    return FailWithCode(INVALID_HANDLE_VALUE, ERROR_ACCESS_DENIED);
  }
  if (!bQueryOnly) {  // a query handle was opened without O_NONBLOCK and takes no status flags
    int nStatusFlags = sys::fcntl(fd, F_GETFL, 0);
    if (nStatusFlags >= 0) sys::fcntl(fd, F_SETFL, nStatusFlags & ~O_NONBLOCK);
  }
  if (bExclusiveWriter) {
    if (sys::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int nErrno = errno;
      sys::close(fd);
      return FailWithCode(INVALID_HANDLE_VALUE, WriterLockError(nErrno));
    }
    // A holder that closed meanwhile removed the name: this lock is on a file
    // nobody else can find, and the caller must try again. Windows answers an
    // opener of a file whose removal is pending so.
    struct stat stNamed;
    if (bDeleteOnClose && (sys::lstat(strPath.c_str(), &stNamed) != 0 || stNamed.st_dev != stOpened.st_dev ||
                           stNamed.st_ino != stOpened.st_ino)) {
      sys::close(fd);
      SetLastErrorAndStatus(ERROR_ACCESS_DENIED, STATUS_DELETE_PENDING);
      return INVALID_HANDLE_VALUE;
    }
    if ((nFlags & O_TRUNC) && sys::ftruncate(fd, 0) != 0) {
      int nErrno = errno;
      sys::close(fd);
      return FailWithErrno(INVALID_HANDLE_VALUE, nErrno);
    }
  }
  // Windows reports whether these two dispositions met an existing file.
  if (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS)
    SetLastError(bExists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  HANDLE h = MakeFileHandle(fd, bRead, bWrite, strPath);
  // Only a name this handle made needs its folder forced to disk by a flush.
  if (bExists && h != INVALID_HANDLE_VALUE) FindHandle(h)->bFolderSynced = true;
  if (bDeleteOnClose && h != INVALID_HANDLE_VALUE) FindHandle(h)->bDeleteOnClose = true;
  return h;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  PosixHandle* p = LookupHandle(hFile, HandleKind::File);
  if (!p) return FALSE;
  if (lpOverlapped) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  if (!p->bReadable) return FailWithCode(FALSE, ERROR_ACCESS_DENIED);
  if (nNumberOfBytesToRead && !lpBuffer) return FailWithCode(FALSE, ERROR_NOACCESS);
  size_t cbDone = 0;
  bool bOk = ReadAll(p->fd, lpBuffer, nNumberOfBytesToRead, cbDone);
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = static_cast<DWORD>(cbDone);
  return bOk ? TRUE : FailWithErrno(FALSE, errno);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  PosixHandle* p = LookupHandle(hFile, HandleKind::File);
  if (!p) return FALSE;
  if (lpOverlapped) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  if (!p->bWritable) return FailWithCode(FALSE, ERROR_ACCESS_DENIED);
  if (nNumberOfBytesToWrite && !lpBuffer) return FailWithCode(FALSE, ERROR_NOACCESS);
  size_t cbDone = 0;
  bool bOk = WriteAll(p->fd, lpBuffer, nNumberOfBytesToWrite, cbDone);
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = static_cast<DWORD>(cbDone);
  return bOk ? TRUE : FailWithErrno(FALSE, errno);
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  PosixHandle* p = LookupHandle(hFile, HandleKind::File);
  if (!p) return INVALID_SET_FILE_POINTER;
  int64_t nDistance = lpDistanceToMoveHigh
                          ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                                                 static_cast<uint32_t>(lDistanceToMove))
                          : static_cast<int64_t>(lDistanceToMove);
  int64_t nBase;
  if (dwMoveMethod == FILE_BEGIN) {
    nBase = 0;
  } else if (dwMoveMethod == FILE_CURRENT) {
    nBase = sys::lseek(p->fd, 0, SEEK_CUR);
    if (nBase < 0) return FailWithErrno(INVALID_SET_FILE_POINTER, errno);
  } else if (dwMoveMethod == FILE_END) {
    struct stat st;
    if (sys::fstat(p->fd, &st) != 0) return FailWithErrno(INVALID_SET_FILE_POINTER, errno);
    nBase = st.st_size;
  } else {
    return FailWithCode(INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER);
  }
  int64_t nTarget = nBase + nDistance;
  if (nTarget < 0) return FailWithCode(INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK);
  // Without a high part the new position must fit 32 bits, as on Windows.
  if (!lpDistanceToMoveHigh && nTarget > 0xFFFFFFFFll) return FailWithCode(INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER);
  if (sys::lseek(p->fd, static_cast<off_t>(nTarget), SEEK_SET) < 0) return FailWithErrno(INVALID_SET_FILE_POINTER, errno);
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(nTarget) >> 32);
  DWORD dwLow = static_cast<DWORD>(nTarget);
  if (dwLow == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
  return dwLow;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  PosixHandle* p = LookupHandle(hFile, HandleKind::File);
  if (!p) return INVALID_FILE_SIZE;
  struct stat st;
  if (sys::fstat(p->fd, &st) != 0) return FailWithErrno(INVALID_FILE_SIZE, errno);
  uint64_t u = static_cast<uint64_t>(st.st_size);
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(u >> 32);
  DWORD dwLow = static_cast<DWORD>(u);
  if (dwLow == INVALID_FILE_SIZE) SetLastError(NO_ERROR);
  return dwLow;
}

BOOL FlushFileBuffers(HANDLE hFile) {
  PosixHandle* p = LookupHandle(hFile, HandleKind::File);
  if (!p) return FALSE;
  if (!p->bWritable) return FailWithCode(FALSE, ERROR_ACCESS_DENIED);
  if (sys::fsync(p->fd) != 0) return FailWithErrno(FALSE, errno);
  // A name the handle made is durable only once its folder is; that needs
  // doing once.
  if (!p->bFolderSynced && !p->strPath.empty()) {
    SyncFolder(FolderOf(p->strPath));
    p->bFolderSynced = true;
  }
  return TRUE;
}

BOOL SetEndOfFile(HANDLE hFile) {
  PosixHandle* p = LookupHandle(hFile, HandleKind::File);
  if (!p) return FALSE;
  if (!p->bWritable) return FailWithCode(FALSE, ERROR_ACCESS_DENIED);
  off_t offHere = sys::lseek(p->fd, 0, SEEK_CUR);
  if (offHere < 0 || sys::ftruncate(p->fd, offHere) != 0) return FailWithErrno(FALSE, errno);
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation) {
  PosixHandle* p = LookupHandle(hFile, HandleKind::File);
  if (!p) return FALSE;
  if (!lpFileInformation) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  struct stat st;
  if (sys::fstat(p->fd, &st) != 0) return FailWithErrno(FALSE, errno);
  BY_HANDLE_FILE_INFORMATION info = {};
  info.dwFileAttributes = AttributesFromStat(st, false);
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) info.dwFileAttributes |= FILE_ATTRIBUTE_DEVICE;
  info.ftCreationTime = FileTimeFrom(st.st_ctim);
  info.ftLastAccessTime = FileTimeFrom(st.st_atim);
  info.ftLastWriteTime = FileTimeFrom(st.st_mtim);
  info.dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  info.nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
  info.nFileSizeLow = static_cast<DWORD>(st.st_size);
  info.nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  info.nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
  info.nFileIndexLow = static_cast<DWORD>(st.st_ino);
  *lpFileInformation = info;
  return TRUE;
}

BOOL GetFileInformationByHandleEx(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass, LPVOID lpFileInformation,
                                  DWORD dwBufferSize) {
  PosixHandle* p = LookupHandle(hFile, HandleKind::File);
  if (!p) return FALSE;
  if (FileInformationClass != FileIdInfo || !lpFileInformation) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  if (dwBufferSize < sizeof(FILE_ID_INFO)) return FailWithCode(FALSE, ERROR_BAD_LENGTH);
  struct stat st;
  if (sys::fstat(p->fd, &st) != 0) return FailWithErrno(FALSE, errno);
  FILE_ID_INFO info = {};
  info.VolumeSerialNumber = static_cast<ULONGLONG>(st.st_dev);
  uint64_t u64Inode = static_cast<uint64_t>(st.st_ino);
  for (int i = 0; i < 8; ++i) info.FileId.Identifier[i] = static_cast<BYTE>(u64Inode >> (8 * i));
  memcpy(lpFileInformation, &info, sizeof info);
  return TRUE;
}

DWORD GetFileType(HANDLE hFile) {
  PosixHandle* p = LookupHandle(hFile, HandleKind::File);
  if (!p) return FILE_TYPE_UNKNOWN;
  struct stat st;
  if (sys::fstat(p->fd, &st) != 0) return FailWithErrno(static_cast<DWORD>(FILE_TYPE_UNKNOWN), errno);
  SetLastError(NO_ERROR);
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

BOOL CloseHandle(HANDLE hObject) {
  PosixHandle* p = FindHandle(hObject);
  if (!p || (p->kind != HandleKind::File && p->kind != HandleKind::Process))
    return FailWithCode(FALSE, ERROR_INVALID_HANDLE);
  int fd = p->fd;
  p->fd = -1;
  if (p->bDeleteOnClose && fd >= 0) {
    // Removed before the lock goes with the descriptor, and only while the
    // name is still this file's.
    struct stat stOpen, stNamed;
    if (sys::fstat(fd, &stOpen) == 0 && sys::lstat(p->strPath.c_str(), &stNamed) == 0 &&
        stOpen.st_dev == stNamed.st_dev && stOpen.st_ino == stNamed.st_ino)
      sys::unlink(p->strPath.c_str());
  }
  ReleaseHandle(hObject, p->kind);
  if (fd >= 0 && sys::close(fd) != 0 && errno != EINTR) return FailWithErrno(FALSE, errno);
  return TRUE;
}

BOOL SetFileValidData(HANDLE hFile, LONGLONG ValidDataLength) {
  // POSIX files have no valid-data length: everything not written reads as
  // zeros already. The call checks what Windows checks and changes nothing.
  PosixHandle* p = LookupHandle(hFile, HandleKind::File);
  if (!p) return FALSE;
  if (!p->bWritable) return FailWithCode(FALSE, ERROR_ACCESS_DENIED);
  struct stat st;
  if (sys::fstat(p->fd, &st) != 0) return FailWithErrno(FALSE, errno);
  if (ValidDataLength < 0 || ValidDataLength > st.st_size) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  return TRUE;
}

// Directory search. A name without wildcards finds that one entry.
namespace {

bool MatchesPattern(const char* szPattern, const char* szName) {
  const char* pStar = nullptr;
  const char* pResume = nullptr;
  while (*szName) {
    if (*szPattern == '?' || *szPattern == *szName) {
      ++szPattern;
      ++szName;
    } else if (*szPattern == '*') {
      pStar = szPattern++;
      pResume = szName;
    } else if (pStar) {
      szPattern = pStar + 1;
      szName = ++pResume;
    } else {
      return false;
    }
  }
  while (*szPattern == '*') ++szPattern;
  return *szPattern == '\0';
}

// Fills `pData` for the entry `szName` of `strFolder`. False when the entry
// is gone since the folder was read, so the search goes on to the next. An
// entry that cannot be examined otherwise is still delivered, by its name and
// the kind the folder gives it, with zero times and size.
bool FillFindData(const std::string& strFolder, const struct dirent* pEntry, LPWIN32_FIND_DATAW pData) {
  memset(pData, 0, sizeof *pData);
  const char* szName = pEntry->d_name;
  std::string strEntry = strFolder == "/" ? "/" + std::string(szName) : strFolder + "/" + szName;
  struct stat st;
  if (sys::lstat(strEntry.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    pData->dwFileAttributes = pEntry->d_type == DT_DIR ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  } else {
    bool bLink = S_ISLNK(st.st_mode);
    struct stat stTarget;
    if (bLink && sys::stat(strEntry.c_str(), &stTarget) == 0) st = stTarget;
    pData->dwFileAttributes = AttributesFromStat(st, bLink);
    pData->ftCreationTime = FileTimeFrom(st.st_ctim);
    pData->ftLastAccessTime = FileTimeFrom(st.st_atim);
    pData->ftLastWriteTime = FileTimeFrom(st.st_mtim);
    uint64_t u = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    pData->nFileSizeHigh = static_cast<DWORD>(u >> 32);
    pData->nFileSizeLow = static_cast<DWORD>(u);
  }
  quastor::CopyText(pData->cFileName, MAX_PATH, WideFromNative(szName, strlen(szName)).c_str());
  return true;
}

bool FindNext(PosixHandle* p, LPWIN32_FIND_DATAW pData) {
  for (;;) {
    errno = 0;
    struct dirent* pEntry = sys::readdir(p->pDir);
    if (!pEntry) return false;
    if (MatchesPattern(p->strPattern.c_str(), pEntry->d_name) && FillFindData(p->strPath, pEntry, pData)) return true;
  }
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  if (!lpFileName || !lpFindFileData) return FailWithCode(INVALID_HANDLE_VALUE, ERROR_INVALID_PARAMETER);
  std::string strPath = NativeFromWide(lpFileName);
  if (strPath.empty() || strPath.back() == '/') return FailWithCode(INVALID_HANDLE_VALUE, ERROR_FILE_NOT_FOUND);
  size_t nSlash = strPath.rfind('/');
  std::string strFolder = nSlash == std::string::npos ? "." : (nSlash == 0 ? "/" : strPath.substr(0, nSlash));
  std::string strPattern = nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);

  DIR* pDir = sys::opendir(strFolder.c_str());
  if (!pDir) return FailWithCode(INVALID_HANDLE_VALUE, SearchFolderError(errno, strFolder));
  PosixHandle* p = new PosixHandle(HandleKind::Find);
  p->pDir = pDir;
  p->strPath = strFolder;
  p->strPattern = strPattern;
  if (!FindNext(p, lpFindFileData)) {
    int nErrno = errno;
    HANDLE h = NewHandle(p);
    ReleaseHandle(h, HandleKind::Find);
    return nErrno ? FailWithErrno(INVALID_HANDLE_VALUE, nErrno) : FailWithCode(INVALID_HANDLE_VALUE, ERROR_FILE_NOT_FOUND);
  }
  return NewHandle(p);
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  PosixHandle* p = LookupHandle(hFindFile, HandleKind::Find);
  if (!p) return FALSE;
  if (!lpFindFileData) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  if (FindNext(p, lpFindFileData)) return TRUE;
  return errno ? FailWithErrno(FALSE, errno) : FailWithCode(FALSE, ERROR_NO_MORE_FILES);
}

BOOL FindClose(HANDLE hFindFile) { return ReleaseHandle(hFindFile, HandleKind::Find) ? TRUE : FALSE; }

// Attributes.

namespace {

DWORD AttributesOfPath(const std::string& strPath) {
  if (strPath.empty()) return FailWithCode(INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND);
  struct stat st;
  if (sys::lstat(strPath.c_str(), &st) != 0) return FailWithPathErrno(INVALID_FILE_ATTRIBUTES, errno, strPath);
  if (!S_ISLNK(st.st_mode)) return AttributesFromStat(st, false);
  struct stat stTarget;
  if (sys::stat(strPath.c_str(), &stTarget) == 0) return AttributesFromStat(stTarget, true);
  return AttributesFromStat(st, true);  // a link whose target is gone is still an entry
}

}  // namespace

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  if (!lpFileName) return FailWithCode(INVALID_FILE_ATTRIBUTES, ERROR_INVALID_PARAMETER);
  return AttributesOfPath(NativeFromWide(lpFileName));
}

DWORD GetFileAttributesA(LPCSTR lpFileName) {
  if (!lpFileName) return FailWithCode(INVALID_FILE_ATTRIBUTES, ERROR_INVALID_PARAMETER);
  return AttributesOfPath(lpFileName);
}

BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
  if (!lpFileName) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  std::string strPath = NativeFromWide(lpFileName);
  if (strPath.empty()) return FailWithCode(FALSE, ERROR_PATH_NOT_FOUND);
  struct stat st;
  if (sys::lstat(strPath.c_str(), &st) != 0) return FailWithPathErrno(FALSE, errno, strPath);
  if (S_ISLNK(st.st_mode)) return TRUE;  // what the link points to is left alone
  // The mode is read from and written to the entry that was opened, without
  // following a link put in its place meanwhile. A file its owner may not
  // read cannot be opened; it is changed by name, still without following.
  int fd = sys::open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0 && errno == ELOOP) return TRUE;
  if (fd >= 0 && sys::fstat(fd, &st) != 0) {
    int nErrno = errno;
    sys::close(fd);
    return FailWithErrno(FALSE, nErrno);
  }
  // Only the read-only bit has a POSIX form; the others are accepted and ignored.
  mode_t mode = st.st_mode & 07777;
  if (dwFileAttributes & FILE_ATTRIBUTE_READONLY) mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  else if (IsReadOnlyMode(mode)) mode |= S_IWUSR;
  if (mode == (st.st_mode & 07777)) {
    if (fd >= 0) sys::close(fd);
    return TRUE;
  }
  int nResult = fd >= 0 ? sys::fchmod(fd, mode) : sys::fchmodat(AT_FDCWD, strPath.c_str(), mode, AT_SYMLINK_NOFOLLOW);
  int nErrno = errno;
  if (fd >= 0) sys::close(fd);
  if (nResult != 0) {
    if (fd < 0 && nErrno == EOPNOTSUPP) return TRUE;  // a link swapped in meanwhile
    return FailWithPathErrno(FALSE, nErrno, strPath);
  }
  return TRUE;
}

// Copy.

namespace {

// Copies the regular file `strSource` to `strTarget`, never through a link at
// the target's name. A new target is created for its owner alone (0600, 0400
// from a read-only source, with the owner's execute bit from a program) and
// takes nothing else of the source's mode, nor its owner or set-ID bits; an overwritten one keeps its own mode without them, losing its
// write bits to a read-only source. With `bKeepMode`, as a move needs, the
// target takes the source's mode instead. Times are kept. Returns 0 or the
// Win32 code of the failure; a failed copy leaves no partial target, and
// anything at the name that is no regular file is refused and left alone.
DWORD CopyRegularFile(const std::string& strSource, const std::string& strTarget, bool bFailIfExists, bool bKeepMode,
                      LPPROGRESS_ROUTINE pfnProgress = nullptr, LPVOID pProgressData = nullptr) {
  // O_NONBLOCK: a FIFO without a writer (or a device) must not hold the
  // open; it has no effect on the regular file that is then copied.
  int fdSource = sys::open(strSource.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
  if (fdSource < 0) return Win32ErrorFromPathErrno(errno, strSource);
  struct stat stSource;
  if (sys::fstat(fdSource, &stSource) != 0) {
    int nErrno = errno;
    sys::close(fdSource);
    return Win32ErrorFromErrno(nErrno);
  }
  if (!S_ISREG(stSource.st_mode)) {
    sys::close(fdSource);
    return ERROR_ACCESS_DENIED;
  }

  // O_NONBLOCK again: an existing FIFO or device at the target's name is
  // refused below, never waited on.
  int nFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  bool bMadeTarget = true;  // no file was at the name: this call creates it
  if (bFailIfExists) {
    nFlags |= O_EXCL;  // atomic: whoever creates the name first wins
  } else {
    struct stat stTarget;
    if (sys::lstat(strTarget.c_str(), &stTarget) == 0) {
      if (S_ISDIR(stTarget.st_mode) || IsReadOnlyMode(stTarget.st_mode) ||
          (stTarget.st_dev == stSource.st_dev && stTarget.st_ino == stSource.st_ino)) {
        sys::close(fdSource);
        return S_ISDIR(stTarget.st_mode) || IsReadOnlyMode(stTarget.st_mode) ? ERROR_ACCESS_DENIED
                                                                              : ERROR_SHARING_VIOLATION;
      }
      bMadeTarget = false;
    }
    nFlags |= O_TRUNC;
  }
  int fdTarget = sys::open(strTarget.c_str(), nFlags, 0600);
  if (fdTarget < 0) {
    int nErrno = errno;
    sys::close(fdSource);
    return CreateFileError(nErrno, strTarget);
  }

  // The mode is decided from what was opened, not from what was looked at.
  int nErrno = 0;
  bool bRegularTarget = true;  // a failure removes what was opened only when it is a file
  struct stat stTarget;
  if (sys::fstat(fdTarget, &stTarget) != 0) nErrno = errno;
  else if (!S_ISREG(stTarget.st_mode)) {
    nErrno = EACCES;
    bRegularTarget = false;
  }
  mode_t modeNow = stTarget.st_mode & 07777;
  mode_t modeWanted = bKeepMode ? stSource.st_mode & 07777 : modeNow & 0777;
  // A program stays one, for its owner alone, as a Windows copy of a program runs.
  if (!bKeepMode && bMadeTarget && (stSource.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) modeWanted |= S_IXUSR;
  if (!bKeepMode && IsReadOnlyMode(stSource.st_mode)) modeWanted &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  // Set-ID bits an overwritten target had go before the new content comes.
  if (nErrno == 0 && !bKeepMode && (modeNow & (S_ISUID | S_ISGID))) {
    modeNow &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (sys::fchmod(fdTarget, modeNow) != 0) nErrno = errno;
  }
  CopyProgress progress = {pfnProgress, pProgressData, static_cast<LONGLONG>(stSource.st_size)};
  if (nErrno == 0) nErrno = CopyData(fdSource, fdTarget, pfnProgress ? &progress : nullptr);
  if (nErrno == 0 && modeWanted != modeNow && sys::fchmod(fdTarget, modeWanted) != 0) nErrno = errno;
  if (nErrno == 0) {
    struct timespec arrTimes[2] = {stSource.st_atim, stSource.st_mtim};
    sys::futimens(fdTarget, arrTimes);  // times are kept where the file system can
  }
  if (sys::close(fdTarget) != 0 && nErrno == 0 && errno != EINTR) nErrno = errno;
  sys::close(fdSource);
  if (nErrno != 0) {
    if (bRegularTarget) sys::unlink(strTarget.c_str());  // never leave a partial copy behind
    return nErrno == ECANCELED ? ERROR_REQUEST_ABORTED : Win32ErrorFromErrno(nErrno);
  }
  return ERROR_SUCCESS;
}

}  // namespace

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  if (!lpExistingFileName || !lpNewFileName) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  std::string strSource = NativeFromWide(lpExistingFileName);
  std::string strTarget = NativeFromWide(lpNewFileName);
  if (strSource.empty() || strTarget.empty()) return FailWithCode(FALSE, ERROR_PATH_NOT_FOUND);
  DWORD dwError = CopyRegularFile(strSource, strTarget, bFailIfExists != FALSE, false);
  return dwError == ERROR_SUCCESS ? TRUE : FailWithCode(FALSE, dwError);
}

BOOL CopyFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, LPPROGRESS_ROUTINE lpProgressRoutine, LPVOID lpData,
                 BOOL* /*pbCancel*/, DWORD dwCopyFlags) {
  if (!lpExistingFileName || !lpNewFileName || (dwCopyFlags & ~static_cast<DWORD>(COPY_FILE_FAIL_IF_EXISTS)))
    return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  std::string strSource = NativeFromWide(lpExistingFileName);
  std::string strTarget = NativeFromWide(lpNewFileName);
  if (strSource.empty() || strTarget.empty()) return FailWithCode(FALSE, ERROR_PATH_NOT_FOUND);
  DWORD dwError = CopyRegularFile(strSource, strTarget, (dwCopyFlags & COPY_FILE_FAIL_IF_EXISTS) != 0, false,
                                  lpProgressRoutine, lpData);
  return dwError == ERROR_SUCCESS ? TRUE : FailWithCode(FALSE, dwError);
}

void quastor::posix_test::SetCopyPieceSize(size_t cb) { g_cbCopyPiece = cb != 0 ? cb : size_t(64) << 20; }

void quastor::posix::SyncFolder(const std::string& strFolder) {
  int fd = sys::open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  sys::fsync(fd);
  sys::close(fd);
}

// Move and delete.


// renameat2 where the file system has it, else a hard link and an unlink,
// both of which fail on an existing name.
int quastor::posix::RenameNoReplace(const std::string& strSource, const std::string& strTarget) {
  constexpr unsigned kRenameNoReplace = 1;
  if (sys::renameat2(strSource.c_str(), strTarget.c_str(), kRenameNoReplace) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (sys::link(strSource.c_str(), strTarget.c_str()) == 0) {
    if (sys::unlink(strSource.c_str()) == 0) return 0;
    // The file must not stay at both names: undo the link and report.
    int nErrno = errno;
    sys::unlink(strTarget.c_str());
    return nErrno;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return errno;
  // No hard links here (a folder, or a file system without them).
  struct stat st;
  if (sys::lstat(strTarget.c_str(), &st) == 0) return EEXIST;
  return sys::rename(strSource.c_str(), strTarget.c_str()) == 0 ? 0 : errno;
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    if (!lpExistingFileName || (dwFlags & MOVEFILE_COPY_ALLOWED)) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
    return FailWithCode(FALSE, sys::geteuid() == 0 ? ERROR_NOT_SUPPORTED : ERROR_ACCESS_DENIED);
  }
  if (!lpExistingFileName || !lpNewFileName) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  std::string strSource = NativeFromWide(lpExistingFileName);
  std::string strTarget = NativeFromWide(lpNewFileName);
  if (strSource.empty() || strTarget.empty()) return FailWithCode(FALSE, ERROR_PATH_NOT_FOUND);
  struct stat stSource;
  if (sys::lstat(strSource.c_str(), &stSource) != 0) return FailWithPathErrno(FALSE, errno, strSource);

  int nErrno;
  if (dwFlags & MOVEFILE_REPLACE_EXISTING) {
    // Windows replaces neither a read-only file nor a directory.
    struct stat stTarget;
    if (sys::lstat(strTarget.c_str(), &stTarget) == 0 && !(stTarget.st_dev == stSource.st_dev && stTarget.st_ino == stSource.st_ino) &&
        (S_ISDIR(stTarget.st_mode) || (S_ISREG(stTarget.st_mode) && IsReadOnlyMode(stTarget.st_mode))))
      return FailWithCode(FALSE, ERROR_ACCESS_DENIED);
    nErrno = sys::rename(strSource.c_str(), strTarget.c_str()) == 0 ? 0 : errno;
  } else {
    nErrno = RenameNoReplace(strSource, strTarget);
  }
  if (nErrno == EXDEV && (dwFlags & MOVEFILE_COPY_ALLOWED) && !S_ISDIR(stSource.st_mode)) {
    // Another file system: copy, then remove the original.
    DWORD dwCopyError = CopyRegularFile(strSource, strTarget, (dwFlags & MOVEFILE_REPLACE_EXISTING) == 0, true);
    if (dwCopyError != ERROR_SUCCESS) return FailWithCode(FALSE, dwCopyError);
    if (sys::unlink(strSource.c_str()) != 0) return FailWithPathErrno(FALSE, errno, strSource);
    nErrno = 0;
  }
  if (nErrno != 0) return FailWithCode(FALSE, MoveError(nErrno, strSource));
  if (dwFlags & MOVEFILE_WRITE_THROUGH) SyncFolder(FolderOf(strTarget));
  return TRUE;
}

BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
  return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
  if (!lpFileName) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  std::string strPath = NativeFromWide(lpFileName);
  if (strPath.empty()) return FailWithCode(FALSE, ERROR_PATH_NOT_FOUND);
  struct stat st;
  if (sys::lstat(strPath.c_str(), &st) != 0) return FailWithPathErrno(FALSE, errno, strPath);
  if (S_ISDIR(st.st_mode)) return FailWithCode(FALSE, ERROR_ACCESS_DENIED);
  if (S_ISREG(st.st_mode) && IsReadOnlyMode(st.st_mode)) return FailWithCode(FALSE, ERROR_ACCESS_DENIED);
  if (sys::unlink(strPath.c_str()) != 0) return FailWithPathErrno(FALSE, errno, strPath);
  return TRUE;
}

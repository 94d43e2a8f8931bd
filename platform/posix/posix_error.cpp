// The last-error code and the one mapping from errno to Win32 error codes.
#include "platform/posix/posix_internal.h"


namespace {
// Each thread keeps its own pair of code and status. The two are written together, so a status
// never outlives the error it was stored with.
thread_local DWORD t_dwLastError = ERROR_SUCCESS;
thread_local NTSTATUS t_nLastStatus = 0;
}

DWORD GetLastError() { return t_dwLastError; }

void SetLastError(DWORD dwErrCode) {
  t_dwLastError = dwErrCode;
  t_nLastStatus = 0;
}

NTSTATUS RtlGetLastNtStatus() { return t_nLastStatus; }

namespace quastor {
namespace posix {

void SetLastErrorAndStatus(DWORD dwErrCode, NTSTATUS nStatus) {
  // SetLastError zeroes the status, so it has to run before the status is stored; the other way
  // round the status would be lost.
  SetLastError(dwErrCode);
  t_nLastStatus = nStatus;
}

}  // namespace posix
}  // namespace quastor

namespace quastor {
namespace posix {

DWORD Win32ErrorFromErrno(int nErrno) {
  switch (nErrno) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOSPC: return ERROR_DISK_FULL;
    case EDQUOT: return ERROR_DISK_QUOTA_EXCEEDED;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EBUSY: return ERROR_BUSY;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, which is why WriterLockError picks it out
    // before coming here.
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EMLINK: return ERROR_TOO_MANY_LINKS;
    case EIO: return ERROR_IO_DEVICE;
    case EFAULT: return ERROR_NOACCESS;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case ESPIPE: return ERROR_INVALID_PARAMETER;
    // An errno without a case still gives a nonzero code, so a failure cannot pass for
    // ERROR_SUCCESS.
    default: return ERROR_INVALID_FUNCTION;
  }
}

namespace {

// Whether the entry named `strPath` (trailing slashes dropped, a link not
// followed) exists and is no directory.
bool IsThereButNoFolder(std::string strPath) {
  while (strPath.size() > 1 && strPath.back() == '/') strPath.pop_back();
  struct stat st;
  return sys::lstat(strPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// The general table would turn EEXIST into ERROR_ALREADY_EXISTS.
DWORD CreateFileError(int nErrno, const std::string& strPath) {
  return nErrno == EEXIST ? ERROR_FILE_EXISTS : Win32ErrorFromPathErrno(nErrno, strPath);
}

DWORD WriterLockError(int nErrno) { return nErrno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : Win32ErrorFromErrno(nErrno); }

DWORD SearchFolderError(int nErrno, const std::string& strFolder) {
  // A missing folder is passed on as ENOTDIR, which gives ERROR_PATH_NOT_FOUND even when its
  // parent exists.
  return Win32ErrorFromPathErrno(nErrno == ENOENT ? ENOTDIR : nErrno, strFolder);
}

DWORD MakeFolderError(int nErrno, const std::string& strPath) {
  return nErrno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromPathErrno(nErrno, strPath);
}

DWORD RemoveFolderError(int nErrno, const std::string& strPath) {
  // POSIX lets rmdir report a folder that is not empty with either errno.
  if (nErrno == ENOTEMPTY || nErrno == EEXIST) return ERROR_DIR_NOT_EMPTY;
  // ENOTDIR can also come from an earlier part of the path. For "/a/file/x", where "file" is a
  // plain file, lstat fails too and the result is ERROR_PATH_NOT_FOUND.
  if (nErrno == ENOTDIR && IsThereButNoFolder(strPath)) return ERROR_DIRECTORY;
  return Win32ErrorFromPathErrno(nErrno, strPath);
}

DWORD ChangeFolderError(int nErrno, const std::string& strPath) {
  if (nErrno == ENOTDIR) {
    struct stat st;
    // stat follows links, as chdir does, so a link to a plain file also gives ERROR_DIRECTORY.
    if (sys::stat(strPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
  }
  return Win32ErrorFromPathErrno(nErrno, strPath);
}

DWORD MoveError(int nErrno, const std::string& strSource) {
  if (nErrno == ENOENT) {
    struct stat st;
    // ENOENT from a rename may concern either end. If the source is there, the target's folder is
    // what is missing; lstat lets a dangling link count as a source that exists.
    if (sys::lstat(strSource.c_str(), &st) != 0) return Win32ErrorFromPathErrno(ENOENT, strSource);
    return ERROR_PATH_NOT_FOUND;
  }
  return Win32ErrorFromErrno(nErrno);
}

DWORD SpawnError(int nErrno, const std::string& strProgram, const std::string& strDirectory) {
  // ENOENT may mean the working directory or the program, so the directory, when one is given, is
  // ruled out first.
  if (nErrno == ENOENT && !strDirectory.empty()) {
    struct stat st;
    if (sys::stat(strDirectory.c_str(), &st) != 0) return ERROR_DIRECTORY;
  }
  return Win32ErrorFromPathErrno(nErrno, strProgram);
}

DWORD Win32ErrorFromPathErrno(int nErrno, const std::string& strPath) {
  if (nErrno != ENOENT) return Win32ErrorFromErrno(nErrno);
  // The entry is missing; is its folder there?
  std::string strFolder = strPath;
  while (strFolder.size() > 1 && strFolder.back() == '/') strFolder.pop_back();
  size_t nSlash = strFolder.rfind('/');
  if (nSlash == std::string::npos) return ERROR_FILE_NOT_FOUND;  // the current directory
  // "/a/b/" was cut to "/a/b" and now becomes "/a"; for "/x" the slash is at 0 and one character
  // is kept, the root.
  strFolder.resize(nSlash == 0 ? 1 : nSlash);
  struct stat st;
  if (sys::stat(strFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}

}  // namespace posix
}  // namespace quastor

// The last-error code and the one mapping from errno to Win32 error codes.
#include "platform/posix/posix_internal.h"

#include <mutex>
#include <unordered_set>

namespace {
thread_local DWORD t_dwLastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_dwLastError; }

void SetLastError(DWORD dwErrCode) { t_dwLastError = dwErrCode; }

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
    default: return ERROR_INVALID_FUNCTION;
  }
}

DWORD Win32ErrorFromPathErrno(int nErrno, const std::string& strPath) {
  if (nErrno != ENOENT) return Win32ErrorFromErrno(nErrno);
  // The entry is missing; is its folder there?
  std::string strFolder = strPath;
  while (strFolder.size() > 1 && strFolder.back() == '/') strFolder.pop_back();
  size_t nSlash = strFolder.rfind('/');
  if (nSlash == std::string::npos) return ERROR_FILE_NOT_FOUND;  // the current directory
  strFolder.resize(nSlash == 0 ? 1 : nSlash);
  struct stat st;
  if (sys::stat(strFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}

namespace {

std::mutex g_handlesLock;                      // guards g_liveHandles
std::unordered_set<PosixHandle*> g_liveHandles;  // every handle not yet released

}  // namespace

HANDLE NewHandle(PosixHandle* pHandle) {
  std::lock_guard<std::mutex> lock(g_handlesLock);
  g_liveHandles.insert(pHandle);
  return static_cast<HANDLE>(pHandle);
}

PosixHandle* FindHandle(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  std::lock_guard<std::mutex> lock(g_handlesLock);
  auto it = g_liveHandles.find(static_cast<PosixHandle*>(h));
  return it == g_liveHandles.end() ? nullptr : *it;
}

PosixHandle* LookupHandle(HANDLE h, HandleKind kind) {
  PosixHandle* p = FindHandle(h);
  if (!p || p->kind != kind) return FailWithCode<PosixHandle*>(nullptr, ERROR_INVALID_HANDLE);
  return p;
}

bool ReleaseHandle(HANDLE h, HandleKind kind) {
  PosixHandle* p = LookupHandle(h, kind);
  if (!p) return false;
  {
    std::lock_guard<std::mutex> lock(g_handlesLock);
    g_liveHandles.erase(p);
  }
  if (p->fd >= 0) sys::close(p->fd);
  if (p->pDir) sys::closedir(p->pDir);
  delete p;
  return true;
}

}  // namespace posix
}  // namespace quastor

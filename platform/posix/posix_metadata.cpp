// The installed file's owner and mode on POSIX.
#include "platform/posix/posix_internal.h"  // first: it asks system.h for the POSIX headers

#include "platform/file_metadata.h"

#include <vector>

using namespace quastor::posix;

namespace quastor {

namespace {

// Gives the regular file open as `fd` the old file's owner, group and mode;
// see KeepOldFileMetadata. Returns 0 or the errno of the failure.
int KeepOldMetadataOn(int fd, const std::string& strOld) {
  struct stat stStaged;
  if (sys::fstat(fd, &stStaged) != 0) return errno;
  if (!S_ISREG(stStaged.st_mode)) return EINVAL;

  // The old file as it is: a link or any other kind of entry lends nothing,
  // and the copy then keeps its own bits without the two that act for others.
  struct stat stOld;
  if (sys::lstat(strOld.c_str(), &stOld) != 0 || !S_ISREG(stOld.st_mode)) {
    mode_t mode = stStaged.st_mode & 01777;
    return mode == (stStaged.st_mode & 07777) || sys::fchmod(fd, mode) == 0 ? 0 : errno;
  }
  const mode_t kSetIds = S_ISUID | S_ISGID;
  mode_t modeSetIds = stOld.st_mode & kSetIds;
  if (stStaged.st_uid != stOld.st_uid || stStaged.st_gid != stOld.st_gid) {
    if (sys::fchown(fd, stOld.st_uid, stOld.st_gid) != 0) {
      // Not allowed to give the file away: keep its group where we may, and
      // drop each bit that would run it as someone it does not belong to.
      modeSetIds &= ~static_cast<mode_t>(S_ISUID);
      if (stStaged.st_gid != stOld.st_gid && sys::fchown(fd, static_cast<uid_t>(-1), stOld.st_gid) != 0)
        modeSetIds &= ~static_cast<mode_t>(S_ISGID);
    }
  }
  // The permissions first, then the set-ID bits alone and last, so that no
  // moment has them on a file whose owner or mode is not yet final.
  mode_t modePermissions = stOld.st_mode & 01777;
  if (sys::fchmod(fd, modePermissions) != 0) return errno;
  if (modeSetIds != 0 && sys::fchmod(fd, modePermissions | modeSetIds) != 0) return errno;
  return 0;
}

}  // namespace

BOOL KeepOldFileMetadata(LPCWSTR tszStaged, LPCWSTR tszOld) {
  if (!tszStaged || !tszOld) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  std::string strStaged = NativeFromWide(tszStaged);
  int fd;
  do {
    fd = sys::open(strStaged.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailWithPathErrno(FALSE, errno, strStaged);
  int nErrno = KeepOldMetadataOn(fd, NativeFromWide(tszOld));
  sys::close(fd);
  return nErrno == 0 ? TRUE : FailWithErrno(FALSE, nErrno);
}

BOOL KeepOldFileMetadataOf(HANDLE hStaged, LPCWSTR tszOld) {
  if (!tszOld) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  PosixHandle* p = LookupHandle(hStaged, HandleKind::File);
  if (!p) return FALSE;
  int nErrno = KeepOldMetadataOn(p->fd, NativeFromWide(tszOld));
  return nErrno == 0 ? TRUE : FailWithErrno(FALSE, nErrno);
}

BOOL GiveAddedFileMode(LPCWSTR tszStaged, LPCWSTR tszDownload) {
  if (!tszStaged || !tszDownload) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  struct stat stDownload;
  if (sys::lstat(NativeFromWide(tszDownload).c_str(), &stDownload) != 0 || !S_ISREG(stDownload.st_mode)) return TRUE;
  std::string strStaged = NativeFromWide(tszStaged);
  int fd;
  do {
    fd = sys::open(strStaged.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailWithPathErrno(FALSE, errno, strStaged);
  struct stat stStaged;
  int nErrno = 0;
  if (sys::fstat(fd, &stStaged) != 0)
    nErrno = errno;
  else if (!S_ISREG(stStaged.st_mode))
    nErrno = EINVAL;
  else if (sys::fchmod(fd, stDownload.st_mode & 0755) != 0)
    nErrno = errno;
  sys::close(fd);
  return nErrno == 0 ? TRUE : FailWithErrno(FALSE, nErrno);
}

namespace {

// The folder that holds `strPath` ("." for a bare name).
std::string ParentOf(std::string strPath) {
  while (strPath.size() > 1 && strPath.back() == '/') strPath.pop_back();
  size_t nSlash = strPath.rfind('/');
  if (nSlash == std::string::npos) return ".";
  return nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

}  // namespace

BOOL CreateFolderLikeParent(LPCWSTR tszFolder) {
  if (!tszFolder) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  std::string strFolder = NativeFromWide(tszFolder);
  struct stat stParent;
  if (sys::stat(ParentOf(strFolder).c_str(), &stParent) != 0) return FailWithPathErrno(FALSE, errno, strFolder);
  SECURITY_ATTRIBUTES security = {sizeof(security), nullptr, FALSE};
  if (!CreateDirectoryW(tszFolder, &security)) return FALSE;
  int fd;
  do {
    fd = sys::open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  int nErrno = fd < 0 ? errno : 0;
  if (fd >= 0) {
    if (sys::fchmod(fd, stParent.st_mode & 0755) != 0) nErrno = errno;
    sys::close(fd);
  }
  if (nErrno == 0) return TRUE;
  sys::rmdir(strFolder.c_str());
  return FailWithErrno(FALSE, nErrno);
}

BOOL ShareReadingAsFolder(HANDLE hFile, LPCWSTR tszFolder) {
  PosixHandle* p = LookupHandle(hFile, HandleKind::File);
  if (!p) return FALSE;
  struct stat stFolder = {}, stFile;
  if (tszFolder) {
    std::string strFolder = NativeFromWide(tszFolder);
    if (sys::stat(strFolder.c_str(), &stFolder) != 0) return FailWithPathErrno(FALSE, errno, strFolder);
  }
  if (sys::fstat(p->fd, &stFile) != 0) return FailWithErrno(FALSE, errno);
  mode_t mode = (stFile.st_mode & 0600) | (stFolder.st_mode & 0044);
  if (mode != (stFile.st_mode & 07777) && sys::fchmod(p->fd, mode) != 0) return FailWithErrno(FALSE, errno);
  return TRUE;
}

BOOL IsFolderKeptFromOthers(LPCWSTR tszFolder) {
  if (!tszFolder) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  std::string strFolder = NativeFromWide(tszFolder);
  struct stat st;
  if (sys::stat(strFolder.c_str(), &st) != 0) return FailWithPathErrno(FALSE, errno, strFolder);
  bool bOwned = st.st_uid == 0 || st.st_uid == sys::geteuid();
  bool bKept = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
  return S_ISDIR(st.st_mode) && bOwned && bKept ? TRUE : FailWithCode(FALSE, ERROR_ACCESS_DENIED);
}

BOOL IsFileKeptFromOthers(HANDLE hFile, LPCWSTR tszPath) {
  PosixHandle* p = LookupHandle(hFile, HandleKind::File);
  if (!p) return FALSE;
  if (!tszPath) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  std::string strPath = NativeFromWide(tszPath);
  if (strPath.empty() || strPath[0] != '/') return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  const uid_t uidSelf = sys::geteuid();
  auto owned = [&](const struct stat& st) { return st.st_uid == 0 || st.st_uid == uidSelf; };
  struct stat stFile, stEntry;
  if (sys::fstat(p->fd, &stFile) != 0) return FailWithErrno(FALSE, errno);
  if (!S_ISREG(stFile.st_mode) || !owned(stFile) || (stFile.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return FailWithCode(FALSE, ERROR_ACCESS_DENIED);
  // Each folder from the root down, as it is (a link is no folder here).
  for (size_t nSlash = 0; nSlash != std::string::npos; nSlash = strPath.find('/', nSlash + 1)) {
    std::string strFolder = nSlash == 0 ? std::string("/") : strPath.substr(0, nSlash);
    if (nSlash + 1 == strPath.size()) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);  // a path ending in '/'
    if (sys::lstat(strFolder.c_str(), &stEntry) != 0) return FailWithPathErrno(FALSE, errno, strFolder);
    bool bKept = (stEntry.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (stEntry.st_mode & S_ISVTX) != 0;
    if (!S_ISDIR(stEntry.st_mode) || !owned(stEntry) || !bKept) return FailWithCode(FALSE, ERROR_ACCESS_DENIED);
  }
  // The name must still reach the file that was opened, not a link to it.
  if (sys::lstat(strPath.c_str(), &stEntry) != 0) return FailWithPathErrno(FALSE, errno, strPath);
  if (!S_ISREG(stEntry.st_mode) || stEntry.st_dev != stFile.st_dev || stEntry.st_ino != stFile.st_ino)
    return FailWithCode(FALSE, ERROR_ACCESS_DENIED);
  return TRUE;
}

std::wstring MakePrivateFolder(const std::wstring& strParent, const wchar_t* tszPrefix) {
  std::string strTemplate = NativeFromWide((strParent + tszPrefix).c_str()) + "XXXXXX";
  std::vector<char> buffer(strTemplate.begin(), strTemplate.end());
  buffer.push_back('\0');
  if (!sys::mkdtemp(buffer.data())) return FailWithErrno(std::wstring(), errno);
  std::string strFolder(buffer.data());
  // Made as this user's, 0700; what is at the name now must still be that.
  struct stat st;
  if (sys::lstat(strFolder.c_str(), &st) != 0) return FailWithPathErrno(std::wstring(), errno, strFolder);
  if (!S_ISDIR(st.st_mode) || st.st_uid != sys::geteuid() || (st.st_mode & 077) != 0)
    return FailWithCode(std::wstring(), ERROR_ACCESS_DENIED);
  return WideFromNative(strFolder);
}

BOOL QueryOwnerUserId(LPCWSTR tszPath, DWORD* pdwUserId) {
  if (!tszPath || !pdwUserId) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  std::string strPath = NativeFromWide(tszPath);
  struct stat st;
  if (sys::lstat(strPath.c_str(), &st) != 0) return FailWithPathErrno(FALSE, errno, strPath);
  *pdwUserId = static_cast<DWORD>(st.st_uid);
  return TRUE;
}

}  // namespace quastor

// The installed file's owner and mode on POSIX.
#include "platform/posix/posix_internal.h"  // first: it asks system.h for the POSIX headers

#include "platform/file_metadata.h"

using namespace quastor::posix;

namespace quastor {

BOOL KeepOldFileMetadata(LPCWSTR tszStaged, LPCWSTR tszOld) {
  if (!tszStaged || !tszOld) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  std::string strStaged = NativeFromWide(tszStaged);
  int fd;
  do {
    fd = sys::open(strStaged.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailWithPathErrno(FALSE, errno, strStaged);
  struct stat stStaged;
  if (sys::fstat(fd, &stStaged) != 0 || !S_ISREG(stStaged.st_mode)) {
    int nErrno = S_ISREG(stStaged.st_mode) ? errno : EINVAL;
    sys::close(fd);
    return FailWithErrno(FALSE, nErrno);
  }

  // The old file as it is: a link or any other kind of entry lends nothing,
  // and the copy then keeps its own bits without the two that act for others.
  struct stat stOld;
  std::string strOld = NativeFromWide(tszOld);
  mode_t mode;
  if (sys::lstat(strOld.c_str(), &stOld) == 0 && S_ISREG(stOld.st_mode)) {
    mode = stOld.st_mode & 07777;
    if (stStaged.st_uid != stOld.st_uid || stStaged.st_gid != stOld.st_gid) {
      if (sys::fchown(fd, stOld.st_uid, stOld.st_gid) != 0) {
        // Not allowed to give the file away: keep its group where we may,
        // and drop the bits that would run it as someone it no longer is.
        mode &= ~static_cast<mode_t>(S_ISUID);
        if (stStaged.st_gid != stOld.st_gid && sys::fchown(fd, static_cast<uid_t>(-1), stOld.st_gid) != 0)
          mode &= ~static_cast<mode_t>(S_ISGID);
      }
    }
  } else {
    mode = stStaged.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  }
  if (sys::fchmod(fd, mode) != 0) {
    int nErrno = errno;
    sys::close(fd);
    return FailWithErrno(FALSE, nErrno);
  }
  sys::close(fd);
  return TRUE;
}

}  // namespace quastor

// Directories and the current directory on POSIX, and the shell's delete of
// files and whole trees.
#include "platform/posix/posix_internal.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

using namespace quastor::posix;

namespace {

// The path without trailing slashes (the root stays "/"), so that a symbolic
// link named with a trailing slash is still seen as the link itself.
std::string WithoutTrailingSlashes(std::string strPath) {
  while (strPath.size() > 1 && strPath.back() == '/') strPath.pop_back();
  return strPath;
}

}  // namespace

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  if (!lpPathName) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  std::string strPath = NativeFromWide(lpPathName);
  if (strPath.empty()) return FailWithCode(FALSE, ERROR_PATH_NOT_FOUND);
  // A caller that gives security attributes asks for a folder of its own.
  if (sys::mkdir(strPath.c_str(), lpSecurityAttributes ? 0700 : 0777) != 0)
    return FailWithCode(FALSE, MakeFolderError(errno, strPath));
  return TRUE;
}

DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
  const char* szTmp = getenv("TMPDIR");
  std::string strFolder = szTmp && szTmp[0] == '/' ? szTmp : "/tmp";
  if (strFolder.back() != '/') strFolder += '/';
  std::wstring str = WideFromNative(strFolder);
  if (str.size() + 1 > nBufferLength) return static_cast<DWORD>(str.size() + 1);
  if (!lpBuffer) return FailWithCode(0, ERROR_INVALID_PARAMETER);
  wmemcpy(lpBuffer, str.c_str(), str.size() + 1);
  return static_cast<DWORD>(str.size());
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
  if (!lpPathName) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  std::string strPath = NativeFromWide(lpPathName);
  if (strPath.empty()) return FailWithCode(FALSE, ERROR_PATH_NOT_FOUND);
  if (sys::rmdir(strPath.c_str()) == 0) return TRUE;
  return FailWithCode(FALSE, RemoveFolderError(errno, strPath));
}

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
  std::vector<char> buffer(4096);
  while (sys::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return FailWithErrno(0u, errno);
    buffer.resize(buffer.size() * 2);
  }
  std::wstring strDirectory = WideFromNative(buffer.data(), strlen(buffer.data()));
  DWORD cchDirectory = static_cast<DWORD>(strDirectory.size());
  if (cchDirectory >= nBufferLength || !lpBuffer) return cchDirectory + 1;  // the size needed, terminator included
  memcpy(lpBuffer, strDirectory.c_str(), (strDirectory.size() + 1) * sizeof(wchar_t));
  return cchDirectory;
}

BOOL SetCurrentDirectoryW(LPCWSTR lpPathName) {
  if (!lpPathName) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  std::string strPath = NativeFromWide(lpPathName);
  if (strPath.empty()) return FailWithCode(FALSE, ERROR_PATH_NOT_FOUND);
  if (sys::chdir(strPath.c_str()) == 0) return TRUE;
  return FailWithCode(FALSE, ChangeFolderError(errno, strPath));
}

namespace {

// Removes everything inside the open directory `fdFolder` (which this call
// takes over and closes), never following a symbolic link: a link is
// unlinked as a link, and a subdirectory is opened with O_NOFOLLOW so that a
// link swapped in meanwhile is refused rather than walked. A folder without
// write permission is made writable first, as Windows' read-only attribute
// does not keep a folder's entries from being deleted. Returns 0 or an errno.
int EmptyFolder(int fdFolder) {
  DIR* pDir = sys::fdopendir(fdFolder);
  if (!pDir) {
    int nErrno = errno;
    sys::close(fdFolder);
    return nErrno;
  }
  // The names are read first: removing entries while the folder is being
  // read may make the reading skip some.
  std::vector<std::string> arrNames;
  int nResult = 0;
  for (;;) {
    errno = 0;
    struct dirent* pEntry = sys::readdir(pDir);
    if (!pEntry) {
      nResult = errno;
      break;
    }
    if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0) arrNames.push_back(pEntry->d_name);
  }
  bool bMadeWritable = false;
  for (size_t i = 0; nResult == 0 && i < arrNames.size(); ++i) {
    const char* szName = arrNames[i].c_str();
    struct stat st;
    if (sys::fstatat(fdFolder, szName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) nResult = errno;  // ENOENT: gone meanwhile
      continue;
    }
    int nFlags = 0;
    if (S_ISDIR(st.st_mode)) {
      int fdChild = sys::openat(fdFolder, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
      if (fdChild >= 0) {
        nResult = EmptyFolder(fdChild);
        if (nResult != 0) continue;
        nFlags = AT_REMOVEDIR;
      } else if (errno != ELOOP && errno != ENOTDIR) {
        nResult = errno;
        continue;
      }
      // ELOOP or ENOTDIR: no longer a directory; it is unlinked as it is now.
    }
    int nRemoved = sys::unlinkat(fdFolder, szName, nFlags);
    if (nRemoved != 0 && errno == EACCES && !bMadeWritable) {
      struct stat stFolder;
      if (sys::fstat(fdFolder, &stFolder) == 0 && sys::fchmod(fdFolder, (stFolder.st_mode & 07777) | S_IWUSR | S_IXUSR) == 0) {
        bMadeWritable = true;
        nRemoved = sys::unlinkat(fdFolder, szName, nFlags);
      }
    }
    if (nRemoved != 0 && errno != ENOENT) nResult = errno;
  }
  sys::closedir(pDir);  // closes fdFolder as well
  return nResult;
}

// Deletes one name: a file or link by unlinking it, a directory with all it
// holds. Returns 0 or a Win32 error code.
int DeleteTree(const std::string& strPath) {
  struct stat st;
  if (sys::lstat(strPath.c_str(), &st) != 0) return static_cast<int>(Win32ErrorFromPathErrno(errno, strPath));
  if (!S_ISDIR(st.st_mode)) {
    if (sys::unlink(strPath.c_str()) != 0) return static_cast<int>(Win32ErrorFromPathErrno(errno, strPath));
    return 0;
  }
  int fd = sys::open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return static_cast<int>(Win32ErrorFromPathErrno(errno, strPath));
  int nErrno = EmptyFolder(fd);
  if (nErrno == 0 && sys::rmdir(strPath.c_str()) != 0) nErrno = errno;
  return nErrno == 0 ? 0 : static_cast<int>(Win32ErrorFromErrno(nErrno));
}

}  // namespace

namespace quastor {
namespace posix {

// FO_DELETE: every name of the double-zero-terminated pFrom list, files and
// whole trees, read-only entries included. All names must exist before
// anything is deleted; the first failure ends the operation. Names are taken
// literally (no wildcards). Returns 0 or a non-zero code.
int ShellDelete(LPSHFILEOPSTRUCTW lpFileOp) {
  if (!lpFileOp->pFrom || !*lpFileOp->pFrom) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> arrPaths;
  for (const wchar_t* p = lpFileOp->pFrom; *p; p += wcslen(p) + 1)
    arrPaths.push_back(WithoutTrailingSlashes(NativeFromWide(p)));
  for (const std::string& strPath : arrPaths) {
    struct stat st;
    if (sys::lstat(strPath.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  }
  for (const std::string& strPath : arrPaths) {
    int nResult = DeleteTree(strPath);
    if (nResult != 0) return nResult;
  }
  return 0;
}

}  // namespace posix
}  // namespace quastor

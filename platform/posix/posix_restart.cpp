// The Restart Manager's file subset on POSIX: a session's files, and the
// processes that hold them, found in /proc. A process holds a file when one
// of its open descriptors is that file, or the program it runs is: the same
// device and inode, so a renamed, moved or deleted name still counts.
#include "platform/posix/posix_internal.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

using namespace quastor::posix;

namespace {

// The files registered with one session, by device and inode; a file that
// could not be found when it was registered is held by nobody.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId& other) const { return dev == other.dev && ino == other.ino; }
};

struct Session {
  std::vector<FileId> arrFiles;  // what RmRegisterResources added, in order
};

std::mutex g_lock;                      // guards what follows
std::map<DWORD, Session> g_mapSessions;  // live sessions by handle
DWORD g_dwNextSession = 0;              // the handle the next session gets, less one

// The process id an entry of /proc names, or 0 for an entry that is none.
pid_t ProcessIdOf(const char* szName) {
  if (!*szName) return 0;
  long long n = 0;
  for (const char* p = szName; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + (*p - '0');
    if (n > 0x7FFFFFFF) return 0;
  }
  return static_cast<pid_t>(n);
}

// Whether the file behind `strLink` (a link of /proc that stat follows to the
// open file itself) is one of `arrFiles`.
bool IsOneOf(const std::string& strLink, const std::vector<FileId>& arrFiles) {
  struct stat st;
  if (sys::stat(strLink.c_str(), &st) != 0) return false;
  FileId id = {st.st_dev, st.st_ino};
  for (const FileId& file : arrFiles)
    if (file == id) return true;
  return false;
}

// Whether the process behind the folder `strProcess` ("/proc/<pid>") runs one
// of the files or has one open. Descriptors that cannot be listed (another
// user's process, one that has just ended) hide nothing else.
bool HoldsAnyOf(const std::string& strProcess, const std::vector<FileId>& arrFiles) {
  if (IsOneOf(strProcess + "/exe", arrFiles)) return true;
  std::string strFolder = strProcess + "/fd";
  DIR* pDir = sys::opendir(strFolder.c_str());
  if (!pDir) return false;
  bool bHolds = false;
  while (struct dirent* pEntry = sys::readdir(pDir)) {
    if (pEntry->d_name[0] == '.') continue;
    if (IsOneOf(strFolder + "/" + pEntry->d_name, arrFiles)) {
      bHolds = true;
      break;
    }
  }
  sys::closedir(pDir);
  return bHolds;
}

// Reads up to `cb` bytes of the small file `strPath`; empty when it cannot be read.
std::string ReadSmallFile(const std::string& strPath, size_t cb) {
  int fd = sys::open(strPath.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return std::string();
  std::string strText(cb, '\0');
  ssize_t n = sys::read(fd, &strText[0], cb);
  sys::close(fd);
  strText.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return strText;
}

// The name a user knows the process by: the file name of the program it
// runs, or, where that link cannot be read, its command name.
std::wstring ProgramNameOf(const std::string& strProcess) {
  char szTarget[4096];
  ssize_t cch = sys::readlink((strProcess + "/exe").c_str(), szTarget, sizeof szTarget);
  if (cch > 0 && static_cast<size_t>(cch) < sizeof szTarget) {
    std::string strTarget(szTarget, static_cast<size_t>(cch));
    // A program whose file is gone reads as "<path> (deleted)".
    const char kDeleted[] = " (deleted)";
    if (strTarget.size() > sizeof kDeleted - 1 &&
        strTarget.compare(strTarget.size() - (sizeof kDeleted - 1), sizeof kDeleted - 1, kDeleted) == 0)
      strTarget.resize(strTarget.size() - (sizeof kDeleted - 1));
    size_t nSlash = strTarget.rfind('/');
    std::string strName = nSlash == std::string::npos ? strTarget : strTarget.substr(nSlash + 1);
    if (!strName.empty()) return WideFromNative(strName);
  }
  std::string strCommand = ReadSmallFile(strProcess + "/comm", 64);
  while (!strCommand.empty() && strCommand.back() == '\n') strCommand.pop_back();
  return WideFromNative(strCommand);
}

// The record of one holding process, its name cut to the field's length.
RM_PROCESS_INFO ProcessInfo(pid_t pid, const std::wstring& strName) {
  RM_PROCESS_INFO info;
  std::memset(&info, 0, sizeof info);
  info.Process.dwProcessId = static_cast<DWORD>(pid);
  size_t cch = strName.size() < CCH_RM_MAX_APP_NAME ? strName.size() : CCH_RM_MAX_APP_NAME;
  std::wmemcpy(info.strAppName, strName.data(), cch);
  info.strAppName[cch] = L'\0';
  info.ApplicationType = RmUnknownApp;
  info.TSSessionId = RM_INVALID_TS_SESSION;
  info.bRestartable = FALSE;
  return info;
}

// Every process that holds one of `arrFiles`, in the order /proc lists them;
// 0, or the Win32 code of why /proc cannot be listed.
DWORD FindHolders(const std::vector<FileId>& arrFiles, std::vector<RM_PROCESS_INFO>& arrHolders) {
  arrHolders.clear();
  if (arrFiles.empty()) return ERROR_SUCCESS;
  DIR* pDir = sys::opendir("/proc");
  if (!pDir) return Win32ErrorFromErrno(errno);
  while (struct dirent* pEntry = sys::readdir(pDir)) {
    pid_t pid = ProcessIdOf(pEntry->d_name);
    if (pid == 0) continue;
    std::string strProcess = std::string("/proc/") + pEntry->d_name;
    if (HoldsAnyOf(strProcess, arrFiles)) arrHolders.push_back(ProcessInfo(pid, ProgramNameOf(strProcess)));
  }
  sys::closedir(pDir);
  return ERROR_SUCCESS;
}

FARPROC AsProc(void (*pfn)()) { return reinterpret_cast<FARPROC>(pfn); }

}  // namespace

DWORD WINAPI RmStartSession(DWORD* pSessionHandle, DWORD dwSessionFlags, WCHAR strSessionKey[]) {
  if (!pSessionHandle || !strSessionKey || dwSessionFlags != 0) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(g_lock);
  DWORD dwSession = ++g_dwNextSession;
  g_mapSessions[dwSession] = Session();
  // A key of its own per session: the handle's digits, padded with zeros.
  for (int i = 0; i < CCH_RM_SESSION_KEY; ++i) {
    int nShift = (CCH_RM_SESSION_KEY - 1 - i) * 4;
    strSessionKey[i] = nShift < 32 ? L"0123456789abcdef"[(dwSession >> nShift) & 0xF] : L'0';
  }
  strSessionKey[CCH_RM_SESSION_KEY] = L'\0';
  *pSessionHandle = dwSession;
  return ERROR_SUCCESS;
}

DWORD WINAPI RmRegisterResources(DWORD dwSessionHandle, UINT nFiles, LPCWSTR rgsFileNames[], UINT nApplications,
                                 RM_UNIQUE_PROCESS rgApplications[], UINT nServices, LPCWSTR rgsServiceNames[]) {
  if ((nFiles && !rgsFileNames) || (nApplications && !rgApplications) || (nServices && !rgsServiceNames))
    return ERROR_INVALID_PARAMETER;
  for (UINT i = 0; i < nFiles; ++i)
    if (!rgsFileNames[i]) return ERROR_INVALID_PARAMETER;
  // Looked up before the session is locked: stat may wait on a slow disk.
  std::vector<FileId> arrFound;
  for (UINT i = 0; i < nFiles; ++i) {
    struct stat st;
    if (sys::stat(NativeFromWide(rgsFileNames[i]).c_str(), &st) == 0) arrFound.push_back({st.st_dev, st.st_ino});
  }
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = g_mapSessions.find(dwSessionHandle);
  if (it == g_mapSessions.end()) return ERROR_INVALID_HANDLE;
  if (nApplications || nServices) return ERROR_NOT_SUPPORTED;
  it->second.arrFiles.insert(it->second.arrFiles.end(), arrFound.begin(), arrFound.end());
  return ERROR_SUCCESS;
}

DWORD WINAPI RmGetList(DWORD dwSessionHandle, UINT* pnProcInfoNeeded, UINT* pnProcInfo,
                       RM_PROCESS_INFO rgAffectedApps[], LPDWORD lpdwRebootReasons) {
  if (!pnProcInfoNeeded || !pnProcInfo || !lpdwRebootReasons || (*pnProcInfo && !rgAffectedApps))
    return ERROR_INVALID_PARAMETER;
  std::vector<FileId> arrFiles;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_mapSessions.find(dwSessionHandle);
    if (it == g_mapSessions.end()) return ERROR_INVALID_HANDLE;
    arrFiles = it->second.arrFiles;
  }
  std::vector<RM_PROCESS_INFO> arrHolders;
  DWORD dwError = FindHolders(arrFiles, arrHolders);
  if (dwError != ERROR_SUCCESS) return dwError;
  *lpdwRebootReasons = RmRebootReasonNone;
  *pnProcInfoNeeded = static_cast<UINT>(arrHolders.size());
  if (arrHolders.size() > *pnProcInfo) return ERROR_MORE_DATA;
  for (size_t i = 0; i < arrHolders.size(); ++i) rgAffectedApps[i] = arrHolders[i];
  *pnProcInfo = static_cast<UINT>(arrHolders.size());
  return ERROR_SUCCESS;
}

DWORD WINAPI RmEndSession(DWORD dwSessionHandle) {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_mapSessions.erase(dwSessionHandle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace quastor {
namespace posix {

FARPROC RestartManagerProcAddress(LPCSTR lpProcName) {
  struct Entry {
    const char* szName;  // the name GetProcAddress is given
    FARPROC pfn;         // the stand-in
  };
  static const Entry kEntries[] = {
      {"RmStartSession", AsProc(reinterpret_cast<void (*)()>(&RmStartSession))},
      {"RmRegisterResources", AsProc(reinterpret_cast<void (*)()>(&RmRegisterResources))},
      {"RmGetList", AsProc(reinterpret_cast<void (*)()>(&RmGetList))},
      {"RmEndSession", AsProc(reinterpret_cast<void (*)()>(&RmEndSession))},
  };
  for (const auto& entry : kEntries)
    if (std::strcmp(lpProcName, entry.szName) == 0) return entry.pfn;
  return nullptr;
}

}  // namespace posix
}  // namespace quastor

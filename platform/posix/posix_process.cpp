// Processes and the program's own module on POSIX.
#include "platform/posix/posix_internal.h"
#include "platform/wide_text.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace quastor::posix;

namespace {

sigset_t g_setDefaultInChildren;      // signals a started program gets back with their default action
bool g_bDefaultInChildren = false;    // whether that set holds any

}  // namespace

namespace quastor {
namespace posix {

void IgnoreSignalInThisProcess(int nSignal) {
  struct sigaction stAction;
  if (sys::sigaction(nSignal, nullptr, &stAction) != 0) return;
  if (!(stAction.sa_flags & SA_SIGINFO) && stAction.sa_handler == SIG_IGN) return;  // the caller's choice, inherited
  if (!g_bDefaultInChildren) sigemptyset(&g_setDefaultInChildren);
  sigaddset(&g_setDefaultInChildren, nSignal);
  g_bDefaultInChildren = true;
  struct sigaction stIgnore = {};
  stIgnore.sa_handler = SIG_IGN;
  sys::sigaction(nSignal, &stIgnore, nullptr);
}

// Splits a command line as the Windows C runtime does for its argv: the
// program name runs to the next space, or, when it starts with a quote, to
// the next quote; in the other arguments white space separates, double quotes
// group and are removed, 2n backslashes before a quote give n backslashes, 2n+1
// give n and a literal quote, other backslashes stand for themselves, and two
// quotes inside quotes give one literal quote.
std::vector<std::wstring> SplitCommandLine(const wchar_t* tsz) {
  std::vector<std::wstring> arrArgs;
  if (!tsz) return arrArgs;
  const wchar_t* p = tsz;
  std::wstring strProgram;
  if (*p == L'"') {
    ++p;
    while (*p && *p != L'"') strProgram.push_back(*p++);
    if (*p == L'"') ++p;
  } else {
    while (*p && *p != L' ' && *p != L'\t') strProgram.push_back(*p++);
  }
  arrArgs.push_back(strProgram);
  for (;;) {
    while (*p == L' ' || *p == L'\t') ++p;
    if (!*p) break;
    std::wstring strArg;
    bool bQuoted = false;
    while (*p && (bQuoted || (*p != L' ' && *p != L'\t'))) {
      if (*p == L'\\') {
        size_t nSlashes = 0;
        while (*p == L'\\') ++nSlashes, ++p;
        if (*p == L'"') {
          strArg.append(nSlashes / 2, L'\\');
          if (nSlashes % 2) strArg.push_back(*p++);
        } else {
          strArg.append(nSlashes, L'\\');
        }
      } else if (*p == L'"') {
        ++p;
        if (bQuoted && *p == L'"') strArg.push_back(*p++);
        else bQuoted = !bQuoted;
      } else {
        strArg.push_back(*p++);
      }
    }
    arrArgs.push_back(strArg);
  }
  return arrArgs;
}

}  // namespace posix
}  // namespace quastor

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation) {
  if ((!lpApplicationName && !lpCommandLine) || !lpStartupInfo || !lpProcessInformation)
    return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  if (lpEnvironment) return FailWithCode(FALSE, ERROR_NOT_SUPPORTED);  // the child always inherits ours
  std::vector<std::wstring> arrWide = SplitCommandLine(lpCommandLine ? lpCommandLine : lpApplicationName);
  std::string strProgram = NativeFromWide(lpApplicationName ? lpApplicationName : arrWide[0].c_str());
  if (strProgram.empty()) return FailWithCode(FALSE, ERROR_PATH_NOT_FOUND);

  std::vector<std::string> arrNative;
  for (const auto& str : arrWide) arrNative.push_back(NativeFromWide(str.c_str()));
  std::vector<char*> arrArgv;
  for (auto& str : arrNative) arrArgv.push_back(&str[0]);
  arrArgv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string strDirectory;
  if (lpCurrentDirectory) {
    strDirectory = NativeFromWide(lpCurrentDirectory);
    posix_spawn_file_actions_addchdir_np(&actions, strDirectory.c_str());
  }
  // As on Windows, the program inherits none of our standard handles: each
  // one the caller does not hand over is /dev/null, so a caller that reads our
  // output is not kept waiting by a program that outlives us.
  HANDLE arrStd[3] = {lpStartupInfo->hStdInput, lpStartupInfo->hStdOutput, lpStartupInfo->hStdError};
  for (int i = 0; i < 3; ++i) {
    PosixHandle* p = (lpStartupInfo->dwFlags & STARTF_USESTDHANDLES) ? FindHandle(arrStd[i]) : nullptr;
    if (p && p->kind == HandleKind::File) posix_spawn_file_actions_adddup2(&actions, p->fd, i);
    else posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // A name without a slash is looked for on PATH, as Windows looks for it on
  // its search path; no shell takes part either way.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (g_bDefaultInChildren) {
    posix_spawnattr_setsigdefault(&attributes, &g_setDefaultInChildren);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = -1;
  int nResult = strProgram.find('/') == std::string::npos
                    ? sys::posix_spawnp(&pid, strProgram.c_str(), &actions, &attributes, arrArgv.data(), environ)
                    : sys::posix_spawn(&pid, strProgram.c_str(), &actions, &attributes, arrArgv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (nResult != 0) return FailWithCode(FALSE, SpawnError(nResult, strProgram, strDirectory));

  PosixHandle* pProcess = new PosixHandle(HandleKind::Process);
  pProcess->pid = pid;
  pProcess->bChild = true;
  PosixHandle* pThread = new PosixHandle(HandleKind::Process);
  pThread->pid = -1;  // POSIX has no thread handle to give; it can only be closed
  lpProcessInformation->hProcess = NewHandle(pProcess);
  lpProcessInformation->hThread = NewHandle(pThread);
  lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
  lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

namespace {

// Collects the child's exit status if it has one. False while it runs.
bool Reap(PosixHandle* p, bool bBlock) {
  if (p->bReaped) return true;
  for (;;) {
    int nStatus = 0;
    pid_t r = sys::waitpid(p->pid, &nStatus, bBlock ? 0 : WNOHANG);
    if (r == p->pid) {
      p->bReaped = true;
      p->nStatus = nStatus;
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

namespace {

int64_t MonotonicMilliseconds() {
  struct timespec ts;
  sys::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A descriptor that becomes readable when the process exits (close-on-exec),
// or -1 where the kernel has no pidfd_open (errno ENOSYS).
int OpenPidfd(pid_t pid) { return sys::pidfd_open(pid, 0); }

// True while `pid` names a process that has not exited: one that exists and
// is not a zombie waiting for its parent to reap it.
bool IsRunning(pid_t pid) {
  if (sys::kill(pid, 0) != 0 && errno == ESRCH) return false;
  char szPath[64];
  snprintf(szPath, sizeof szPath, "/proc/%d/stat", static_cast<int>(pid));
  int fd = sys::open(szPath, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return errno != ENOENT;
  char szStat[512];
  ssize_t cb = sys::read(fd, szStat, sizeof szStat - 1);
  sys::close(fd);
  if (cb <= 0) return true;
  szStat[cb] = '\0';
  // "pid (name) S ...": the state follows the last parenthesis, as the name may hold any.
  const char* pClose = strrchr(szStat, ')');
  return !(pClose && pClose[1] == ' ' && (pClose[2] == 'Z' || pClose[2] == 'X'));
}

// Waits for a process that is not our child: on its pidfd, or by probing
// it every 2 ms.
DWORD WaitForOtherProcess(PosixHandle* p, DWORD dwMilliseconds) {
  const bool bForever = dwMilliseconds == INFINITE;
  const int64_t nDeadline = MonotonicMilliseconds() + dwMilliseconds;
  for (;;) {
    int64_t nLeft = bForever ? -1 : std::max<int64_t>(0, nDeadline - MonotonicMilliseconds());
    if (p->fd >= 0) {
      struct pollfd stPoll = {p->fd, POLLIN, 0};
      int r = sys::poll(&stPoll, 1, bForever ? -1 : static_cast<int>(std::min<int64_t>(nLeft, INT_MAX)));
      if (r > 0) return WAIT_OBJECT_0;
      if (r < 0 && errno != EINTR) return FailWithErrno(WAIT_FAILED, errno);
      if (r == 0 && !bForever && nLeft <= INT_MAX) return WAIT_TIMEOUT;
      continue;  // interrupted, or a longer wait than one poll takes
    }
    if (!IsRunning(p->pid)) return WAIT_OBJECT_0;
    if (!bForever && nLeft == 0) return WAIT_TIMEOUT;
    struct timespec ts = {0, 2 * 1000000L};
    sys::nanosleep(&ts, nullptr);
  }
}

}  // namespace

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId) {
  if (dwDesiredAccess != SYNCHRONIZE) return FailWithCode<HANDLE>(nullptr, ERROR_ACCESS_DENIED);
  if (dwProcessId == 0 || dwProcessId > static_cast<DWORD>(INT32_MAX))
    return FailWithCode<HANDLE>(nullptr, ERROR_INVALID_PARAMETER);
  pid_t pid = static_cast<pid_t>(dwProcessId);
  int fd = OpenPidfd(pid);
  // ESRCH: no such process; EINVAL: a thread of a process, not a process.
  if (fd < 0 && (errno == ESRCH || errno == EINVAL)) return FailWithCode<HANDLE>(nullptr, ERROR_INVALID_PARAMETER);
  if (fd < 0 && errno != ENOSYS) return FailWithErrno<HANDLE>(nullptr, errno);
  if (!IsRunning(pid)) {
    if (fd >= 0) sys::close(fd);
    return FailWithCode<HANDLE>(nullptr, ERROR_INVALID_PARAMETER);
  }
  PosixHandle* pProcess = new PosixHandle(HandleKind::Process);
  pProcess->pid = pid;
  pProcess->fd = fd;
  return NewHandle(pProcess);
}


DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  PosixHandle* p = LookupHandle(hHandle, HandleKind::Process);
  if (!p) return WAIT_FAILED;
  if (p->pid < 0) return FailWithCode(WAIT_FAILED, ERROR_INVALID_HANDLE);
  if (!p->bChild) return WaitForOtherProcess(p, dwMilliseconds);
  if (dwMilliseconds == INFINITE) return Reap(p, true) ? WAIT_OBJECT_0 : FailWithErrno(WAIT_FAILED, errno);
  struct timespec tsStart, tsNow;
  sys::clock_gettime(CLOCK_MONOTONIC, &tsStart);
  for (;;) {
    if (Reap(p, false)) return WAIT_OBJECT_0;
    if (errno == ECHILD) return FailWithErrno(WAIT_FAILED, errno);
    sys::clock_gettime(CLOCK_MONOTONIC, &tsNow);
    int64_t nElapsed = (tsNow.tv_sec - tsStart.tv_sec) * 1000 + (tsNow.tv_nsec - tsStart.tv_nsec) / 1000000;
    if (nElapsed >= dwMilliseconds) return WAIT_TIMEOUT;
    struct timespec ts = {0, 2 * 1000000L};
    sys::nanosleep(&ts, nullptr);
  }
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  PosixHandle* p = LookupHandle(hProcess, HandleKind::Process);
  if (!p) return FALSE;
  if (p->pid < 0 || !lpExitCode) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  if (!p->bChild) return FailWithCode(FALSE, ERROR_ACCESS_DENIED);  // opened for SYNCHRONIZE only
  errno = 0;
  if (!Reap(p, false)) {
    if (errno == ECHILD) return FailWithErrno(FALSE, errno);
    *lpExitCode = STILL_ACTIVE;
    return TRUE;
  }
  // A child ended by a signal reads as 128 plus the signal, as shells show it.
  *lpExitCode = WIFEXITED(p->nStatus) ? static_cast<DWORD>(WEXITSTATUS(p->nStatus))
                                      : static_cast<DWORD>(128 + WTERMSIG(p->nStatus));
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  if (hModule != nullptr) return FailWithCode(0u, ERROR_MOD_NOT_FOUND);  // only the program itself is known
  char szPath[4096];
  ssize_t cb = sys::readlink("/proc/self/exe", szPath, sizeof szPath - 1);
  if (cb < 0) return FailWithErrno(0u, errno);
  std::wstring str = WideFromNative(szPath, static_cast<size_t>(cb));
  if (nSize == 0 || !lpFilename) return FailWithCode(0u, ERROR_INSUFFICIENT_BUFFER);
  if (str.size() >= nSize) {
    // Cut to fit and terminated, as Windows does.
    wmemcpy(lpFilename, str.data(), nSize - 1);
    lpFilename[nSize - 1] = L'\0';
    return FailWithCode(nSize, ERROR_INSUFFICIENT_BUFFER);
  }
  wmemcpy(lpFilename, str.data(), str.size());
  lpFilename[str.size()] = L'\0';
  return static_cast<DWORD>(str.size());
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  PosixHandle* p = LookupHandle(hProcess, HandleKind::Process);
  if (!p) return FALSE;
  if (!p->bChild || p->pid < 0) return FailWithCode(FALSE, ERROR_ACCESS_DENIED);
  if (p->bReaped) return TRUE;
  return sys::kill(p->pid, SIGKILL) == 0 ? TRUE : FailWithErrno(FALSE, errno);
}

BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
  if (!lpName || !*lpName || wcschr(lpName, L'=')) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  std::string strName = NativeFromWide(lpName);
  int nResult = lpValue ? setenv(strName.c_str(), NativeFromWide(lpValue).c_str(), 1) : unsetenv(strName.c_str());
  return nResult == 0 ? TRUE : FailWithErrno(FALSE, errno);
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

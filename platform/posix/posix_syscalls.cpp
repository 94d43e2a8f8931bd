// The system-call table and what tests inject through it.
#include "platform/posix/posix_internal.h"
#include "platform/posix/syscall_test_hooks.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace quastor {
namespace posix {
namespace sys {

namespace {

// The real calls, in the fixed forms of the table's rows.
int RealOpen(const char* szPath, int nFlags, mode_t mode) { return ::open(szPath, nFlags, mode); }
int RealOpenat(int fd, const char* szPath, int nFlags, mode_t mode) { return ::openat(fd, szPath, nFlags, mode); }
int RealIoctl(int fd, unsigned long nRequest, int nArgument) { return ::ioctl(fd, nRequest, nArgument); }
// Null offsets make the kernel read and write at the two descriptors' own positions and advance
// them, so a caller can repeat the call until everything is copied.
ssize_t RealCopyFileRange(int fdSource, int fdTarget, size_t cb) {
  return ::copy_file_range(fdSource, nullptr, fdTarget, nullptr, cb, 0);
}
// Made by number, with AT_FDCWD on both sides so that relative names resolve against the current
// directory, as they do for rename. syscall sets errno and gives -1 on failure, like a library
// function.
int RealRenameat2(const char* szSource, const char* szTarget, unsigned nFlags) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, szSource, AT_FDCWD, szTarget, nFlags));
}
int RealFcntl(int fd, int nCommand, int nArgument) { return ::fcntl(fd, nCommand, nArgument); }
int RealPidfdOpen(pid_t pid, unsigned nFlags) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, nFlags));
#else
  // Built without the call's number, this fails just as a kernel lacking the call would, so
  // callers have one failure to handle.
  errno = ENOSYS;
  return -1;
#endif
}

// The real function of each entry; most are the library's own. An entry
// without its case here would be called through a null pointer: the build
// refuses that.
#pragma GCC diagnostic error "-Wswitch"
template <typename F>
AnyFunction Any(F* pfn) {
  // The common type is for storage only: the pointer must be cast back to its row's exact
  // signature before it is called, which the wrapper in the header does.
  return reinterpret_cast<AnyFunction>(pfn);
}
AnyFunction RealFunction(Call call) {
  switch (call) {
    case Call::stat: return Any<int(const char*, struct stat*)>(&::stat);
    case Call::lstat: return Any<int(const char*, struct stat*)>(&::lstat);
    case Call::fstat: return Any<int(int, struct stat*)>(&::fstat);
    case Call::fstatat: return Any(&::fstatat);
    case Call::open: return Any(&RealOpen);
    case Call::openat: return Any(&RealOpenat);
    case Call::close: return Any(&::close);
    case Call::read: return Any(&::read);
    case Call::write: return Any(&::write);
    case Call::pread: return Any(&::pread);
    case Call::lseek: return Any(&::lseek);
    case Call::ftruncate: return Any(&::ftruncate);
    case Call::fsync: return Any(&::fsync);
    case Call::flock: return Any(&::flock);
    case Call::ioctl: return Any(&RealIoctl);
    case Call::copy_file_range: return Any(&RealCopyFileRange);
    case Call::fcntl: return Any(&RealFcntl);
    case Call::fchmod: return Any(&::fchmod);
    case Call::fchmodat: return Any(&::fchmodat);
    case Call::fchown: return Any(&::fchown);
    case Call::chmod: return Any(&::chmod);
    case Call::futimens: return Any(&::futimens);
    case Call::unlink: return Any(&::unlink);
    case Call::unlinkat: return Any(&::unlinkat);
    case Call::link: return Any(&::link);
    case Call::rename: return Any(&::rename);
    case Call::renameat2: return Any(&RealRenameat2);
    case Call::mkdir: return Any(&::mkdir);
    case Call::mkdtemp: return Any(&::mkdtemp);
    case Call::rmdir: return Any(&::rmdir);
    case Call::chdir: return Any(&::chdir);
    case Call::getcwd: return Any(&::getcwd);
    case Call::opendir: return Any(&::opendir);
    case Call::fdopendir: return Any(&::fdopendir);
    case Call::readdir: return Any(&::readdir);
    case Call::closedir: return Any(&::closedir);
    case Call::readlink: return Any(&::readlink);
    case Call::posix_spawn: return Any(&::posix_spawn);
    case Call::posix_spawnp: return Any(&::posix_spawnp);
    case Call::sigaction: return Any<int(int, const struct sigaction*, struct sigaction*)>(&::sigaction);
    case Call::waitpid: return Any(&::waitpid);
    case Call::kill: return Any(&::kill);
    case Call::geteuid: return Any(&::geteuid);
    case Call::pidfd_open: return Any(&RealPidfdOpen);
    case Call::poll: return Any(&::poll);
    case Call::clock_gettime: return Any(&::clock_gettime);
    case Call::nanosleep: return Any(&::nanosleep);
    case Call::pause: return Any(&::pause);
    // Listed so that the switch names every enumerator; a default case instead would silence the
    // warning that catches a forgotten entry.
    case Call::Count: break;
  }
  return nullptr;
}

// Expanded from the same rows as the Call enum, so an entry's index finds its name here.
const char* const kNames[] = {
#define QUASTOR_SYSTEM_CALL_NAME(R, name, params, args, failure) #name,
    QUASTOR_SYSTEM_CALLS(QUASTOR_SYSTEM_CALL_NAME)
#undef QUASTOR_SYSTEM_CALL_NAME
};
constexpr size_t kCount = static_cast<size_t>(Call::Count);
static_assert(sizeof kNames / sizeof kNames[0] == kCount, "one name per entry");

// What a test armed: calls that fail, and the call that stops the process.
struct Fault {
  int nCall;                // the entry's index, or -1 for any
  unsigned long nSkip;      // matching calls still to be made before the first failure
  unsigned long nLeft;      // failures still to give
  int nErrno;               // what they fail with
};

std::atomic<AnyFunction> g_arrCurrent[kCount];  // null: the real call
std::atomic<unsigned long> g_nCalls(0);         // calls made, for counting and stops
// Lets BeforeCall skip the lock while nothing is injected. It is derived from the fields below, so
// each change to them has to end in UpdateArmed.
std::atomic<bool> g_bArmed(false);              // a fault, a stop or a recording is set
std::mutex g_lock;                              // guards what follows
std::vector<Fault> g_arrFaults;                 // armed faults, in the order armed
unsigned long g_nStopAt = 0;                    // call count at which to stop dead; 0: never
bool g_bRecording = false;                      // whether names are kept
std::vector<std::string> g_arrRecorded;         // names of the calls made while recording

int IndexOf(const char* szCall) {
  for (size_t i = 0; i < kCount; ++i)
    if (std::strcmp(kNames[i], szCall) == 0) return static_cast<int>(i);
  // Not -1, which in Fault::nCall stands for any call: a misspelled name must not match
  // everything.
  return -2;
}

// Call with g_lock held, since it reads what the lock guards.
void UpdateArmed() { g_bArmed.store(!g_arrFaults.empty() || g_nStopAt != 0 || g_bRecording); }

}  // namespace

AnyFunction Current(Call call) {
  AnyFunction pfn = g_arrCurrent[static_cast<size_t>(call)].load(std::memory_order_relaxed);
  return pfn ? pfn : RealFunction(call);
}

int BeforeCall(Call call) {
  // Counted before the armed check, so the total also covers calls made while nothing is armed.
  // fetch_add gives the old value, hence the 1 added for this call's own number.
  unsigned long nCall = g_nCalls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!g_bArmed.load(std::memory_order_relaxed)) return 0;
  std::lock_guard<std::mutex> lock(g_lock);
  // At or past, not equal: threads take their numbers before the lock, so a later number may get
  // here first. _exit runs no exit handlers and flushes no stdio buffers, and the call itself is
  // never made.
  if (g_nStopAt != 0 && nCall >= g_nStopAt) _exit(posix_test::kStoppedDeadExitCode);
  if (g_bRecording) g_arrRecorded.push_back(kNames[static_cast<size_t>(call)]);
  int nErrno = 0;
  // The walk goes on after a fault has fired, so the other matching faults still count this call
  // towards their skips. One that is already due keeps its failure for later: with EIO and then
  // ENOSPC armed for the next open, the first open gets EIO and the second ENOSPC.
  for (auto it = g_arrFaults.begin(); it != g_arrFaults.end();) {
    if (it->nCall != -1 && it->nCall != static_cast<int>(call)) {
      ++it;
      continue;
    }
    if (it->nSkip > 0) {
      --it->nSkip;
      ++it;
      continue;
    }
    if (nErrno == 0) {
      nErrno = it->nErrno;
      if (--it->nLeft == 0) {
        it = g_arrFaults.erase(it);
        continue;
      }
    }
    ++it;
  }
  // Once the last fault is used up, this may clear the flag and calls pass without the lock again.
  UpdateArmed();
  return nErrno;
}

}  // namespace sys
}  // namespace posix

namespace posix_test {

using posix::sys::g_lock;

bool FailSystemCall(const char* szCall, unsigned long nNth, int nErrno, unsigned long nCount) {
  int nIndex = szCall ? posix::sys::IndexOf(szCall) : -1;
  // An errno of 0 is refused because BeforeCall's 0 means "make the call"; a count of 0 would wrap
  // round when nLeft is decremented.
  if (nIndex == -2 || nNth == 0 || nCount == 0 || nErrno == 0) return false;
  std::lock_guard<std::mutex> lock(g_lock);
  // For nNth 3 and nCount 2, two matching calls pass, the third and fourth fail, and the fault is
  // then dropped.
  posix::sys::g_arrFaults.push_back({nIndex, nNth - 1, nCount, nErrno});
  posix::sys::UpdateArmed();
  return true;
}

void StopDeadAtCall(unsigned long nNth) {
  std::lock_guard<std::mutex> lock(g_lock);
  // Counted from now: with 10 calls made, nNth 3 stops the process at call 13. Zero disarms the
  // stop.
  posix::sys::g_nStopAt = nNth == 0 ? 0 : posix::sys::g_nCalls.load() + nNth;
  posix::sys::UpdateArmed();
}

// `pfn` must have exactly the signature of the entry's row, as the wrapper casts it back to that.
// Null brings the real call back. Injected faults still come first, and a call they fail never
// reaches the replacement.
bool ReplaceSystemCall(const char* szCall, AnySystemCall pfn) {
  int nIndex = szCall ? posix::sys::IndexOf(szCall) : -2;
  if (nIndex < 0) return false;
  posix::sys::g_arrCurrent[nIndex].store(pfn);
  return true;
}

// Ignores any replacement, so a replacement can pass its call on through this without calling
// itself.
AnySystemCall RealSystemCall(const char* szCall) {
  int nIndex = szCall ? posix::sys::IndexOf(szCall) : -2;
  return nIndex < 0 ? nullptr : posix::sys::RealFunction(static_cast<posix::sys::Call>(nIndex));
}

// The call count is left running, so a test should compare differences in it, not totals.
void ResetSystemCalls() {
  for (auto& pfn : posix::sys::g_arrCurrent) pfn.store(nullptr);
  std::lock_guard<std::mutex> lock(g_lock);
  posix::sys::g_arrFaults.clear();
  posix::sys::g_nStopAt = 0;
  posix::sys::g_bRecording = false;
  posix::sys::g_arrRecorded.clear();
  posix::sys::UpdateArmed();
}

unsigned long SystemCallCount() { return posix::sys::g_nCalls.load(); }

void RecordSystemCalls(bool bRecord) {
  std::lock_guard<std::mutex> lock(g_lock);
  posix::sys::g_bRecording = bRecord;
  // Only a start empties the list; after a stop the names stay to be read.
  if (bRecord) posix::sys::g_arrRecorded.clear();
  posix::sys::UpdateArmed();
}

std::vector<std::string> RecordedSystemCalls() {
  std::lock_guard<std::mutex> lock(g_lock);
  // Copied while the lock is held, so calls on other threads cannot change what the test reads.
  return posix::sys::g_arrRecorded;
}

}  // namespace posix_test
}  // namespace quastor

// The system-call table: every system call a stand-in makes goes through one
// entry of it, so that a test can point an entry at a failing version, fail
// the nth call of an entry with any errno, or stop the process dead at its nth
// call (syscall_test_hooks.h). Included by posix_internal.h only.
//
// A stand-in writes sys::open(...) where it would write open(...). Each entry
// is called with the arguments and result of its own signature, which for a
// variadic or raw call (open, fcntl, ioctl, renameat2) is fixed to the form the
// stand-ins use.
#pragma once

#ifndef QUASTOR_POSIX_IMPL
#define QUASTOR_POSIX_IMPL
#endif
#include "platform/system.h"

// One row per entry: X(result, name, (parameters), (arguments), failure),
// where failure says how an injected errno shows: MinusOne (errno set, -1),
// Null (errno set, null) or ErrnoResult (the errno is the result, errno kept).
#define QUASTOR_SYSTEM_CALLS(X)                                                                       \
  X(int, stat, (const char* a, struct stat* b), (a, b), MinusOne)                                      \
  X(int, lstat, (const char* a, struct stat* b), (a, b), MinusOne)                                     \
  X(int, fstat, (int a, struct stat* b), (a, b), MinusOne)                                             \
  X(int, fstatat, (int a, const char* b, struct stat* c, int d), (a, b, c, d), MinusOne)              \
  X(int, open, (const char* a, int b, mode_t c), (a, b, c), MinusOne)                                  \
  X(int, openat, (int a, const char* b, int c, mode_t d), (a, b, c, d), MinusOne)                     \
  X(int, close, (int a), (a), MinusOne)                                                                \
  X(ssize_t, read, (int a, void* b, size_t c), (a, b, c), MinusOne)                                    \
  X(ssize_t, write, (int a, const void* b, size_t c), (a, b, c), MinusOne)                             \
  X(ssize_t, pread, (int a, void* b, size_t c, off_t d), (a, b, c, d), MinusOne)                       \
  X(off_t, lseek, (int a, off_t b, int c), (a, b, c), MinusOne)                                        \
  X(int, ftruncate, (int a, off_t b), (a, b), MinusOne)                                                \
  X(int, fsync, (int a), (a), MinusOne)                                                                \
  X(int, flock, (int a, int b), (a, b), MinusOne)                                                      \
  X(int, ioctl, (int a, unsigned long b, int c), (a, b, c), MinusOne)                                  \
  X(ssize_t, copy_file_range, (int a, int b, size_t c), (a, b, c), MinusOne)                           \
  X(int, fcntl, (int a, int b, int c), (a, b, c), MinusOne)                                            \
  X(int, fchmod, (int a, mode_t b), (a, b), MinusOne)                                                  \
  X(int, fchmodat, (int a, const char* b, mode_t c, int d), (a, b, c, d), MinusOne)                   \
  X(int, fchown, (int a, uid_t b, gid_t c), (a, b, c), MinusOne)                                       \
  X(int, chmod, (const char* a, mode_t b), (a, b), MinusOne)                                           \
  X(int, futimens, (int a, const struct timespec* b), (a, b), MinusOne)                                \
  X(int, unlink, (const char* a), (a), MinusOne)                                                       \
  X(int, unlinkat, (int a, const char* b, int c), (a, b, c), MinusOne)                                 \
  X(int, link, (const char* a, const char* b), (a, b), MinusOne)                                       \
  X(int, rename, (const char* a, const char* b), (a, b), MinusOne)                                     \
  X(int, renameat2, (const char* a, const char* b, unsigned c), (a, b, c), MinusOne)                   \
  X(int, mkdir, (const char* a, mode_t b), (a, b), MinusOne)                                           \
  X(char*, mkdtemp, (char* a), (a), Null)                                                              \
  X(int, rmdir, (const char* a), (a), MinusOne)                                                        \
  X(int, chdir, (const char* a), (a), MinusOne)                                                        \
  X(char*, getcwd, (char* a, size_t b), (a, b), Null)                                                  \
  X(DIR*, opendir, (const char* a), (a), Null)                                                         \
  X(DIR*, fdopendir, (int a), (a), Null)                                                               \
  X(struct dirent*, readdir, (DIR * a), (a), Null)                                                     \
  X(int, closedir, (DIR * a), (a), MinusOne)                                                           \
  X(ssize_t, readlink, (const char* a, char* b, size_t c), (a, b, c), MinusOne)                        \
  X(int, posix_spawn, (pid_t * a, const char* b, const posix_spawn_file_actions_t* c,                  \
                       const posix_spawnattr_t* d, char* const* e, char* const* f), (a, b, c, d, e, f), \
    ErrnoResult)                                                                                       \
  X(int, posix_spawnp, (pid_t * a, const char* b, const posix_spawn_file_actions_t* c,                 \
                        const posix_spawnattr_t* d, char* const* e, char* const* f), (a, b, c, d, e, f), \
    ErrnoResult)                                                                                       \
  X(int, sigaction, (int a, const struct sigaction* b, struct sigaction* c), (a, b, c), MinusOne)      \
  X(pid_t, waitpid, (pid_t a, int* b, int c), (a, b, c), MinusOne)                                     \
  X(int, kill, (pid_t a, int b), (a, b), MinusOne)                                                     \
  X(uid_t, geteuid, (), (), MinusOne)                                                                  \
  X(int, pidfd_open, (pid_t a, unsigned b), (a, b), MinusOne)                                          \
  X(int, poll, (struct pollfd* a, nfds_t b, int c), (a, b, c), MinusOne)                               \
  X(int, clock_gettime, (clockid_t a, struct timespec* b), (a, b), MinusOne)                           \
  X(int, nanosleep, (const struct timespec* a, struct timespec* b), (a, b), MinusOne)                  \
  X(int, pause, (), (), MinusOne)

namespace quastor {
namespace posix {
namespace sys {

// The entries' indexes, in the order of the rows.
enum class Call {
#define QUASTOR_SYSTEM_CALL_INDEX(R, name, params, args, failure) name,
  QUASTOR_SYSTEM_CALLS(QUASTOR_SYSTEM_CALL_INDEX)
#undef QUASTOR_SYSTEM_CALL_INDEX
  Count
};

typedef void (*AnyFunction)();

// The function an entry calls now: the real call unless a test replaced it.
AnyFunction Current(Call call);

// Counts the call and applies what a test injected: 0 to make the call, or
// the errno it is to fail with. May end the process (a stop dead).
int BeforeCall(Call call);

template <typename R>
R MinusOne(int nErrno) {
  errno = nErrno;
  return static_cast<R>(-1);
}
template <typename R>
R Null(int nErrno) {
  errno = nErrno;
  return nullptr;
}
template <typename R>
R ErrnoResult(int nErrno) {
  return static_cast<R>(nErrno);
}

#define QUASTOR_SYSTEM_CALL_WRAPPER(R, name, params, args, failure)       \
  inline R name params {                                                  \
    if (int nInjected = BeforeCall(Call::name)) return failure<R>(nInjected); \
    return reinterpret_cast<R(*) params>(Current(Call::name)) args;       \
  }
QUASTOR_SYSTEM_CALLS(QUASTOR_SYSTEM_CALL_WRAPPER)
#undef QUASTOR_SYSTEM_CALL_WRAPPER

}  // namespace sys
}  // namespace posix
}  // namespace quastor

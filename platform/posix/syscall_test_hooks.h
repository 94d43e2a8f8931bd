// POSIX builds only: what a test can do to the stand-ins' system calls. Every
// system call a stand-in makes goes through one table (posix_syscalls.h); a
// test can fail chosen calls with any errno, replace an entry with a version
// of its own, count the calls of a run, or stop the process dead at its nth
// call, as a power cut would. Nothing here is used by the program itself.
#pragma once

#if !defined(_WIN32)

#include <string>
#include <vector>

namespace quastor {
namespace posix_test {

// The exit status of a process stopped dead by StopDeadAtCall.
constexpr int kStoppedDeadExitCode = 86;

// From now on, the `nNth` call (1 for the next) of the entry named `szCall`
// ("rename", "unlink", ...; null for any entry) and the `nCount - 1` matching
// calls after it fail with `nErrno` without being made. Several faults may be
// armed at once; a call that several match fails once, with the first armed.
// False for a name the table does not have.
bool FailSystemCall(const char* szCall, unsigned long nNth, int nErrno, unsigned long nCount = 1);

// From now on, the `nNth` system call of any entry ends the process at once
// with kStoppedDeadExitCode (through _exit: nothing is flushed, nothing
// closed), before it is made.
void StopDeadAtCall(unsigned long nNth);

// Replaces the entry named `szCall` with `pfn`, a function of exactly the
// entry's signature (see posix_syscalls.h) cast to this type; null restores
// the real call. False for a name the table does not have.
typedef void (*AnySystemCall)();
bool ReplaceSystemCall(const char* szCall, AnySystemCall pfn);

// The real call behind an entry, for a replacement that passes calls on.
AnySystemCall RealSystemCall(const char* szCall);

// The largest piece CopyFileExW copies before it calls its progress routine:
// `cb`, or 64 MiB (the program's own) for 0.
void SetCopyPieceSize(size_t cb);

// Disarms every fault and stop, and puts the real calls back.
void ResetSystemCalls();

// Calls made through the table since the process started.
unsigned long SystemCallCount();

// While recording, the name of every call made is kept in order.
void RecordSystemCalls(bool bRecord);
std::vector<std::string> RecordedSystemCalls();

}  // namespace posix_test
}  // namespace quastor

#endif

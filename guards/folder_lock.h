// One update per folder at a time. The lock is a file in the folder, opened
// without sharing and removed when closed: a second opener is refused with
// ERROR_SHARING_VIOLATION for as long as the first holds it, the system lets
// it go when the holder ends in any way, and only a user who may create files
// in the folder can take it.
#pragma once

#include "platform/owned_handle.h"
#include "platform/system.h"

#include <string>

namespace quastor {

// The lock file's name in each folder an update changes.
extern const wchar_t kLockFileName[];

// Why a try did not take the lock.
enum class LockRefusal {
  kNone,     // the lock was taken
  kHeld,     // another run holds it, or is letting it go: worth trying again
  kDenied,   // something is at the lock's name that this user may not open (another
             // user's lock, a folder): no wait lets it go
  kNotMade,  // nothing is at the lock's name and the folder lets this user make nothing there
  kFailed,   // any other failure
};

// What a try that failed with `dwError` (its Win32 code) and `nStatus` (the
// NTSTATUS behind it, 0 when unknown) means, `bNameTaken` telling whether
// something is at the lock's name. Windows reports a file whose removal is
// pending and a real denial both as ERROR_ACCESS_DENIED: only the status
// (STATUS_DELETE_PENDING) tells the first. Pure: no system call.
LockRefusal ClassifyLockFailure(DWORD dwError, LONG nStatus, bool bNameTaken);

class FolderLock {
 public:
  // Tries once to take the lock file `pathLock`. True when held. False with
  // Refusal() saying why and the last error set: ERROR_SHARING_VIOLATION while
  // another holds it (also for a lock file being removed by its holder), else
  // the system's code of why the file cannot be opened or made.
  bool TryAcquire(const std::wstring& pathLock);

  bool Held() const { return hLock.IsSet(); }

  // Why the last try failed; kNone after a try that took the lock.
  LockRefusal Refusal() const { return refusal; }

  // Lets the lock go; nothing when none is held.
  void Release() { hLock.Close(); }

 private:
  OwnedHandle hLock;
  LockRefusal refusal = LockRefusal::kNone;
};

}  // namespace quastor

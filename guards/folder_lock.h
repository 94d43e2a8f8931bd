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

class FolderLock {
 public:
  // Tries once to take the lock file `pathLock`. True when held. False with
  // the last error: ERROR_SHARING_VIOLATION while another holds it (also for
  // a lock file being removed by its holder), else the system's code of why
  // the file cannot be opened.
  bool TryAcquire(const std::wstring& pathLock);

  bool Held() const { return hLock.IsSet(); }

  // Lets the lock go; nothing when none is held.
  void Release() { hLock.Close(); }

 private:
  OwnedHandle hLock;
};

}  // namespace quastor

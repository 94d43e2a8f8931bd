#include "guards/folder_lock.h"

#include "support/test_support.h"

#ifndef _WIN32
#include "platform/posix/syscall_test_hooks.h"

#include <cerrno>
#endif

#include <string>

namespace quastor {
namespace {

using test::JoinPath;
using test::TempDirTest;

// Windows answers both a lock file whose removal is pending and a real denial
// with ERROR_ACCESS_DENIED: only the status tells a holder letting go (wait)
// from another user's lock (no wait helps).
TEST(ClassifyLockFailure, TellsAHolderLettingGoFromADenial) {
  const struct {
    DWORD dwError;
    LONG nStatus;
    bool bNameTaken;
    LockRefusal expected;
  } kRows[] = {
      {ERROR_SHARING_VIOLATION, 0, true, LockRefusal::kHeld},
      {ERROR_ACCESS_DENIED, STATUS_DELETE_PENDING, true, LockRefusal::kHeld},
      {ERROR_ACCESS_DENIED, STATUS_DELETE_PENDING, false, LockRefusal::kHeld},
      {ERROR_ACCESS_DENIED, static_cast<LONG>(0xC0000022), true, LockRefusal::kDenied},  // STATUS_ACCESS_DENIED
      {ERROR_ACCESS_DENIED, 0, true, LockRefusal::kDenied},
      {ERROR_ACCESS_DENIED, 0, false, LockRefusal::kNotMade},
      {ERROR_PATH_NOT_FOUND, 0, false, LockRefusal::kFailed},
      {ERROR_DISK_FULL, 0, false, LockRefusal::kFailed},
  };
  for (const auto& row : kRows) {
    EXPECT_EQ(row.expected, ClassifyLockFailure(row.dwError, row.nStatus, row.bNameTaken))
        << "error " << row.dwError << ", status " << std::hex << row.nStatus << ", name taken " << row.bNameTaken;
  }
}

TEST_F(TempDirTest, ALockHeldOrInTheWayIsRefusedWithItsReason) {
  std::wstring pathLock = JoinPath(dir.Path(), kLockFileName);
  FolderLock first, second;
  ASSERT_TRUE(first.TryAcquire(pathLock)) << GetLastError();
  EXPECT_FALSE(second.TryAcquire(pathLock));
  EXPECT_EQ(LockRefusal::kHeld, second.Refusal());
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
  first.Release();
  EXPECT_TRUE(second.TryAcquire(pathLock)) << GetLastError();
  EXPECT_EQ(LockRefusal::kNone, second.Refusal());
  second.Release();

  ASSERT_TRUE(CreateDirectoryW(pathLock.c_str(), nullptr));
  EXPECT_FALSE(second.TryAcquire(pathLock));
  EXPECT_EQ(LockRefusal::kDenied, second.Refusal()) << "a folder at the lock's name is never let go by waiting";
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

#ifndef _WIN32
// A holder that closes (and so removes the name) while a second run opens
// it: the stand-in answers as Windows answers for a removal pending, and the
// lock takes that for held, to be tried again, never for a denial.
TEST_F(TempDirTest, ALockRemovedWhileOpenedIsHeldNotDenied) {
  std::wstring pathLock = JoinPath(dir.Path(), kLockFileName);
  FolderLock lock;
  ASSERT_TRUE(posix_test::FailSystemCall("lstat", 1, ENOENT));
  EXPECT_FALSE(lock.TryAcquire(pathLock));
  posix_test::ResetSystemCalls();
  EXPECT_EQ(LockRefusal::kHeld, lock.Refusal());
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
  EXPECT_TRUE(lock.TryAcquire(pathLock)) << GetLastError();
}
#endif

}  // namespace
}  // namespace quastor

// The owners of system handles: release once, keep the last error, move but
// never copy.
#include "platform/owned_handle.h"

#include "support/test_support.h"

#include <type_traits>
#include <utility>

using quastor::OwnedHandle;
using quastor::test::TempDirTest;

static_assert(!std::is_copy_constructible<OwnedHandle>::value && !std::is_copy_assignable<OwnedHandle>::value,
              "an owner is never copied");
static_assert(std::is_nothrow_move_constructible<OwnedHandle>::value, "an owner moves");

namespace {

// A handle that writes without sharing: while it is open, a second one fails.
HANDLE OpenAlone(const std::wstring& strPath) {
  return CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Whether `strPath` can be opened alone now, that is, nobody holds it.
bool IsFree(const std::wstring& strPath) { return OwnedHandle(OpenAlone(strPath)).IsSet(); }

}  // namespace

TEST_F(TempDirTest, AnOwnerReleasesOnceAndKeepsTheLastError) {
  std::wstring strPath = dir / L"held";
  {
    OwnedHandle h(OpenAlone(strPath));
    ASSERT_TRUE(h.IsSet());
    EXPECT_FALSE(IsFree(strPath));
    SetLastError(4321);
    EXPECT_TRUE(h.Close());
    EXPECT_EQ(GetLastError(), 4321u) << "a successful close leaves the error";
    EXPECT_FALSE(h.IsSet());
    EXPECT_TRUE(IsFree(strPath));
    EXPECT_TRUE(h.Close()) << "a second close has nothing to do";
  }

  // A release that fails reports it and still leaves the error alone.
  HANDLE hRaw = OpenAlone(strPath);
  ASSERT_NE(hRaw, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CloseHandle(hRaw));
  OwnedHandle hStale(hRaw);
  SetLastError(4321);
  EXPECT_FALSE(hStale.Close());
  EXPECT_EQ(GetLastError(), 4321u) << "a failed close leaves the error too";

  OwnedHandle hNone(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(hNone.IsSet());
  EXPECT_TRUE(hNone.Close());
}

TEST_F(TempDirTest, AnOwnerMovesAndDetaches) {
  std::wstring strFirst = dir / L"first", strSecond = dir / L"second";
  OwnedHandle a(OpenAlone(strFirst));
  OwnedHandle b(std::move(a));
  EXPECT_FALSE(a.IsSet());
  EXPECT_TRUE(b.IsSet());
  EXPECT_FALSE(IsFree(strFirst)) << "the move released nothing";

  OwnedHandle c(OpenAlone(strSecond));
  c = std::move(b);
  EXPECT_TRUE(IsFree(strSecond)) << "assigning over an owner releases what it held";
  EXPECT_FALSE(IsFree(strFirst));

  HANDLE hRaw = c.Detach();
  EXPECT_FALSE(c.IsSet());
  EXPECT_FALSE(IsFree(strFirst)) << "detaching releases nothing";
  EXPECT_TRUE(CloseHandle(hRaw));
  EXPECT_TRUE(IsFree(strFirst));
}

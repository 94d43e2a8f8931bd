// What an open handle is, told by the handle: the check that keeps the log
// and the update from being a pipe, a device, a folder or a link. Opening a
// FIFO never blocks, and no attribute change or copy follows a link.
#include "platform/file_kind.h"

#include "support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using quastor::test::ReadBytes;
using quastor::test::TempDirTest;
using quastor::test::Utf8;
using quastor::test::WriteBytes;

namespace {

// Opens one object of each kind and asks the handle, not the name, what it is. Any kind other than
// a regular file must be turned down.
TEST_F(TempDirTest, OnlyAPlainDiskFileCountsAsOne) {
  WriteBytes(dir / L"file", "data");
#ifdef _WIN32
  const std::wstring strDevice = L"NUL";
#else
  const std::wstring strDevice = L"/dev/null";
  ASSERT_EQ(mkfifo(Utf8(dir / L"fifo").c_str(), 0600), 0);
  // A second hard link to the same file, so the link count must come out as 2 and not as a fixed
  // 1.
  ASSERT_EQ(link(Utf8(dir / L"file").c_str(), Utf8(dir / L"second_name").c_str()), 0);
#endif
  const struct {
    const char* szRow;      // the object opened
    std::wstring strPath;   // its name
    // A folder gives a handle only with FILE_FLAG_BACKUP_SEMANTICS, so that row needs a flag the
    // others do not.
    DWORD dwFlags;          // flags and attributes of the open
    DWORD dwType;           // GetFileType
    bool bPlain;            // IsPlainDiskFile
    DWORD dwLinks;          // names of a plain file
  } arrRows[] = {
      {"a file", dir / L"file", FILE_ATTRIBUTE_NORMAL, FILE_TYPE_DISK, false, 0},
      {"a folder", dir.Path(), FILE_FLAG_BACKUP_SEMANTICS, FILE_TYPE_DISK, false, 0},
      {"a character device", strDevice, FILE_ATTRIBUTE_NORMAL, FILE_TYPE_CHAR, false, 0},
#ifndef _WIN32
      {"a FIFO without a writer", dir / L"fifo", FILE_ATTRIBUTE_NORMAL, FILE_TYPE_PIPE, false, 0},
#endif
  };
  for (const auto& row : arrRows) {
    HANDLE h = CreateFileW(row.strPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           row.dwFlags, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << row.szRow << ": error " << GetLastError();
    // A folder reports FILE_TYPE_DISK just as a file does, so this type alone cannot tell the two
    // apart.
    EXPECT_EQ(GetFileType(h), row.dwType) << row.szRow;
    // A value that no row expects, so a count that was never filled in shows up.
    DWORD dwLinks = 99;
    bool bPlain = quastor::IsPlainDiskFile(h, &dwLinks);
    // The expectation is taken from the path: only the row of "file" is plain, and only there is
    // the link count checked.
    bool bExpectPlain = row.strPath == dir / L"file";
    EXPECT_EQ(bPlain, bExpectPlain) << row.szRow;
    if (bExpectPlain) {
#ifdef _WIN32
      EXPECT_EQ(dwLinks, 1u) << row.szRow;
#else
      EXPECT_EQ(dwLinks, 2u) << row.szRow << " has a second name";
#endif
    }
    CloseHandle(h);
  }
}

#ifndef _WIN32
TEST_F(TempDirTest, NoOpenOrCopyWaitsForTheOtherEndOfAFifo) {
  std::wstring strFifo = dir / L"fifo";
  ASSERT_EQ(mkfifo(Utf8(strFifo).c_str(), 0600), 0);
  // Each of these used to block until a process opened the other end.
  HANDLE h = CreateFileW(strFifo.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // POSIX refuses a non-blocking open for writing while the FIFO has no reader. A blocking open
  // would hang the test here instead of failing it.
  EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "a FIFO without a reader is not opened for writing";
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  // Clears the code left by the open above, so the value checked below comes from CopyFileW.
  SetLastError(0);
  EXPECT_FALSE(CopyFileW(strFifo.c_str(), (dir / L"copy").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(quastor::test::PathExists(dir / L"copy"));
  // /dev/zero never reaches an end, so a copy that accepted it would not finish.
  EXPECT_FALSE(CopyFileW(L"/dev/zero", (dir / L"copy").c_str(), TRUE)) << "a device is no file to copy";
  EXPECT_FALSE(quastor::test::PathExists(dir / L"copy"));
}

TEST_F(TempDirTest, NeitherAnAttributeChangeNorANoFollowOpenGoesThroughALink) {
  std::wstring strTarget = dir / L"target";
  std::wstring strLink = dir / L"link";
  WriteBytes(strTarget, "keep");
  // Without write permission on the target, a change that went through the link would show up as
  // added write bits.
  ASSERT_EQ(chmod(Utf8(strTarget).c_str(), 0444), 0);
  ASSERT_EQ(symlink(Utf8(strTarget).c_str(), Utf8(strLink).c_str()), 0);

  // Setting FILE_ATTRIBUTE_NORMAL clears the read-only attribute on an ordinary file. On a link
  // the call succeeds but changes nothing.
  EXPECT_TRUE(SetFileAttributesW(strLink.c_str(), FILE_ATTRIBUTE_NORMAL)) << "a link has no attribute to change";
  struct stat st;
  ASSERT_EQ(stat(Utf8(strTarget).c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0444u) << "the file behind the link was made writable";

  // OPEN_ALWAYS opens what exists and creates what does not, so the existing target tests the
  // first half and the dangling link below the second.
  HANDLE h = CreateFileW(strLink.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  std::wstring strDangling = dir / L"dangling";
  // The link's target does not exist, so an open that followed the link would create it, and the
  // check below would find the file.
  ASSERT_EQ(symlink(Utf8(dir / L"made_through_link").c_str(), Utf8(strDangling).c_str()), 0);
  h = CreateFileW(strDangling.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  EXPECT_FALSE(quastor::test::PathExists(dir / L"made_through_link")) << "the open created the link's target";
  EXPECT_EQ(ReadBytes(strTarget), "keep");
}
#endif

}  // namespace

/*
 * Checks a thin wrapper around a file handle and a guard that changes the current directory for
 * one scope. The wrapper closes its handle only when told to, so the fixture that opened the file
 * stays its owner and closes it afterwards, unless a test has closed it and reset the fixture's
 * field. The guard tests start inside the test's own folder and compare the process's current
 * directory before, during and after a guard's life. Failing calls are checked by return value and
 * often by GetLastError, which has to be read before another call can change it.
 */
#include "fsutil/file_handle.h"

#include "fsutil/paths.h"
#include "support/test_support.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <type_traits>

static_assert(!std::is_copy_constructible<quastor::FileHandle>::value && !std::is_copy_assignable<quastor::FileHandle>::value,
              "two copies could close one handle twice");

using quastor::CurrentDirectoryGuard;
using quastor::FileHandle;
using quastor::test::FsPath;
using quastor::test::ReadBytes;
using quastor::test::TempDirTest;
using quastor::test::Utf8;
using quastor::test::WriteBytes;

namespace fs = std::filesystem;

namespace {

// Opens a file for reading and writing without sharing writing.
HANDLE OpenReadWrite(const std::wstring& strPath) {
  // Writing is not shared, so while this handle is open a second open for writing fails. The test
  // of Close relies on that to see whether the file was really closed.
  return CreateFileW(strPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// A 10-byte file opened by the test, which owns the handle.
class FileHandleTest : public TempDirTest {
 protected:
  void SetUp() override {
    WriteBytes(strFile, "0123456789");
    hFile = OpenReadWrite(strFile);
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  }
  // A test that closes the handle must set hFile to INVALID_HANDLE_VALUE; otherwise this would
  // close the same value again, which may by then belong to another open object.
  void TearDown() override {
    if (hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
  }

  std::wstring strFile = dir / L"ten.bin";
  HANDLE hFile = INVALID_HANDLE_VALUE;  // closed by TearDown unless a test closed it
};

// The 10 bytes come back as 4, then 6 although 16 were asked for, then 0. A caller can therefore
// loop until 0 and keep -1 for errors.
TEST_F(FileHandleTest, ReadsShortCountsAndZeroAtEndOfFile) {
  FileHandle fileHandle(hFile);
  char arrBuffer[16] = {};
  EXPECT_EQ(fileHandle.Read(arrBuffer, 4), 4);
  EXPECT_EQ(std::string(arrBuffer, 4), "0123");
  EXPECT_EQ(fileHandle.Read(arrBuffer, sizeof arrBuffer), 6) << "a short read is its count";
  EXPECT_EQ(std::string(arrBuffer, 6), "456789");
  EXPECT_EQ(fileHandle.Read(arrBuffer, sizeof arrBuffer), 0) << "end of file is 0, not -1";
  EXPECT_EQ(fileHandle.Read(arrBuffer, 0), 0);
}

TEST_F(FileHandleTest, WritesSeeksAndMeasures) {
  FileHandle fileHandle(hFile);
  EXPECT_EQ(fileHandle.GetSize(), 10u);
  EXPECT_EQ(fileHandle.Seek(0, FILE_END), 10u);
  EXPECT_EQ(fileHandle.Write("", 0), 0) << "writing nothing succeeds";
  // From the end at 10, three back is 7. The five bytes written there cover "789" and add two
  // more, so the size grows from 10 to 12.
  EXPECT_EQ(fileHandle.Seek(-3, FILE_CURRENT), 7u);
  EXPECT_EQ(fileHandle.Write("ABCDE", 5), 5);
  EXPECT_EQ(fileHandle.GetSize(), 12u);
  EXPECT_EQ(fileHandle.Seek(2, FILE_BEGIN), 2u);
  EXPECT_EQ(fileHandle.Seek(-3, FILE_BEGIN), INVALID_SET_FILE_POINTER) << "before the start";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  char arrBuffer[4] = {};
  // The position is still 2 from the last seek that worked, so the two bytes read are "23".
  EXPECT_EQ(fileHandle.Read(arrBuffer, 2), 2) << "a failed seek leaves the position";
  EXPECT_EQ(std::string(arrBuffer, 2), "23");
  // Closed directly and not through the wrapper, whose destructor leaves the handle alone.
  CloseHandle(hFile);
  hFile = INVALID_HANDLE_VALUE;
  EXPECT_EQ(ReadBytes(strFile), "0123456ABCDE");
}

// The wrapper and the raw handle share one file position, so the seek to 3 made in the inner block
// still holds for the ReadFile after it.
TEST_F(FileHandleTest, HandleStaysOpenAfterTheWrapperIsGone) {
  {
    FileHandle fileHandle(hFile);
    EXPECT_EQ(fileHandle.Seek(3, FILE_BEGIN), 3u);
  }
  char arrBuffer[4] = {};
  DWORD dwRead = 0;
  ASSERT_TRUE(ReadFile(hFile, arrBuffer, 4, &dwRead, nullptr)) << "error " << GetLastError();
  EXPECT_EQ(std::string(arrBuffer, dwRead), "3456") << "read where the wrapper left the position";
}

TEST_F(FileHandleTest, CloseClosesOnceAndThenDoesNothing) {
  FileHandle fileHandle(hFile);
  fileHandle.Close();
  hFile = INVALID_HANDLE_VALUE;  // the wrapper closed it
  fileHandle.Close();            // nothing to close any more

  char arrBuffer[4] = {};
  EXPECT_EQ(fileHandle.Read(arrBuffer, 4), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << "the wrapper now holds no handle";
  // The file is really closed: another writer that shares nothing gets it.
  HANDLE hAgain = CreateFileW(strFile.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // This open asks for exclusive use, so it would fail with a sharing violation if the first
  // handle were still open.
  EXPECT_NE(hAgain, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  if (hAgain != INVALID_HANDLE_VALUE) CloseHandle(hAgain);
}

// Null and INVALID_HANDLE_VALUE both count as no handle. Read and Write give -1, which stays
// distinct from the 0 of an end of file or an empty write.
TEST(FileHandleWithoutHandle, EveryCallFailsAndCloseDoesNothing) {
  for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    std::string strRow = h == nullptr ? "handle 0" : "INVALID_HANDLE_VALUE";
    FileHandle fileHandle(h);
    char arrBuffer[4] = {};
    EXPECT_EQ(fileHandle.Read(arrBuffer, 4), -1) << strRow;
    EXPECT_EQ(fileHandle.Write("ab", 2), -1) << strRow;
    EXPECT_EQ(fileHandle.Seek(0, FILE_BEGIN), INVALID_SET_FILE_POINTER) << strRow;
    EXPECT_EQ(fileHandle.GetSize(), INVALID_FILE_SIZE) << strRow;
    // Nothing is returned to compare; the two calls only have to come back without harm.
    fileHandle.Close();
    fileHandle.Close();
  }
}

TEST_F(FileHandleTest, ReadOnlyHandleRefusesWrites) {
  // Writing has to be shared here, because the fixture's own handle is open with write access and
  // the open would fail without it.
  HANDLE hRead = CreateFileW(strFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(hRead, INVALID_HANDLE_VALUE);
  FileHandle fileHandle(hRead);
  EXPECT_EQ(fileHandle.Write("xy", 2), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Closes hRead, so no CloseHandle follows; the fixture's hFile is a separate handle and is left
  // to TearDown.
  fileHandle.Close();
  EXPECT_EQ(ReadBytes(strFile), "0123456789");
}

// The current directory is the process's; each test puts it back.
class CurrentDirectoryGuardTest : public TempDirTest {
 protected:
  void SetUp() override {
    // Saved before any step that can fail, because TearDown runs even when an assertion ends SetUp
    // early, and it needs this path.
    pathSaved = fs::current_path();
    strOuter = dir / L"outer";
    strInner = dir / L"inner";
    ASSERT_NE(quastor::MakeDirectory(strOuter.c_str()), 0);
    ASSERT_NE(quastor::MakeDirectory(strInner.c_str()), 0);
    ASSERT_TRUE(quastor::ChangeCurrentDirectory(dir.Path().c_str()));
  }
  void TearDown() override {
    // The overload with an error code does not throw if the old directory can no longer be
    // entered. TearDown runs before the fixture's members are destroyed, so the process has
    // normally left the test's folder by then.
    std::error_code ec;
    fs::current_path(pathSaved, ec);
  }

  fs::path pathSaved;    // the current directory before the test
  std::wstring strOuter;  // a directory of the test's folder
  std::wstring strInner;  // another one
};

// Each guard goes back to the directory that was current when it was made, not to a fixed one:
// from inner to outer, then from outer to the test's folder.
TEST_F(CurrentDirectoryGuardTest, NestedGuardsRestoreInReverseOrder) {
  {
    CurrentDirectoryGuard guardOuter(strOuter.c_str());
    EXPECT_EQ(fs::current_path(), FsPath(strOuter));
    {
      CurrentDirectoryGuard guardInner(strInner.c_str());
      EXPECT_EQ(fs::current_path(), FsPath(strInner));
    }
    EXPECT_EQ(fs::current_path(), FsPath(strOuter)) << "the inner guard restores the outer directory";
  }
  EXPECT_EQ(fs::current_path(), FsPath(dir.Path())) << "the outer guard restores the first directory";
}

TEST_F(CurrentDirectoryGuardTest, FileIsNoDirectoryToEnter) {
  std::wstring strFile = dir / L"file.txt";
  WriteBytes(strFile, "x");
  // Clears the error first, so that the code checked below must come from this call and not from
  // an earlier one.
  SetLastError(0);
  EXPECT_EQ(quastor::ChangeCurrentDirectory(strFile.c_str()), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_EQ(fs::current_path(), FsPath(dir.Path()));
}

// A guard whose directory cannot be entered is harmless: the current directory stays the same
// while it lives and after it ends.
TEST_F(CurrentDirectoryGuardTest, MissingDirectoryChangesNothing) {
  std::wstring strMissing = dir / L"missing";
  SetLastError(0);
  EXPECT_EQ(quastor::ChangeCurrentDirectory(strMissing.c_str()), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  {
    CurrentDirectoryGuard guard(strMissing.c_str());
    EXPECT_EQ(fs::current_path(), FsPath(dir.Path()));
  }
  EXPECT_EQ(fs::current_path(), FsPath(dir.Path()));
}

// The single-file operations on real files: queries, sizes, exclusive opens,
// and copy, move, delete and shell rename with their read-only handling.
#include "fsutil/single_file.h"

#include "support/test_support.h"

#include <filesystem>
#include <string>

#if !defined(_WIN32)
#include "platform/posix/syscall_test_hooks.h"

#include <cerrno>
#endif

using namespace quastor;
using namespace quastor::test;

namespace {

class SingleFileTest : public TempDirTest {};

const char kOld[] = "old content\r\n";
const char kNew[] = "new content, longer than the old\r\n";

// What a situation puts at the target before the operation.
enum class Target { Absent, Writable, ReadOnly, MissingFolder };

void PrepareTarget(const std::wstring& strPath, Target target) {
  if (target == Target::Absent || target == Target::MissingFolder) return;
  WriteBytes(strPath, kOld);
  if (target == Target::ReadOnly) MakeReadOnly(strPath, true);
}

// A folder of its own for one row, with the paths of its source and target.
struct RowFiles {
  std::wstring strSource;  // the source path
  std::wstring strTarget;  // the target path, inside a missing folder when asked
};

RowFiles MakeRowFiles(const TempDir& dir, int nRow, Target target) {
  std::wstring strFolder = dir / (L"row" + std::to_wstring(nRow));
  CreateDirectoryW(strFolder.c_str(), nullptr);
  RowFiles files;
  files.strSource = JoinPath(strFolder, L"source");
  files.strTarget = target == Target::MissingFolder ? JoinPath(JoinPath(strFolder, L"missing"), L"target")
                                                    : JoinPath(strFolder, L"target");
  return files;
}

TEST_F(SingleFileTest, QueriesTellFilesFoldersAndMissingPaths) {
  WriteBytes(dir / L"file", "x");
  CreateDirectoryW((dir / L"folder").c_str(), nullptr);
  CreateDirectoryW((dir / L"ro folder").c_str(), nullptr);
  MakeReadOnly(dir / L"ro folder", true);
  struct Row {
    const wchar_t* tszName;  // entry under the test folder
    int nExists;             // IsExistingPath and its narrow twin
    int nDirectory;          // IsDirectory
  } arrRows[] = {
      {L"file", 1, 0}, {L"folder", 1, 1}, {L"ro folder", 1, 1}, {L"missing", 0, 0},
  };
  for (const Row& row : arrRows) {
    std::wstring strPath = dir / row.tszName;
    // The narrow twin takes the ANSI code page; test folders are plain ASCII.
    std::string szPath;
    for (wchar_t ch : strPath) szPath.push_back(static_cast<char>(ch));
    EXPECT_EQ(row.nExists, IsExistingPath(strPath.c_str())) << Utf8(row.tszName);
    EXPECT_EQ(row.nExists, IsExistingPathA(szPath.c_str())) << Utf8(row.tszName);
    EXPECT_EQ(row.nDirectory, IsDirectory(strPath.c_str())) << Utf8(row.tszName);
  }
  MakeReadOnly(dir / L"ro folder", false);

  struct AttributeRow {
    DWORD dwAttributes;  // value given
    int nDirectory;      // expected IsDirectoryAttribute
  } arrAttributes[] = {{0xFFFFFFFF, 0}, {0x30, 1}, {0x20, 0}, {0x10, 1}, {0x11, 1}, {0, 0}, {0xFFFFFFEF, 0}};
  for (const AttributeRow& row : arrAttributes)
    EXPECT_EQ(row.nDirectory, IsDirectoryAttribute(row.dwAttributes)) << std::hex << "0x" << row.dwAttributes;
}

TEST_F(SingleFileTest, SizesAreTheLow32BitsOrInvalidFileSize) {
  WriteBytes(dir / L"empty", "");
  WriteBytes(dir / L"five", "12345");
  SetLastError(0);
  EXPECT_EQ(INVALID_FILE_SIZE, GetFileSizeByPath((dir / L"missing").c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ(0u, GetFileSizeByPath((dir / L"empty").c_str()));
  EXPECT_EQ(5u, GetFileSizeByPath((dir / L"five").c_str()));
  EXPECT_EQ(INVALID_FILE_SIZE, GetFileSizeByHandle(INVALID_HANDLE_VALUE));

  HANDLE hFile = CreateFileW((dir / L"five").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, hFile);
  EXPECT_EQ(5u, GetFileSizeByHandle(hFile));
  CloseHandle(hFile);

  // 5 GiB, sparse where the file system allows: only its low 32 bits come back.
  std::error_code ec;
  WriteBytes(dir / L"big", "");
  std::filesystem::resize_file(std::filesystem::path(dir / L"big"), 5ull << 30, ec);
  if (ec) GTEST_SKIP() << "cannot make a 5 GiB file here: " << ec.message();
  EXPECT_EQ(1u << 30, GetFileSizeByPath((dir / L"big").c_str()));
}

TEST_F(SingleFileTest, ValidDataLengthNeedsAFileOpenForWriting) {
  WriteBytes(dir / L"file", std::string(4096, 'v'));
  SetLastError(0);
  EXPECT_EQ(0, SetValidDataByPath((dir / L"missing").c_str(), 10));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

  // Windows asks for a privilege that tests do not hold; Wine and the native
  // build accept a length within the file.
  SetLastError(0);
  int nResult = SetValidDataByPath((dir / L"file").c_str(), 1024);
  if (nResult == 0) { EXPECT_EQ(1314u, GetLastError()) << "only ERROR_PRIVILEGE_NOT_HELD may refuse it"; }
  EXPECT_EQ(std::string(4096, 'v'), ReadBytes(dir / L"file")) << "the content never changes";

  HANDLE hRead = CreateFileW((dir / L"file").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, hRead);
  EXPECT_EQ(0, SetValidDataByHandle(hRead, 1024)) << "a handle opened for reading only";
  CloseHandle(hRead);
  EXPECT_EQ(0, SetValidDataByHandle(INVALID_HANDLE_VALUE, 0));
}

TEST_F(SingleFileTest, CanOpenExclusivelyOnlyWhileNobodyHoldsTheFile) {
  WriteBytes(dir / L"file", "x");
  SetLastError(0);
  EXPECT_EQ(0, CanOpenExclusively((dir / L"missing").c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ(1, CanOpenExclusively((dir / L"file").c_str()));
  EXPECT_NE(FALSE, DeleteFileW((dir / L"file").c_str())) << "the file was closed again";

#ifdef _WIN32
  // Share modes bind only between Windows processes.
  WriteBytes(dir / L"held", "x");
  Holder holder(dir, dir / L"held");
  ASSERT_TRUE(holder.Holding());
  SetLastError(0);
  EXPECT_EQ(0, CanOpenExclusively((dir / L"held").c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
  holder.Release();
  EXPECT_EQ(1, CanOpenExclusively((dir / L"held").c_str()));
#endif
}

struct CopyRow {
  const char* szName;     // the situation
  Target target;          // what is at the target beforehand
  bool bReadOnlySource;   // the source is read-only
  bool bMissingSource;    // there is no source
  int bClearReadOnly;     // flag given
  int bFailIfExists;      // flag given
  int nResult;            // expected result
  DWORD dwError;          // expected last error when the result is 0
  const char* szContent;  // expected target content afterwards; null: no target
  bool bReadOnlyAfter;    // expected read-only state of the target afterwards
  bool bWineRootWrites;   // as root, Wine overwrites read-only files: result 1 accepted
};

const CopyRow kCopyRows[] = {
    {"absent target", Target::Absent, false, false, 1, 1, 1, 0, kNew, false, false},
    {"absent target, read-only source", Target::Absent, true, false, 1, 1, 1, 0, kNew, true, false},
    {"writable target, fail if exists", Target::Writable, false, false, 1, 1, 0, ERROR_FILE_EXISTS, kOld, false, false},
    {"read-only target, both flags 1", Target::ReadOnly, false, false, 1, 1, 0, ERROR_FILE_EXISTS, kOld, false, false},
    {"read-only target, clear flag 2", Target::ReadOnly, false, false, 2, 0, 0, ERROR_ACCESS_DENIED, kOld, true, true},
    {"read-only target, clear flag 0", Target::ReadOnly, false, false, 0, 0, 0, ERROR_ACCESS_DENIED, kOld, true, true},
    {"read-only target cleared, overwrite", Target::ReadOnly, false, false, 1, 0, 1, 0, kNew, false, false},
    {"writable target, overwrite", Target::Writable, false, false, 0, 0, 1, 0, kNew, false, false},
    {"writable target, fail if exists 5", Target::Writable, false, false, 1, 5, 0, ERROR_FILE_EXISTS, kOld, false, false},
    {"writable target, fail if exists -1", Target::Writable, false, false, 0, -1, 0, ERROR_FILE_EXISTS, kOld, false, false},
    {"target folder missing", Target::MissingFolder, false, false, 1, 1, 0, ERROR_PATH_NOT_FOUND, nullptr, false, false},
    {"source missing", Target::Absent, false, true, 1, 1, 0, ERROR_FILE_NOT_FOUND, nullptr, false, false},
};

TEST_F(SingleFileTest, CopySingleFileSituations) {
  int nRow = 0;
  for (const CopyRow& row : kCopyRows) {
    RowFiles files = MakeRowFiles(dir, nRow++, row.target);
    if (!row.bMissingSource) WriteBytes(files.strSource, kNew);
    if (row.bReadOnlySource) MakeReadOnly(files.strSource, true);
    PrepareTarget(files.strTarget, row.target);

    SetLastError(0);
    int nResult = CopySingleFile(files.strSource.c_str(), files.strTarget.c_str(), row.bClearReadOnly, row.bFailIfExists);
    DWORD dwError = GetLastError();
#ifdef _WIN32
    if (row.bWineRootWrites && nResult == 1) {
      EXPECT_EQ(kNew, ReadBytes(files.strTarget)) << row.szName << " (Wine as root)";
      continue;
    }
#endif
    EXPECT_EQ(row.nResult, nResult) << row.szName;
    if (nResult == 0) { EXPECT_EQ(row.dwError, dwError) << row.szName; }
    if (row.szContent) {
      EXPECT_EQ(row.szContent, ReadBytes(files.strTarget)) << row.szName;
      EXPECT_EQ(row.bReadOnlyAfter, IsReadOnly(files.strTarget)) << row.szName;
    } else {
      EXPECT_FALSE(PathExists(files.strTarget)) << row.szName;
    }
    if (!row.bMissingSource) { EXPECT_EQ(kNew, ReadBytes(files.strSource)) << row.szName << ": the source is untouched"; }
  }
}

struct MoveRow {
  const char* szName;          // the situation
  Target target;               // what is at the target beforehand
  bool bReadOnlySource;        // the source is read-only
  bool bMissingSource;         // there is no source
  int bClearReadOnly;          // flag given
  int bReplaceExisting;        // flag given
  int nResult;                 // expected result
  DWORD dwError;               // expected last error when the result is 0
  bool bReadOnlyAfter;         // the read-only state of the moved file, or of the source that stayed
  bool bWineReplacesReadOnly;  // Wine replaces a read-only target where Windows refuses
};

const MoveRow kMoveRows[] = {
    {"absent target", Target::Absent, false, false, 1, 1, 1, 0, false, false},
    {"read-only source cleared", Target::Absent, true, false, 1, 1, 1, 0, false, false},
    {"read-only source kept", Target::Absent, true, false, 0, 1, 1, 0, true, false},
    {"read-only source, clear flag 2", Target::Absent, true, false, 2, 1, 1, 0, true, false},
    {"existing target replaced", Target::Writable, false, false, 1, 1, 1, 0, false, false},
    {"existing target, replace flag 0", Target::Writable, true, false, 1, 0, 0, ERROR_ALREADY_EXISTS, false, false},
    {"existing target, replace flag 2", Target::Writable, false, false, 1, 2, 0, ERROR_ALREADY_EXISTS, false, false},
    {"read-only target", Target::ReadOnly, false, false, 1, 1, 0, ERROR_ACCESS_DENIED, false, true},
    {"target folder missing", Target::MissingFolder, false, false, 1, 1, 0, ERROR_PATH_NOT_FOUND, false, false},
    {"source missing", Target::Absent, false, true, 1, 1, 0, ERROR_FILE_NOT_FOUND, false, false},
};

TEST_F(SingleFileTest, MoveSingleFileSituations) {
  int nRow = 0;
  for (const MoveRow& row : kMoveRows) {
    RowFiles files = MakeRowFiles(dir, nRow++, row.target);
    if (!row.bMissingSource) WriteBytes(files.strSource, kNew);
    if (row.bReadOnlySource) MakeReadOnly(files.strSource, true);
    PrepareTarget(files.strTarget, row.target);

    SetLastError(0);
    int nResult = MoveSingleFile(files.strSource.c_str(), files.strTarget.c_str(), row.bClearReadOnly, row.bReplaceExisting);
    DWORD dwError = GetLastError();
#ifdef _WIN32
    if (row.bWineReplacesReadOnly && nResult == 1) {
      EXPECT_EQ(kNew, ReadBytes(files.strTarget)) << row.szName << " (Wine replaces read-only targets)";
      continue;
    }
#endif
    EXPECT_EQ(row.nResult, nResult) << row.szName;
    if (nResult == 1) {
      EXPECT_FALSE(PathExists(files.strSource)) << row.szName;
      EXPECT_EQ(kNew, ReadBytes(files.strTarget)) << row.szName;
      EXPECT_EQ(row.bReadOnlyAfter, IsReadOnly(files.strTarget)) << row.szName;
      continue;
    }
    EXPECT_EQ(row.dwError, dwError) << row.szName;
    if (row.bMissingSource) continue;
    EXPECT_EQ(kNew, ReadBytes(files.strSource)) << row.szName << ": the source stays";
    EXPECT_EQ(row.bReadOnlyAfter, IsReadOnly(files.strSource)) << row.szName << ": a cleared attribute is not put back";
    if (row.target == Target::Writable || row.target == Target::ReadOnly) {
      EXPECT_EQ(kOld, ReadBytes(files.strTarget)) << row.szName << ": the target keeps its content";
    }
  }
}

TEST_F(SingleFileTest, DeleteSingleFileSituations) {
  CreateDirectoryW((dir / L"folder").c_str(), nullptr);
  struct Row {
    const char* szName;      // the situation
    const wchar_t* tszName;  // entry under the test folder; null: one inside a missing folder
    bool bCreate;            // write a file there first
    bool bReadOnly;          // make that file read-only
    int bClearReadOnly;      // flag given
    int nResult;             // expected result
    DWORD dwError;           // expected last error when the result is 0
  } arrRows[] = {
      {"writable file", L"a", true, false, 0, 1, 0},
      {"read-only file, flag 1", L"b", true, true, 1, 1, 0},
      {"read-only file, flag 0", L"c", true, true, 0, 0, ERROR_ACCESS_DENIED},
      {"read-only file, flag 2", L"d", true, true, 2, 0, ERROR_ACCESS_DENIED},
      {"missing file", L"missing", false, false, 1, 0, ERROR_FILE_NOT_FOUND},
      {"missing folder", nullptr, false, false, 1, 0, ERROR_PATH_NOT_FOUND},
      {"a folder", L"folder", false, false, 1, 0, ERROR_ACCESS_DENIED},
  };
  for (const Row& row : arrRows) {
    std::wstring strPath = row.tszName ? dir / row.tszName : JoinPath(dir / L"missing", L"x");
    if (row.bCreate) WriteBytes(strPath, kOld);
    if (row.bReadOnly) MakeReadOnly(strPath, true);
    SetLastError(0);
    int nResult = DeleteSingleFile(strPath.c_str(), row.bClearReadOnly);
    DWORD dwError = GetLastError();
    EXPECT_EQ(row.nResult, nResult) << row.szName;
    if (nResult == 0) { EXPECT_EQ(row.dwError, dwError) << row.szName; }
    if (row.nResult == 1) { EXPECT_FALSE(PathExists(strPath)) << row.szName; }
    if (row.nResult == 0 && row.bReadOnly) { EXPECT_TRUE(IsReadOnly(strPath)) << row.szName << ": attribute unchanged"; }
  }
}

TEST_F(SingleFileTest, RenameWithShellSituations) {
  struct Row {
    const char* szName;   // the situation
    bool bReadOnly;       // the source is read-only
    bool bMissingSource;  // there is no source
    bool bTargetExists;   // a file is at the target already
    int bFailIfReadOnly;  // flag given
    int nResult;          // expected result
  } arrRows[] = {
      {"writable source", false, false, false, 1, 1},
      {"read-only source refused", true, false, false, 1, 0},
      {"read-only source, flag 0", true, false, false, 0, 1},
      {"read-only source, flag 2", true, false, false, 2, 1},
      {"missing source", false, true, false, 1, 0},
      {"existing target", false, false, true, 1, 0},
  };
  int nRow = 0;
  for (const Row& row : arrRows) {
    RowFiles files = MakeRowFiles(dir, nRow++, row.bTargetExists ? Target::Writable : Target::Absent);
    if (!row.bMissingSource) WriteBytes(files.strSource, kNew);
    if (row.bReadOnly) MakeReadOnly(files.strSource, true);
    if (row.bTargetExists) WriteBytes(files.strTarget, kOld);

    int nResult = RenameWithShell(files.strSource.c_str(), files.strTarget.c_str(), row.bFailIfReadOnly);
    EXPECT_EQ(row.nResult, nResult) << row.szName;
    if (nResult == 1) {
      EXPECT_FALSE(PathExists(files.strSource)) << row.szName;
      EXPECT_EQ(kNew, ReadBytes(files.strTarget)) << row.szName;
      EXPECT_EQ(row.bReadOnly, IsReadOnly(files.strTarget)) << row.szName << ": the rename never changes attributes";
    } else if (!row.bMissingSource) {
      EXPECT_EQ(kNew, ReadBytes(files.strSource)) << row.szName << ": the source stays as it was";
      EXPECT_EQ(row.bReadOnly, IsReadOnly(files.strSource)) << row.szName;
      if (row.bTargetExists) { EXPECT_EQ(kOld, ReadBytes(files.strTarget)) << row.szName; }
      else { EXPECT_FALSE(PathExists(files.strTarget)) << row.szName; }
    }
  }
}

// Natively an immutable file stands for a file the system will not let go:
// the move, the delete and the overwrite give the codes the Error lines print.
TEST_F(SingleFileTest, ImmutableFilesRefuseMoveDeleteAndCopy) {
#ifdef _WIN32
  GTEST_SKIP() << "native build only: chattr +i";
#else
  if (!CanSetImmutable(dir.Path())) GTEST_SKIP() << "chattr +i is not possible here (needs root on ext4 or similar)";
  WriteBytes(dir / L"source", kNew);
  WriteBytes(dir / L"fixed", kOld);
  ASSERT_TRUE(SetImmutable(dir / L"fixed", true));
  SetLastError(0);
  EXPECT_EQ(0, MoveSingleFile((dir / L"fixed").c_str(), (dir / L"moved").c_str(), 1, 1));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  SetLastError(0);
  EXPECT_EQ(0, DeleteSingleFile((dir / L"fixed").c_str(), 1));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  SetLastError(0);
  EXPECT_EQ(0, CopySingleFile((dir / L"source").c_str(), (dir / L"fixed").c_str(), 1, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_EQ(kOld, ReadBytes(dir / L"fixed"));
  EXPECT_FALSE(PathExists(dir / L"moved"));
  SetImmutable(dir / L"fixed", false);
#endif
}

}  // namespace

#if !defined(_WIN32)
// A query that opened a file reports its own failure, not that of the close
// after it.
TEST_F(InjectedFaultTest, AFailedCloseKeepsTheQuerysError) {
  WriteBytes(dir / L"f", "12345");
  ASSERT_TRUE(posix_test::FailSystemCall("close", 1, EIO));
  SetLastError(0);
  EXPECT_EQ(SetValidDataByPath((dir / L"f").c_str(), 99), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
#endif

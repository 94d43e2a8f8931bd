/*
 * Checks that file identity follows the file itself, not its path or content. The first test
 * queries a file, its hard link, a copy and the folder, then compares them in pairs through both
 * equality and ordering. The second goes beneath that to the system calls, matching the extended
 * identity record of one open handle against the older volume serial and file index.
 */
#include "guards/file_identity.h"

#include "support/test_support.h"

#include <filesystem>
#include <string>
#include <system_error>

using quastor::FileIdentity;
using quastor::QueryIdentity;
using quastor::test::FsPath;
using quastor::test::TempDirTest;
using quastor::test::WriteBytes;

// Two names of one file are the same file, and only they: a copy with the
// same content is another, and so is the folder. Wine and the stand-in give
// the identity from FILE_ID_INFO, as Windows 8 and later do.
TEST_F(TempDirTest, QueryIdentityTellsNamesOfOneFileFromOtherFiles) {
  std::wstring pathFile = dir / L"app.exe";
  std::wstring pathLink = dir / L"second name.exe";
  std::wstring pathCopy = dir / L"copy.exe";
  WriteBytes(pathFile, "MZ program");
  WriteBytes(pathCopy, "MZ program");
  std::error_code error;
  // The overload taking an error code does not throw when linking fails, so a file system without
  // hard links ends the test at the next line with its message.
  std::filesystem::create_hard_link(FsPath(pathFile), FsPath(pathLink), error);
  ASSERT_FALSE(error) << error.message();
  FileIdentity file, link, copy, folder;
  ASSERT_TRUE(QueryIdentity(pathFile, file)) << GetLastError();
  ASSERT_TRUE(QueryIdentity(pathLink, link)) << GetLastError();
  ASSERT_TRUE(QueryIdentity(pathCopy, copy)) << GetLastError();
  ASSERT_TRUE(QueryIdentity(dir.Path(), folder)) << GetLastError();
  const struct {
    const char* szRow;
    const FileIdentity& a;
    const FileIdentity& b;
    bool bSame;
  } arrRows[] = {
      {"a file and its second name", file, link, true},
      {"a file and a copy of it", file, copy, false},
      {"a file and its folder", file, folder, false},
  };
  for (const auto& row : arrRows) {
    EXPECT_EQ(row.bSame, row.a.SameFileAs(row.b)) << row.szRow;
    // Ordering has to agree with equality: for one file neither side is less, for two files at
    // least one is, whichever way round.
    EXPECT_EQ(!row.bSame, FileIdentity::Less(row.a, row.b) || FileIdentity::Less(row.b, row.a)) << row.szRow;
  }
  EXPECT_TRUE(file.bRegular);
  EXPECT_FALSE(folder.bRegular);
  FileIdentity missing;
  EXPECT_FALSE(QueryIdentity(dir / L"missing.exe", missing));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

// The stand-in answers FileIdInfo only, and from the device and inode.
TEST_F(TempDirTest, FileIdInfoNamesTheFileAndOtherClassesAreRefused) {
  std::wstring pathFile = dir / L"app.exe";
  WriteBytes(pathFile, "MZ program");
  quastor::OwnedHandle hFile(CreateFileW(pathFile.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(hFile);
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(hFile.Get(), &info));
  struct {
    ULONGLONG u64Volume;
    BYTE arrId[16];
  } record = {};
  ASSERT_TRUE(GetFileInformationByHandleEx(hFile.Get(), static_cast<FILE_INFO_BY_HANDLE_CLASS>(18), &record,
                                           sizeof record))
      << GetLastError();
  ULONGLONG u64Index = 0;
  // The first eight id bytes are read as little-endian, so 34 12 followed by six zeros gives
  // 0x1234. The upper eight bytes are not compared.
  for (int i = 7; i >= 0; --i) u64Index = (u64Index << 8) | record.arrId[i];
  EXPECT_EQ((static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, u64Index);
  // The older call gives only a 32-bit serial, so the 64-bit one is cut to its low half.
  EXPECT_EQ(info.dwVolumeSerialNumber, static_cast<DWORD>(record.u64Volume));
#ifndef _WIN32
  EXPECT_FALSE(GetFileInformationByHandleEx(hFile.Get(), static_cast<FILE_INFO_BY_HANDLE_CLASS>(0), &record,
                                            sizeof record));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // The class is the one accepted above; only the size, 8 bytes for a 24-byte record, can cause
  // this refusal.
  EXPECT_FALSE(GetFileInformationByHandleEx(hFile.Get(), static_cast<FILE_INFO_BY_HANDLE_CLASS>(18), &record, 8));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_LENGTH), GetLastError());
#endif
}

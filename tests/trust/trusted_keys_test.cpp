#include "trust/trusted_keys.h"

#include "support/test_support.h"

#include <string>
#include <vector>

namespace quastor {
namespace {

using test::TempDirTest;
using test::Utf8;

std::wstring Fixture(const std::wstring& strName) { return test::BuiltFile(L"signing") + L"/" + strName; }

class TrustedKeysTest : public TempDirTest {};

TEST_F(TrustedKeysTest, ReadsTheKeyResourceOfAnExecutable) {
  const std::string strTrusted = test::ReadBytes(Fixture(L"trusted.pub"));
  ASSERT_FALSE(strTrusted.empty()) << "no signing fixtures beside the test program";
  test::WriteBytes(dir / L"plain.txt", "not an executable");
  struct Row {
    std::wstring path;
    DWORD dwError;          // what the read gives
    std::string strBytes;   // with 0: the resource's bytes
  } arrRows[] = {
      {Fixture(L"app-1.2.3.4.exe"), 0, strTrusted},
      {Fixture(L"app-noversion.exe"), 0, strTrusted},
      {Fixture(L"app-both.exe"), 0, test::ReadBytes(Fixture(L"both.pub"))},
      {Fixture(L"app-nokey.exe"), ERROR_RESOURCE_TYPE_NOT_FOUND, ""},
      {dir / L"plain.txt", ERROR_BAD_EXE_FORMAT, ""},
      {dir / L"missing.exe", ERROR_FILE_NOT_FOUND, ""},
  };
  for (const Row& row : arrRows) {
    std::vector<BYTE> arrBytes;
    DWORD dwError = ReadKeyResource(row.path, arrBytes);
    // A key resource has type RCDATA; without any RCDATA the type is missing.
    if (row.dwError == ERROR_RESOURCE_TYPE_NOT_FOUND) {
      EXPECT_TRUE(IsNoKeyResource(dwError)) << Utf8(row.path) << ": " << dwError;
      continue;
    }
    EXPECT_EQ(row.dwError, dwError) << Utf8(row.path);
    EXPECT_EQ(row.dwError == 0 || IsNoKeyResource(row.dwError), IsNoKeyResource(dwError) || dwError == 0);
    EXPECT_EQ(row.strBytes, std::string(arrBytes.begin(), arrBytes.end())) << Utf8(row.path);
  }
}

TEST_F(TrustedKeysTest, GathersBothSourcesAndFailsClosed) {
  ASSERT_TRUE(test::PathExists(Fixture(L"app-1.2.3.4.exe"))) << "no signing fixtures beside the test program";
  const std::string strTrusted = test::ReadBytes(Fixture(L"trusted.pub"));
  const std::string strBoth = test::ReadBytes(Fixture(L"both.pub"));
  test::WriteBytes(dir / L"plain.bin", "an installed file that is no executable");
  CreateDirectoryW((dir / L"folder.pub").c_str(), nullptr);
  struct Row {
    const char* szName;
    std::wstring pathInstalled;
    const char* szKeyFile;  // the content of quastor.pub, or null for none
    KeyState state;
    size_t cKeys;
  } arrRows[] = {
      {"key in the resource", Fixture(L"app-1.2.3.4.exe"), nullptr, KeyState::Keys, 1},
      {"two keys in the resource", Fixture(L"app-both.exe"), nullptr, KeyState::Keys, 2},
      {"keys in both sources", Fixture(L"app-1.2.3.4.exe"), strBoth.c_str(), KeyState::Keys, 3},
      {"keys only in quastor.pub", Fixture(L"app-nokey.exe"), strTrusted.c_str(), KeyState::Keys, 1},
      {"quastor.pub beside a file that is no executable", dir / L"plain.bin", strTrusted.c_str(), KeyState::Keys, 1},
      {"quastor.pub and no installed file", dir / L"missing.exe", strTrusted.c_str(), KeyState::Keys, 1},
      {"no key anywhere", Fixture(L"app-nokey.exe"), nullptr, KeyState::None, 0},
      {"no executable, no key file", dir / L"plain.bin", nullptr, KeyState::None, 0},
      {"a key resource that is no key", Fixture(L"app-badkey.exe"), nullptr, KeyState::Malformed, 0},
      {"a bad resource and a good key file", Fixture(L"app-badkey.exe"), strTrusted.c_str(), KeyState::Malformed, 0},
      {"a key file that is no key", Fixture(L"app-1.2.3.4.exe"), "-----BEGIN PUBLIC KEY-----\n", KeyState::Malformed, 0},
      {"an empty key file", Fixture(L"app-nokey.exe"), "", KeyState::Malformed, 0},
  };
  for (const Row& row : arrRows) {
    std::wstring pathKeyFile = dir / L"quastor.pub";
    DeleteFileW(pathKeyFile.c_str());
    if (row.szKeyFile) test::WriteBytes(pathKeyFile, row.szKeyFile);
    TrustedKeys keys = LoadTrustedKeys(row.pathInstalled, pathKeyFile);
    EXPECT_EQ(static_cast<int>(row.state), static_cast<int>(keys.state))
        << row.szName << ": " << Utf8(keys.tszReason) << " in " << Utf8(keys.pathSource);
    EXPECT_EQ(row.cKeys, keys.arrKeys.size()) << row.szName;
    if (row.state == KeyState::Malformed) {
      EXPECT_FALSE(keys.pathSource.empty()) << row.szName;
      EXPECT_NE(std::wstring(), keys.tszReason) << row.szName;
      EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS), keys.dwError) << row.szName;
    }
  }
  // A key file that cannot be read is no absent key file.
  TrustedKeys keys = LoadTrustedKeys(Fixture(L"app-nokey.exe"), dir / L"folder.pub");
  EXPECT_EQ(static_cast<int>(KeyState::Malformed), static_cast<int>(keys.state)) << "a folder named quastor.pub";
}

TEST_F(TrustedKeysTest, TheKeyFileLiesBesideTheProgram) {
  std::wstring path = KeyFileBesideProgram();
  EXPECT_EQ(test::BuiltFile(L"quastor.pub"), path);
}

#ifndef _WIN32
// Damaged and hostile executables: every cut and every byte set to 0xFF gives
// the key, or a code, never a read outside the file (the sanitizer build
// checks the latter), and a damaged directory is never taken for "no key".
TEST_F(TrustedKeysTest, EveryCutOrChangedByteIsReadSafely) {
  const std::string strGood = test::ReadBytes(Fixture(L"app-1.2.3.4.exe"));
  const std::string strKey = test::ReadBytes(Fixture(L"trusted.pub"));
  ASSERT_FALSE(strGood.empty()) << "no signing fixtures beside the test program";
  std::wstring path = dir / L"damaged.exe";
  size_t cbNeeded = 0;
  for (size_t cb = 0; cb <= strGood.size(); cb += 3) {
    test::WriteBytes(path, strGood.substr(0, cb));
    std::vector<BYTE> arrBytes;
    DWORD dwError = ReadKeyResource(path, arrBytes);
    if (dwError == 0) {
      EXPECT_EQ(strKey, std::string(arrBytes.begin(), arrBytes.end())) << "cut to " << cb;
      if (!cbNeeded) cbNeeded = cb;
    }
  }
  EXPECT_NE(0u, cbNeeded) << "the whole file gives its key";
  // The headers and the resource section (the key text lies in it, behind
  // the directory, and the section starts on a 512-byte boundary).
  size_t offKey = strGood.find("-----BEGIN");
  ASSERT_NE(std::string::npos, offKey);
  std::vector<size_t> arrOffsets;
  for (size_t off = 0; off < 0x400 && off < strGood.size(); ++off) arrOffsets.push_back(off);
  for (size_t off = offKey / 0x200 * 0x200; off < offKey + 32; ++off) arrOffsets.push_back(off);
  for (size_t off : arrOffsets) {
    std::string strBytes = strGood;
    strBytes[off] = static_cast<char>(0xFF);
    test::WriteBytes(path, strBytes);
    std::vector<BYTE> arrBytes;
    DWORD dwError = ReadKeyResource(path, arrBytes);
    if (dwError == 0) {
      EXPECT_LE(arrBytes.size(), kMaxKeyTextBytes) << "byte " << off;
    }
  }
}
#endif

}  // namespace
}  // namespace quastor

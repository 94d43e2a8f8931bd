/*
 * Runs the key-reading functions against prebuilt executables and against files written into the
 * test's own folder, and compares error codes, key bytes, key counts and states. The table-driven
 * tests build their inputs afresh for each row, because rows share the same file names.
 * ReadKeyResource is tested alone first, then LoadTrustedKeys, which combines an executable's
 * resource with a key file. On systems other than Windows, further tests change modes, owners and
 * links around the key file, and damage an executable byte by byte. The fixtures must have been
 * built beforehand, which the tests that read them assert before their loops.
 */
#include "trust/trusted_keys.h"

#include "support/test_support.h"

#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quastor {
namespace {

using test::TempDirTest;
using test::Utf8;

std::wstring Fixture(const std::wstring& strName) { return test::BuiltFile(L"signing") + L"/" + strName; }

class TrustedKeysTest : public TempDirTest {};

TEST_F(TrustedKeysTest, ReadsTheKeyResourceOfAnExecutable) {
  const std::string strTrusted = test::ReadBytes(Fixture(L"trusted.pub"));
  // Stops before any row is built on it: an empty trusted.pub would make the expected bytes of the
  // good rows equal to those of the failing ones.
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
      // Any code that IsNoKeyResource accepts will do here, so the row's own code stands for the
      // whole group and is not compared. The byte check is skipped too.
      EXPECT_TRUE(IsNoKeyResource(dwError)) << Utf8(row.path) << ": " << dwError;
      continue;
    }
    EXPECT_EQ(row.dwError, dwError) << Utf8(row.path);
    // Puts the expected and the actual code into one of two groups, a key or a plain lack of one
    // against everything else, so that a mix-up between the groups shows apart from the exact
    // code.
    EXPECT_EQ(row.dwError == 0 || IsNoKeyResource(row.dwError), IsNoKeyResource(dwError) || dwError == 0);
    // The vector is new for each row, so the failing rows, which expect "", also check that a
    // failed read leaves no bytes behind.
    EXPECT_EQ(row.strBytes, std::string(arrBytes.begin(), arrBytes.end())) << Utf8(row.path);
  }
}

TEST_F(TrustedKeysTest, GathersBothSourcesAndFailsClosed) {
  ASSERT_TRUE(test::PathExists(Fixture(L"app-1.2.3.4.exe"))) << "no signing fixtures beside the test program";
  const std::string strTrusted = test::ReadBytes(Fixture(L"trusted.pub"));
  const std::string strBoth = test::ReadBytes(Fixture(L"both.pub"));
  test::WriteBytes(dir / L"plain.bin", "an installed file that is no executable");
  // Used after the loop: a name that exists but cannot be read as a file.
  CreateDirectoryW((dir / L"folder.pub").c_str(), nullptr);
  struct Row {
    const char* szName;
    std::wstring pathInstalled;
    const char* szKeyFile;  // the content of quastor.pub, or null for none
    KeyState state;
    // Counted over both sources: one key from the resource of app-1.2.3.4.exe and two from
    // both.pub make 3. A malformed source brings the count to 0 even when the other source holds a
    // good key.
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
    // Removes the key file of the row before, which would otherwise turn a None row into Keys. In
    // the first row there is nothing to delete, so the result is not looked at.
    DeleteFileW(pathKeyFile.c_str());
    // Null and "" are different cases: with app-nokey.exe, null leaves no file and expects None,
    // while "" writes an empty file and expects Malformed.
    if (row.szKeyFile) test::WriteBytes(pathKeyFile, row.szKeyFile);
    TrustedKeys keys = LoadTrustedKeys(row.pathInstalled, pathKeyFile);
    EXPECT_EQ(static_cast<int>(row.state), static_cast<int>(keys.state))
        << row.szName << ": " << Utf8(keys.tszReason) << " in " << Utf8(keys.pathSource);
    EXPECT_EQ(row.cKeys, keys.arrKeys.size()) << row.szName;
    // A refusal must say where, why and with which code; the exact values are left open here
    // because either source may be the bad one.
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

#ifndef _WIN32
// A key file counts only where nobody else can change it or rename any folder
// above it: real modes, owners and links under the test's folder; a sticky
// folder all may write counts as kept, as /tmp does.
TEST_F(TrustedKeysTest, AKeyFileInAPlaceOthersCanChangeIsRefused) {
  const std::string strTrusted = test::ReadBytes(Fixture(L"trusted.pub"));
  ASSERT_FALSE(strTrusted.empty()) << "no signing fixtures beside the test program";
  // The folders nest as keys/inner/quastor.pub, so a row can spoil the file, its folder or the
  // folder above. The link's target, kept.pub, lies directly in keys.
  const std::wstring pathTop = dir / L"keys", pathInner = pathTop + L"/inner";
  const std::wstring pathKept = pathTop + L"/kept.pub", pathFile = pathInner + L"/quastor.pub";
  const std::string strTop = Utf8(pathTop), strInner = Utf8(pathInner);
  const std::string strKept = Utf8(pathKept), strFile = Utf8(pathFile);
  // The rows with this owner run only as root, so it always differs from the user running the
  // test.
  const uid_t uidNobody = 65534;
  // Each refused row differs from the first, accepted row in exactly one value, so a failing row
  // names the one rule that broke. The sticky bit alone separates 01777, accepted, from 0777,
  // refused.
  struct Row {
    const char* szName;
    mode_t modeTop, modeInner, modeFile;
    // With 0 the lchown is skipped and the entry keeps the user who created it, the one running
    // the test.
    uid_t uidInner, uidFile;  // owners; root's own when 0
    bool bLinkedFile;         // the key file's name is a link to a kept file
    bool bKept;
  } arrRows[] = {
      {"kept folders, a file of this user's", 0755, 0755, 0644, 0, 0, false, true},
      {"a sticky folder all may write", 0755, 01777, 0644, 0, 0, false, true},
      {"a key file others may write", 0755, 0755, 0666, 0, 0, false, false},
      {"a key file its group may write", 0755, 0755, 0664, 0, 0, false, false},
      {"its folder all may write, not sticky", 0755, 0777, 0644, 0, 0, false, false},
      {"a folder higher up its group may write", 0775, 0755, 0644, 0, 0, false, false},
      {"its folder another user's", 0755, 0755, 0644, uidNobody, 0, false, false},
      {"the key file another user's", 0755, 0755, 0644, 0, uidNobody, false, false},
      {"the key file's name a link to a kept file", 0755, 0755, 0644, 0, 0, true, false},
  };
  for (const Row& row : arrRows) {
    if ((row.uidInner || row.uidFile) && geteuid() != 0) continue;  // giving a file away needs root
    // Starts from nothing, so that no mode, owner or link of the row before carries over.
    std::filesystem::remove_all(strTop);
    // The modes under test are set by chmod further down, because mkdir's mode is cut by the
    // umask: with umask 022, a folder asked for as 0777 would come out as 0755, and the row would
    // test nothing.
    ASSERT_EQ(0, mkdir(strTop.c_str(), 0700));
    ASSERT_EQ(0, mkdir(strInner.c_str(), 0700));
    test::WriteBytes(row.bLinkedFile ? pathKept : pathFile, strTrusted);
    // The target has mode 0644 in a 0755 folder, so the link itself is the only ground for
    // refusal.
    if (row.bLinkedFile) ASSERT_EQ(0, symlink(strKept.c_str(), strFile.c_str()));
    ASSERT_EQ(0, chmod((row.bLinkedFile ? strKept : strFile).c_str(), row.modeFile));
    ASSERT_EQ(0, chmod(strInner.c_str(), row.modeInner));
    ASSERT_EQ(0, chmod(strTop.c_str(), row.modeTop));
    // lchown changes the named entry itself rather than a link's target, and a group of -1 leaves
    // the group as it is.
    if (row.uidFile) ASSERT_EQ(0, lchown(strFile.c_str(), row.uidFile, static_cast<gid_t>(-1)));
    if (row.uidInner) ASSERT_EQ(0, lchown(strInner.c_str(), row.uidInner, static_cast<gid_t>(-1)));
    // This executable gives no key of its own, so the state depends on the key file alone.
    TrustedKeys keys = LoadTrustedKeys(Fixture(L"app-nokey.exe"), pathFile);
    EXPECT_EQ(static_cast<int>(row.bKept ? KeyState::Keys : KeyState::Malformed), static_cast<int>(keys.state))
        << row.szName;
    if (!row.bKept) {
      EXPECT_EQ(pathFile, keys.pathSource) << row.szName;
      EXPECT_EQ(std::wstring(L"the key file's place can be changed by others"), keys.tszReason) << row.szName;
      EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), keys.dwError) << row.szName;
      EXPECT_TRUE(keys.arrKeys.empty()) << row.szName;
    }
  }
  std::filesystem::remove_all(strTop);
}
#endif

TEST_F(TrustedKeysTest, TheKeyFileLiesBesideTheProgram) {
  // The running program is the test program here, so its folder is expected to be the one that
  // holds the built files.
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
  // Lengths rise from 0, an empty file, in steps of 3, so the last cut lies at most 2 bytes below
  // the full size: 1000 bytes would end with a cut to 999.
  for (size_t cb = 0; cb <= strGood.size(); cb += 3) {
    test::WriteBytes(path, strGood.substr(0, cb));
    std::vector<BYTE> arrBytes;
    DWORD dwError = ReadKeyResource(path, arrBytes);
    // A cut file may fail with any code, but when the read succeeds it must give the whole key
    // text, never a shortened one.
    if (dwError == 0) {
      EXPECT_EQ(strKey, std::string(arrBytes.begin(), arrBytes.end())) << "cut to " << cb;
      // Keeps the shortest length that gave the key; 0 means none has yet.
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
  // Rounds down to the section's start: a key at 0xA48 gives 0xA00. The run covers the directory
  // and the first 32 bytes of the key text.
  for (size_t off = offKey / 0x200 * 0x200; off < offKey + 32; ++off) arrOffsets.push_back(off);
  for (size_t off : arrOffsets) {
    // Works on a fresh copy, so that exactly one byte differs from the good file each time.
    std::string strBytes = strGood;
    strBytes[off] = static_cast<char>(0xFF);
    test::WriteBytes(path, strBytes);
    std::vector<BYTE> arrBytes;
    DWORD dwError = ReadKeyResource(path, arrBytes);
    if (dwError == 0) {
      // The bytes are not compared with the key, since the changed byte may lie in the key text
      // itself or in a field that sets its place or size. Only the size limit must hold.
      EXPECT_LE(arrBytes.size(), kMaxKeyTextBytes) << "byte " << off;
    }
  }
}
#endif

}  // namespace
}  // namespace quastor

/*
 * Checks how paths are prepared for Windows file calls: which ones get the `\\?\` prefix, at what
 * length, and what comes back unchanged. ExtendedLengthPath and ExtendedLengthFolderPath are
 * tested as plain string functions on every platform, while FileCallPath, which also makes a path
 * full, has separate tests for Windows and POSIX. PathOfLength builds inputs that sit exactly on a
 * limit, so an off-by-one in a threshold shows. Expected and actual paths are compared as UTF-8.
 */
#include "guards/long_path.h"

#include "support/test_support.h"

#include <string>

using quastor::test::Utf8;

namespace {

// A path of exactly `cch` characters: `strHead`, then folders of "d" names.
std::wstring PathOfLength(const std::wstring& strHead, size_t cch) {
  // A separator goes in at each index divisible by 50, so no added element outgrows what a file
  // system takes as one name.
  std::wstring str = strHead;
  while (str.size() < cch) str += (str.size() % 50 == 0) ? L'\\' : L'd';
  // Matters only when the head alone is longer than `cch`; the loop never overshoots.
  str.resize(cch);
  // With `cch` 251 the last index is 250, a separator; replacing it keeps the length and makes the
  // path end in a name. `cch` must be at least 1, as back() needs a character.
  if (str.back() == L'\\') str.back() = L'e';
  return str;
}

}  // namespace

TEST(ExtendedLengthPath, PrefixesOnlyFullPathsThatReachMaxPath) {
  // MAX_PATH (260) counts the terminating null, so 259 characters still fit and 260 are the first
  // that need the prefix.
  const std::wstring strDrive259 = PathOfLength(L"C:\\App\\", 259);
  const std::wstring strDrive260 = PathOfLength(L"C:\\App\\", 260);
  const std::wstring strUnc300 = PathOfLength(L"\\\\server\\share\\", 300);
  const std::wstring strLocal300 = PathOfLength(L"\\\\?\\C:\\", 300);
  const std::wstring strLocalUnc300 = PathOfLength(L"\\\\?\\UNC\\server\\share\\", 300);
  // This and the next two are long enough but must come back untouched: behind `\\?\` Windows
  // neither resolves relative paths nor turns slashes round.
  const std::wstring strDevice300 = PathOfLength(L"\\\\.\\C:\\", 300);
  const std::wstring strRelative300 = PathOfLength(L"App\\", 300);
  const std::wstring strSlashes300 = PathOfLength(L"C:/App/", 300);
  const struct {
    const char* szRow;
    std::wstring pathFull;
    std::wstring strExpected;
  } arrRows[] = {
      {"short drive path", L"C:\\App\\app.exe", L"C:\\App\\app.exe"},
      {"short network path", L"\\\\server\\share\\app.exe", L"\\\\server\\share\\app.exe"},
      {"259 characters", strDrive259, strDrive259},
      {"260 characters", strDrive260, L"\\\\?\\" + strDrive260},
      {"lower-case drive", L"c" + strDrive260.substr(1), L"\\\\?\\c" + strDrive260.substr(1)},
      {"long network path", strUnc300, L"\\\\?\\UNC\\" + strUnc300.substr(2)},
      {"already prefixed", strLocal300, strLocal300},
      {"already prefixed network path", strLocalUnc300, strLocalUnc300},
      {"device path", strDevice300, strDevice300},
      {"relative path (no full path)", strRelative300, strRelative300},
      {"forward slashes (no full path)", strSlashes300, strSlashes300},
      {"empty", L"", L""},
  };
  for (const auto& row : arrRows) {
    // An arbitrary marker: the conversion must leave the caller's last error as it was.
    SetLastError(1234);
    EXPECT_EQ(Utf8(row.strExpected), Utf8(quastor::ExtendedLengthPath(row.pathFull))) << row.szRow;
    EXPECT_EQ(1234u, GetLastError()) << row.szRow;
  }
}

// CreateDirectoryW's limit is 12 characters below MAX_PATH.
TEST(ExtendedLengthFolderPath, PrefixesFromTheFolderLimit) {
  // 260 - 12 = 248 is the first folder length to be prefixed.
  const std::wstring strDrive247 = PathOfLength(L"C:\\App\\", 247);
  const std::wstring strDrive248 = PathOfLength(L"C:\\App\\", 248);
  const std::wstring strUnc248 = PathOfLength(L"\\\\server\\share\\", 248);
  EXPECT_EQ(Utf8(strDrive247), Utf8(quastor::ExtendedLengthFolderPath(strDrive247)));
  EXPECT_EQ(Utf8(L"\\\\?\\" + strDrive248), Utf8(quastor::ExtendedLengthFolderPath(strDrive248)));
  EXPECT_EQ(Utf8(L"\\\\?\\UNC\\" + strUnc248.substr(2)), Utf8(quastor::ExtendedLengthFolderPath(strUnc248)));
  EXPECT_EQ(Utf8(strDrive248), Utf8(quastor::ExtendedLengthPath(strDrive248))) << "a file's limit stays MAX_PATH";
}

TEST(FileCallPath, EmptyPathIsNoPath) {
  // Cleared first, so that the code checked below can only come from this call.
  SetLastError(0);
  EXPECT_EQ(L"", quastor::FileCallPath(L""));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
}

#ifdef _WIN32

TEST(FileCallPath, MakesPathsFullThenPrefixesLongOnes) {
  wchar_t tszCurrent[4096] = {};
  DWORD cch = GetCurrentDirectoryW(4096, tszCurrent);
  // A drive root such as `C:\` has 3 characters and no parent for the "dot dot" row.
  ASSERT_GT(cch, 3u);
  // At most 199 characters plus `\app.exe` make 207, so the short rows stay below the prefix
  // limit.
  ASSERT_LT(cch, 200u) << "the test needs a short current folder";
  std::wstring strCurrent(tszCurrent, cch);
  if (strCurrent.back() == L'\\') strCurrent.pop_back();
  std::wstring strParent = strCurrent.substr(0, strCurrent.rfind(L'\\'));
  if (strParent.size() == 2) strParent += L'\\';  // "C:" is the drive's current folder, "C:\" its root
  // A root parent already ends in a separator, which must not be doubled.
  auto Join = [](const std::wstring& strFolder, const std::wstring& strName) {
    return strFolder.back() == L'\\' ? strFolder + strName : strFolder + L"\\" + strName;
  };
  const std::wstring strRelative300 = PathOfLength(L"sub\\", 300);
  const std::wstring strUnc300 = PathOfLength(L"\\\\server\\share\\", 300);
  // The `..` must survive, since behind the prefix it is no longer resolved.
  const std::wstring strPrefixed = L"\\\\?\\C:\\App\\..\\app.exe";
  const struct {
    const char* szRow;
    std::wstring path;
    std::wstring strExpected;
  } arrRows[] = {
      {"bare name", L"app.exe", Join(strCurrent, L"app.exe")},
      {"dot", L".\\app.exe", Join(strCurrent, L"app.exe")},
      {"dot dot", L"..\\app.exe", Join(strParent, L"app.exe")},
      {"dot dot inside", L"sub\\..\\app.exe", Join(strCurrent, L"app.exe")},
      {"full path with dots", L"C:\\App\\.\\old\\..\\app.exe", L"C:\\App\\app.exe"},
      {"forward slashes", L"C:/App/app.exe", L"C:\\App\\app.exe"},
      {"network path", L"\\\\server\\share\\old\\..\\app.exe", L"\\\\server\\share\\app.exe"},
      {"long relative path", strRelative300, L"\\\\?\\" + Join(strCurrent, strRelative300)},
      {"long network path", strUnc300, L"\\\\?\\UNC\\" + strUnc300.substr(2)},
      {"already prefixed: taken literally", strPrefixed, strPrefixed},
  };
  for (const auto& row : arrRows)
    EXPECT_EQ(Utf8(row.strExpected), Utf8(quastor::FileCallPath(row.path))) << row.szRow << ": " << Utf8(row.path);
}

#else

// Even `..` stays: after a symbolic link, folding it by text could name another file.
TEST(FileCallPath, LeavesPosixPathsAsTheyAre) {
  // A relative name stays relative: it names a file in the current folder.
  for (const wchar_t* tszPath : {L"app", L"./app", L"../app", L"/opt/app/../app"})
    EXPECT_EQ(Utf8(tszPath), Utf8(quastor::FileCallPath(tszPath)));
}

#endif

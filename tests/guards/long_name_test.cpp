#include "guards/long_name.h"

#include "support/test_support.h"

#include <cwchar>
#include <string>

using quastor::test::JoinPath;
using quastor::test::TempDirTest;
using quastor::test::Utf8;

namespace {

// What the injected lookup answers, and what it was asked.
std::wstring g_strAnswer;     // the long name it gives; empty: no such file
std::wstring g_strAsked;      // the path of the last call
int g_nCalls = 0;

DWORD WINAPI InjectedLongPathName(LPCWSTR tszShortPath, LPWSTR tszLongPath, DWORD cchBuffer) {
  ++g_nCalls;
  g_strAsked = tszShortPath;
  if (g_strAnswer.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (g_strAnswer.size() >= cchBuffer) return static_cast<DWORD>(g_strAnswer.size() + 1);
  wmemcpy(tszLongPath, g_strAnswer.c_str(), g_strAnswer.size() + 1);
  return static_cast<DWORD>(g_strAnswer.size());
}

}  // namespace

TEST(ExpandShortFileName, ReplacesOnlyAShortLastElement) {
  const std::wstring strFolder = JoinPath(L"App", L"");            // a relative folder, kept as typed
  const std::wstring strSystemFolder = JoinPath(JoinPath(L"", L"Long Folder"), L"");
  const std::wstring strDeep(400, L'd');                           // an answer beyond MAX_PATH
  const struct {
    const char* szRow;
    std::wstring path;
    std::wstring strAnswer;  // empty: the file does not exist
    std::wstring strExpected;
    int nCalls;              // lookups made
  } arrRows[] = {
      {"short alias", strFolder + L"MYAPPL~1.EXE", strSystemFolder + L"MyApplication.exe", strFolder + L"MyApplication.exe", 1},
      {"already long", strFolder + L"MyApplication.exe", strSystemFolder + L"MyApplication.exe", strFolder + L"MyApplication.exe", 1},
      {"case differs only", strFolder + L"MYAPPLICATION.EXE", strSystemFolder + L"MyApplication.exe", strFolder + L"MYAPPLICATION.EXE", 1},
      {"missing file", strFolder + L"MYAPPL~1.EXE", L"", strFolder + L"MYAPPL~1.EXE", 1},
      {"long answer", strFolder + L"MYAPPL~1.EXE", JoinPath(strDeep, L"MyApplication.exe"), strFolder + L"MyApplication.exe", 2},
      {"no folder part", L"MYAPPL~1.EXE", strSystemFolder + L"MyApplication.exe", L"MyApplication.exe", 1},
      {"ends in a separator", strFolder, strSystemFolder + L"App", strFolder, 0},
      {"dot dot", strFolder + L"..", strSystemFolder + L"Long Folder", strFolder + L"..", 0},
  };
  for (const auto& row : arrRows) {
    g_strAnswer = row.strAnswer;
    g_nCalls = 0;
    EXPECT_EQ(Utf8(row.strExpected), Utf8(quastor::ExpandShortFileName(row.path, InjectedLongPathName))) << row.szRow;
    EXPECT_EQ(row.nCalls, g_nCalls) << row.szRow;
  }
}

#ifdef _WIN32

// Wine makes 8.3 aliases of long names, as Windows does on volumes that keep them.
TEST_F(TempDirTest, ExpandShortFileNameGivesTheRealNameOfAnAlias) {
  std::wstring pathLong = dir / L"MyApplicationLongName.exe";
  quastor::test::WriteBytes(pathLong, "MZ");
  wchar_t tszShort[1024] = {};
  DWORD cch = GetShortPathNameW(pathLong.c_str(), tszShort, 1024);
  ASSERT_GT(cch, 0u);
  std::wstring pathShort(tszShort, cch);
  std::wstring strShortFolder = pathShort.substr(0, pathShort.rfind(L'\\') + 1);
  if (pathShort.substr(strShortFolder.size()) == L"MyApplicationLongName.exe") GTEST_SKIP() << "no 8.3 aliases here";
  // The alias's folder part stays as it was typed, short elements and all.
  EXPECT_EQ(Utf8(strShortFolder + L"MyApplicationLongName.exe"), Utf8(quastor::ExpandShortFileName(pathShort)));
  EXPECT_EQ(Utf8(pathLong), Utf8(quastor::ExpandShortFileName(pathLong)));
}

#else

TEST_F(TempDirTest, ExpandShortFileNameLeavesPosixNamesAlone) {
  std::wstring path = dir / L"MYAPPL~1.EXE";  // a real name here, no alias
  quastor::test::WriteBytes(path, "x");
  EXPECT_EQ(Utf8(path), Utf8(quastor::ExpandShortFileName(path)));
}

#endif

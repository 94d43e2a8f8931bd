#include "guards/name_length.h"

#include "support/test_support.h"

#include <string>

using quastor::test::Utf8;

namespace {

const wchar_t kTemp[] = L"__quastor_temp__";  // 16 characters
const wchar_t kNew[] = L"__quastor_new__";    // 15 characters

// Around the limit of 255, in each unit a file system counts: plain letters,
// Korean (3 bytes each on POSIX, one unit on Windows), a character outside
// the BMP (4 bytes, or two units) and an escaped byte that is no UTF-8 (one
// byte on POSIX).
TEST(NameLength, TheMarkedNameMustFitOneElement) {
  const std::wstring strKorean(80, L'\xD30C');  // 파: 240 bytes, 80 units
  std::wstring strAstral;
#ifdef _WIN32
  strAstral = L"\xD83D\xDE00";
#else
  strAstral = std::wstring(1, static_cast<wchar_t>(0x1F600));
#endif
  const struct {
    const char* szRow;
    std::wstring strName;
    size_t cchOnDisk;
    bool bTempTooLong, bNewTooLong;
  } kRows[] = {
      {"empty", L"", 0, false, false},
      {"239 letters", std::wstring(239, L'a'), 239, false, false},
      {"240 letters: only the staging name fits", std::wstring(240, L'a'), 240, true, false},
      {"241 letters", std::wstring(241, L'a'), 241, true, true},
      {"255 letters", std::wstring(255, L'a'), 255, true, true},
#ifdef _WIN32
      {"80 Korean characters", strKorean, 80, false, false},
      {"one astral character after 238 letters", std::wstring(238, L'a') + strAstral, 240, true, false},
#else
      {"80 Korean characters", strKorean, 240, true, false},
      {"79 Korean characters", strKorean.substr(1), 237, false, false},
      {"one astral character after 236 letters", std::wstring(236, L'a') + strAstral, 240, true, false},
      {"239 escaped bytes", std::wstring(239, L'\xDCFF'), 239, false, false},
#endif
  };
  for (const auto& row : kRows) {
    EXPECT_EQ(row.cchOnDisk, quastor::NameLengthOnDisk(row.strName)) << row.szRow;
    EXPECT_EQ(row.bTempTooLong, quastor::IsMarkedNameTooLong(row.strName, kTemp)) << row.szRow;
    EXPECT_EQ(row.bNewTooLong, quastor::IsMarkedNameTooLong(row.strName, kNew)) << row.szRow;
  }
}

// The file system agrees: a marked name the function lets through can be
// made, and one it refuses cannot.
class NameLengthOnAFileSystem : public quastor::test::TempDirTest {};

TEST_F(NameLengthOnAFileSystem, AgreesWithTheFunction) {
  for (size_t cch : {238, 239, 240, 241}) {
    std::wstring strName(cch, L'b');
    for (const wchar_t* tszMarker : {kTemp, kNew}) {
      std::wstring path = dir / (tszMarker + strName);
      HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      bool bMade = h != INVALID_HANDLE_VALUE;
      if (bMade) CloseHandle(h);
      EXPECT_EQ(!bMade, quastor::IsMarkedNameTooLong(strName, tszMarker))
          << Utf8(tszMarker) << " + " << cch << " letters: " << (bMade ? "made" : "refused");
    }
  }
}

}  // namespace

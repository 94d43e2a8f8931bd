#include "driver/file_list.h"

#include "support/test_support.h"

#include <string>
#include <vector>

using quastor::ListEntry;
using quastor::ListError;
using quastor::test::Utf8;

namespace {

const std::string kDigest(64, 'a');

std::string Utf16(const std::wstring& str, bool bBigEndian) { return quastor::test::Utf16Bytes(str, bBigEndian); }

#ifdef _WIN32
#define SEP "\\"
#define WSEP L"\\"
#else
#define SEP "/"
#define WSEP L"/"
#endif

TEST(FileList, Accepts) {
  struct Row {
    const char* szName;
    std::string strBytes;
    std::vector<std::vector<std::wstring>> arrExpected;  // old, new, digest per entry
    std::vector<unsigned> arrLines;                      // each entry's line
  } arrRows[] = {
      {"one line, no end", "a" SEP "x\tn" SEP "x", {{L"a" WSEP L"x", L"n" WSEP L"x", L""}}, {1}},
      {"LF and CR LF, comments and empty lines skipped",
       "# update 2\r\n\r\na" SEP "x\tn1\n\n#a" SEP "y\tn2\r\na" SEP "z\tn3\t" + kDigest + "\r\n",
       {{L"a" WSEP L"x", L"n1", L""}, {L"a" WSEP L"z", L"n3", std::wstring(64, L'a')}}, {3, 6}},
      {"UTF-8 with its mark, Korean and beyond U+FFFF", "\xEF\xBB\xBF" "a" SEP "\xED\x8C\x8C\xEC\x9D\xBC\tn\xF0\x9F\x98\x80",
       {{L"a" WSEP L"\xD30C\xC77C", L"n" + std::wstring(sizeof(wchar_t) == 2 ? L"\xD83D\xDE00" : L"\U0001F600"), L""}}, {1}},
      {"UTF-16 LE", Utf16(L"a" WSEP L"\xD30C\tn\r\nb" WSEP L"c\tm\r\n", false),
       {{L"a" WSEP L"\xD30C", L"n", L""}, {L"b" WSEP L"c", L"m", L""}}, {1, 2}},
      {"UTF-16 BE", Utf16(L"a" WSEP L"x\tn\n", true), {{L"a" WSEP L"x", L"n", L""}}, {1}},
      {"spaces belong to the paths", " a" SEP "x \t n \n", {{L" a" WSEP L"x ", L" n ", L""}}, {1}},
      {"10000 lines", std::string(9999, '\n') + "a" SEP "x\tn", {{L"a" WSEP L"x", L"n", L""}}, {10000}},
  };
  for (const Row& row : arrRows) {
    std::vector<ListEntry> arrEntries;
    ListError error;
    bool bParsed = quastor::ParseFileList(reinterpret_cast<const BYTE*>(row.strBytes.data()), row.strBytes.size(),
                                          arrEntries, error);
    EXPECT_TRUE(bParsed) << row.szName << ": refused at line " << error.nLine << ": " << Utf8(error.tszReason);
    if (!bParsed) continue;
    EXPECT_EQ(row.arrExpected.size(), arrEntries.size()) << row.szName;
    for (size_t i = 0; i < arrEntries.size() && i < row.arrExpected.size(); ++i) {
      EXPECT_EQ(Utf8(row.arrExpected[i][0]), Utf8(arrEntries[i].pathOld)) << row.szName << ", entry " << i;
      EXPECT_EQ(Utf8(row.arrExpected[i][1]), Utf8(arrEntries[i].pathNew)) << row.szName << ", entry " << i;
      EXPECT_EQ(Utf8(row.arrExpected[i][2]), Utf8(arrEntries[i].strSha256)) << row.szName << ", entry " << i;
      EXPECT_EQ(row.arrLines[i], arrEntries[i].nLine) << row.szName << ", entry " << i;
    }
  }
}

TEST(FileList, RefusesWithTheLine) {
  struct Row {
    const char* szName;
    std::string strBytes;
    unsigned nLine;  // the line named; 0 for the whole file
  } arrRows[] = {
      {"empty file", "", 0},
      {"only comments", "# nothing\n\n", 0},
      {"no TAB", "a" SEP "x\n", 1},
      {"a space is no TAB", "\na" SEP "x n\n", 2},
      {"empty old path", "\tn\n", 1},
      {"empty new path", "a" SEP "x\t\n", 1},
      {"old path without a folder", "x\tn\n", 1},
      {"digest too short", "a" SEP "x\tn\t" + kDigest.substr(1) + "\n", 1},
      {"digest not hex", "a" SEP "x\tn\t" + std::string(63, 'a') + "g\n", 1},
      {"empty digest", "a" SEP "x\tn\t\n", 1},
      {"four fields", "a" SEP "x\tn\t" + kDigest + "\tmore\n", 1},
      {"old path twice", "a" SEP "x\tn1\na" SEP "y\tn2\na" SEP "x\tn3\n", 3},
      {"a CR inside a line", "a" SEP "x\r\tn\n", 1},
      {"a zero character", std::string("a" SEP "x\tn\0\n", 7), 0},
      {"UTF-16 of odd length", "\xFF\xFE" "a", 0},
      {"UTF-16 with a lone surrogate", Utf16(L"a" WSEP L"x\tn", false) + std::string("\x00\xD8", 2), 0},
      {"more than 10000 lines", std::string(10000, '\n') + "a" SEP "x\tn", 10001},
#ifdef _WIN32
      {"bytes that are no UTF-8", "a\\\xFF\tn\n", 0},
      {"old path twice in other case", "C:\\App\\A.exe\tn1\nc:\\app\\a.EXE\tn2\n", 2},
#endif
  };
  for (const Row& row : arrRows) {
    std::vector<ListEntry> arrEntries;
    ListError error;
    EXPECT_FALSE(quastor::ParseFileList(reinterpret_cast<const BYTE*>(row.strBytes.data()), row.strBytes.size(),
                                        arrEntries, error))
        << row.szName;
    EXPECT_EQ(row.nLine, error.nLine) << row.szName << ": " << Utf8(error.tszReason);
    EXPECT_NE(std::wstring(), error.tszReason) << row.szName;
  }
}

}  // namespace

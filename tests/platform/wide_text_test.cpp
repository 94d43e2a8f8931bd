/*
 * Holds the wide text helpers to fixed tables: printf-style formatting into a string or a fixed
 * buffer, bounded copy and append, UTF-16LE output and trimming. Most tests walk rows and name the
 * failing row in the message. The capacity tests first fill a larger buffer with a marker
 * character, so a write past the stated capacity shows as a changed marker. They also fix what
 * failure looks like: text that does not fit leaves an empty string rather than a cut one.
 */
#include "platform/wide_text.h"

#include "support/test_support.h"

#include <cstdint>
#include <cstring>

using quastor::test::Utf8;

TEST(Formatter, ConversionsAsTheDriverAndLibraryUseThem) {
  struct Case {
    const char* tszRow;      // what the row checks
    std::wstring strActual;  // formatted by FormatWide
    const wchar_t* tszExpected;
  };
  // Typed as wide text, so the null row passes a null string argument rather than a bare nullptr.
  const wchar_t* tszNull = nullptr;
  // Some rows rest on C rules: %hd narrows its argument to 16 bits, so 65535 prints as -1, and %*d
  // takes its width from the arguments, so 4 and 1 give three blanks and a 1. The smallest
  // integers are written as a subtraction because their magnitude does not fit the signed type.
  const Case kCases[] = {
      {"wide %s", quastor::FormatWide(L"[%s] ", L"파일"), L"[파일] "},
      {"%ls is wide too", quastor::FormatWide(L"%ls", L"x"), L"x"},
      {"%hs is narrow", quastor::FormatWide(L"%hs", "abc"), L"abc"},
      {"null %s", quastor::FormatWide(L"%s", tszNull), L"(null)"},
      {"%d negative", quastor::FormatWide(L"%d", -2147483647 - 1), L"-2147483648"},
      {"%d of 0xFFFFFFFF as the Error lines print it", quastor::FormatWide(L"%d", static_cast<int>(0xFFFFFFFFu)), L"-1"},
      {"%02d", quastor::FormatWide(L"%02d:%02d", 5, 12), L"05:12"},
      {"%2d pads with a blank", quastor::FormatWide(L"%2d|%2d", 0, 100), L" 0|100"},
      {"%-4d|", quastor::FormatWide(L"%-4d|", 7), L"7   |"},
      {"%+d", quastor::FormatWide(L"%+d % d", 3, 3), L"+3  3"},
      {"%05d negative", quastor::FormatWide(L"%05d", -42), L"-0042"},
      {"%.3d", quastor::FormatWide(L"%.3d", 7), L"007"},
      {"%.0d of 0", quastor::FormatWide(L"[%.0d]", 0), L"[]"},
      {"%u %x %X %o", quastor::FormatWide(L"%u %x %X %o", 4294967295u, 255u, 255u, 8u), L"4294967295 ff FF 10"},
      {"%#x", quastor::FormatWide(L"%#x %#o", 255u, 8u), L"0xff 010"},
      {"%lld", quastor::FormatWide(L"%lld", -9223372036854775807ll - 1), L"-9223372036854775808"},
      {"%I64u", quastor::FormatWide(L"%I64u", 18446744073709551615ull), L"18446744073709551615"},
      {"%zu", quastor::FormatWide(L"%zu", static_cast<size_t>(12345)), L"12345"},
      {"%hd", quastor::FormatWide(L"%hd", 65535), L"-1"},
      {"%c", quastor::FormatWide(L"%c%c", L'가', L'!'), L"가!"},
      {"%*d", quastor::FormatWide(L"%*d|%-*d|", 4, 1, 3, 2), L"   1|2  |"},
      {"%.2s", quastor::FormatWide(L"%.2s", L"abcdef"), L"ab"},
      {"%5s", quastor::FormatWide(L"%5s|%-5s|", L"ab", L"cd"), L"   ab|cd   |"},
      {"%%", quastor::FormatWide(L"100%%"), L"100%"},
      {"character beyond U+FFFF", quastor::FormatWide(L"%s", L"\U0001F600"), L"\U0001F600"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.strActual, c.tszExpected) << c.tszRow << ": got \"" << Utf8(c.strActual) << "\"";
}

TEST(Formatter, UnknownConversionsAreRefused) {
  // The last format has a width beyond the int range and the one before it ends in a lone percent
  // sign; both must be refused just like an unknown letter.
  const wchar_t* kFormats[] = {L"%f", L"%e", L"%n", L"%q", L"trailing %", L"%99999999999d"};
  for (const wchar_t* tszFormat : kFormats) {
    EXPECT_EQ(quastor::FormatWide(tszFormat, 1.0), L"") << Utf8(tszFormat);
    // Prefilled, so a terminator at index 0 afterwards proves that the refusal emptied the buffer.
    wchar_t tszBuffer[8] = L"xxxxxxx";
    EXPECT_EQ(quastor::FormatInto(tszBuffer, 8, tszFormat, 1.0), -1) << Utf8(tszFormat);
    EXPECT_EQ(tszBuffer[0], L'\0') << Utf8(tszFormat);
  }
}

TEST(Formatter, FixedCapacityNeverWritesPastTheBuffer) {
  struct Case {
    size_t cchBuffer;     // capacity handed in, terminator included
    int nExpected;        // result
    const wchar_t* tszExpected;  // buffer content afterwards
  };
  // "abcde" needs 6 characters with its terminator.
  const Case kCases[] = {{1, -1, L""}, {5, -1, L""}, {6, 5, L"abcde"}, {7, 5, L"abcde"}};
  for (const auto& c : kCases) {
    // Larger than any capacity in the table, so an overrun lands in marked characters that the
    // loop below checks.
    wchar_t tszBuffer[16];
    for (auto& ch : tszBuffer) ch = L'#';
    int nResult = quastor::FormatInto(tszBuffer, c.cchBuffer, L"%s", L"abcde");
    EXPECT_EQ(nResult, c.nExpected) << "capacity " << c.cchBuffer;
    EXPECT_EQ(std::wstring(tszBuffer), c.tszExpected) << "capacity " << c.cchBuffer;
    for (size_t i = c.cchBuffer; i < 16; ++i) EXPECT_EQ(tszBuffer[i], L'#') << "capacity " << c.cchBuffer << ", index " << i;
  }
  // Capacity 0 has no room even for a terminator, so here failure must leave the buffer alone
  // instead of emptying it.
  wchar_t ch = L'#';
  EXPECT_EQ(quastor::FormatInto(&ch, 0, L"x"), -1);
  EXPECT_EQ(ch, L'#') << "capacity 0 writes nothing";
}

TEST(BoundedText, CopyAndAppendFitOrLeaveEmpty) {
  struct Case {
    const char* tszRow;        // the situation
    const wchar_t* tszStart;   // destination before (for appends)
    const wchar_t* tszSource;  // text to copy or append
    size_t cch;                // capacity
    bool bAppend;              // append instead of copy
    bool bExpected;            // result
    const wchar_t* tszExpected;  // destination after
  };
  const Case kCases[] = {
      {"copy fits", L"", L"abc", 4, false, true, L"abc"},
      {"copy one short", L"", L"abc", 3, false, false, L""},
      {"copy into one", L"", L"", 1, false, true, L""},
      {"copy null source", L"", nullptr, 2, false, true, L""},
      {"append fits", L"ab", L"cd", 5, true, true, L"abcd"},
      {"append one short", L"ab", L"cd", 4, true, false, L""},
      {"append nothing", L"ab", L"", 3, true, true, L"ab"},
  };
  for (const auto& c : kCases) {
    wchar_t tszBuffer[16];
    for (auto& ch : tszBuffer) ch = L'#';
    // In each row the start text and its terminator end within c.cch, so the marker check below
    // sees only what the call under test wrote.
    wcscpy(tszBuffer, c.tszStart);
    bool bResult = c.bAppend ? quastor::AppendText(tszBuffer, c.cch, c.tszSource)
                             : quastor::CopyText(tszBuffer, c.cch, c.tszSource);
    EXPECT_EQ(bResult, c.bExpected) << c.tszRow;
    EXPECT_EQ(std::wstring(tszBuffer), c.tszExpected) << c.tszRow;
    for (size_t i = c.cch; i < 16; ++i) EXPECT_EQ(tszBuffer[i], L'#') << c.tszRow << ": index " << i << " written";
  }
  wchar_t tszFull[3] = {L'a', L'b', L'c'};  // no terminator within the capacity
  EXPECT_FALSE(quastor::AppendText(tszFull, 3, L"d"));
  EXPECT_EQ(tszFull[0], L'\0');
  char szNarrow[4] = "xyz";
  EXPECT_FALSE(quastor::CopyTextA(szNarrow, 3, "abc"));
  EXPECT_EQ(szNarrow[0], '\0');
  // The failed copy left szNarrow empty, so the append starts at index 0 and "abc" with its
  // terminator fills exactly 4.
  EXPECT_TRUE(quastor::AppendTextA(szNarrow, 4, "abc"));
  EXPECT_STREQ(szNarrow, "abc");
}

TEST(Utf16, CodeUnitsAndSurrogatePairs) {
  std::string strBytes;
  // The length counts wchar_t elements: 3 where one holds a whole code point, 4 where U+1F600 is
  // already a pair. Both must give 4 UTF-16 units.
  size_t nUnits = quastor::AppendUtf16LE(strBytes, L"A가\U0001F600", 3 + (sizeof(wchar_t) == 2 ? 1 : 0));
  EXPECT_EQ(nUnits, 4u);
  // U+AC00 becomes 00 AC, and U+1F600 becomes the pair D83D DE00, stored low byte first. The
  // explicit length 8 is needed because the bytes contain zeros.
  EXPECT_EQ(strBytes, std::string("A\0\x00\xAC\x3D\xD8\x00\xDE", 8));
}

TEST(TrimBoth, QuotesAtBothEndsOnly) {
  EXPECT_EQ(quastor::TrimBoth(L"\"\"a\"b\"\"", L"\""), L"a\"b");
  // With nothing but quotes, the trims from both ends meet and leave an empty text.
  EXPECT_EQ(quastor::TrimBoth(L"\"\"\"", L"\""), L"");
  EXPECT_EQ(quastor::TrimBoth(L"", L"\""), L"");
}

/*
 * Checks the logger from outside, by comparing the exact bytes of its files, its return values and
 * its text helpers with literals worked out by hand. The file tests share one path in a temporary
 * folder that each test gets afresh. They run in a fixed order: open, switch prefixes, write, then
 * close or destroy the logger before reading the bytes back. The level and time tests need no file
 * and run tables through static functions. Off Windows, one more test swaps the system clock for a
 * fixed one, so that the local time texts can be compared with constants.
 */
#include "logging/logger.h"

#include "platform/wide_text.h"
#include "support/test_support.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#if !defined(_WIN32)
#include "platform/posix/syscall_test_hooks.h"
#endif
#include <filesystem>

using quastor::Logger;
using quastor::LogLevel;
using quastor::test::ReadBytes;
using quastor::test::TempDirTest;
using quastor::test::WriteBytes;

namespace {

// The UTF-16LE bytes of a text, as the log file holds it.
std::string Utf16(const std::wstring& str) {
  // The conversion is needed because wchar_t is wider than 16 bits on some platforms, so the
  // memory of the wide string is not what the file holds. A character beyond U+FFFF then takes one
  // wchar_t but four bytes here.
  std::string strBytes;
  quastor::AppendUtf16LE(strBytes, str.data(), str.size());
  return strBytes;
}

// This is U+FEFF in little-endian order. Only files opened with the create argument start with it;
// appended files do not.
const std::string kBom("\xFF\xFE", 2);

// Prefixes are switched off, so lines are exactly the messages.
void PlainLines(Logger& logger) {
  // Both prefixes are on in a new logger, so each logger that is compared byte for byte needs this
  // call. Line breaks are left alone, as they are off until SetLineBreak(true).
  logger.SetTimePrefix(false);
  logger.SetLevelPrefix(false);
}

}  // namespace

class LoggerFileTest : public TempDirTest {
 protected:
  // Only the path is built here; no file exists until a test opens or writes one. The initializer
  // may use dir because the base class is constructed first.
  std::wstring strLog = dir / L"log.txt";
};

TEST_F(LoggerFileTest, CreateWritesMarkAndPlainMessageBytes) {
  Logger logger;
  // The second argument enables the logger and the third chooses create (true) or append (false),
  // as the tests below show by their results.
  ASSERT_TRUE(logger.Open(strLog, true, true));
  PlainLines(logger);
  // Korean text and a character beyond U+FFFF (a surrogate pair in UTF-16).
  std::wstring strMessage = L"파일 복사 완료! \U0001F600";
  int nWritten = logger.Write(LogLevel::Trace, L"%s", strMessage.c_str());
  ASSERT_TRUE(logger.Close());
  // The message has ten units up to and including the last space, and the emoji adds two, so 12
  // units make 24 bytes. The mark is not part of the count: the file itself is 26 bytes long.
  EXPECT_EQ(nWritten, 2 * 12) << "bytes are twice the UTF-16 code units";
  std::string strExpected = kBom + Utf16(strMessage);
  EXPECT_EQ(ReadBytes(strLog), strExpected);
  // The emoji starts after the 2 bytes of the mark and 10 units of 2 bytes, at offset 22. 0x1F600
  // - 0x10000 is 0xF600, whose upper ten bits 0x3D give D83D and lower ten bits 0x200 give DE00.
  // The explicit length 4 is needed because the third byte is zero and would end the literal
  // early.
  EXPECT_EQ(ReadBytes(strLog).substr(kBom.size() + 20), std::string("\x3D\xD8\x00\xDE", 4)) << "U+1F600 as D83D DE00";
}

TEST_F(LoggerFileTest, DriverSettingsGiveBracketedPrefixesAndCrLf) {
  Logger logger;
  ASSERT_TRUE(logger.Open(strLog, true, true));
  logger.SetLineBreak(true);
  logger.SetFlushAfterWrite(true);
  // The second may change while the line is written, so the clock is read on both sides of the
  // call. One of the two texts fits as long as at most one change of second falls between them.
  std::wstring strBefore = Logger::GetLocalDateTimeText();
  int nWritten = logger.Write(LogLevel::Information, L"=============== Start logging... ===============");
  std::wstring strAfter = Logger::GetLocalDateTimeText();
  logger.Close();
  std::string strFile = ReadBytes(strLog);
  // The line carries the time of one of the two readings around it.
  bool bMatched = false;
  // If no second passed, both texts are equal and the body simply matches twice.
  for (const auto& strTime : {strBefore, strAfter}) {
    std::wstring strLine = L"[" + strTime + L"] [Information] =============== Start logging... ===============\r\n";
    if (strFile == kBom + Utf16(strLine)) {
      bMatched = true;
      // The returned count covers the prefixes and the CR LF too, not just the message. The line
      // is plain ASCII, so its wchar_t count equals its UTF-16 units.
      EXPECT_EQ(nWritten, static_cast<int>(2 * strLine.size()));
    }
  }
  EXPECT_TRUE(bMatched) << "file has " << strFile.size() << " bytes";
}

TEST_F(LoggerFileTest, DefaultSettingsRunLinesOn) {
  Logger logger;
  ASSERT_TRUE(logger.Open(strLog, true, true));
  // Only the time is switched off, since it would differ from run to run; the level prefix and the
  // absent line break stay as a new logger has them.
  logger.SetTimePrefix(false);
  logger.Write(LogLevel::Warning, L"first");
  logger.Write(LogLevel::Error, L"second %d", 2);
  logger.Close();
  EXPECT_EQ(ReadBytes(strLog), kBom + Utf16(L"[Warning] first[Error] second 2"));
}

TEST_F(LoggerFileTest, CreateTruncatesAndAppendKeepsWithoutMark) {
  WriteBytes(strLog, "old content");
  {
    // The block ends the logger's life before the file is read, and no Close is called: the
    // destructor has to release the file. No line is written either, so the mark must come from
    // Open itself.
    Logger logger;
    ASSERT_TRUE(logger.Open(strLog, true, true));
  }
  EXPECT_EQ(ReadBytes(strLog), kBom) << "create empties the file and starts it with FF FE";

  WriteBytes(strLog, "ab");
  {
    Logger logger;
    ASSERT_TRUE(logger.Open(strLog, true, false));
    PlainLines(logger);
    logger.Write(LogLevel::Debug, L"c");
  }
  // The old bytes are kept as they are, even though they are not UTF-16: the result is 61 62 63
  // 00.
  EXPECT_EQ(ReadBytes(strLog), std::string("ab") + Utf16(L"c")) << "append writes after the last byte, no mark";

  std::wstring strMissing = dir / L"new.txt";
  {
    Logger logger;
    ASSERT_TRUE(logger.Open(strMissing, true, false));
  }
  EXPECT_TRUE(quastor::test::PathExists(strMissing));
  EXPECT_EQ(ReadBytes(strMissing), "") << "append on a missing file creates it empty, no mark";
}

TEST_F(LoggerFileTest, SecondOpenMovesToTheOtherFile) {
  std::wstring strOther = dir / L"other.txt";
  Logger logger;
  ASSERT_TRUE(logger.Open(strLog, true, true));
  PlainLines(logger);
  logger.Write(LogLevel::Trace, L"one");
  // There is no Close before this second Open. The prefix settings survive it: "two" arrives bare
  // although PlainLines ran only once.
  ASSERT_TRUE(logger.Open(strOther, true, true));
  logger.Write(LogLevel::Trace, L"two");
  logger.Close();
  EXPECT_EQ(ReadBytes(strLog), kBom + Utf16(L"one"));
  EXPECT_EQ(ReadBytes(strOther), kBom + Utf16(L"two"));
}

TEST_F(LoggerFileTest, LevelMaskFiltersLines) {
  struct Case {
    DWORD dwMask;   // the logger's mask
    DWORD dwLevel;  // the line's level
    bool bWritten;  // whether the line reaches the file
  };
  // In each row the line is written exactly when mask and level share a bit. All is 0xFFFF, so
  // 0x8000 still meets it while 0x10000 does not, and None is 0 and meets no mask. For the last
  // row, Trace | Error is 2 | 32 = 34, and 34 & 2 is not zero.
  const Case kCases[] = {
      {LogLevel::Error, LogLevel::Warning, false}, {LogLevel::Error, LogLevel::Error, true},
      {LogLevel::All, LogLevel::None, false},      {0x1, LogLevel::All, true},
      {0x8000, LogLevel::All, true},               {0x10000, LogLevel::All, false},
      {LogLevel::Trace, LogLevel::Trace | LogLevel::Error, true},
  };
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const Case& c = kCases[i];
    Logger logger;
    // Opening with create empties the file again, so a row never sees the "x" of the row before
    // it.
    ASSERT_TRUE(logger.Open(strLog, true, true));
    PlainLines(logger);
    logger.SetLevelMask(c.dwMask);
    int nResult = logger.Write(c.dwLevel, L"x");
    logger.Close();
    // One UTF-16 unit is 2 bytes. A filtered line gives -1, the same result as a logger without a
    // file, and not the 0 of a disabled one.
    EXPECT_EQ(nResult, c.bWritten ? 2 : -1) << "row " << i;
    EXPECT_EQ(ReadBytes(strLog), c.bWritten ? kBom + Utf16(L"x") : kBom) << "row " << i;
  }
}

TEST_F(LoggerFileTest, StatesGiveTheirResults) {
  {
    Logger logger;  // never opened: enabled, no file
    EXPECT_EQ(logger.Write(LogLevel::Error, L"x"), -1);
    EXPECT_FALSE(logger.Close());
    EXPECT_FALSE(logger.Flush());
  }
  {
    Logger logger;  // disabled: succeeds at everything, touches nothing
    std::wstring strName = dir / L"never.log";
    EXPECT_TRUE(logger.Open(strName, false, true));
    // Zero rather than -1 tells a disabled logger apart from one that has lost its file.
    EXPECT_EQ(logger.Write(LogLevel::Error, L"x"), 0);
    EXPECT_TRUE(logger.Flush());
    EXPECT_TRUE(logger.Close());
    EXPECT_FALSE(quastor::test::PathExists(strName));
  }
  {
    Logger logger;  // open failed: enabled, no file
    // The folder "missing" does not exist and Open does not make it. The / binds before the +, so
    // the file name is appended to the joined folder path.
    EXPECT_FALSE(logger.Open(dir / L"missing" + QUASTOR_PATH_SEPARATOR + L"x.log", true, true));
    EXPECT_EQ(logger.Write(LogLevel::Error, L"x"), -1);
    EXPECT_FALSE(logger.Flush());
    EXPECT_FALSE(logger.Close());
  }
  {
    Logger logger;  // open, then closed: back to enabled without a file
    ASSERT_TRUE(logger.Open(strLog, true, true));
    EXPECT_TRUE(logger.Flush());
    EXPECT_TRUE(logger.Close());
    EXPECT_EQ(logger.Write(LogLevel::Error, L"x"), -1);
    // A second Close finds no file to close and reports false, as on a logger that was never
    // opened.
    EXPECT_FALSE(logger.Close());
  }
}

TEST_F(LoggerFileTest, UnknownFormatWritesNothing) {
  Logger logger;
  ASSERT_TRUE(logger.Open(strLog, true, true));
  // The formatter does not take %f, and the whole line is refused: the prefixes are still on here,
  // yet not even they reach the file.
  EXPECT_EQ(logger.Write(LogLevel::Error, L"%f", 1.0), -1);
  logger.Close();
  EXPECT_EQ(ReadBytes(strLog), kBom);
}

TEST_F(LoggerFileTest, LongMessageIsNotCut) {
  std::wstring strLong(100000, L'가');
  Logger logger;
  ASSERT_TRUE(logger.Open(strLog, true, true));
  PlainLines(logger);
  // The syllable lies below U+10000 and takes one unit, so 100000 of them make 200000 bytes, well
  // beyond what a small fixed buffer would hold.
  EXPECT_EQ(logger.Write(LogLevel::Trace, L"%s", strLong.c_str()), 200000);
  logger.Close();
  EXPECT_EQ(ReadBytes(strLog), kBom + Utf16(strLong));
}

TEST_F(LoggerFileTest, SecondWriterCannotOpenTheSameFile) {
  Logger first;
  ASSERT_TRUE(first.Open(strLog, true, true));
  PlainLines(first);
  first.Write(LogLevel::Trace, L"kept");
  Logger second;
  // This open asks for create, so it must fail before anything is emptied; the final comparison
  // shows that the first logger's text survived.
  EXPECT_FALSE(second.Open(strLog, true, true)) << "the file is shared with readers only";
  EXPECT_EQ(second.Write(LogLevel::Trace, L"lost"), -1);
  first.Close();
  EXPECT_EQ(ReadBytes(strLog), kBom + Utf16(L"kept"));
}

TEST(LoggerLevels, NamesAndParsing) {
  struct Name {
    DWORD dwLevel;            // a value
    const wchar_t* tszName;   // its display name
  };
  // Only the exact values have names. A combination such as 3, which is Diagnostic | Trace, is
  // "Unknown", while the full mask 0xFFFF is "All".
  const Name kNames[] = {{0, L"None"}, {1, L"Diagnostic"}, {2, L"Trace"}, {4, L"Debug"}, {8, L"Information"},
                         {16, L"Warning"}, {32, L"Error"}, {64, L"Fatal"}, {0xFFFF, L"All"}, {3, L"Unknown"},
                         {5, L"Unknown"}, {128, L"Unknown"}, {0xFFFFFFFF, L"Unknown"}, {0x10000, L"Unknown"}};
  for (const auto& n : kNames)
    EXPECT_EQ(Logger::GetLevelName(n.dwLevel), n.tszName) << "level " << n.dwLevel;

  // Letter case is ignored, but the whole name must match: "warn" and "Warning " with its trailing
  // space both fall back to 0xFFFF, which lets all levels through. "Unknown" falls back too, so a
  // name from GetLevelName does not always lead back to its value.
  const Name kParsed[] = {{16, L"Warning"}, {16, L"warning"}, {16, L"WARNING"}, {32, L"Error"},
                          {0, L"none"},     {0xFFFF, L"all"},  {0xFFFF, L""},     {0xFFFF, L"Unknown"},
                          {0xFFFF, L"warn"}, {0xFFFF, L"Warning "}, {2, L"tRaCe"}};
  for (const auto& n : kParsed)
    EXPECT_EQ(Logger::ParseLevelName(n.tszName), n.dwLevel) << "name \"" << quastor::test::Utf8(n.tszName) << "\"";
}

TEST(LoggerTime, FormatElapsedTime) {
  struct Case {
    DWORD dwSeconds;         // the argument
    const wchar_t* tszText;  // its text
  };
  // Hours are padded with a space to two places and grow beyond that instead of wrapping into
  // days. The last row is the largest DWORD: 1193046 hours are 4294965600 seconds, and the
  // remaining 1695 are 28 minutes and 15 seconds.
  const Case kCases[] = {{0, L" 0:00:00"},     {5, L" 0:00:05"},      {3599, L" 0:59:59"},
                         {3600, L" 1:00:00"},  {86399, L"23:59:59"},  {86400, L"24:00:00"},
                         {360000, L"100:00:00"}, {4294967295u, L"1193046:28:15"}};
  for (const auto& c : kCases)
    EXPECT_EQ(Logger::FormatElapsedTime(c.dwSeconds), c.tszText) << "seconds " << c.dwSeconds;
}

TEST(LoggerTime, ClockTextsOfFixedTimes) {
  struct Row {
    SYSTEMTIME time;            // year, month, day of week, day, hour, minute, second, millisecond
    const wchar_t* tszDate;     // without dashes
    const wchar_t* tszDashed;   // with them
    const wchar_t* tszTime;     // the time of day
    const wchar_t* tszDateTime;  // the form a log file's name takes
  };
  // The first row's 999 milliseconds are dropped, not rounded up. Month and day are padded to two
  // digits but the year is not padded to four, so year 987 gives a date of seven digits.
  const Row kRows[] = {
      {{2024, 1, 5, 5, 9, 3, 7, 999}, L"20240105", L"2024-01-05", L"09:03:07", L"2024-01-05 09h 03m 07s"},
      {{1999, 12, 5, 31, 23, 59, 59, 0}, L"19991231", L"1999-12-31", L"23:59:59", L"1999-12-31 23h 59m 59s"},
      {{2026, 10, 0, 10, 0, 0, 0, 0}, L"20261010", L"2026-10-10", L"00:00:00", L"2026-10-10 00h 00m 00s"},
      {{987, 2, 0, 3, 4, 5, 6, 0}, L"9870203", L"987-02-03", L"04:05:06", L"987-02-03 04h 05m 06s"},
  };
  for (const Row& row : kRows) {
    std::string strRow = quastor::test::Utf8(row.tszDateTime);
    EXPECT_EQ(Logger::FormatDateText(row.time, false), row.tszDate) << strRow;
    EXPECT_EQ(Logger::FormatDateText(row.time, true), row.tszDashed) << strRow;
    EXPECT_EQ(Logger::FormatTimeText(row.time), row.tszTime) << strRow;
    EXPECT_EQ(Logger::FormatDateTimeText(row.time), row.tszDateTime) << strRow;
  }
}

#if !defined(_WIN32)
namespace {

// 2024-02-29 13:45:06.5 UTC, the clock a test sets.
int FixedClock(clockid_t, struct timespec* pts) {
  // 1709164800 is midnight UTC of that day, and the other 49506 seconds are 13 h 45 min 6 s. The
  // clock id is ignored, so every clock asked for gives this instant.
  pts->tv_sec = 1709214306;
  pts->tv_nsec = 500000000;
  return 0;
}

}  // namespace

// The local texts read the system's clock in its time zone: with the clock
// set and the zone UTC, they give that instant.
TEST(LoggerTime, LocalTextsReadTheClock) {
  const char* szZone = getenv("TZ");
  // The value is copied because setenv may overwrite the storage getenv points to. The pointer
  // itself serves later only to tell whether the variable was set at all.
  std::string strZone = szZone ? szZone : "";
  setenv("TZ", "UTC0", 1);
  // The C library takes up a changed TZ reliably only after this call, hence the second one once
  // the old zone is back.
  tzset();
  ASSERT_TRUE(quastor::posix_test::ReplaceSystemCall("clock_gettime",
                                                     reinterpret_cast<quastor::posix_test::AnySystemCall>(&FixedClock)));
  SYSTEMTIME time;
  GetLocalTime(&time);
  std::wstring strDateTime = Logger::GetLocalDateTimeText();
  std::wstring strDate = Logger::GetLocalDateText(true);
  std::wstring strTime = Logger::GetLocalTimeText();
  // All readings are taken before this point and checked after it, so a failed expectation cannot
  // leave the fixed clock in place for other tests.
  quastor::posix_test::ResetSystemCalls();
  if (szZone) setenv("TZ", strZone.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  // SYSTEMTIME counts the days of the week from Sunday as 0.
  EXPECT_EQ(time.wDayOfWeek, 4) << "a Thursday";
  EXPECT_EQ(time.wMilliseconds, 500);
  EXPECT_EQ(strDateTime, L"2024-02-29 13h 45m 06s");
  EXPECT_EQ(strDate, L"2024-02-29");
  EXPECT_EQ(strTime, L"13:45:06");
}
#endif

TEST_F(TempDirTest, QueryFileSizeReadsSixtyFourBits) {
  std::wstring strBig = dir / L"sparse.bin";
  {
    // A sparse file of 5 GiB + 7 bytes.
    std::filesystem::path p(strBig);
    WriteBytes(strBig, "");
    std::error_code ec;
    // resize_file works only on an existing file, so an empty one is written first. The size is
    // 5368709127 bytes; cut to 32 bits it would read 1073741831, which is how a lost high half
    // would show.
    std::filesystem::resize_file(p, (5ull << 30) + 7, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  EXPECT_EQ(Logger::QueryFileSize(strBig), (5ull << 30) + 7);
  EXPECT_EQ(Logger::QueryFileSize(dir / L"*.bin"), (5ull << 30) + 7) << "a pattern takes the first match";
  // A missing file is reported as size 0, not as an error value.
  EXPECT_EQ(Logger::QueryFileSize(dir / L"missing.bin"), 0u);
}

/*
 * Checks a table of path and argument pairs against `FindBatchArgumentHazard`, which must report a
 * character only when the path names a batch file.
 */
#include "driver/follow_up.h"

#include "support/test_support.h"

using quastor::test::Utf8;

namespace {

// The path decides first: `.bat` or `.cmd` must be the final extension, in either case, so
// `follow.bat.exe`, `follow.batch` and a plain `bat` give 0 even with `a&b`.
TEST(BatchFollowUp, AnArgumentThatCmdWouldInterpretIsFound) {
  const struct {
    const wchar_t* tszPath;  // autorunpath
    const wchar_t* tszArg;   // autorunarg
    // With several such characters the earlier one is expected: the first row holds `&` and `>`
    // and wants `&`.
    wchar_t chExpected;      // the character found, 0 for none
  } arrRows[] = {
      {L"C:\\App\\follow.bat", L"x & echo PWNED > pwned.txt", L'&'},
      {L"C:\\App\\follow.bat", L"--updated \"C:\\My Files\\a.txt\"", L'"'},
      {L"C:\\App\\follow.bat", L"--updated C:\\App\\a.txt -v=2", 0},
      {L"C:\\App\\follow.bat", L"", 0},
      {L"C:\\App\\FOLLOW.CMD", L"%PATH%", L'%'},
      {L"C:\\App\\follow.Cmd", L"!x!", L'!'},
      {L"C:\\App\\follow.bat", L"a|b", L'|'},
      {L"C:\\App\\follow.bat", L"a<b", L'<'},
      {L"C:\\App\\follow.bat", L"a>b", L'>'},
      {L"C:\\App\\follow.bat", L"a^b", L'^'},
      {L"C:\\App\\follow.bat", L"a\rb", L'\r'},
      {L"C:\\App\\follow.bat", L"a\nb", L'\n'},
      {L"C:\\App\\follow.bat. . ", L"a&b", L'&'},      // Windows drops trailing dots and spaces
      {L"/opt/app/follow.bat", L"a&b", L'&'},
      {L"C:\\App\\follow.exe", L"x & echo PWNED > pwned.txt", 0},  // no shell reads it
      {L"C:\\App\\follow.bat.exe", L"a&b", 0},
      {L"C:\\App\\follow.batch", L"a&b", 0},
      {L"C:\\App\\bat", L"a&b", 0},
      {L".bat", L"a&b", L'&'},
      {L"", L"a&b", 0},
  };
  for (const auto& row : arrRows) {
    wchar_t chFound = quastor::FindBatchArgumentHazard(row.tszPath, row.tszArg);
    // The casts make a failure print numbers, so `\r` shows as 13; EXPECT lets the remaining rows
    // run.
    EXPECT_EQ(static_cast<int>(row.chExpected), static_cast<int>(chFound))
        << Utf8(row.tszPath) << " with " << Utf8(row.tszArg);
  }
}

}  // namespace

/*
 * Checks how a command line is stored, how its keys become values, and how misspelled keys are
 * recognised. Most tests are tables: each row is fed through CommandLine and ParseKeys, or through
 * FindNearMiss, and compared with the expected texts, with the row named in the failure message.
 * Texts are compared in UTF-8 form, which also keeps those messages readable.
 */
#include "driver/command_line.h"

#include "support/test_support.h"

#include <vector>

using quastor::CommandLine;
using quastor::KeyValues;
using quastor::test::Utf8;

namespace {

// Takes the arguments through both steps, storing and then key parsing. It uses EXPECT_TRUE
// because the fatal ASSERT macros of Google Test need a function that returns void.
KeyValues ParseArguments(const std::vector<const wchar_t*>& arrArgs) {
  CommandLine commandLine;
  EXPECT_TRUE(commandLine.Parse(static_cast<int>(arrArgs.size()), arrArgs.data()));
  KeyValues values;
  quastor::ParseKeys(commandLine, values);
  return values;
}

}  // namespace

// Covers the life of one store: filling, reading past the end, parsing again, clearing, and
// parsing nothing.
TEST(CommandLineStore, CopiesEveryArgument) {
  std::wstring strChanging = L"oldpath:a";
  const wchar_t* arrArgs[] = {L"prog", strChanging.c_str(), L"", L"파일"};
  CommandLine commandLine;
  ASSERT_TRUE(commandLine.Parse(4, arrArgs));
  // Index 8 is the 'a' after "oldpath:". The change is made in place, so the pointer handed to
  // Parse now reads "oldpath:b", and a store that kept only the pointer would fail below.
  strChanging[8] = L'b';  // the store holds its own copy
  EXPECT_EQ(commandLine.GetCount(), 4u);
  EXPECT_STREQ(commandLine.GetAt(1), L"oldpath:a");
  EXPECT_STREQ(commandLine[2], L"");
  EXPECT_STREQ(commandLine.GetAt(3), L"파일");
  EXPECT_EQ(commandLine.GetAt(4), nullptr);
  // The largest 32-bit index must give null just like the first one past the end.
  EXPECT_EQ(commandLine[0xFFFFFFFFu], nullptr);
  // The same array with a count of 1: the three later arguments must be gone, not left over from
  // the first parse.
  ASSERT_TRUE(commandLine.Parse(1, arrArgs));
  EXPECT_EQ(commandLine.GetCount(), 1u) << "a second parse replaces the content";
  commandLine.Clear();
  EXPECT_EQ(commandLine.GetCount(), 0u);
  EXPECT_EQ(commandLine.GetAt(0), nullptr);
  // Zero arguments are a success with an empty store, not an error.
  EXPECT_TRUE(commandLine.Parse(0, arrArgs));
  EXPECT_EQ(commandLine.GetCount(), 0u);
}

TEST(KeyParser, Cases) {
  struct Case {
    const char* tszRow;                  // what the row shows
    std::vector<const wchar_t*> arrArgs;  // the command line, argument 0 first
    // Entries a row leaves out are empty strings, so a row with {} demands that all 13 values stay
    // empty.
    std::wstring expected[13];           // the values, in the order of kFields
  };
  // The character right after a key is skipped whatever it is, and just that one:
  // "oldpathX:C:\a.exe" loses the X and keeps the colon. Quotes are stripped from the ends however
  // many there are, while those inside stay. Where a key is repeated the later value counts, so
  // waitpid ends as 7 and not 42.
  const Case kCases[] = {
      {"only the program", {L"quastor.exe"}, {}},
      {"all four keys",
       {L"q", L"-enablelog", L"oldpath:C:\\App\\a.exe", L"newpath:C:\\Tmp\\a.exe", L"autorunpath:C:\\App\\a.exe", L"autorunarg:-x 1"},
       {L"C:\\App\\a.exe", L"C:\\Tmp\\a.exe", L"C:\\App\\a.exe", L"-x 1"}},
      {"any character separates", {L"q", L"oldpath=C:\\dir\\a.exe"}, {L"C:\\dir\\a.exe", L"", L"", L""}},
      {"only one character is skipped", {L"q", L"oldpathX:C:\\a.exe"}, {L":C:\\a.exe", L"", L"", L""}},
      {"key alone", {L"q", L"oldpath"}, {}},
      {"key and colon", {L"q", L"oldpath:", L"newpath:n"}, {L"", L"n", L"", L""}},
      {"the later value wins", {L"q", L"oldpath:first", L"oldpath:second"}, {L"second", L"", L"", L""}},
      {"quotes go from both ends only", {L"q", L"oldpath:\"\"C:\\a \"b\".exe\"\""}, {L"C:\\a \"b\".exe", L"", L"", L""}},
      {"a value of quotes only", {L"q", L"newpath:\"\"\""}, {}},
      {"keys are case-sensitive", {L"q", L"OLDPATH:x", L"Newpath:y"}, {}},
      {"argument 0 is parsed too", {L"oldpath:C:\\a.exe"}, {L"C:\\a.exe", L"", L"", L""}},
      {"-enablelog is no key", {L"q", L"x", L"-enablelog", L"-ENABLELOG"}, {}},
      {"autorunarg alone", {L"q", L"autorunarg:go"}, {L"", L"", L"", L"go"}},
      {"a longer key is not a shorter one", {L"q", L"autorunpathX", L"autorunpath"}, {L"", L"", L"", L""}},
      {"the optional keys",
       {L"q", L"rollback:1", L"waitpid:\"42\"", L"sha256:AB", L"silent:1", L"result:r.json", L"list:l.txt", L"waitpid:7",
        L"reboot:\"1\"", L"sig:\"MEQ=\"", L"status:\"C:\\s t.json\""},
       {L"", L"", L"", L"", L"1", L"7", L"AB", L"1", L"r.json", L"l.txt", L"1", L"MEQ=", L"C:\\s t.json"}},
      {"reboot is kept as typed", {L"q", L"reboot=yes"}, {L"", L"", L"", L"", L"", L"", L"", L"", L"", L"", L"yes"}},
  };
  // Ties a key's name, used in messages, to the member that receives its value.
  struct Field {
    const char* tszKey;
    std::wstring KeyValues::*pValue;
  };
  // The order here is the order of `expected`: index 4 is rollback and index 12 is status. A new
  // key goes at the end, with the size of `expected` raised to match; inserting one in the middle
  // would shift the columns of the rows above.
  const Field kFields[] = {{"oldpath", &KeyValues::pathOld},     {"newpath", &KeyValues::pathNew},
                           {"autorunpath", &KeyValues::pathAutoRun}, {"autorunarg", &KeyValues::argAutoRun},
                           {"rollback", &KeyValues::strRollback}, {"waitpid", &KeyValues::strWaitPid},
                           {"sha256", &KeyValues::strSha256},     {"silent", &KeyValues::strSilent},
                           {"result", &KeyValues::pathResult},    {"list", &KeyValues::pathList},
                           {"reboot", &KeyValues::strReboot},     {"sig", &KeyValues::strSig},
                           {"status", &KeyValues::pathStatus}};
  for (const auto& c : kCases) {
    KeyValues values = ParseArguments(c.arrArgs);
    // Every field is checked for every row, so a value that lands in the wrong member is caught as
    // well as a missing one.
    for (size_t i = 0; i < sizeof kFields / sizeof kFields[0]; ++i)
      EXPECT_EQ(Utf8(values.*kFields[i].pValue), Utf8(c.expected[i])) << c.tszRow << ": " << kFields[i].tszKey;
  }
}

// A typo of a key added beyond the design is found; what the design skips
// stays skipped, and every key spelled right is no near miss.
TEST(NearMissKeys, Table) {
  // The first rows cover changed case, added '-' or '_', a letter missing, added or swapped, and
  // longer words such as "signature" for sig. The null rows mark the other side: misspelled
  // oldpath keys, program paths and short or unrelated words must not match.
  const struct {
    const wchar_t* tszArgument;
    const wchar_t* tszResembled;  // null: no near miss
    // The expected key ends before ':' or '=' and keeps the typed spelling. Without either, the
    // whole argument is the key and the value is empty, as with "reboots_now". Quotes around a
    // value are gone, as in the "Sha256" row.
    const wchar_t* tszKey;        // the argument's own key, as the Error line names it
    const wchar_t* tszValue;
  } kRows[] = {
      {L"SHA256:ab12", L"sha256", L"SHA256", L"ab12"},
      {L"sha-256:ab12", L"sha256", L"sha-256", L"ab12"},
      {L"Sha256:\"ab12\"", L"sha256", L"Sha256", L"ab12"},
      {L"sha_256=ab12", L"sha256", L"sha_256", L"ab12"},
      {L"sh256:x", L"sha256", L"sh256", L"x"},
      {L"rollbak:1", L"rollback", L"rollbak", L"1"},
      {L"rollbacks:1", L"rollback", L"rollbacks", L"1"},
      {L"Rollback:1", L"rollback", L"Rollback", L"1"},
      {L"wiatpid:42", L"waitpid", L"wiatpid", L"42"},
      {L"wait-pid:42", L"waitpid", L"wait-pid", L"42"},
      {L"WAITPID", L"waitpid", L"WAITPID", L""},
      {L"silnet:1", L"silent", L"silnet", L"1"},
      {L"Silent:1", L"silent", L"Silent", L"1"},
      {L"results:r.json", L"result", L"results", L"r.json"},
      {L"LIST:l.txt", L"list", L"LIST", L"l.txt"},
      {L"lsit:l.txt", L"list", L"lsit", L"l.txt"},
      {L"--list", L"list", L"--list", L""},
      {L"Sig:abc", L"sig", L"Sig", L"abc"},
      {L"signature:abc", L"sig", L"signature", L"abc"},
      {L"health-check:1", L"healthcheck", L"health-check", L"1"},
      {L"autorunAlways:1", L"autorunalways", L"autorunAlways", L"1"},
      {L"rebot:1", L"reboot", L"rebot", L"1"},
      {L"reboots_now", L"reboot", L"reboots_now", L""},
      {L"Status:s.json", L"status", L"Status", L"s.json"},
      {L"stauts:s.json", L"status", L"stauts", L"s.json"},
      {L"statusfile:s.json", L"status", L"statusfile", L"s.json"},
      // Spelled right, or the design's own skipped arguments.
      {L"sha256:ab12", nullptr, nullptr, nullptr},
      {L"sha256=ab12", nullptr, nullptr, nullptr},
      {L"rollback:1", nullptr, nullptr, nullptr},
      {L"waitpid:42", nullptr, nullptr, nullptr},
      {L"silent:1", nullptr, nullptr, nullptr},
      {L"result:r.json", nullptr, nullptr, nullptr},
      {L"list:l.txt", nullptr, nullptr, nullptr},
      {L"reboot:1", nullptr, nullptr, nullptr},
      {L"sig:abc", nullptr, nullptr, nullptr},
      {L"status:s.json", nullptr, nullptr, nullptr},
      {L"-enablelog", nullptr, nullptr, nullptr},
      {L"-ENABLELOG", nullptr, nullptr, nullptr},
      {L"OLDPATH:C:\\a.exe", nullptr, nullptr, nullptr},
      {L"oldpathX:C:\\a.exe", nullptr, nullptr, nullptr},
      {L"old_path:C:\\a.exe", nullptr, nullptr, nullptr},
      {L"autorunarg:--list --sha-256 x", nullptr, nullptr, nullptr},
      {L"autorunpathX", nullptr, nullptr, nullptr},
      {L"C:\\Tools\\quastor.exe", nullptr, nullptr, nullptr},
      {L"/usr/bin/quastor", nullptr, nullptr, nullptr},
      {L"quastor", nullptr, nullptr, nullptr},
      {L"x", nullptr, nullptr, nullptr},
      {L"", nullptr, nullptr, nullptr},
      {L"sha2:x", nullptr, nullptr, nullptr},
      {L"lost-and-found", nullptr, nullptr, nullptr},
  };
  for (const auto& row : kRows) {
    // Tests a single argument, without a CommandLine around it; the test below covers the search
    // over several.
    quastor::NearMiss nearMiss = quastor::FindNearMiss(std::wstring(row.tszArgument));
    std::string strRow = Utf8(row.tszArgument);
    if (!row.tszResembled) {
      EXPECT_EQ(nearMiss.tszResembled, nullptr) << strRow << ": expected no near miss, got one of "
                                                << Utf8(nearMiss.tszResembled ? nearMiss.tszResembled : L"");
      // Goes on to the next row here because the key and value of such a row are null and must not
      // be converted.
      continue;
    }
    // Fatal, since the next line reads through this pointer. A failure ends the test, so the rows
    // after it are not run.
    ASSERT_NE(nearMiss.tszResembled, nullptr) << strRow << ": expected a near miss of " << Utf8(row.tszResembled);
    EXPECT_EQ(Utf8(nearMiss.tszResembled), Utf8(row.tszResembled)) << strRow;
    EXPECT_EQ(Utf8(nearMiss.strKey), Utf8(row.tszKey)) << strRow;
    EXPECT_EQ(Utf8(nearMiss.strValue), Utf8(row.tszValue)) << strRow;
  }
}

// Over a whole command line: the first near miss counts, argument 0 included,
// and a line without one gives none.
TEST(NearMissKeys, FirstOnTheCommandLine) {
  // Each row has at most one expected key, because the search reports a single near miss. In the
  // second row both "Silent" and "rollbak" are misspelled, and the earlier one must be returned.
  const struct {
    const char* szRow;
    std::vector<const wchar_t*> arrArgs;
    const wchar_t* tszKey;  // the near miss found, null for none
  } kRows[] = {
      {"none", {L"quastor", L"-enablelog", L"oldpath:/a/b", L"newpath:/c", L"sha256:00", L"-enablelog"}, nullptr},
      {"the first of two", {L"quastor", L"oldpath:/a/b", L"Silent:1", L"rollbak:1"}, L"Silent"},
      {"argument 0", {L"SHA256:00", L"oldpath:/a/b"}, L"SHA256"},
  };
  for (const auto& row : kRows) {
    CommandLine commandLine;
    ASSERT_TRUE(commandLine.Parse(static_cast<int>(row.arrArgs.size()), row.arrArgs.data()));
    quastor::NearMiss nearMiss = quastor::FindNearMiss(commandLine);
    // A row without a near miss expects an empty key as well as the null pointer checked next.
    EXPECT_EQ(Utf8(nearMiss.strKey), Utf8(row.tszKey ? row.tszKey : L"")) << row.szRow;
    // Compares two null tests, so it fails both when a near miss is overlooked and when one is
    // reported for a correct line.
    EXPECT_EQ(nearMiss.tszResembled == nullptr, row.tszKey == nullptr) << row.szRow;
  }
}

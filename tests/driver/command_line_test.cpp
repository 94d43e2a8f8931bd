#include "driver/command_line.h"

#include "support/test_support.h"

#include <vector>

using quastor::CommandLine;
using quastor::KeyValues;
using quastor::test::Utf8;

namespace {

KeyValues ParseArguments(const std::vector<const wchar_t*>& arrArgs) {
  CommandLine commandLine;
  EXPECT_TRUE(commandLine.Parse(static_cast<int>(arrArgs.size()), arrArgs.data()));
  KeyValues values;
  quastor::ParseKeys(commandLine, values);
  return values;
}

}  // namespace

TEST(CommandLineStore, CopiesEveryArgument) {
  std::wstring strChanging = L"oldpath:a";
  const wchar_t* arrArgs[] = {L"prog", strChanging.c_str(), L"", L"파일"};
  CommandLine commandLine;
  ASSERT_TRUE(commandLine.Parse(4, arrArgs));
  strChanging[8] = L'b';  // the store holds its own copy
  EXPECT_EQ(commandLine.GetCount(), 4u);
  EXPECT_STREQ(commandLine.GetAt(1), L"oldpath:a");
  EXPECT_STREQ(commandLine[2], L"");
  EXPECT_STREQ(commandLine.GetAt(3), L"파일");
  EXPECT_EQ(commandLine.GetAt(4), nullptr);
  EXPECT_EQ(commandLine[0xFFFFFFFFu], nullptr);
  ASSERT_TRUE(commandLine.Parse(1, arrArgs));
  EXPECT_EQ(commandLine.GetCount(), 1u) << "a second parse replaces the content";
  commandLine.Clear();
  EXPECT_EQ(commandLine.GetCount(), 0u);
  EXPECT_EQ(commandLine.GetAt(0), nullptr);
  EXPECT_TRUE(commandLine.Parse(0, arrArgs));
  EXPECT_EQ(commandLine.GetCount(), 0u);
}

TEST(KeyParser, Cases) {
  struct Case {
    const char* tszRow;                  // what the row shows
    std::vector<const wchar_t*> arrArgs;  // the command line, argument 0 first
    std::wstring expected[11];           // the values, in the order of kFields
  };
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
        L"reboot:\"1\""},
       {L"", L"", L"", L"", L"1", L"7", L"AB", L"1", L"r.json", L"l.txt", L"1"}},
      {"reboot is kept as typed", {L"q", L"reboot=yes"}, {L"", L"", L"", L"", L"", L"", L"", L"", L"", L"", L"yes"}},
  };
  struct Field {
    const char* tszKey;
    std::wstring KeyValues::*pValue;
  };
  const Field kFields[] = {{"oldpath", &KeyValues::pathOld},     {"newpath", &KeyValues::pathNew},
                           {"autorunpath", &KeyValues::pathAutoRun}, {"autorunarg", &KeyValues::argAutoRun},
                           {"rollback", &KeyValues::strRollback}, {"waitpid", &KeyValues::strWaitPid},
                           {"sha256", &KeyValues::strSha256},     {"silent", &KeyValues::strSilent},
                           {"result", &KeyValues::pathResult},    {"list", &KeyValues::pathList},
                           {"reboot", &KeyValues::strReboot}};
  for (const auto& c : kCases) {
    KeyValues values = ParseArguments(c.arrArgs);
    for (size_t i = 0; i < sizeof kFields / sizeof kFields[0]; ++i)
      EXPECT_EQ(Utf8(values.*kFields[i].pValue), Utf8(c.expected[i])) << c.tszRow << ": " << kFields[i].tszKey;
  }
}

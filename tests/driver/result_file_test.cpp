// The JSON writer and the result file: the text read back by a real parser,
// the layout an array of objects gets, and the atomic write beside the target.
#include "driver/json_writer.h"
#include "driver/result_file.h"

#include "support/test_support.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace quastor;
using namespace quastor::test;

namespace {

// The wide text of a code point: one wchar_t, or its surrogate pair where
// wchar_t has 16 bits.
std::wstring CodePoint(uint32_t cp) {
  // The result has one unit or two depending on the platform, so callers append it to text and
  // never count on its length.
  std::wstring str;
  if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
    // With 16-bit wchar_t, 0x1F600 less 0x10000 is 0xF600. Its upper bits, 0xF600 >> 10 = 0x3D,
    // give the high half 0xD83D, and its low ten bits, 0x200, give the low half 0xDE00.
    str.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
    str.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
  } else {
    str.push_back(static_cast<wchar_t>(cp));
  }
  return str;
}

TEST(JsonWriterTest, TextReadsBackExactlyThroughAParser) {
  const std::wstring strAstral = CodePoint(0x1F600);
  // The control row passes its length, 9, and adds the NUL as a counted string, because a
  // constructor that takes a bare literal stops at the first NUL and would drop the end of the
  // row.
  struct Row {
    const char* szName;
    std::wstring strText;
    std::string strUtf8;  // what the parser must give
  } arrRows[] = {
      {"empty", L"", ""},
      {"quotes and backslashes", L"C:\\My \"Files\"\\", "C:\\My \"Files\"\\"},
      {"control characters", std::wstring(L"a\x01\b\f\n\r\t\x1F\x7F", 9) + std::wstring(1, L'\0') + L"z",
       std::string("a\x01\b\f\n\r\t\x1F\x7F", 9) + std::string(1, '\0') + "z"},
      {"Korean", L"\xD30C\xC77C \xC774\xB3D9", "\xED\x8C\x8C\xEC\x9D\xBC \xEC\x9D\xB4\xEB\x8F\x99"},
      {"beyond U+FFFF", L"x" + strAstral + L"y", "x\xF0\x9F\x98\x80y"},
      {"U+FFFF and U+2028", L"\xFFFF\x2028", "\xEF\xBF\xBF\xE2\x80\xA8"},
  };
  for (const Row& row : arrRows) {
    JsonWriter writer;
    writer.BeginArray();
    // The same text goes in as an array element and again as a member name below, so a writer that
    // escaped only values would fail on the quotes row.
    writer.String(row.strText);
    writer.BeginObject();
    // The number is -(2^53 + 1), which a double cannot hold. If it passed through floating point
    // on the way, it would come back as -9007199254740992.
    writer.Member(row.strText, static_cast<std::int64_t>(-9007199254740993LL));
    writer.EndObject();
    writer.EndArray();
    nlohmann::json parsed;
    // The parser throws on malformed JSON, and the raw text is printed with the failure. The fatal
    // assertion ends the test, since the lookups below need a parsed array.
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(writer.Text())) << row.szName << ": " << writer.Text();
    EXPECT_EQ(row.strUtf8, parsed[0].get<std::string>()) << row.szName;
    // Looking up a name that is absent adds a null member, and reading that as a number throws, so
    // a wrongly escaped name fails here too.
    EXPECT_EQ(-9007199254740993LL, parsed[1][row.strUtf8].get<long long>()) << row.szName;
  }
}

// No strict parser takes a surrogate without its partner, so these rows are
// held to the exact escape text.
TEST(JsonWriterTest, SurrogatesWithoutPartnerAreWrittenAsEscapes) {
  struct Row {
    const char* szName;
    std::wstring strText;
    // The whole output, with its enclosing quotes and the lowercase hex digits of the escapes.
    const char* szJson;
  } arrRows[] = {
      {"a raw byte kept from a native name", L"a\xDC80z\xDCFF", "\"a\\udc80z\\udcff\""},
      {"high surrogate at the end", std::wstring(L"x") + static_cast<wchar_t>(0xD83D), "\"x\\ud83d\""},
      {"low before high", std::wstring(1, static_cast<wchar_t>(0xDE00)) + static_cast<wchar_t>(0xD83D),
       "\"\\ude00\\ud83d\""},
      {"high then a letter", std::wstring(1, static_cast<wchar_t>(0xDBFF)) + L"q", "\"\\udbffq\""},
  };
  for (const Row& row : arrRows) {
    JsonWriter writer;
    // The string is written with no array or object around it, so the text holds nothing but the
    // string itself.
    writer.String(row.strText);
    EXPECT_EQ(row.szJson, writer.Text()) << row.szName;
  }
}

// The layout a reader of the result file sees, an array of objects included.
TEST(JsonWriterTest, NestedObjectsAndArraysAreIndentedAndSeparated) {
  JsonWriter writer;
  writer.BeginObject();
  writer.Member(L"exitCode", static_cast<std::int64_t>(0));
  // Key writes only the name, and the value must follow as the next call. Member, used above, does
  // both at once.
  writer.Key(L"files");
  writer.BeginArray();
  for (int i = 0; i < 2; ++i) {
    writer.BeginObject();
    writer.Member(L"n", static_cast<std::int64_t>(i));
    writer.Key(L"ok");
    // The first element gets true and the second false, so both spellings appear in the expected
    // text.
    writer.Boolean(i == 0);
    writer.EndObject();
  }
  writer.EndArray();
  writer.Key(L"none");
  // Nothing is written between begin and end here, and the expected text keeps the brackets on one
  // line as [], with no line break or indent inside. The empty object below is held to the same
  // rule.
  writer.BeginArray();
  writer.EndArray();
  writer.Key(L"nothing");
  writer.BeginObject();
  writer.EndObject();
  writer.EndObject();
  // The comparison is exact: two spaces for each level, a comma right after each element but the
  // last, and no line break after the closing brace.
  EXPECT_EQ(
      "{\n"
      "  \"exitCode\": 0,\n"
      "  \"files\": [\n"
      "    {\n"
      "      \"n\": 0,\n"
      "      \"ok\": true\n"
      "    },\n"
      "    {\n"
      "      \"n\": 1,\n"
      "      \"ok\": false\n"
      "    }\n"
      "  ],\n"
      "  \"none\": [],\n"
      "  \"nothing\": {}\n"
      "}",
      writer.Text());
}

TEST(ResultFileTest, ObjectHoldsEveryFieldInOrder) {
  // The fields get values that differ from one another, so two fields swapped in the output cannot
  // go unnoticed.
  Outcome outcome;
  outcome.nExitCode = 6;
  outcome.strStep = L"deleteOld";
  // All 32 bits are set, so a code written as a signed number would read back as -1 and not as
  // 4294967295.
  outcome.dwErrorCode = 0xFFFFFFFF;
  outcome.strMessage = L"Timedout. Fail to delete old file(7)";
  // The path mixes backslashes, quotes, Korean and a character beyond U+FFFF, so escaping and
  // UTF-8 conversion are both checked inside a real field.
  outcome.pathOld = L"C:\\\xC571\\\"a\"" + CodePoint(0x1F4E6) + L".exe";
  outcome.pathNew = L"/tmp/new\n";
  outcome.pathTemp = L"C:\\\xC571\\__quastor_temp__a.exe";
  // The value is above 4294967295, the most that 32 bits hold, so cutting it to a DWORD would
  // show.
  outcome.u64ElapsedMs = 12345678901ULL;
  // The ordered variant keeps members in the order of the text. Plain nlohmann::json sorts them by
  // name, which would make the order check below meaningless.
  nlohmann::ordered_json parsed;
  ASSERT_NO_THROW(parsed = nlohmann::ordered_json::parse(FormatResult(outcome))) << FormatResult(outcome);
  std::vector<std::string> arrKeys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) arrKeys.push_back(it.key());
  // There is no "files" member here, because the outcome was not marked as a list run. The next
  // test sets bList and finds that member at the end.
  EXPECT_EQ((std::vector<std::string>{"exitCode", "step", "errorCode", "message", "oldPath", "newPath", "tempPath",
                                      "elapsedMs", "version", "holders", "pendingRestart", "rolledBack"}),
            arrKeys);
  EXPECT_EQ(false, parsed["rolledBack"].get<bool>());
  EXPECT_TRUE(parsed["holders"].is_array() && parsed["holders"].empty()) << "nobody named: an empty list";
  EXPECT_EQ(false, parsed["pendingRestart"].get<bool>());
  EXPECT_EQ(6, parsed["exitCode"].get<int>());
  EXPECT_EQ("deleteOld", parsed["step"].get<std::string>());
  EXPECT_EQ(4294967295LL, parsed["errorCode"].get<long long>());
  EXPECT_EQ("Timedout. Fail to delete old file(7)", parsed["message"].get<std::string>());
  EXPECT_EQ("C:\\\xEC\x95\xB1\\\"a\"\xF0\x9F\x93\xA6.exe", parsed["oldPath"].get<std::string>());
  EXPECT_EQ("/tmp/new\n", parsed["newPath"].get<std::string>());
  EXPECT_EQ("C:\\\xEC\x95\xB1\\__quastor_temp__a.exe", parsed["tempPath"].get<std::string>());
  EXPECT_EQ(12345678901LL, parsed["elapsedMs"].get<long long>());
  EXPECT_EQ(Utf8(ProgramVersionText()), parsed["version"].get<std::string>());
  // The comparison above would also hold if both sides were empty, so the version is checked for
  // content separately.
  EXPECT_FALSE(parsed["version"].get<std::string>().empty());
}

// The processes named as holders, each with its id and name, and an update
// that waits for the next restart.
TEST(ResultFileTest, HoldersAndPendingRestart) {
  Outcome outcome;
  outcome.nExitCode = 12;
  // The first id is the largest 32-bit value and must stay unsigned. The second holder has no name
  // and must still appear, with an empty string for its name.
  outcome.arrHolders = {{4294967295u, L"App \"\xD30C\xC77C\""}, {8, L""}};
  outcome.bPendingRestart = true;
  outcome.bList = true;
  outcome.arrFiles.resize(1);
  nlohmann::ordered_json parsed;
  ASSERT_NO_THROW(parsed = nlohmann::ordered_json::parse(FormatResult(outcome))) << FormatResult(outcome);
  // The size check is fatal because the two elements are indexed right after it.
  ASSERT_EQ(2u, parsed["holders"].size()) << FormatResult(outcome);
  EXPECT_EQ(nlohmann::ordered_json::parse("{\"pid\": 4294967295, \"name\": \"App \\\"\xED\x8C\x8C\xEC\x9D\xBC\\\"\"}"),
            parsed["holders"][0]);
  EXPECT_EQ(nlohmann::ordered_json::parse("{\"pid\": 8, \"name\": \"\"}"), parsed["holders"][1]);
  EXPECT_EQ(true, parsed["pendingRestart"].get<bool>());
  std::vector<std::string> arrKeys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) arrKeys.push_back(it.key());
  EXPECT_EQ("files", arrKeys.back()) << "a list's files stay last";
}

class ResultFileWriteTest : public TempDirTest {};

// The new content replaces the old in one rename, and nothing is left beside it.
TEST_F(ResultFileWriteTest, ReplacesTheFileAndLeavesNoTemporaryFile) {
  std::wstring pathResult = dir / L"result.json";
  WriteBytes(pathResult, "earlier run");
  // WriteResultFile runs in this process, so this is the very name its own temporary file gets:
  // <result>.<pid>.tmp. A leftover there must not make the write fail.
  std::wstring pathStale = pathResult + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
  WriteBytes(pathStale, "left by a process of the same id");
  ASSERT_TRUE(WriteResultFile(pathResult, "{\"exitCode\": 0}\n")) << GetLastError();
  EXPECT_EQ("{\"exitCode\": 0}\n", ReadBytes(pathResult));
  std::vector<std::wstring> arrNames;
  for (const auto& entry : std::filesystem::directory_iterator(FsPath(dir.Path())))
    arrNames.push_back(WideOf(entry.path().filename()));
  // One exact listing proves two things: the leftover is gone, and no second temporary name was
  // used and forgotten.
  EXPECT_EQ(std::vector<std::wstring>{L"result.json"}, arrNames);
}

TEST_F(ResultFileWriteTest, FailuresKeepTheSystemsCode) {
  std::wstring pathFolder = dir / L"folder";
  CreateDirectoryW(pathFolder.c_str(), nullptr);
  struct Row {
    const char* szName;
    std::wstring pathResult;
    DWORD dwError;
  } arrRows[] = {
      {"missing folder", dir / L"missing" + std::wstring(1, QUASTOR_PATH_SEPARATOR) + L"result.json",
       ERROR_PATH_NOT_FOUND},
      {"a folder in the way", pathFolder, ERROR_ACCESS_DENIED},
  };
  for (const Row& row : arrRows) {
    // The thread's last error is cleared for each row, so a code left by an earlier call or row
    // cannot pass for the one this write sets.
    SetLastError(0);
    EXPECT_FALSE(WriteResultFile(row.pathResult, "{}")) << row.szName;
    EXPECT_EQ(row.dwError, GetLastError()) << row.szName;
  }
  std::vector<std::wstring> arrNames;
  for (const auto& entry : std::filesystem::directory_iterator(FsPath(dir.Path())))
    arrNames.push_back(WideOf(entry.path().filename()));
  // With only the folder listed, the failed writes also did not create the missing folder.
  EXPECT_EQ(std::vector<std::wstring>{L"folder"}, arrNames) << "a temporary file was left behind";
}

#ifndef _WIN32
// What another user planted at the temporary name or at the result's own
// name is never written through: a file it points to keeps its content, and
// a result name that is no regular file is not replaced.
TEST_F(ResultFileWriteTest, NothingPlantedIsWrittenThroughOrReplaced) {
  const std::string kPrecious = "root's own\n";
  const std::string kContent = "{\"exitCode\": 0}\n";
  std::wstring pathVictim = dir / L"victim.conf";
  const std::string strVictim = Utf8(pathVictim);
  const struct {
    const char* szRow;
    bool bAtTemporaryName;  // planted at <result>.<pid>.tmp, else at the result's name
    // Each function returns 0 on success, as the system calls it wraps do. The lambdas hold
    // strVictim by reference, so it has to outlive the table.
    std::function<int(const std::string&)> plant;
    bool bWritten;          // the result is written all the same
  } kRows[] = {
      {"link at the temporary name", true, [&](const std::string& s) { return symlink(strVictim.c_str(), s.c_str()); }, true},
      {"hard link at the temporary name", true, [&](const std::string& s) { return link(strVictim.c_str(), s.c_str()); }, true},
      {"link at the result's name", false, [&](const std::string& s) { return symlink(strVictim.c_str(), s.c_str()); }, false},
      {"FIFO at the result's name", false, [&](const std::string& s) { return mkfifo(s.c_str(), 0666); }, false},
  };
  for (const auto& row : kRows) {
    // The victim is written anew for each row, so damage done in one row is not reported again in
    // the next.
    WriteBytes(pathVictim, kPrecious);
    // The row's index in the table makes the name, result_0.json to result_3.json, so what one row
    // plants is not in the way of another.
    std::wstring pathResult = dir / (L"result_" + std::to_wstring(&row - kRows) + L".json");
    std::wstring pathTemp = pathResult + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    std::string strPlanted = Utf8(row.bAtTemporaryName ? pathTemp : pathResult);
    ASSERT_EQ(0, row.plant(strPlanted)) << row.szRow;
    struct stat stBefore;
    // lstat describes the link itself, where stat would follow it and report the victim's inode.
    ASSERT_EQ(0, lstat(strPlanted.c_str(), &stBefore)) << row.szRow;
    SetLastError(0);
    BOOL bWritten = WriteResultFile(pathResult, kContent);
    // The code is saved at once, since the file reads and checks below may change the last error.
    DWORD dwError = GetLastError();
    EXPECT_EQ(row.bWritten, bWritten != FALSE) << row.szRow << ": error " << dwError;
    EXPECT_EQ(kPrecious, ReadBytes(pathVictim)) << row.szRow << ": written through what was planted";
    if (row.bWritten) {
      EXPECT_EQ(kContent, ReadBytes(pathResult)) << row.szRow;
    } else {
      EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), dwError) << row.szRow;
      struct stat stAfter;
      ASSERT_EQ(0, lstat(strPlanted.c_str(), &stAfter)) << row.szRow << ": what was planted is gone";
      // A rename over the planted entry would leave a different inode at the name, so an equal
      // number shows the same entry is still there.
      EXPECT_EQ(stBefore.st_ino, stAfter.st_ino) << row.szRow << ": what was planted was replaced";
    }
    EXPECT_FALSE(PathExists(pathTemp)) << row.szRow << ": the temporary name is still there";
    // unlink removes the name and not what a link points to, so the victim file stays for the next
    // row.
    unlink(Utf8(pathResult).c_str());
  }
}
#endif

}  // namespace

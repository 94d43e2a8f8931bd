// The built program around its run: "--version" and "--help" alone, and the
// end of a run that fails in a way no step reports (the test helper runs the
// program's guarded run with a pause that throws or aborts).
#include "driver/result_file.h"
#include "support/test_support.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace quastor::test;

namespace {

// Standard output and error as one text, without the CRs Windows adds.
std::string WithoutCarriageReturns(std::string str) {
  std::string strOut;
  for (char ch : str)
    if (ch != '\r') strOut += ch;
  return strOut;
}

class EntryE2eTest : public ReplacementFilesTest {};

TEST_F(EntryE2eTest, VersionAndHelpAloneAnswerAndEveryOtherUseIsARun) {
  const std::string strVersion = std::string("Quastor ") + Utf8(quastor::ProgramVersionText()) + "\n";
  const struct {
    const char* szRow;
    std::vector<std::wstring> arrArgs;
    DWORD dwExit;
    std::string strOutputStart;  // what standard output (and error) starts with
    const char* szAlsoHolds;     // and holds further on; "" for nothing more
  } arrRows[] = {
      {"version", {L"--version"}, 0, strVersion, ""},
      {"help", {L"--help"}, 0, strVersion, "list:<list file>"},
      {"version_after_enablelog", {L"-enablelog", L"--version"}, 3, "", ""},
      {"version_with_a_key", {L"--version", L"silent:1"}, 3, "", ""},
  };
  for (const auto& row : arrRows) {
    std::wstring strRow(row.szRow, row.szRow + strlen(row.szRow));
    std::wstring strWork = dir / strRow;
    CreateDirectoryW(strWork.c_str(), nullptr);
    std::wstring strLine = QuoteArgument(BuiltProgram(L"quastor"));
    for (const auto& str : row.arrArgs) strLine += L" " + QuoteArgument(str);
    EXPECT_EQ(row.dwExit, RunProgram(strLine, strWork, strWork + L".out", 60000)) << row.szRow;
    std::string strOutput = WithoutCarriageReturns(ReadBytes(strWork + L".out"));
    if (row.dwExit == 0) {
      EXPECT_EQ(row.strOutputStart, strOutput.substr(0, row.strOutputStart.size())) << row.szRow << ": " << strOutput;
      EXPECT_NE(std::string::npos, strOutput.find(row.szAlsoHolds)) << row.szRow << ": " << strOutput;
    } else {
      EXPECT_EQ(std::string::npos, strOutput.find(strVersion)) << row.szRow << ": " << strOutput;
    }
    EXPECT_TRUE(LogFilesIn(strWork).empty() == (row.arrArgs[0] != L"-enablelog")) << row.szRow;
  }
}

// Each way of failing ends with exit code 5, the Error line as the last Error
// line of the log, whether the log was still open (terminate, abort) or had
// been closed by the unwinding (an exception), and a result file in the step
// "unexpected" with the line's code. With silent:1 nothing reaches standard
// error, neither the box's line nor the C runtime's own message.
TEST_F(EntryE2eTest, AnUnexpectedEndIsExit5WithItsErrorLine) {
  const struct {
    const char* szRow;
    const wchar_t* tszHow;
    const wchar_t* tszErrorLine;
  } arrRows[] = {
      {"exception", L"exception", L"[Error] Unexpected failure (5). Exception : a pause that throws. Error Code : 1359"},
      {"out_of_memory", L"nomemory", L"[Error] Unexpected failure (5). Out of memory. Error Code : 8"},
      {"terminate", L"terminate",
       L"[Error] Unexpected failure (5). Terminated. Exception : thrown where none may leave. Error Code : 1359"},
      {"abort", L"abort", L"[Error] Unexpected failure (5). Aborted. Error Code : 1359"},
  };
  WriteOldAndNew();
  for (bool bSilent : {true, false}) {
    for (const auto& row : arrRows) {
      std::string strName = std::string(row.szRow) + (bSilent ? "_silent" : "_with_box");
      std::wstring strWork = dir / std::wstring(strName.begin(), strName.end());
      CreateDirectoryW(strWork.c_str(), nullptr);
      // A missing old file makes the move pause before its second try.
      std::wstring strLine = QuoteArgument(BuiltProgram(L"quastor_testhelper")) + L" unexpected " + row.tszHow +
                             L" -enablelog " + QuoteArgument(L"oldpath:" + dir / L"missing") + L" " +
                             QuoteArgument(L"newpath:" + pathNew) + L" " + QuoteArgument(L"result:" + strWork + L".json") +
                             (bSilent ? L" silent:1" : L"");
      EXPECT_EQ(5u, RunProgram(strLine, strWork, strWork + L".out", 60000)) << strName;
      std::string strOutput = ReadBytes(strWork + L".out");
#ifdef _WIN32
      const std::string strBoxLine;  // the box is a window, and Wine without a display shows none
#else
      const std::string strBoxLine = bSilent ? "" : "Brintho Quastor Error: Invalid updated file path(5)\n";
#endif
      EXPECT_EQ(strBoxLine, strOutput) << strName;
      std::vector<std::wstring> arrLog = ReadRunLog(strWork);
      std::wstring strLastError;
      for (const std::wstring& strLine : arrLog)
        if (strLine.rfind(L"[Error] ", 0) == 0) strLastError = strLine;
      EXPECT_EQ(row.tszErrorLine, strLastError) << strName;
      nlohmann::json result;
      ASSERT_NO_THROW(result = nlohmann::json::parse(ReadBytes(strWork + L".json"))) << strName;
      EXPECT_EQ(5, result.value("exitCode", -1)) << strName;
      EXPECT_EQ("unexpected", result.value("step", "")) << strName;
      std::wstring strCode = strLastError.substr(strLastError.rfind(L' ') + 1);
      EXPECT_EQ(std::stoll(strCode), result.value("errorCode", -1LL)) << strName;
      EXPECT_EQ(Utf8(dir / L"__quastor_temp__missing"), result.value("tempPath", "")) << strName;
      EXPECT_EQ("new", ReadBytes(pathNew) == NewBytes() ? "new" : "changed") << strName;
    }
  }
}

}  // namespace

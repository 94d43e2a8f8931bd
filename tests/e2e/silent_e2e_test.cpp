// The built program with "silent": natively the message box is a line on
// standard error, and "silent:1" takes only that line away.
#include "support/test_support.h"

#include <string>
#include <vector>

using namespace quastor::test;

namespace {

// Runs the built program once per table row, each time as a separate process in its own work
// folder, then compares exit code, standard error, the files on disk and the log's last line with
// that row.
class SilentE2eTest : public ReplacementFilesTest {};

TEST_F(SilentE2eTest, SilentFailingRunWritesNothingToStandardError) {
#ifdef _WIN32
  GTEST_SKIP() << "the box is a window on Windows; natively it is the standard-error line checked here";
#else
  struct Row {
    const char* szName;
    std::vector<std::wstring> arrArgs;  // after "-enablelog"
    DWORD dwExit;
    const char* szStderr;
    const wchar_t* tszErrorLine;        // the last line of the log
  } arrRows[] = {
      {"bad old path, silent", {L"oldpath:app", L"newpath:" + pathNew, L"silent:1"}, 3, "",
       L"[Error] Invalid old file path (3)"},
      {"missing download, silent", {L"oldpath:" + pathOld, L"newpath:" + pathNew + L".gone", L"silent:1"}, 5, "",
       L"[Error] Invalid updated file path (5). Error Code : 2"},
      {"silent with another value", {L"oldpath:app", L"newpath:" + pathNew, L"silent:yes"}, 3,
       "Brintho Quastor Error: Invalid old file path (3)\n", L"[Error] Invalid old file path (3)"},
  };
  for (const Row& row : arrRows) {
    // Written again for each row, so no row depends on what the run before left.
    WriteOldAndNew();
    // The row's index, "work 0" to "work 2", keeps each run's log apart; the subtraction needs
    // `row` to be a reference into the array, not a copy.
    std::wstring strWork = dir / (std::wstring(L"work ") + std::to_wstring(&row - arrRows));
    CreateDirectoryW(strWork.c_str(), nullptr);
    std::wstring strStderr = strWork + L".stderr";
    std::wstring strLine = QuoteArgument(BuiltProgram(L"quastor")) + L" -enablelog";
    for (const auto& str : row.arrArgs) strLine += L" " + QuoteArgument(str);

    EXPECT_EQ(row.dwExit, RunProgram(strLine, strWork, strStderr, 120000)) << row.szName;
    EXPECT_EQ(row.szStderr, ReadBytes(strStderr)) << row.szName;
    ExpectOnDisk("old", "new", nullptr);
    std::vector<std::wstring> arrLog = ReadRunLog(strWork);
    // back() on an empty vector is undefined, so a missing log compares as an empty string and
    // fails the row instead.
    EXPECT_EQ(row.tszErrorLine, arrLog.empty() ? std::wstring() : arrLog.back()) << row.szName;
  }
#endif
}

}  // namespace

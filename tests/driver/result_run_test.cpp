// Runs with "result" and "silent" in this process, with a pause that only
// counts: the result file of each way a run ends, read back by a real JSON
// parser, and what a result file that cannot be written changes (nothing but
// the log).
#include "driver/run.h"
#include "driver/update.h"
#include "driver/result_file.h"

#include "support/test_support.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace quastor;
using namespace quastor::test;

namespace {

size_t g_nPauses = 0;
void CountPause(DWORD) { ++g_nPauses; }

// The Error line's code in a run's log, or -1 without one.
long long LoggedErrorCode(const std::vector<std::wstring>& arrLines) {
  for (const auto& strLine : arrLines) {
    size_t n = strLine.find(L"Error Code : ");
    if (strLine.rfind(L"[Error] ", 0) == 0 && n != std::wstring::npos) return std::stoll(strLine.substr(n + 13));
  }
  return -1;
}

class ResultRunTest : public TempDirTest {
 protected:
  void SetUp() override {
    pathSaved = std::filesystem::current_path();
    std::filesystem::current_path(FsPath(dir.Path()));  // the log goes to the current folder
    g_nPauses = 0;
  }
  void TearDown() override { std::filesystem::current_path(pathSaved); }

  // Runs with argument 0 "quastor"; the argument vector is kept for the log.
  int Run(const std::vector<std::wstring>& arrArgs) {
    arrArgv.assign(1, L"quastor");
    arrArgv.insert(arrArgv.end(), arrArgs.begin(), arrArgs.end());
    std::vector<const wchar_t*> arrPointers;
    for (const auto& str : arrArgv) arrPointers.push_back(str.c_str());
    arrPointers.push_back(nullptr);
    return RunQuastor(static_cast<int>(arrArgv.size()), arrPointers.data(), CountPause);
  }

  // The result file parsed; a test failure when it is missing or no JSON.
  nlohmann::json ReadResult(const std::wstring& pathResult, const std::string& strRow) {
    std::string strText = ReadBytes(pathResult);
    nlohmann::json parsed;
    EXPECT_NO_THROW(parsed = nlohmann::json::parse(strText)) << strRow << ": " << strText;
    return parsed;
  }

  std::filesystem::path pathSaved;    // the current folder before the test
  std::vector<std::wstring> arrArgv;  // the arguments of the last run, argument 0 included
};

// Each row gets a folder and an old file whose names need every kind of
// care: Korean, a character beyond U+FFFF, spaces, quotes of the shell.
TEST_F(ResultRunTest, ResultFileTellsHowEachRunEnded) {
  const std::wstring strAstral = sizeof(wchar_t) == 2 ? std::wstring(L"\xD83D\xDCE6") : std::wstring(1, static_cast<wchar_t>(0x1F4E6));
  struct Row {
    const char* szName;
    int nExitCode;
    const char* szStep;
    const char* szMessage;
    bool bPauses;                                      // the step was retried
    std::function<void(const std::wstring& pathOld, const std::wstring& pathNew)> prepare;
    bool bBadOldPath = false;                          // "oldpath" without a separator
    std::wstring strExtra = L"";                       // one more argument
  } arrRows[] = {
      {"complete run", 0, "done", "", false,
       [](const std::wstring& pathOld, const std::wstring& pathNew) {
         WriteBytes(pathOld, "old");
         WriteBytes(pathNew, "new");
       }},
      {"old path without a separator", 3, "arguments", "Invalid old file path (3)", false,
       [](const std::wstring&, const std::wstring& pathNew) { WriteBytes(pathNew, "new"); }, true},
      {"missing download, refused at once", 5, "verify", "Invalid updated file path(5)", false,
       [](const std::wstring& pathOld, const std::wstring&) { WriteBytes(pathOld, "old"); }},
      {"install that gives up", 5, "install", "Invalid updated file path(5)", true,
       [](const std::wstring& pathOld, const std::wstring& pathNew) {
         WriteBytes(pathOld, "old");
         WriteBytes(pathNew, "new");
         // A folder at the staging name keeps every try of the install failing.
         std::wstring pathStaged = pathOld;
         pathStaged.insert(pathStaged.rfind(QUASTOR_PATH_SEPARATOR) + 1, L"__quastor_new__");
         CreateDirectoryW(pathStaged.c_str(), nullptr);
       }},
      {"download without the digest asked for", 8, "verify", "Invalid updated file hash(8)", false,
       [](const std::wstring& pathOld, const std::wstring& pathNew) {
         WriteBytes(pathOld, "old");
         WriteBytes(pathNew, "new");
       },
       false, L"sha256:" + std::wstring(64, L'0')},
  };
  int nRow = 0;
  for (const Row& row : arrRows) {
    std::wstring strFolder = dir / (L"\xD3F4\xB354 " + std::to_wstring(nRow++) + L" " + strAstral);
    ASSERT_TRUE(CreateDirectoryW(strFolder.c_str(), nullptr)) << row.szName;
    std::wstring pathOld = JoinPath(strFolder, L"\xC571 " + strAstral + L" 'a' & b.exe");
    std::wstring pathNew = JoinPath(strFolder, L"download " + strAstral + L".exe");
    std::wstring pathResult = JoinPath(strFolder, L"\xACB0\xACFC " + strAstral + L".json");
    row.prepare(pathOld, pathNew);
    std::wstring strOldArg = row.bBadOldPath ? std::wstring(L"\xC571 " + strAstral) : pathOld;
    for (const auto& strName : LogFilesIn(dir.Path())) DeleteFileW((dir / strName).c_str());
    g_nPauses = 0;

    std::vector<std::wstring> arrArgs = {L"-enablelog", L"oldpath:" + strOldArg, L"newpath:" + pathNew, L"silent:1",
                                         L"result:" + pathResult};
    if (!row.strExtra.empty()) arrArgs.push_back(row.strExtra);
    EXPECT_EQ(row.nExitCode, Run(arrArgs)) << row.szName;
    std::vector<std::wstring> arrLog = ReadRunLog(dir.Path());
    nlohmann::json result = ReadResult(pathResult, row.szName);
    if (!result.is_object()) continue;
    EXPECT_EQ(row.nExitCode, result.value("exitCode", -1)) << row.szName;
    EXPECT_EQ(row.szStep, result.value("step", "")) << row.szName;
    EXPECT_EQ(row.szMessage, result.value("message", "?")) << row.szName;
    long long nLogged = LoggedErrorCode(arrLog);
    EXPECT_EQ(nLogged < 0 ? 0 : nLogged, result.value("errorCode", -1LL)) << row.szName << ": the Error line's code";
    if (row.nExitCode == 5 && !row.bPauses) EXPECT_EQ(ERROR_FILE_NOT_FOUND, nLogged) << row.szName;
    EXPECT_EQ(row.bPauses, g_nPauses > 0) << row.szName;
    EXPECT_EQ(Utf8(strOldArg), result.value("oldPath", "")) << row.szName;
    EXPECT_EQ(Utf8(pathNew), result.value("newPath", "")) << row.szName;
    std::wstring pathTemp = row.bBadOldPath ? L"" : JoinPath(strFolder, L"__quastor_temp__\xC571 " + strAstral + L" 'a' & b.exe");
    EXPECT_EQ(Utf8(pathTemp), result.value("tempPath", "?")) << row.szName;
    EXPECT_TRUE(result["elapsedMs"].is_number_unsigned()) << row.szName;
    EXPECT_EQ(Utf8(ProgramVersionText()), result.value("version", "")) << row.szName;
    EXPECT_NE(arrLog.end(), std::find(arrLog.begin(), arrLog.end(), L"[Trace] 결과 파일 쓰기 완료!")) << row.szName;
  }
}

#ifndef _WIN32
// A native name whose bytes are not UTF-8 reaches the file as the escapes of
// the lone surrogates that stand for those bytes.
TEST_F(ResultRunTest, NativeNameThatIsNotUtf8IsWrittenAsEscapes) {
  std::string strFolder = Utf8(dir.Path());
  ASSERT_EQ(std::string::npos, strFolder.find_first_of("\"\\")) << "the test's folder needs no escapes";
  std::wstring pathOld = dir / (std::wstring(L"caf") + static_cast<wchar_t>(0xDCE9) + L".bin");  // "caf" and byte 0xE9
  std::wstring pathNew = dir / L"new.bin";
  std::wstring pathResult = dir / L"result.json";
  WriteBytes(pathOld, "old");
  WriteBytes(pathNew, "new");
  ASSERT_TRUE(std::filesystem::exists(strFolder + "/caf\xE9.bin"));
  EXPECT_EQ(0, Run({L"oldpath:" + pathOld, L"newpath:" + pathNew, L"result:" + pathResult}));
  std::string strText = ReadBytes(pathResult);
  EXPECT_NE(std::string::npos, strText.find("\n  \"oldPath\": \"" + strFolder + "/caf\\udce9.bin\",\n")) << strText;
  EXPECT_NE(std::string::npos, strText.find("\n  \"tempPath\": \"" + strFolder + "/__quastor_temp__caf\\udce9.bin\",\n"))
      << strText;
}
#endif

// A result file that cannot be written leaves the exit code and everything
// on disk as they would be, and the log says so.
TEST_F(ResultRunTest, ResultPathInAMissingFolderChangesOnlyTheLog) {
  std::wstring pathOld = dir / L"app";
  std::wstring pathNew = dir / L"app.new";
  std::wstring pathResult = dir / L"missing" + std::wstring(1, QUASTOR_PATH_SEPARATOR) + L"result.json";
  struct Row {
    const char* szName;
    std::wstring strOldArg;
    int nExitCode;
  } arrRows[] = {
      {"complete run", pathOld, 0},
      {"old path without a separator", L"app", 3},
  };
  for (const Row& row : arrRows) {
    WriteBytes(pathOld, "old");
    WriteBytes(pathNew, "new");
    for (const auto& strName : LogFilesIn(dir.Path())) DeleteFileW((dir / strName).c_str());
    EXPECT_EQ(row.nExitCode, Run({L"-enablelog", L"oldpath:" + row.strOldArg, L"newpath:" + pathNew, L"silent:1",
                                  L"result:" + pathResult}))
        << row.szName;
    EXPECT_EQ(row.nExitCode == 0 ? "new" : "old", ReadBytes(pathOld)) << row.szName;
    EXPECT_EQ(row.nExitCode != 0, PathExists(pathNew)) << row.szName;
    EXPECT_FALSE(PathExists(dir / L"missing")) << row.szName;

    ExpectedLog log;
    log.Start(arrArgv);
    if (row.nExitCode == 0) {
      log.Install(pathNew, pathOld, dir / L"__quastor_temp__app");
      log.Delete(pathNew, 0, true).Delete(dir / L"__quastor_temp__app", 0, true);
    } else {
      log.Line(L"[Error] Invalid old file path (3)");
    }
    log.Line(L"[Trace] 결과 파일 쓰기 : \"" + pathResult + L"\"");
    log.Line(L"[Error] Fail to write the result file. Error Code : 3");
    if (row.nExitCode == 0) log.End();
    ExpectSameLines(log.arrLines, ReadRunLog(dir.Path()));
  }
}

// A result path that names a file of the run is refused: writing there would
// replace the installed file, or the moved-aside old file, or occupy the old
// path a run again needs empty.
TEST_F(ResultRunTest, ResultPathNamingAFileOfTheRunIsRefused) {
  std::wstring pathOld = dir / L"app";
  std::wstring pathNew = dir / L"app.new";
  std::wstring pathTemp = dir / L"__quastor_temp__app";
  std::wstring pathStaged = dir / L"__quastor_new__app";
  const std::wstring strSep(1, QUASTOR_PATH_SEPARATOR);
  struct Row {
    const char* szName;
    std::wstring pathResult;
    bool bInstallFails;  // the old file is aside and a folder at the staging name keeps the install failing
    int nExitCode;
    const char* szOld;   // what the old path holds afterwards, null for nothing
    const char* szTemp;  // what the temporary name holds afterwards, null for nothing
  } arrRows[] = {
      {"the old path after a complete run", pathOld, false, 0, "new", nullptr},
      {"the old path spelled with a dot", dir.Path() + strSep + L"." + strSep + L"app", false, 0, "new", nullptr},
      {"the old path left empty by the install", pathOld, true, 5, nullptr, "old"},
      {"the moved-aside old file", pathTemp, true, 5, nullptr, "old"},
  };
  for (const Row& row : arrRows) {
    WriteBytes(pathOld, "old");
    WriteBytes(pathNew, "new");
    DeleteFileW(pathTemp.c_str());
    if (row.bInstallFails) {
      // An earlier run left the old file aside.
      MoveFileW(pathOld.c_str(), pathTemp.c_str());
      CreateDirectoryW(pathStaged.c_str(), nullptr);
    }
    for (const auto& strName : LogFilesIn(dir.Path())) DeleteFileW((dir / strName).c_str());

    EXPECT_EQ(row.nExitCode, Run({L"-enablelog", L"oldpath:" + pathOld, L"newpath:" + pathNew, L"silent:1",
                                  L"result:" + row.pathResult}))
        << row.szName;
    RemoveDirectoryW(pathStaged.c_str());
    EXPECT_EQ(row.szOld != nullptr, PathExists(pathOld)) << row.szName;
    if (row.szOld) EXPECT_EQ(row.szOld, ReadBytes(pathOld)) << row.szName;
    EXPECT_EQ(row.szTemp != nullptr, PathExists(pathTemp)) << row.szName;
    if (row.szTemp) EXPECT_EQ(row.szTemp, ReadBytes(pathTemp)) << row.szName;
    std::vector<std::wstring> arrLog = ReadRunLog(dir.Path());
    EXPECT_NE(arrLog.end(), std::find(arrLog.begin(), arrLog.end(),
                                      L"[Error] Fail to write the result file. Error Code : 87"))
        << row.szName;
  }
}

// The same for a list run: its list and each listed file.
TEST_F(ResultRunTest, ResultPathNamingTheListOrAListedFileIsRefused) {
  std::wstring pathOld = dir / L"app";
  std::wstring pathNew = dir / L"app.new";
  std::wstring pathList = dir / L"update.list";
  const std::pair<const char*, std::wstring> arrRows[] = {{"the list", pathList}, {"a listed old file", pathOld}};
  for (const auto& row : arrRows) {
    WriteBytes(pathOld, "old");
    WriteBytes(pathNew, "new");
    std::string strList = Utf8(pathOld) + "\t" + Utf8(pathNew) + "\n";
    WriteBytes(pathList, strList);
    for (const auto& strName : LogFilesIn(dir.Path())) DeleteFileW((dir / strName).c_str());
    EXPECT_EQ(0, Run({L"-enablelog", L"list:" + pathList, L"silent:1", L"result:" + row.second})) << row.first;
    EXPECT_EQ("new", ReadBytes(pathOld)) << row.first;
    EXPECT_EQ(strList, ReadBytes(pathList)) << row.first;
    std::vector<std::wstring> arrLog = ReadRunLog(dir.Path());
    EXPECT_NE(arrLog.end(), std::find(arrLog.begin(), arrLog.end(),
                                      L"[Error] Fail to write the result file. Error Code : 87"))
        << row.first;
  }
}

}  // namespace

namespace quastor {
namespace test {
namespace {

// The follow-up program of a complete update finds its result file already
// written when it starts; one that cannot be started leaves the file telling so.
TEST_F(ResultRunTest, FollowUpFindsTheResultOfTheUpdate) {
  std::wstring pathOld = dir / L"app", pathNew = dir / L"app.new", pathResult = dir / L"result.json";
  std::wstring pathSeen = dir / L"seen.json";
  WriteBytes(pathOld, "old");
  WriteBytes(pathNew, "new");
  std::wstring strArg = L"outlive " + QuoteArgument(dir / L"pid") + L" 0 " + QuoteArgument(pathResult) + L" " +
                        QuoteArgument(pathSeen);
  EXPECT_EQ(0, Run({L"oldpath:" + pathOld, L"newpath:" + pathNew, L"result:" + pathResult,
                    L"autorunpath:" + BuiltProgram(L"quastor_testhelper"), L"autorunarg:" + strArg}));
  ASSERT_TRUE(WaitUntil([&] { return PathExists(pathSeen); })) << "the follow-up did not record the result file";
  nlohmann::json seen = ReadResult(pathSeen, "as the follow-up saw it");
  EXPECT_EQ(0, seen.value("exitCode", -1));
  EXPECT_EQ("done", seen.value("step", ""));

  WriteBytes(pathNew, "newer");
  EXPECT_EQ(7, Run({L"oldpath:" + pathOld, L"newpath:" + pathNew, L"result:" + pathResult, L"silent:1",
                    L"autorunpath:" + (dir / L"no such program")}));
  nlohmann::json result = ReadResult(pathResult, "a follow-up that cannot start");
  EXPECT_EQ(7, result.value("exitCode", -1));
  EXPECT_EQ("followUp", result.value("step", ""));
  EXPECT_EQ("Invalid auto run path(7)", result.value("message", ""));
}

}  // namespace
}  // namespace test
}  // namespace quastor

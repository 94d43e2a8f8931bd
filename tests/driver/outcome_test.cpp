// The outcome of every way a run ends, as the result file tells it, run in
// this process with a pause that only counts: the exit code, the step, the
// code (always the one in the run's last Error line, 0 for a line without
// one), rolledBack, the three paths as the arguments give them, and for a
// list the file whose line failed.
#include "driver/run.h"
#include "driver/update.h"

#include "trust/file_hash.h"
#include "support/test_support.h"

#if !defined(_WIN32)
#include "platform/posix/syscall_test_hooks.h"

#include <fcntl.h>

#include <cerrno>
#endif

#include <nlohmann/json.hpp>

#include <filesystem>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace quastor;
using namespace quastor::test;

namespace {

void NoPause(DWORD) {}

std::function<void(const std::wstring&)> g_onStage;  // what the row does between the update's stages
void OnStage(const wchar_t* tszStage) {
  if (g_onStage) g_onStage(tszStage);
}

// The SHA-256 of no bytes.
const wchar_t kEmptyDigest[] = L"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

#if !defined(_WIN32)
namespace {

// The staged copy cannot be read while the count lasts, as when a scanner
// holds it without sharing reading: its opens for reading (not those that
// only query, nor those that change its mode without following a link) fail
// with ETXTBSY.
int g_nUnreadableOpens = 0;
bool IsStagedRead(const char* szPath, int nFlags) {
  return (nFlags & O_ACCMODE) == O_RDONLY && !(nFlags & (O_PATH | O_NOFOLLOW)) &&
         strstr(szPath, "__quastor_new__") != nullptr && g_nUnreadableOpens != 0;
}
int OpenStagedUnreadable(const char* szPath, int nFlags, mode_t mode) {
  if (IsStagedRead(szPath, nFlags)) {
    if (g_nUnreadableOpens > 0) --g_nUnreadableOpens;
    errno = ETXTBSY;
    return -1;
  }
  return reinterpret_cast<int (*)(const char*, int, mode_t)>(posix_test::RealSystemCall("open"))(szPath, nFlags, mode);
}
int OpenatStagedUnreadable(int fd, const char* szPath, int nFlags, mode_t mode) {
  if (IsStagedRead(szPath, nFlags)) {
    if (g_nUnreadableOpens > 0) --g_nUnreadableOpens;
    errno = ETXTBSY;
    return -1;
  }
  return reinterpret_cast<int (*)(int, const char*, int, mode_t)>(posix_test::RealSystemCall("openat"))(fd, szPath,
                                                                                                      nFlags, mode);
}

}  // namespace
#endif

class OutcomeTest : public TempDirTest {
 protected:
  void SetUp() override {
    pathSaved = std::filesystem::current_path();
    std::filesystem::current_path(FsPath(dir.Path()));  // the log goes to the current folder
    SetUpdateStageHook(OnStage);
  }
  void TearDown() override {
#if !defined(_WIN32)
    posix_test::ResetSystemCalls();
#endif
    SetUpdateStageHook(nullptr);
    g_onStage = nullptr;
    std::filesystem::current_path(pathSaved);
  }

  int Run(const std::vector<std::wstring>& arrArgs) {
    std::vector<std::wstring> arrArgv = {L"quastor", L"-enablelog"};
    arrArgv.insert(arrArgv.end(), arrArgs.begin(), arrArgs.end());
    std::vector<const wchar_t*> arrPointers;
    for (const auto& str : arrArgv) arrPointers.push_back(str.c_str());
    arrPointers.push_back(nullptr);
    return RunQuastor(static_cast<int>(arrArgv.size()), arrPointers.data(), NoPause);
  }

  std::filesystem::path pathSaved;
};

// The last Error line of the log in `strFolder` and its code (0 without one).
std::wstring LastErrorLine(const std::vector<std::wstring>& arrLog) {
  for (auto it = arrLog.rbegin(); it != arrLog.rend(); ++it)
    if (it->rfind(L"[Error] ", 0) == 0) return *it;
  return std::wstring();
}
long long CodeOf(const std::wstring& strLine) {
  size_t n = strLine.find(L"Error Code : ");
  return n == std::wstring::npos ? 0 : std::stoll(strLine.substr(n + 13));
}

TEST_F(OutcomeTest, EveryExitTellsItsStepAndTheCodeOfItsErrorLine) {
  // The names of a row: in its own folder, the old file "app" and its download.
  struct Names {
    std::wstring strFolder, pathOld, pathNew, pathTemp, pathStaged, pathResult;
  };
  struct Row {
    const char* szRow;
    std::function<std::vector<std::wstring>(const Names&)> args;  // besides oldpath, newpath, silent, result
    std::function<void(const Names&)> prepare;                    // beyond writing the old file and the download
    int nExit;
    const char* szStep;
    long long nCode;
    bool bRolledBack;
    const char* szLastError;  // what the last Error line starts with
  };
  auto none = [](const Names&) { return std::vector<std::wstring>(); };
  auto nothing = [](const Names&) {};
  const Row arrRows[] = {
      {"done", none, nothing, 0, "done", 0, false, ""},
      {"bad_waitpid", [](const Names&) { return std::vector<std::wstring>{L"waitpid:0"}; }, nothing, 9, "arguments", 87,
       false, "Invalid argument (9). Key : waitpid"},
      {"bad_sha256", [](const Names&) { return std::vector<std::wstring>{L"sha256:abc"}; }, nothing, 9, "arguments", 87,
       false, "Invalid argument (9). Key : sha256"},
      {"missing_download", none, [](const Names& n) { DeleteFileW(n.pathNew.c_str()); }, 5, "verify", 2, false,
       "Invalid updated file path (5)"},
      {"empty_download", none, [](const Names& n) { WriteBytes(n.pathNew, ""); }, 5, "verify", 87, false,
       "Invalid updated file path (5)"},
      {"empty_download_with_its_digest",
       [](const Names&) { return std::vector<std::wstring>{std::wstring(L"sha256:") + kEmptyDigest}; },
       [](const Names& n) { WriteBytes(n.pathNew, ""); }, 0, "done", 0, false, ""},
      {"wrong_digest", [](const Names&) { return std::vector<std::wstring>{L"sha256:" + std::wstring(64, L'0')}; },
       nothing, 8, "verify", 0, false, "Invalid updated file hash (8). Expected"},
      {"old_file_missing", none, [](const Names& n) { DeleteFileW(n.pathOld.c_str()); }, 4, "move", 2, false,
       "Invalid old file path (4)"},
      // Once the old file is aside, the staged copy is swapped for another
      // file: the rename into place refuses it every time, and the old file
      // goes back.
      {"install_gives_up_and_rolls_back", [](const Names&) { return std::vector<std::wstring>{L"rollback:1"}; },
       [](const Names& n) {
         g_onStage = [n](const std::wstring& strStage) {
           if (strStage != L"movedAside") return;
           std::wstring pathOther = JoinPath(n.strFolder, L"other");
           WriteBytes(pathOther, "not the staged copy");
           MoveFileExW(pathOther.c_str(), n.pathStaged.c_str(), MOVEFILE_REPLACE_EXISTING);
         };
       },
       5, "install", ERROR_FILE_INVALID, true, "Invalid updated file path (5)"},
      // A file that appeared at the old path once the old file was aside
      // keeps both the install and the move back failing.
      {"rollback_that_fails", [](const Names&) { return std::vector<std::wstring>{L"rollback:1"}; },
       [](const Names& n) {
         g_onStage = [n](const std::wstring& strStage) {
           if (strStage == L"movedAside") WriteBytes(n.pathOld, "someone else's file");
         };
       },
       5, "rollback", ERROR_ALREADY_EXISTS, false, "Fail to restore old file (5)"},
      {"follow_up_missing",
       [](const Names& n) { return std::vector<std::wstring>{L"autorunpath:" + JoinPath(n.strFolder, L"missing.exe")}; },
       nothing, 7, "followUp", 2, false, "Invalid auto run path(7)"},
  };
  for (const Row& row : arrRows) {
    Names n;
    n.strFolder = dir / std::wstring(row.szRow, row.szRow + strlen(row.szRow));
    ASSERT_TRUE(CreateDirectoryW(n.strFolder.c_str(), nullptr)) << row.szRow;
    n.pathOld = JoinPath(n.strFolder, L"app");
    n.pathNew = JoinPath(n.strFolder, L"app.download");
    n.pathTemp = JoinPath(n.strFolder, L"__quastor_temp__app");
    n.pathStaged = JoinPath(n.strFolder, L"__quastor_new__app");
    n.pathResult = JoinPath(n.strFolder, L"result.json");
    WriteBytes(n.pathOld, "old");
    WriteBytes(n.pathNew, "new");
    row.prepare(n);
    for (const auto& strName : LogFilesIn(dir.Path())) DeleteFileW((dir / strName).c_str());
    std::vector<std::wstring> arrArgs = {L"oldpath:" + n.pathOld, L"newpath:" + n.pathNew, L"silent:1",
                                         L"result:" + n.pathResult};
    for (const auto& str : row.args(n)) arrArgs.push_back(str);

    EXPECT_EQ(row.nExit, Run(arrArgs)) << row.szRow;
    g_onStage = nullptr;
    std::wstring strError = LastErrorLine(ReadRunLog(dir.Path()));
    nlohmann::json result;
    ASSERT_NO_THROW(result = nlohmann::json::parse(ReadBytes(n.pathResult))) << row.szRow;
    EXPECT_EQ(row.nExit, result.value("exitCode", -1)) << row.szRow;
    EXPECT_EQ(row.szStep, result.value("step", "")) << row.szRow;
    EXPECT_EQ(row.nCode, result.value("errorCode", -1LL)) << row.szRow << ": " << Utf8(strError);
    EXPECT_EQ(CodeOf(strError), result.value("errorCode", -1LL)) << row.szRow << ": the code of " << Utf8(strError);
    if (*row.szLastError)
      EXPECT_EQ(0u, strError.find(L"[Error] " + std::wstring(row.szLastError, row.szLastError + strlen(row.szLastError))))
          << row.szRow << ": the last Error line is " << Utf8(strError);
    else
      EXPECT_EQ(L"", strError) << row.szRow;
    EXPECT_EQ(row.bRolledBack, result.value("rolledBack", !row.bRolledBack)) << row.szRow;
    EXPECT_EQ(Utf8(n.pathOld), result.value("oldPath", "")) << row.szRow;
    EXPECT_EQ(Utf8(n.pathNew), result.value("newPath", "")) << row.szRow;
    EXPECT_EQ(Utf8(n.pathTemp), result.value("tempPath", "")) << row.szRow;
    EXPECT_FALSE(PathExists(n.pathStaged)) << row.szRow << ": a staging file was left";
  }
}

// A list whose third line's download lacks its digest: that line's file is
// the one marked failed, the log names the line before the Error line, and
// the other files are untouched and not marked.
TEST_F(OutcomeTest, AListNamesTheLineThatFailed) {
  std::wstring pathList = dir / L"update.list";
  std::wstring strList = L"# three files\n";
  std::vector<std::wstring> arrOld, arrNew;
  for (int i = 0; i < 3; ++i) {
    arrOld.push_back(dir / (L"app" + std::to_wstring(i)));
    arrNew.push_back(dir / (L"app" + std::to_wstring(i) + L".download"));
    WriteBytes(arrOld[i], "old");
    WriteBytes(arrNew[i], "new");
    strList += arrOld[i] + L"\t" + arrNew[i] + (i == 2 ? L"\t" + std::wstring(64, L'0') : L"") + L"\n";
  }
  WriteBytes(pathList, Utf8(strList));
  std::wstring pathResult = dir / L"result.json";
  EXPECT_EQ(8, Run({L"list:" + pathList, L"silent:1", L"result:" + pathResult}));
  nlohmann::json result;
  ASSERT_NO_THROW(result = nlohmann::json::parse(ReadBytes(pathResult)));
  ASSERT_TRUE(result["files"].is_array() && result["files"].size() == 3) << result.dump();
  for (int i = 0; i < 3; ++i) {
    const auto& file = result["files"][i];
    EXPECT_EQ(i + 2, file.value("line", -1)) << "file " << i;
    EXPECT_EQ(i == 2, file.value("failed", i != 2)) << "file " << i;
    EXPECT_EQ("verify", file.value("step", "")) << "file " << i;
    EXPECT_EQ("old", ReadBytes(arrOld[i])) << "file " << i;
  }
  std::vector<std::wstring> arrLog = ReadRunLog(dir.Path());
  auto itError = std::find_if(arrLog.rbegin(), arrLog.rend(),
                              [](const std::wstring& str) { return str.rfind(L"[Error] ", 0) == 0; });
  ASSERT_TRUE(itError != arrLog.rend() && itError + 1 != arrLog.rend());
  EXPECT_EQ(0u, itError->find(L"[Error] Invalid updated file hash (8). Expected")) << Utf8(*itError);
  EXPECT_EQ(L"[Trace] 목록 4번째 줄 : \"" + arrNew[2] + L"\"", *(itError + 1));
}

// A list refused for a "sha256" of its own still names every file it lists.
TEST_F(OutcomeTest, AListRefusedForAKeyNamesItsFiles) {
  std::wstring pathList = dir / L"update.list";
  WriteBytes(pathList, Utf8(dir / L"app" + L"\t" + dir / L"app.download" + L"\n"));
  std::wstring pathResult = dir / L"result.json";
  EXPECT_EQ(9, Run({L"list:" + pathList, L"silent:1", L"sha256:" + std::wstring(64, L'0'), L"result:" + pathResult}));
  nlohmann::json result;
  ASSERT_NO_THROW(result = nlohmann::json::parse(ReadBytes(pathResult)));
  EXPECT_EQ("arguments", result.value("step", ""));
  EXPECT_EQ(87, result.value("errorCode", -1));
  ASSERT_TRUE(result["files"].is_array() && result["files"].size() == 1) << result.dump();
  EXPECT_EQ(Utf8(dir / L"app"), result["files"][0].value("oldPath", ""));
  EXPECT_EQ(Utf8(dir / L"__quastor_temp__app"), result["files"][0].value("tempPath", ""));
}

#if !defined(_WIN32)
// A staged copy that cannot be read for its digest (natively: its read-only
// opens fail with ETXTBSY, as a scanner's hold without read sharing fails
// them on Windows) is tried again like a copy that failed; a copy that stays
// unreadable ends the run with exit 8 and the reading's code. No staging
// file is left either way.
TEST_F(OutcomeTest, AStagedCopyThatCannotBeReadIsTriedAgain) {
  const struct {
    const char* szRow;
    int nUnreadable;     // read-only opens of the staged copy that fail; -1: all
    int nExit;
    const char* szStep;
    long long nCode;
    size_t nRetries;     // retry lines of the staging
    const char* szOld;   // what the old path holds afterwards
  } arrRows[] = {
      {"readable_at_the_second_try", 1, 0, "done", 0, 1, "new"},
      {"never_readable", -1, 8, "verify", 32, 15, "old"},
  };
  for (const auto& row : arrRows) {
    std::wstring strFolder = dir / std::wstring(row.szRow, row.szRow + strlen(row.szRow));
    ASSERT_TRUE(CreateDirectoryW(strFolder.c_str(), nullptr)) << row.szRow;
    std::wstring pathOld = JoinPath(strFolder, L"app"), pathNew = JoinPath(strFolder, L"app.download");
    std::wstring pathResult = JoinPath(strFolder, L"result.json");
    WriteBytes(pathOld, "old");
    WriteBytes(pathNew, "new");
    Sha256Digest digest;
    ASSERT_TRUE(HashFileSha256(pathNew.c_str(), digest));
    for (const auto& strName : LogFilesIn(dir.Path())) DeleteFileW((dir / strName).c_str());
    g_nUnreadableOpens = row.nUnreadable;
    posix_test::ReplaceSystemCall("open", reinterpret_cast<posix_test::AnySystemCall>(&OpenStagedUnreadable));
    posix_test::ReplaceSystemCall("openat", reinterpret_cast<posix_test::AnySystemCall>(&OpenatStagedUnreadable));
    int nExit = Run({L"oldpath:" + pathOld, L"newpath:" + pathNew, L"sha256:" + Sha256Text(digest), L"silent:1",
                     L"result:" + pathResult});
    posix_test::ResetSystemCalls();
    g_nUnreadableOpens = 0;
    EXPECT_EQ(row.nExit, nExit) << row.szRow;
    nlohmann::json result;
    ASSERT_NO_THROW(result = nlohmann::json::parse(ReadBytes(pathResult))) << row.szRow;
    EXPECT_EQ(row.szStep, result.value("step", "")) << row.szRow;
    EXPECT_EQ(row.nCode, result.value("errorCode", -1LL)) << row.szRow;
    std::vector<std::wstring> arrLog = ReadRunLog(dir.Path());
    EXPECT_EQ(row.nRetries, static_cast<size_t>(std::count(arrLog.begin(), arrLog.end(), L"[Trace] 파일 복사 실패. 재시도...")))
        << row.szRow;
    EXPECT_EQ(row.szOld, ReadBytes(pathOld)) << row.szRow;
    EXPECT_FALSE(PathExists(JoinPath(strFolder, L"__quastor_new__app"))) << row.szRow << ": a staging file was left";
  }
}
#endif

}  // namespace

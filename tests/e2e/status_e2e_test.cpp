// The status ("status"), read while whole runs in this process go, by a
// reader that opens the file as the documentation tells readers to: every
// object it sees parses, sequence and bytesDone never go back, the states come
// in the engine's order and end at done; waits count their seconds down; a
// status whose folder goes changes nothing else; under Windows a reader that
// holds the file delays writes but not done.
#include "driver/run.h"
#include "driver/update.h"

#include "platform/owned_handle.h"
#include "support/test_support.h"
#include "trust/file_hash.h"

#if !defined(_WIN32)
#include "platform/posix/syscall_test_hooks.h"
#include <cerrno>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace quastor;
using namespace quastor::test;

namespace {

// The real pause: Sleep itself is stdcall on x86, which is no PauseFunction.
void RealPause(DWORD dwMilliseconds) { Sleep(dwMilliseconds); }

// The whole file read through a handle that lets the writer replace it; empty
// when it cannot be opened.
std::string ReadShared(const std::wstring& path) {
  OwnedHandle hFile(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!hFile) return std::string();
  std::string strText;
  char buffer[4096];
  DWORD dwRead = 0;
  while (ReadFile(hFile.Get(), buffer, sizeof buffer, &dwRead, nullptr) && dwRead > 0) strText.append(buffer, dwRead);
  return strText;
}

// Reads the status every few milliseconds on a thread of its own until
// stopped, keeping each object that differs from the one before.
class StatusReader {
 public:
  explicit StatusReader(const std::wstring& path) : path(path), thread([this] { Loop(); }) {}
  ~StatusReader() { Stop(); }

  void Stop() {
    bStop = true;
    if (thread.joinable()) thread.join();
  }
  // The objects seen, in order; texts that did not parse in `arrBroken`.
  std::vector<nlohmann::json> arrSeen;
  std::vector<std::string> arrBroken;

 private:
  void Loop() {
    std::string strLast;
    for (;;) {
      bool bLastRound = bStop;
      std::string strText = ReadShared(path);
      if (!strText.empty() && strText != strLast) {
        strLast = strText;
        try {
          arrSeen.push_back(nlohmann::json::parse(strText));
        } catch (const std::exception&) {
          arrBroken.push_back(strText);
        }
      }
      if (bLastRound) return;
      Sleep(5);
    }
  }

  std::wstring path;
  std::atomic<bool> bStop{false};
  std::thread thread;
};

// The place of each state in a run's order.
int StateRank(const std::string& strState) {
  static const std::map<std::string, int> kRanks = {
      {"waitingForCaller", 0}, {"waitingForLock", 1}, {"checking", 2}, {"staging", 3},
      {"movingAside", 4},      {"placing", 5},        {"healthCheck", 6}, {"deleting", 7}, {"done", 8}};
  auto it = kRanks.find(strState);
  return it == kRanks.end() ? -1 : it->second;
}

// What every sequence of objects must satisfy: one runId, sequence growing,
// bytesDone never going back and never past bytesTotal, the states in order.
void ExpectOrderedObjects(const std::vector<nlohmann::json>& arrSeen) {
  ASSERT_FALSE(arrSeen.empty());
  for (size_t i = 0; i < arrSeen.size(); ++i) {
    const nlohmann::json& object = arrSeen[i];
    SCOPED_TRACE(object.dump());
    EXPECT_GE(StateRank(object.value("state", "")), 0);
    EXPECT_LE(object["bytesDone"].get<long long>(), object["bytesTotal"].get<long long>());
    if (i == 0) continue;
    const nlohmann::json& before = arrSeen[i - 1];
    EXPECT_EQ(before["runId"], object["runId"]);
    EXPECT_GT(object["sequence"].get<long long>(), before["sequence"].get<long long>());
    EXPECT_GE(object["bytesDone"].get<long long>(), before["bytesDone"].get<long long>());
    EXPECT_GE(StateRank(object["state"]), StateRank(before["state"]));
  }
}

// The secondsLeft values shown in `strState`, in order, each once.
std::vector<long long> SecondsLeftIn(const std::vector<nlohmann::json>& arrSeen, const std::string& strState) {
  std::vector<long long> arrSeconds;
  for (const nlohmann::json& object : arrSeen)
    if (object["state"] == strState && object.contains("secondsLeft") &&
        (arrSeconds.empty() || arrSeconds.back() != object["secondsLeft"].get<long long>()))
      arrSeconds.push_back(object["secondsLeft"].get<long long>());
  return arrSeconds;
}

#if !defined(_WIN32)
// A kernel copy that takes its time, so that a copy of a few megabytes lasts
// long enough for several progress writes; the reflink clone, which would
// copy at once, is refused.
ssize_t SlowCopyFileRange(int fdSource, int fdTarget, size_t cb) {
  usleep(15000);
  auto pfnReal = reinterpret_cast<ssize_t (*)(int, int, size_t)>(posix_test::RealSystemCall("copy_file_range"));
  return pfnReal(fdSource, fdTarget, cb);
}
int NoClone(int, unsigned long, int) {
  errno = EOPNOTSUPP;
  return -1;
}
#endif

class StatusTest : public TempDirTest {
 protected:
  void SetUp() override {
    pathSaved = std::filesystem::current_path();
    std::filesystem::current_path(FsPath(dir.Path()));  // the log goes to the current folder
    CreateDirectoryW(strApp.c_str(), nullptr);
    CreateDirectoryW(strStatusFolder.c_str(), nullptr);
  }
  void TearDown() override {
    SetUpdateStageHook(nullptr);
#if !defined(_WIN32)
    posix_test::ResetSystemCalls();
    posix_test::SetCopyPieceSize(0);
#endif
    std::filesystem::current_path(pathSaved);
  }

  int Run(const std::vector<std::wstring>& arrArgs) {
    std::vector<std::wstring> arrArgv = {L"quastor"};
    arrArgv.insert(arrArgv.end(), arrArgs.begin(), arrArgs.end());
    std::vector<const wchar_t*> arrPointers;
    for (const auto& str : arrArgv) arrPointers.push_back(str.c_str());
    arrPointers.push_back(nullptr);
    return RunQuastor(static_cast<int>(arrArgv.size()), arrPointers.data(), RealPause);
  }

  std::filesystem::path pathSaved;
  std::wstring strApp = JoinPath(dir.Path(), L"app");
  std::wstring strOld = JoinPath(strApp, L"app.bin");
  std::wstring strNew = JoinPath(dir.Path(), L"download.bin");
  std::wstring strStatusFolder = JoinPath(dir.Path(), L"status");
  std::wstring strStatus = JoinPath(strStatusFolder, L"status.json");
};

TEST_F(StatusTest, AnUpdateShowsItsProgressAndEndsAtDone) {
  // Hashed, copied and hashed again: three passes over the download.
  const size_t cbDownload = size_t(24) << 20;
#if !defined(_WIN32)
  posix_test::SetCopyPieceSize(size_t(1) << 20);
  ASSERT_TRUE(posix_test::ReplaceSystemCall("copy_file_range", reinterpret_cast<posix_test::AnySystemCall>(SlowCopyFileRange)));
  ASSERT_TRUE(posix_test::ReplaceSystemCall("ioctl", reinterpret_cast<posix_test::AnySystemCall>(NoClone)));
#endif
  std::string strContent(cbDownload, '\0');
  for (size_t i = 0; i < strContent.size(); ++i) strContent[i] = static_cast<char>(i * 2654435761u >> 24);
  WriteBytes(strOld, "old");
  WriteBytes(strNew, strContent);
  Sha256Digest digest;
  ASSERT_TRUE(HashFileSha256(strNew.c_str(), digest));
  std::wstring strDigest = Sha256Text(digest);

  StatusReader reader(strStatus);
  int nExit = Run({L"oldpath:" + strOld, L"newpath:" + strNew, L"sha256:" + strDigest, L"status:" + strStatus,
                   L"silent:1"});
  reader.Stop();
  EXPECT_EQ(nExit, 0);
  EXPECT_EQ(ReadBytes(strOld), strContent);
  EXPECT_TRUE(reader.arrBroken.empty()) << reader.arrBroken.front();
  ExpectOrderedObjects(reader.arrSeen);
  ASSERT_FALSE(reader.arrSeen.empty());
  const nlohmann::json& last = reader.arrSeen.back();
  EXPECT_EQ(last["state"], "done");
  EXPECT_EQ(last["exitCode"], 0);
  EXPECT_EQ(last["bytesTotal"].get<long long>(), static_cast<long long>(3 * cbDownload));
  EXPECT_EQ(last["bytesDone"], last["bytesTotal"]);
  // Progress between the states: objects whose bytes are neither none nor all.
  size_t nBetween = 0;
  for (const nlohmann::json& object : reader.arrSeen) {
    long long cbDone = object["bytesDone"].get<long long>();
    if (cbDone > 0 && cbDone < static_cast<long long>(3 * cbDownload)) ++nBetween;
  }
#if !defined(_WIN32)
  EXPECT_GE(nBetween, 3u);
#endif
  // A file is named while it is worked on.
  bool bStagingNamed = false;
  for (const nlohmann::json& object : reader.arrSeen)
    if (object["state"] == "staging" && object.value("fileIndex", 0) == 1 && object.value("fileCount", 0) == 1)
      bStagingNamed = true;
  EXPECT_TRUE(bStagingNamed);
}

TEST_F(StatusTest, WaitsCountTheirSecondsDown) {
  struct Row {
    const char* szName;
    bool bWaitPid;  // else the health check
    const char* szState;
  };
  const Row kRows[] = {{"waitpid", true, "waitingForCaller"}, {"healthcheck", false, "healthCheck"}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.szName);
    WriteBytes(strOld, "old");
    WriteBytes(strNew, "new content");
    std::wstring strReady = JoinPath(dir.Path(), L"ready"), strRelease = JoinPath(dir.Path(), L"release");
    for (const std::wstring* p : {&strReady, &strRelease, &strStatus}) DeleteFileW(p->c_str());
    std::vector<std::wstring> arrArgs = {L"oldpath:" + strOld, L"newpath:" + strNew, L"status:" + strStatus,
                                         L"silent:1"};
    std::unique_ptr<Process> waited;
    if (row.bWaitPid) {
      // A caller that ends two and a half seconds into the wait.
      waited.reset(new Process(QuoteArgument(BuiltProgram(L"quastor_testhelper")) + L" wait " +
                               QuoteArgument(strReady) + L" " + QuoteArgument(strRelease)));
      DWORD dwPid = ReadProcessId(strReady);
      ASSERT_NE(dwPid, 0u);
      arrArgs.push_back(L"waitpid:" + std::to_wstring(dwPid));
    } else {
      // A follow-up that runs for two and a half seconds of a three-second watch.
      arrArgs.push_back(L"healthcheck:3");
      arrArgs.push_back(L"autorunpath:" + BuiltProgram(L"quastor_testhelper"));
      arrArgs.push_back(L"autorunarg:start " + QuoteArgument(JoinPath(dir.Path(), L"report")) + L" 0 2500");
    }
    std::thread releaser([&] {
      if (!row.bWaitPid) return;
      Sleep(2500);
      WriteBytes(strRelease, "");
    });
    StatusReader reader(strStatus);
    int nExit = Run(arrArgs);
    reader.Stop();
    releaser.join();
    if (waited) waited->Wait();
    EXPECT_EQ(nExit, 0);
    ExpectOrderedObjects(reader.arrSeen);
    std::vector<long long> arrSeconds = SecondsLeftIn(reader.arrSeen, row.szState);
    ASSERT_GE(arrSeconds.size(), 2u);
    for (size_t i = 1; i < arrSeconds.size(); ++i) EXPECT_LT(arrSeconds[i], arrSeconds[i - 1]);
    EXPECT_EQ(reader.arrSeen.back()["state"], "done");
  }
}

// The status folder is removed once the downloads are staged: the run ends as
// it would have, and the log says once that the status is given up.
TEST_F(StatusTest, AStatusFolderThatGoesChangesNothingElse) {
  WriteBytes(strOld, "old");
  WriteBytes(strNew, "new content");
  static std::wstring s_strFolder;
  s_strFolder = strStatusFolder;
  SetUpdateStageHook([](const wchar_t* tszStage) {
    if (std::wstring(tszStage) == L"staged") std::filesystem::remove_all(FsPath(s_strFolder));
  });
  std::wstring strResult = JoinPath(dir.Path(), L"result.json");
  int nExit = Run({L"-enablelog", L"oldpath:" + strOld, L"newpath:" + strNew, L"status:" + strStatus,
                   L"result:" + strResult, L"silent:1"});
  EXPECT_EQ(nExit, 0);
  EXPECT_EQ(ReadBytes(strOld), "new content");
  EXPECT_FALSE(PathExists(strNew));
  EXPECT_FALSE(PathExists(strStatusFolder));
  EXPECT_EQ(nlohmann::json::parse(ReadBytes(strResult))["exitCode"], 0);
  size_t nGone = 0;
  for (const std::wstring& strLine : ReadRunLog(dir.Path()))
    if (strLine.find(L"상태 파일 폴더 없음") != std::wstring::npos) ++nGone;
  EXPECT_EQ(nGone, 1u);
}

#if defined(_WIN32)
// A reader that opens the status without delete sharing makes each
// replacement fail while it holds the file; done still comes once it lets go
// within the second.
TEST_F(StatusTest, AReaderHoldingTheFileDelaysWritesButNotDone) {
  WriteBytes(strOld, "old");
  WriteBytes(strNew, "new content");
  static std::atomic<ULONGLONG> s_u64Deleted;
  static std::atomic<bool> s_bHeld;
  s_u64Deleted = 0;
  s_bHeld = false;
  // The run goes on from its staging once the holder holds the first object.
  SetUpdateStageHook([](const wchar_t* tszStage) {
    if (std::wstring(tszStage) == L"staged") WaitUntil([] { return s_bHeld.load(); }, 10000);
    if (std::wstring(tszStage) == L"deletedNew") s_u64Deleted = GetTickCount64();
  });
  std::thread holder([&] {
    OwnedHandle hFile;
    WaitUntil([&] {
      hFile.Reset(CreateFileW(strStatus.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      return hFile.IsSet();
    }, 10000);
    s_bHeld = hFile.IsSet();
    // Let go 400 ms after the run's last step, while done is being tried.
    WaitUntil([&] { return s_u64Deleted != 0; }, 10000);
    while (GetTickCount64() < s_u64Deleted + 400) Sleep(5);
  });
  int nExit = Run({L"-enablelog", L"oldpath:" + strOld, L"newpath:" + strNew, L"status:" + strStatus, L"silent:1"});
  holder.join();
  EXPECT_EQ(nExit, 0);
  EXPECT_TRUE(s_bHeld);
  nlohmann::json last = nlohmann::json::parse(ReadShared(strStatus));
  EXPECT_EQ(last["state"], "done");
  EXPECT_EQ(last["exitCode"], 0);
  bool bFailureLogged = false;
  for (const std::wstring& strLine : ReadRunLog(dir.Path()))
    bFailureLogged = bFailureLogged || strLine.find(L"상태 파일 쓰기 실패") != std::wstring::npos;
  EXPECT_TRUE(bFailureLogged);
}
#endif

}  // namespace

// Attacks by an unprivileged user on a run of root, natively: the user
// ("nobody", through runuser) looks at the staging name without pause while
// a large download is copied, checked and put into place, ready to open it
// for writing or to run it the moment its mode allows.
#include "driver/file_steps.h"
#include "driver/run.h"
#include "trust/file_hash.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quastor {
namespace test {
namespace {

// The download the hook changes right before it is copied, after its digest
// was checked.
std::wstring g_pathSwapped;
void SwapDownload(const wchar_t*) {
  std::string str = ReadBytes(g_pathSwapped);
  str[0] = static_cast<char>(str[0] ^ 1);
  WriteBytes(g_pathSwapped, str);
}

class UnprivilegedUser : public TempDirTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the run must be root's and the watcher another user's";
    if (std::system("runuser -u nobody -- true 2>/dev/null") != 0) GTEST_SKIP() << "no runuser or no user nobody here";
  }

  // A folder of the test's, `mode` whatever the umask says.
  std::wstring Folder(const std::wstring& strName, mode_t mode) {
    std::wstring strFolder = dir / strName;
    EXPECT_TRUE(CreateDirectoryW(strFolder.c_str(), nullptr)) << Utf8(strFolder);
    EXPECT_EQ(0, chmod(Utf8(strFolder).c_str(), mode)) << Utf8(strFolder);
    return strFolder;
  }
};

// What the watchers wrote: how often they saw the name, and every exposed
// mode and write-open, one per line.
struct WatchRecord {
  unsigned long nSeen = 0;
  std::vector<std::string> arrExposures;
};

WatchRecord ReadRecord(const std::wstring& strPath) {
  WatchRecord record;
  std::istringstream in(ReadBytes(strPath));
  std::string strLine;
  while (std::getline(in, strLine)) {
    if (strLine.rfind("seen ", 0) == 0) record.nSeen += std::stoul(strLine.substr(5));
    else if (!strLine.empty()) record.arrExposures.push_back(strLine);
  }
  return record;
}

// Watchers of one name, each a process of "nobody" that looks at it without
// pause from the moment the object is made until Stop.
class Watchers {
 public:
  Watchers(const std::wstring& pathWatched, const std::wstring& pathWatch, const std::wstring& strTag, int nCount)
      : pathWatch(pathWatch), strTag(strTag), nCount(nCount) {
    for (int i = 0; i < nCount; ++i) {
      std::wstring strI = strTag + L"_" + std::to_wstring(i);
      arrProcesses.emplace_back(new Process(L"runuser -u nobody -- " + QuoteArgument(BuiltProgram(L"quastor_testhelper")) +
                                            L" watchmodes " + QuoteArgument(pathWatched) + L" " +
                                            QuoteArgument(JoinPath(pathWatch, L"ready" + strI)) + L" " +
                                            QuoteArgument(JoinPath(pathWatch, L"stop" + strTag)) + L" " +
                                            QuoteArgument(JoinPath(pathWatch, L"record" + strI))));
      EXPECT_TRUE(WaitUntil([&] { return PathExists(JoinPath(pathWatch, L"ready" + strI)); })) << "watcher " << i;
    }
  }
  ~Watchers() { Stop(); }

  // Ends the watchers and adds what they saw to `record`.
  void Stop(WatchRecord* pRecord = nullptr) {
    if (bStopped) return;
    bStopped = true;
    WriteBytes(JoinPath(pathWatch, L"stop" + strTag), "");
    for (int i = 0; i < nCount; ++i) {
      EXPECT_EQ(0u, arrProcesses[i]->Wait(30000)) << "the watcher did not end well";
      WatchRecord one = ReadRecord(JoinPath(pathWatch, L"record" + strTag + L"_" + std::to_wstring(i)));
      if (!pRecord) continue;
      pRecord->nSeen += one.nSeen;
      pRecord->arrExposures.insert(pRecord->arrExposures.end(), one.arrExposures.begin(), one.arrExposures.end());
    }
  }

 private:
  std::wstring pathWatch, strTag;
  int nCount;
  std::vector<std::unique_ptr<Process>> arrProcesses;
  bool bStopped = false;
};

std::string Exposures(const WatchRecord& record) {
  std::string str;
  for (const auto& strOne : record.arrExposures) str += " [" + strOne + "]";
  return str;
}

// 64 MiB that take a while to copy and to hash.
const std::string& LargeContent() {
  static const std::string kContent = [] {
    std::string str(64u << 20, '\0');
    for (size_t i = 0; i < str.size(); ++i) str[i] = static_cast<char>((i * 2654435761u) >> 13);
    return str;
  }();
  return kContent;
}

// The staged copy is never writable by group or others and never set-ID
// while it is watched, whatever the download's mode; the installed file ends
// with the old file's mode. Each row runs a few times, with two watchers, so
// that a window of microseconds would be met.
TEST_F(UnprivilegedUser, TheStagedCopyIsNeverOpenToOthersNorSetId) {
  const struct {
    const char* szRow;
    mode_t modeOld, modeNew;
  } kRows[] = {
      {"a download open to all over a program", 0755, 0666},
      {"a set-user-ID download over a plain program", 0755, 04755},
      {"a set-group-ID download writable by its group", 0750, 02775},
  };
  const int kRuns = 3, kWatchers = 2;
  const std::string& kContent = LargeContent();
  Sha256Digest digest = {};
  WriteBytes(dir / L"content", kContent);
  ASSERT_TRUE(HashFileSha256((dir / L"content").c_str(), digest));
  DeleteFileW((dir / L"content").c_str());
  std::wstring pathWatch = Folder(L"watch", 0777);  // where the watchers, as nobody, write
  for (const auto& row : kRows) {
    WatchRecord total;
    for (int nRun = 0; nRun < kRuns; ++nRun) {
      std::wstring strRun = std::to_wstring(&row - kRows) + L"_" + std::to_wstring(nRun);
      std::wstring pathApp = Folder(L"app" + strRun, 0755);
      std::wstring pathOld = JoinPath(pathApp, L"app"), pathStaged = JoinPath(pathApp, L"__quastor_new__app");
      std::wstring pathNew = dir / (L"app" + strRun + L".new");
      WriteBytes(pathOld, "old program");
      ASSERT_EQ(0, chmod(Utf8(pathOld).c_str(), row.modeOld)) << row.szRow;
      WriteBytes(pathNew, kContent);
      ASSERT_EQ(0, chmod(Utf8(pathNew).c_str(), row.modeNew)) << row.szRow;

      Watchers watchers(pathStaged, pathWatch, strRun, kWatchers);
      DWORD dwExit = RunProgram(QuoteArgument(BuiltProgram(L"quastor")) + L" " + QuoteArgument(L"oldpath:" + pathOld) +
                                L" " + QuoteArgument(L"newpath:" + pathNew) + L" sha256:" + Sha256Text(digest));
      watchers.Stop(&total);
      EXPECT_EQ(0u, dwExit) << row.szRow;
      struct stat st = {};
      ASSERT_EQ(0, stat(Utf8(pathOld).c_str(), &st)) << row.szRow;
      EXPECT_EQ(row.modeOld, st.st_mode & 07777) << row.szRow << ": the installed file's mode";
      EXPECT_TRUE(ReadBytes(pathOld) == kContent) << row.szRow << ": the installed file's content";
    }
    EXPECT_GT(total.nSeen, 0u) << row.szRow << ": the watchers never saw the staging name, so they proved nothing";
    EXPECT_TRUE(total.arrExposures.empty()) << row.szRow << ": the unprivileged user saw" << Exposures(total);
  }
}

// Over a set-user-ID root program, a download changed after its digest was
// checked: its staged copy fails the second check (exit 8) and is never
// installed, and at no moment of its copy and check was it set-user-ID, so
// that no one could run the unverified copy as root.
TEST_F(UnprivilegedUser, AnUnverifiedCopyIsNeverSetUserIdRoot) {
  const int kRuns = 3, kWatchers = 2;
  const std::string& kContent = LargeContent();
  Sha256Digest digest = {};
  WriteBytes(dir / L"content", kContent);
  ASSERT_TRUE(HashFileSha256((dir / L"content").c_str(), digest));
  DeleteFileW((dir / L"content").c_str());
  std::wstring pathWatch = Folder(L"watch", 0777);
  WatchRecord total;
  for (int nRun = 0; nRun < kRuns; ++nRun) {
    std::wstring strRun = std::to_wstring(nRun);
    std::wstring pathApp = Folder(L"app" + strRun, 0755);
    std::wstring pathOld = JoinPath(pathApp, L"app"), pathStaged = JoinPath(pathApp, L"__quastor_new__app");
    g_pathSwapped = dir / (L"app" + strRun + L".new");
    WriteBytes(pathOld, "old set-user-ID program");
    ASSERT_EQ(0, chmod(Utf8(pathOld).c_str(), 04755));
    WriteBytes(g_pathSwapped, kContent);

    Watchers watchers(pathStaged, pathWatch, strRun, kWatchers);
    SetBeforeStagedCopyHook(SwapDownload);
    std::vector<std::wstring> arrArgs = {L"quastor", L"oldpath:" + pathOld, L"newpath:" + g_pathSwapped,
                                         L"sha256:" + Sha256Text(digest), L"silent:1"};
    std::vector<const wchar_t*> argv;
    for (const auto& str : arrArgs) argv.push_back(str.c_str());
    int nExit = RunQuastor(static_cast<int>(argv.size()), argv.data(), [](DWORD) {});
    SetBeforeStagedCopyHook(nullptr);
    watchers.Stop(&total);
    EXPECT_EQ(8, nExit) << "run " << nRun;
    struct stat st = {};
    ASSERT_EQ(0, stat(Utf8(pathOld).c_str(), &st));
    EXPECT_EQ(04755u, st.st_mode & 07777) << "run " << nRun << ": the old program keeps its mode";
    EXPECT_EQ("old set-user-ID program", ReadBytes(pathOld)) << "run " << nRun;
  }
  EXPECT_GT(total.nSeen, 0u) << "the watchers never saw the staging name, so they proved nothing";
  EXPECT_TRUE(total.arrExposures.empty()) << "the unprivileged user saw" << Exposures(total);
}

// A stale lock of another user (root's, which is 0600) ends a run of
// "nobody" at once with exit 10, naming the lock and its owner, never after
// a wait; a stale lock of the user's own (a run killed there leaves the file)
// is taken over as before.
TEST_F(UnprivilegedUser, AnotherUsersStaleLockEndsTheRunAtOnce) {
  const std::wstring kAsNobody = L"setpriv --reuid=nobody --regid=nogroup --clear-groups";
  if (std::system((Utf8(kAsNobody) + " true 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no setpriv here";
  struct passwd* pNobody = getpwnam("nobody");
  ASSERT_NE(pNobody, nullptr);
  const struct {
    const char* szRow;
    uid_t uidLock;     // the stale lock's owner
    DWORD dwExit;
  } kRows[] = {
      {"root's lock", 0, 10},
      {"nobody's own lock", pNobody->pw_uid, 0},
  };
  ASSERT_EQ(0, chmod(Utf8(dir.Path()).c_str(), 0755));
  for (const auto& row : kRows) {
    std::wstring strRow = std::to_wstring(&row - kRows);
    std::wstring pathApp = Folder(L"app" + strRow, 0777), pathLogs = Folder(L"logs" + strRow, 0777);
    std::wstring pathOld = JoinPath(pathApp, L"app"), pathNew = JoinPath(pathApp, L"app.new");
    std::wstring pathLock = JoinPath(pathApp, L"__quastor_lock__");
    WriteBytes(pathOld, "old");
    WriteBytes(pathNew, "new");
    WriteBytes(pathLock, "");
    ASSERT_EQ(0, chmod(Utf8(pathOld).c_str(), 0666));
    ASSERT_EQ(0, chmod(Utf8(pathNew).c_str(), 0666));
    ASSERT_EQ(0, chmod(Utf8(pathLock).c_str(), 0600));
    ASSERT_EQ(0, chown(Utf8(pathLock).c_str(), row.uidLock, 0));
    DWORD dwExit = RunProgram(kAsNobody + L" " + QuoteArgument(BuiltProgram(L"quastor")) + L" -enablelog " +
                                  QuoteArgument(L"oldpath:" + pathOld) + L" " + QuoteArgument(L"newpath:" + pathNew) +
                                  L" silent:1",
                              pathLogs);
    EXPECT_EQ(row.dwExit, dwExit) << row.szRow;
    std::vector<std::wstring> arrLines = ReadRunLog(pathLogs);
    for (const std::wstring& strLine : arrLines)
      EXPECT_EQ(std::wstring::npos, strLine.find(L"대기")) << row.szRow << ": waited: " << Utf8(strLine);
    if (row.dwExit == 10) {
      EXPECT_EQ("old", ReadBytes(pathOld)) << row.szRow;
      EXPECT_EQ("new", ReadBytes(pathNew)) << row.szRow;
      ASSERT_GE(arrLines.size(), 2u) << row.szRow;
      EXPECT_EQ(L"[Trace] 잠금 파일 소유자 : \"" + pathLock + L"\", uid 0", arrLines[arrLines.size() - 2]) << row.szRow;
      EXPECT_EQ(L"[Error] The folder's lock cannot be opened (10). File : \"" + pathLock + L"\". Error Code : 5",
                arrLines.back())
          << row.szRow;
    } else {
      EXPECT_EQ("new", ReadBytes(pathOld)) << row.szRow;
      EXPECT_FALSE(PathExists(pathLock)) << row.szRow << ": the lock taken over is removed at the end";
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace quastor
#endif

// Attacks by an unprivileged user on a run of root, natively: the user
// ("nobody", through runuser) looks at the staging name without pause while
// a large download is copied, checked and put into place, ready to open it
// for writing or to run it the moment its mode allows.
#include "fsutil/file_hash.h"
#include "support/test_support.h"

#ifndef _WIN32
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
  const std::string kContent = [] {
    std::string str(64u << 20, '\0');
    for (size_t i = 0; i < str.size(); ++i) str[i] = static_cast<char>((i * 2654435761u) >> 13);
    return str;
  }();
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

      std::wstring pathStop = JoinPath(pathWatch, L"stop" + strRun);
      std::vector<std::unique_ptr<Process>> arrWatchers;
      for (int i = 0; i < kWatchers; ++i) {
        std::wstring strI = strRun + L"_" + std::to_wstring(i);
        arrWatchers.emplace_back(new Process(L"runuser -u nobody -- " + QuoteArgument(BuiltProgram(L"quastor_testhelper")) +
                                             L" watchmodes " + QuoteArgument(pathStaged) + L" " +
                                             QuoteArgument(JoinPath(pathWatch, L"ready" + strI)) + L" " +
                                             QuoteArgument(pathStop) + L" " +
                                             QuoteArgument(JoinPath(pathWatch, L"record" + strI))));
        ASSERT_TRUE(WaitUntil([&] { return PathExists(JoinPath(pathWatch, L"ready" + strI)); })) << row.szRow;
      }
      DWORD dwExit = RunProgram(QuoteArgument(BuiltProgram(L"quastor")) + L" " + QuoteArgument(L"oldpath:" + pathOld) +
                                L" " + QuoteArgument(L"newpath:" + pathNew) + L" sha256:" + Sha256Text(digest));
      WriteBytes(pathStop, "");
      for (int i = 0; i < kWatchers; ++i) {
        EXPECT_EQ(0u, arrWatchers[i]->Wait(30000)) << row.szRow << ": the watcher did not end well";
        WatchRecord record = ReadRecord(JoinPath(pathWatch, L"record" + strRun + L"_" + std::to_wstring(i)));
        total.nSeen += record.nSeen;
        total.arrExposures.insert(total.arrExposures.end(), record.arrExposures.begin(), record.arrExposures.end());
      }
      EXPECT_EQ(0u, dwExit) << row.szRow;
      struct stat st = {};
      ASSERT_EQ(0, stat(Utf8(pathOld).c_str(), &st)) << row.szRow;
      EXPECT_EQ(row.modeOld, st.st_mode & 07777) << row.szRow << ": the installed file's mode";
      EXPECT_TRUE(ReadBytes(pathOld) == kContent) << row.szRow << ": the installed file's content";
    }
    EXPECT_GT(total.nSeen, 0u) << row.szRow << ": the watchers never saw the staging name, so they proved nothing";
    std::string strExposures;
    for (const auto& str : total.arrExposures) strExposures += " [" + str + "]";
    EXPECT_TRUE(total.arrExposures.empty()) << row.szRow << ": the unprivileged user saw" << strExposures;
  }
}

}  // namespace
}  // namespace test
}  // namespace quastor
#endif

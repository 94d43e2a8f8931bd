// Native builds only: a list run of three files stopped dead at each of its
// system calls in turn. After every stop each file must be recoverable from
// its names, and the same command must then complete the update.
#include "driver/run.h"
#include "driver/update.h"

#include "support/test_support.h"

#if !defined(_WIN32)

#include "platform/posix/syscall_test_hooks.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace quastor;
using namespace quastor::test;

namespace {

void NoPause(DWORD) {}

class ListCrashTest : public InjectedFaultTest {
 protected:
  struct Listed {
    std::wstring pathOld, pathNew, pathTemp, pathStaged;
    std::string strOld, strNew;
  };

  void SetUp() override {
    CreateDirectoryW((dir / L"lib").c_str(), nullptr);
    const std::wstring arrOld[] = {dir / L"app", dir / L"data", JoinPath(dir / L"lib", L"core.so")};
    const std::wstring arrTemp[] = {dir / L"__quastor_temp__app", dir / L"__quastor_temp__data",
                                    JoinPath(dir / L"lib", L"__quastor_temp__core.so")};
    const std::wstring arrStaged[] = {dir / L"__quastor_new__app", dir / L"__quastor_new__data",
                                      JoinPath(dir / L"lib", L"__quastor_new__core.so")};
    std::wstring strList;
    for (int i = 0; i < 3; ++i) {
      Listed file{arrOld[i], dir / (L"dl" + std::to_wstring(i)), arrTemp[i], arrStaged[i],
                  std::string(2000 + i, static_cast<char>('a' + i)), std::string(3000 + i, static_cast<char>('A' + i))};
      arrFiles.push_back(file);
      strList += file.pathOld + L"\t" + file.pathNew + L"\n";
    }
    pathList = dir / L"update.list";
    WriteBytes(pathList, Utf8(strList));
  }

  void Prepare() {
    for (const Listed& file : arrFiles) {
      for (const std::wstring* p : {&file.pathOld, &file.pathNew, &file.pathTemp, &file.pathStaged})
        std::remove(Utf8(*p).c_str());
      WriteBytes(file.pathOld, file.strOld);
      WriteBytes(file.pathNew, file.strNew);
    }
  }

  int RunArmed() {
    posix_test::ReplaceSystemCall("fsync", reinterpret_cast<posix_test::AnySystemCall>(&NoSync));
    std::wstring argList = L"list:" + pathList;
    const wchar_t* arrArgs[] = {L"quastor", argList.c_str()};
    return RunQuastor(2, arrArgs, NoPause);
  }

  // "old", "new", "-" for nothing, or "part".
  static std::string What(const std::wstring& path, const Listed& file) {
    if (!PathExists(path)) return "-";
    std::string str = ReadBytes(path);
    return str == file.strOld ? "old" : str == file.strNew ? "new" : "part";
  }

  // Whether a name starting with `tszStart` (a marker or lock of the
  // program's own) is in the test's folder.
  bool OwnNameLeft(const wchar_t* tszStart) const {
    for (const auto& entry : std::filesystem::directory_iterator(FsPath(dir.Path())))
      if (WideOf(entry.path().filename()).rfind(tszStart, 0) == 0) return true;
    return false;
  }

  std::vector<Listed> arrFiles;
  std::wstring pathList;
};

TEST_F(ListCrashTest, EveryStopLeavesEachFileRecoverableAndARunCompletesTheUpdate) {
  Prepare();
  posix_test::RecordSystemCalls(true);
  unsigned long nBefore = posix_test::SystemCallCount();
  ASSERT_EQ(0, RunArmed());
  unsigned long nCalls = posix_test::SystemCallCount() - nBefore;
  std::vector<std::string> arrCalls = posix_test::RecordedSystemCalls();
  posix_test::ResetSystemCalls();
  ASSERT_GT(nCalls, 30u);

  for (unsigned long n = 1; n <= nCalls; ++n) {
    Prepare();
    std::string strAt = "stopped before call " + std::to_string(n) + " (" +
                        (n - 1 < arrCalls.size() ? arrCalls[n - 1] : std::string("?")) + ")";
    int nStatus = RunStoppedDeadAt(n, [&] { return RunArmed(); });
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == posix_test::kStoppedDeadExitCode)
        << strAt << ": the run did not stop there (status " << nStatus << ")";

    std::string strState;
    bool bAllNew = true, bNothingLeft = true;
    for (const Listed& file : arrFiles) {
      std::string strAtOld = What(file.pathOld, file), strAtTemp = What(file.pathTemp, file);
      std::string strAtNew = What(file.pathNew, file);
      strState += "[" + strAtOld + " " + strAtTemp + " " + strAtNew + " " + What(file.pathStaged, file) + "] ";
      EXPECT_NE(strAtOld, "part") << strAt << ": an old path holds part of a file";
      EXPECT_TRUE(strAtOld == "new" || strAtOld == "old" || strAtTemp == "old") << strAt << ": old content lost";
      EXPECT_TRUE(strAtOld == "new" || strAtNew == "new") << strAt << ": new content lost";
      bAllNew = bAllNew && strAtOld == "new";
      bNothingLeft = bNothingLeft && strAtTemp == "-" && strAtNew == "-" && !PathExists(file.pathStaged);
    }
    // A stop after the last delete leaves a finished update, which a run
    // again refuses (the downloads are gone) without touching it, unless the
    // update's marker says it is this update's last step still to do.
    int nExpected = bAllNew && bNothingLeft && !OwnNameLeft(L"__quastor_done__") ? kExitCopyFailed : kExitDone;
    int nExit = RunArmed();
    posix_test::ResetSystemCalls();
    EXPECT_EQ(nExpected, nExit) << strAt << ": the run after the stop; the stop left " << strState;
    EXPECT_FALSE(OwnNameLeft(L"__quastor_")) << strAt << ": a marker or lock is left behind; the stop left " << strState;
    for (const Listed& file : arrFiles) {
      EXPECT_EQ("new", What(file.pathOld, file)) << strAt << "; the stop left " << strState;
      EXPECT_FALSE(PathExists(file.pathNew) || PathExists(file.pathTemp) || PathExists(file.pathStaged))
          << strAt << ": a name is left behind; the stop left " << strState;
    }
  }
}

// What a list run forced to disk and renamed, in order: "folder <inode>" per
// fsync of a folder, "place <inode>" per rename onto an old path (the inode
// of its folder), "delete" per unlink of a download.
struct ListDiskEvents {
  std::vector<std::string> arrOld, arrDownloads;  // native paths
  std::vector<std::string> arrEvents;
};
ListDiskEvents g_listEvents;

std::string FolderInodeOf(const std::string& strPath) {
  struct stat st;
  std::string strFolder = strPath.substr(0, strPath.rfind('/'));
  return stat(strFolder.c_str(), &st) == 0 ? std::to_string(st.st_ino) : "?";
}

int RecordingListFsync(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) g_listEvents.arrEvents.push_back("folder " + std::to_string(st.st_ino));
  return 0;
}

int RecordingRenameat2(const char* szFrom, const char* szTo, unsigned nFlags) {
  const auto& arrOld = g_listEvents.arrOld;
  if (std::find(arrOld.begin(), arrOld.end(), szTo) != arrOld.end())
    g_listEvents.arrEvents.push_back("place " + FolderInodeOf(szTo));
  return reinterpret_cast<int (*)(const char*, const char*, unsigned)>(posix_test::RealSystemCall("renameat2"))(
      szFrom, szTo, nFlags);
}

int RecordingListUnlink(const char* szPath) {
  const auto& arrDownloads = g_listEvents.arrDownloads;
  if (std::find(arrDownloads.begin(), arrDownloads.end(), szPath) != arrDownloads.end())
    g_listEvents.arrEvents.push_back("delete");
  return reinterpret_cast<int (*)(const char*)>(posix_test::RealSystemCall("unlink"))(szPath);
}

// Before the first download is deleted, every folder of the list was forced
// to disk after its last rename into place: after a power cut the update is
// either whole at the old paths or still in the downloads.
TEST_F(ListCrashTest, EveryFolderIsOnDiskBeforeTheFirstDownloadGoes) {
  Prepare();
  g_listEvents = ListDiskEvents();
  for (const Listed& file : arrFiles) {
    g_listEvents.arrOld.push_back(Utf8(file.pathOld));
    g_listEvents.arrDownloads.push_back(Utf8(file.pathNew));
  }
  posix_test::ReplaceSystemCall("fsync", reinterpret_cast<posix_test::AnySystemCall>(&RecordingListFsync));
  posix_test::ReplaceSystemCall("renameat2", reinterpret_cast<posix_test::AnySystemCall>(&RecordingRenameat2));
  posix_test::ReplaceSystemCall("unlink", reinterpret_cast<posix_test::AnySystemCall>(&RecordingListUnlink));
  std::wstring argList = L"list:" + pathList;
  const wchar_t* arrArgs[] = {L"quastor", argList.c_str()};
  EXPECT_EQ(0, RunQuastor(2, arrArgs, NoPause));
  posix_test::ResetSystemCalls();

  const std::vector<std::string>& arr = g_listEvents.arrEvents;
  size_t nDelete = std::find(arr.begin(), arr.end(), "delete") - arr.begin();
  ASSERT_LT(nDelete, arr.size()) << "no download was deleted";
  for (const std::string& strOld : g_listEvents.arrOld) {
    std::string strFolder = FolderInodeOf(strOld);
    size_t nLastPlace = arr.size();
    for (size_t i = 0; i < nDelete; ++i)
      if (arr[i] == "place " + strFolder) nLastPlace = i;
    ASSERT_LT(nLastPlace, nDelete) << strOld << " was not renamed into place before the downloads went";
    EXPECT_NE(std::find(arr.begin() + nLastPlace, arr.begin() + nDelete, "folder " + strFolder), arr.begin() + nDelete)
        << "the folder of " << strOld << " was not forced to disk after its last rename and before the downloads went";
  }
}

// The same stops over a list that replaces two files, adds one in a folder
// it makes and deletes one: after each stop the replaced files are wholly old
// or new (or the old content aside), the added file absent or whole, the
// deleted one at its path or aside, and the same command then completes.
TEST_F(ListCrashTest, EveryStopOfAnAddAndADeleteLeavesEachWholeAndARunCompletes) {
  const std::wstring pathFolder = dir / L"plugins", pathAdded = JoinPath(dir / L"plugins", L"pdf.so");
  const std::wstring pathAddedNew = dir / L"dl-pdf";
  const std::string strAdded(2500, 'p');
  WriteBytes(pathList, Utf8(arrFiles[0].pathOld + L"\t" + arrFiles[0].pathNew + L"\nadd\t" + pathAdded + L"\t" +
                            pathAddedNew + L"\ndelete\t" + arrFiles[1].pathOld + L"\n" + arrFiles[2].pathOld + L"\t" +
                            arrFiles[2].pathNew + L"\n"));
  auto prepare = [&] {
    Prepare();
    std::remove(Utf8(arrFiles[1].pathNew).c_str());
    std::filesystem::remove_all(FsPath(pathFolder));
    WriteBytes(pathAddedNew, strAdded);
  };
  auto what = [&](const std::wstring& path, const std::string& strOld, const std::string& strNew) -> std::string {
    if (!PathExists(path)) return "-";
    std::string str = ReadBytes(path);
    return str == strOld ? "old" : str == strNew ? "new" : "part";
  };
  prepare();
  unsigned long nBefore = posix_test::SystemCallCount();
  ASSERT_EQ(0, RunArmed());
  unsigned long nCalls = posix_test::SystemCallCount() - nBefore;
  posix_test::ResetSystemCalls();
  ASSERT_GT(nCalls, 30u);

  for (unsigned long n = 1; n <= nCalls; ++n) {
    prepare();
    std::string strAt = "stopped before call " + std::to_string(n);
    int nStatus = RunStoppedDeadAt(n, [&] { return RunArmed(); });
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == posix_test::kStoppedDeadExitCode)
        << strAt << ": the run did not stop there (status " << nStatus << ")";
    const Listed& deleted = arrFiles[1];
    std::string strState = "replaced [" + What(arrFiles[0].pathOld, arrFiles[0]) + " " + What(arrFiles[2].pathOld, arrFiles[2]) +
                           "] added [" + what(pathAdded, "", strAdded) + " " + what(pathAddedNew, "", strAdded) +
                           "] deleted [" + What(deleted.pathOld, deleted) + " " + What(deleted.pathTemp, deleted) + "]";
    bool bAllDone = true;
    for (size_t i : {0u, 2u}) {
      const Listed& file = arrFiles[i];
      std::string strAtOld = What(file.pathOld, file);
      EXPECT_NE(strAtOld, "part") << strAt << ": an old path holds part of a file; " << strState;
      EXPECT_TRUE(strAtOld == "new" || strAtOld == "old" || What(file.pathTemp, file) == "old")
          << strAt << ": old content lost; " << strState;
      EXPECT_TRUE(strAtOld == "new" || What(file.pathNew, file) == "new") << strAt << ": new content lost; " << strState;
      bAllDone = bAllDone && strAtOld == "new" && !PathExists(file.pathNew) && !PathExists(file.pathTemp);
    }
    std::string strAddedNow = what(pathAdded, "", strAdded);
    EXPECT_TRUE(strAddedNow == "-" || strAddedNow == "new") << strAt << ": the added file is partial; " << strState;
    EXPECT_TRUE(strAddedNow == "new" || what(pathAddedNew, "", strAdded) == "new")
        << strAt << ": the added content lost; " << strState;
    EXPECT_TRUE(What(deleted.pathOld, deleted) == "old" || What(deleted.pathTemp, deleted) == "old" ||
                (strAddedNow == "new" && !PathExists(pathAddedNew)))
        << strAt << ": the deleted file went before the update was whole; " << strState;
    bAllDone = bAllDone && strAddedNow == "new" && !PathExists(pathAddedNew) && !PathExists(deleted.pathOld) &&
               !PathExists(deleted.pathTemp);

    // A finished update without its done marker is refused (the downloads
    // are gone), touching nothing.
    int nExpected = bAllDone && !OwnNameLeft(L"__quastor_done__") ? kExitCopyFailed : kExitDone;
    int nExit = RunArmed();
    posix_test::ResetSystemCalls();
    EXPECT_EQ(nExpected, nExit) << strAt << ": the run after the stop; the stop left " << strState;
    EXPECT_FALSE(OwnNameLeft(L"__quastor_")) << strAt << ": a name of the program's own is left; " << strState;
    for (size_t i : {0u, 2u}) EXPECT_EQ("new", What(arrFiles[i].pathOld, arrFiles[i])) << strAt << "; " << strState;
    EXPECT_EQ("new", what(pathAdded, "", strAdded)) << strAt << "; " << strState;
    EXPECT_FALSE(PathExists(deleted.pathOld) || PathExists(deleted.pathTemp)) << strAt << "; " << strState;
    EXPECT_FALSE(PathExists(pathAddedNew)) << strAt << "; " << strState;
    // A refused run touches nothing: a stop between the removal of two
    // folders' done markers leaves the later one, as in any list of folders.
    for (const auto& entry : std::filesystem::directory_iterator(FsPath(pathFolder))) {
      std::wstring strName = WideOf(entry.path().filename());
      if (nExpected == kExitCopyFailed && strName.rfind(L"__quastor_done__", 0) == 0) continue;
      EXPECT_EQ(L"pdf.so", strName) << strAt << ": left in the folder made; " << strState;
    }
  }
}

}  // namespace

#endif

// A private folder is its user's alone in both builds. Native builds only: a
// copy is private to its owner until the old file's
// owner, group and mode are given to it, and the set-ID bits come last and
// only with the owner they act for. The ownership rows need root; the failed
// chown that root never meets is injected through the system-call table.
#include "platform/file_metadata.h"
#include "platform/system.h"

#include "support/test_support.h"

#if !defined(_WIN32)

#include "platform/posix/syscall_test_hooks.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using quastor::test::InjectedFaultTest;
using quastor::test::ReadBytes;
using quastor::test::TempDirTest;
using quastor::test::Utf8;
using quastor::test::WriteBytes;
namespace hooks = quastor::posix_test;

namespace {

const uid_t kNobody = 65534;
const gid_t kNoGroup = 65534;

struct stat StatOf(const std::wstring& path) {
  struct stat st = {};
  EXPECT_EQ(0, lstat(Utf8(path).c_str(), &st)) << Utf8(path);
  return st;
}

std::string Octal(mode_t mode) {
  char sz[16];
  snprintf(sz, sizeof sz, "%04o", static_cast<unsigned>(mode & 07777));
  return sz;
}

// The modes every fchmod of the process was asked for, in order.
std::mutex g_lockModes;
std::vector<mode_t> g_arrModes;
int RecordingFchmod(int fd, mode_t mode) {
  {
    std::lock_guard<std::mutex> lock(g_lockModes);
    g_arrModes.push_back(mode);
  }
  return reinterpret_cast<int (*)(int, mode_t)>(hooks::RealSystemCall("fchmod"))(fd, mode);
}

}  // namespace

// Whatever the download's mode and owner, a new copy belongs to this process
// alone: 0600, 0400 when the download is read-only, 0700 from a program; no
// set-ID bit ever. An overwritten file keeps its own mode, without set-ID bits.
TEST_F(TempDirTest, ACopyTakesNeitherTheDownloadsModeNorItsOwner) {
  const bool bRoot = geteuid() == 0;
  const struct {
    const char* szRow;
    mode_t modeSource;
    bool bSourceOfNobody;  // the download belongs to another user (root only)
    int nTargetMode;       // -1: no target yet (fail-if-exists); else an existing target's mode
    mode_t modeExpected;
  } kRows[] = {
      {"a download open to all", 0666, false, -1, 0600},
      {"a set-user-ID program", 04755, false, -1, 0700},
      {"a set-group-ID program writable by its group", 02775, false, -1, 0700},
      {"a read-only download", 0444, false, -1, 0400},
      {"a private download", 0600, false, -1, 0600},
      {"another user's world-writable program", 0777, true, -1, 0700},
      {"over a set-user-ID file", 0644, false, 04755, 0755},
      {"a read-only download over a file", 0444, false, 0640, 0440},
  };
  for (const auto& row : kRows) {
    if (row.bSourceOfNobody && !bRoot) continue;
    std::wstring pathSource = dir / (L"source" + std::to_wstring(&row - kRows));
    std::wstring pathTarget = dir / (L"target" + std::to_wstring(&row - kRows));
    WriteBytes(pathSource, "content");
    if (row.bSourceOfNobody) {
      ASSERT_EQ(0, chown(Utf8(pathSource).c_str(), kNobody, kNoGroup)) << row.szRow;
    }
    ASSERT_EQ(0, chmod(Utf8(pathSource).c_str(), row.modeSource)) << row.szRow;
    if (row.nTargetMode >= 0) {
      WriteBytes(pathTarget, "earlier");
      ASSERT_EQ(0, chmod(Utf8(pathTarget).c_str(), static_cast<mode_t>(row.nTargetMode))) << row.szRow;
    }
    ASSERT_TRUE(CopyFileW(pathSource.c_str(), pathTarget.c_str(), row.nTargetMode < 0)) << row.szRow << ": " << GetLastError();
    struct stat st = StatOf(pathTarget);
    EXPECT_EQ(Octal(row.modeExpected), Octal(st.st_mode)) << row.szRow;
    EXPECT_EQ(geteuid(), st.st_uid) << row.szRow;
    EXPECT_EQ("content", ReadBytes(pathTarget)) << row.szRow;
  }
}

// A link or a FIFO at the target's name is neither followed nor waited on,
// and stays as it was.
TEST_F(TempDirTest, ACopyNeverGoesThroughWhatIsAtTheTargetsName) {
  std::wstring pathVictim = dir / L"victim";
  WriteBytes(pathVictim, "precious");
  WriteBytes(dir / L"source", "content");
  ASSERT_EQ(0, symlink(Utf8(pathVictim).c_str(), Utf8(dir / L"link").c_str()));
  ASSERT_EQ(0, mkfifo(Utf8(dir / L"fifo").c_str(), 0666));
  // A reader, so that a copy that opened the FIFO would not wait but write.
  int fdReader = open(Utf8(dir / L"fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fdReader, 0);
  const struct {
    const char* szRow;
    const wchar_t* tszTarget;
    BOOL bFailIfExists;
  } kRows[] = {
      {"a link, fail if exists", L"link", TRUE},
      {"a link, overwrite", L"link", FALSE},
      {"a FIFO with a reader, overwrite", L"fifo", FALSE},
  };
  for (const auto& row : kRows) {
    struct stat stBefore = StatOf(dir / row.tszTarget);
    EXPECT_FALSE(CopyFileW((dir / L"source").c_str(), (dir / row.tszTarget).c_str(), row.bFailIfExists)) << row.szRow;
    struct stat stAfter = StatOf(dir / row.tszTarget);
    EXPECT_EQ(stBefore.st_ino, stAfter.st_ino) << row.szRow << ": the name was replaced";
    EXPECT_EQ("precious", ReadBytes(pathVictim)) << row.szRow << ": written through the link";
  }
  char ch;
  EXPECT_LE(read(fdReader, &ch, 1), 0) << "the copy was written into the FIFO";
  close(fdReader);
}

// The old file's owner, group and mode go to the copy; a set-ID bit only when
// the old file had it and the owner or group it acts for could be given, and
// in a change of its own after every other. Root never fails a chown, so the
// refusals an unprivileged run meets are injected.
TEST_F(InjectedFaultTest, TheOldFilesSetIdBitsComeLastAndOnlyWithTheirOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  const struct {
    const char* szRow;
    mode_t modeOld;
    uid_t uidOld;
    gid_t gidOld;
    unsigned long nChownFailures;  // fchown calls refused with EPERM
    bool bOldIsALink;              // the old path is a link to a set-user-ID file
    bool bByHandle;                // through KeepOldFileMetadataOf
    mode_t modeExpected;
    uid_t uidExpected;
    gid_t gidExpected;
  } kRows[] = {
      {"a plain program", 0755, 0, 0, 0, false, false, 0755, 0, 0},
      {"set-user-ID root", 04755, 0, 0, 0, false, false, 04755, 0, 0},
      {"set-user-ID and set-group-ID of another user", 06755, kNobody, kNoGroup, 0, false, false, 06755, kNobody, kNoGroup},
      {"the owner refused, the group given", 06755, kNobody, kNoGroup, 1, false, false, 02755, 0, kNoGroup},
      {"owner and group refused", 06755, kNobody, kNoGroup, 2, false, false, 0755, 0, 0},
      {"the owner refused, the group already right", 04750, kNobody, 0, 1, false, false, 0750, 0, 0},
      {"a link as the old file lends nothing", 04755, 0, 0, 0, true, false, 0600, 0, 0},
      {"on the copy's handle", 06750, kNobody, kNoGroup, 1, false, true, 02750, 0, kNoGroup},
  };
  for (const auto& row : kRows) {
    std::wstring pathOld = dir / (L"old" + std::to_wstring(&row - kRows));
    std::wstring pathStaged = dir / (L"staged" + std::to_wstring(&row - kRows));
    std::wstring pathOldTarget = pathOld + L".target";
    WriteBytes(row.bOldIsALink ? pathOldTarget : pathOld, "old");
    std::string strOldFile = Utf8(row.bOldIsALink ? pathOldTarget : pathOld);
    ASSERT_EQ(0, chown(strOldFile.c_str(), row.uidOld, row.gidOld)) << row.szRow;
    ASSERT_EQ(0, chmod(strOldFile.c_str(), row.modeOld)) << row.szRow;
    if (row.bOldIsALink) {
      ASSERT_EQ(0, symlink(strOldFile.c_str(), Utf8(pathOld).c_str())) << row.szRow;
    }
    WriteBytes(pathStaged, "new");
    ASSERT_EQ(0, chmod(Utf8(pathStaged).c_str(), 0600)) << row.szRow;

    {
      std::lock_guard<std::mutex> lock(g_lockModes);
      g_arrModes.clear();
    }
    ASSERT_TRUE(hooks::ReplaceSystemCall("fchmod", reinterpret_cast<hooks::AnySystemCall>(&RecordingFchmod)));
    if (row.nChownFailures) {
      ASSERT_TRUE(hooks::FailSystemCall("fchown", 1, EPERM, row.nChownFailures));
    }
    BOOL bKept;
    if (row.bByHandle) {
      quastor::OwnedHandle hStaged(CreateFileW(pathStaged.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                               FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(hStaged) << row.szRow;
      bKept = quastor::KeepOldFileMetadataOf(hStaged.Get(), pathOld.c_str());
    } else {
      bKept = quastor::KeepOldFileMetadata(pathStaged.c_str(), pathOld.c_str());
    }
    hooks::ResetSystemCalls();
    EXPECT_TRUE(bKept) << row.szRow << ": " << GetLastError();

    struct stat st = StatOf(pathStaged);
    EXPECT_EQ(Octal(row.modeExpected), Octal(st.st_mode)) << row.szRow;
    EXPECT_EQ(row.uidExpected, st.st_uid) << row.szRow;
    EXPECT_EQ(row.gidExpected, st.st_gid) << row.szRow;
    std::lock_guard<std::mutex> lock(g_lockModes);
    for (size_t i = 0; i + 1 < g_arrModes.size(); ++i)
      EXPECT_EQ(0u, g_arrModes[i] & (S_ISUID | S_ISGID)) << row.szRow << ": change " << i + 1 << " of "
                                                          << g_arrModes.size() << " set " << Octal(g_arrModes[i])
                                                          << " before the last";
  }
}

#endif

// A private folder is made new each time and is its user's alone (natively
// 0700 whatever the umask); its user can work in it.
using PrivateFolderTest = quastor::test::TempDirTest;

TEST_F(PrivateFolderTest, APrivateFolderIsNewAndItsUsersAlone) {
#ifndef _WIN32
  const mode_t modeUmask = umask(0);
#endif
  std::wstring strParent = dir.Path() + QUASTOR_PATH_SEPARATOR;
  std::wstring strFirst = quastor::MakePrivateFolder(strParent, L"ready-");
  std::wstring strSecond = quastor::MakePrivateFolder(strParent, L"ready-");
#ifndef _WIN32
  umask(modeUmask);
#endif
  ASSERT_FALSE(strFirst.empty()) << GetLastError();
  ASSERT_FALSE(strSecond.empty()) << GetLastError();
  EXPECT_NE(strFirst, strSecond);
  EXPECT_EQ(0u, strFirst.compare(0, strParent.size() + 6, strParent + L"ready-"));
  std::wstring pathReady = quastor::test::JoinPath(strFirst, L"ready");
  quastor::test::WriteBytes(pathReady, "1");
  EXPECT_EQ("1", quastor::test::ReadBytes(pathReady));
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(0, stat(quastor::test::Utf8(strFirst).c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777u);
  EXPECT_EQ(geteuid(), st.st_uid);
#endif
}

// Renames and deletions at the next restart, and moving a held leftover out
// of the way. Under Wine as root the system takes the schedule (carried out
// by `wineboot -r`, which no test here runs); natively it is always refused,
// as nothing would carry it out.
#include "guards/restart_rename.h"

#include "support/test_support.h"

#ifndef _WIN32
#include "platform/posix/syscall_test_hooks.h"
#include <unistd.h>
#endif

#include <memory>
#include <string>

using namespace quastor;
using namespace quastor::test;

namespace {

// The code a refused schedule gives natively: root is told the system has no
// such renames, anyone else that it lacks the rights.
DWORD NativeRefusal() {
#ifdef _WIN32
  return ERROR_SUCCESS;
#else
  return geteuid() == 0 ? ERROR_NOT_SUPPORTED : ERROR_ACCESS_DENIED;
#endif
}

// ERROR_SUCCESS when the call succeeded, else its last error.
DWORD Outcome(BOOL bOk) { return bOk ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError(); }

class RestartRenameTest : public TempDirTest {};

// Scheduling changes nothing now: both files keep their content.
TEST_F(RestartRenameTest, SchedulingTouchesNothingNow) {
  std::wstring pathStaged = dir / L"__quastor_new__app", pathOld = dir / L"app";
  WriteBytes(pathStaged, "new");
  WriteBytes(pathOld, "old");
  DWORD dwReplace = Outcome(ScheduleReplaceAtRestart(pathStaged.c_str(), pathOld.c_str()));
  DWORD dwDelete = Outcome(ScheduleDeleteAtRestart(pathStaged.c_str()));
#ifdef _WIN32
  // An administrator (root under Wine) may; anyone else is refused.
  EXPECT_TRUE(dwReplace == ERROR_SUCCESS || dwReplace == ERROR_ACCESS_DENIED) << dwReplace;
  EXPECT_EQ(dwReplace, dwDelete);
#else
  EXPECT_EQ(NativeRefusal(), dwReplace);
  EXPECT_EQ(NativeRefusal(), dwDelete);
#endif
  EXPECT_EQ("new", ReadBytes(pathStaged));
  EXPECT_EQ("old", ReadBytes(pathOld));
  // A copy cannot wait for a restart. Wine takes the pair and schedules a
  // plain rename; Windows refuses it, as the stand-in does.
  if (!UnderWine())
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              Outcome(MoveFileExW(pathStaged.c_str(), pathOld.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_COPY_ALLOWED)));
}

// A refusal a test injects stands for the system's, on both builds.
TEST_F(RestartRenameTest, AnInjectedRefusalIsTheSystems) {
  std::wstring pathLeftover = dir / L"__quastor_temp__app";
  WriteBytes(pathLeftover, "leftover");
  SetRestartScheduleRefusalForTests(ERROR_ACCESS_DENIED);
  DWORD dwReplace = Outcome(ScheduleReplaceAtRestart(pathLeftover.c_str(), (dir / L"app").c_str()));
  LeftoverMove move = MoveLeftoverAside(pathLeftover);
  SetRestartScheduleRefusalForTests(ERROR_SUCCESS);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), dwReplace);
  EXPECT_EQ(Utf8(pathLeftover + L".1"), Utf8(move.pathMoved)) << "moved all the same";
  EXPECT_FALSE(move.bDeleteScheduled);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), move.dwScheduleError);
  EXPECT_EQ("leftover", ReadBytes(pathLeftover + L".1"));
}

#ifndef _WIN32
class RestartRenameRightsTest : public InjectedFaultTest {
 protected:
  static uid_t Nobody() { return 65534; }
};

// Without administrator rights (natively: not root) scheduling is refused as
// Windows refuses it.
TEST_F(RestartRenameRightsTest, AnotherUserIsDenied) {
  std::wstring pathStaged = dir / L"__quastor_new__app", pathOld = dir / L"app";
  WriteBytes(pathStaged, "new");
  ASSERT_TRUE(posix_test::ReplaceSystemCall("geteuid", reinterpret_cast<posix_test::AnySystemCall>(&Nobody)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), Outcome(ScheduleReplaceAtRestart(pathStaged.c_str(), pathOld.c_str())));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), Outcome(ScheduleDeleteAtRestart(pathStaged.c_str())));
  EXPECT_EQ("new", ReadBytes(pathStaged));
  EXPECT_FALSE(PathExists(pathOld));
}
#endif

// The leftover goes to the first free counter name, whatever holds it, unless
// a holder refuses renaming (Windows only) or no name is free.
TEST_F(RestartRenameTest, MovesTheLeftoverToTheFirstFreeName) {
  struct Row {
    const char* szName;
    const char* szSituation;  // "earlier", "running", "held", "full", "missing"
    const wchar_t* tszMoved;  // the counter the leftover gets, or null when it stays
    DWORD dwMoveError;        // why it stays
  };
#ifdef _WIN32
  const DWORD dwHeld = ERROR_SHARING_VIOLATION;  // held without sharing deletion
  const wchar_t* tszHeldMoved = nullptr;
#else
  const DWORD dwHeld = ERROR_SUCCESS;  // share modes bind Windows processes only
  const wchar_t* tszHeldMoved = L"1";
#endif
  const Row arrRows[] = {
      {"two earlier leftovers", "earlier", L"3", ERROR_SUCCESS},
      {"a running program", "running", L"1", ERROR_SUCCESS},
      {"held open", "held", tszHeldMoved, dwHeld},
      {"every name taken", "full", nullptr, ERROR_FILE_EXISTS},
      {"no leftover", "missing", nullptr, ERROR_FILE_NOT_FOUND},
  };
  for (const Row& row : arrRows) {
    const std::string strSituation = row.szSituation;
    // Each row's leftover under a name of its own.
    const std::wstring strLeftover = L"__quastor_temp__" + std::wstring(strSituation.begin(), strSituation.end());
    std::wstring pathLeftover = dir / strLeftover;
    std::unique_ptr<RunningCopy> running;
    std::unique_ptr<Holder> holder;
    if (strSituation == "running") {
      running.reset(new RunningCopy(dir, strLeftover));
      pathLeftover = running->Program();
      ASSERT_NE(0u, running->ProcessId()) << row.szName;
    } else if (strSituation != "missing") {
      WriteBytes(pathLeftover, "leftover");
    }
    unsigned nTaken = strSituation == "earlier" ? 2 : strSituation == "full" ? kLeftoverNames : 0;
    for (unsigned n = 1; n <= nTaken; ++n) WriteBytes(pathLeftover + L"." + std::to_wstring(n), "earlier");
    if (strSituation == "held") {
      holder.reset(new Holder(dir, pathLeftover));
      ASSERT_TRUE(holder->Holding()) << row.szName;
    }
    std::string strContent = ReadBytes(pathLeftover);

    LeftoverMove move = MoveLeftoverAside(pathLeftover);
    EXPECT_EQ(row.dwMoveError, move.dwMoveError) << row.szName;
    if (!row.tszMoved) {
      EXPECT_EQ(L"", move.pathMoved) << row.szName;
      EXPECT_EQ(strSituation != "missing", PathExists(pathLeftover)) << row.szName << ": the leftover stays";
      EXPECT_FALSE(move.bDeleteScheduled) << row.szName;
      continue;
    }
    std::wstring pathExpected = pathLeftover + L"." + row.tszMoved;
    EXPECT_EQ(Utf8(pathExpected), Utf8(move.pathMoved)) << row.szName;
    EXPECT_FALSE(PathExists(pathLeftover)) << row.szName << ": the name is free";
    EXPECT_EQ(strContent, ReadBytes(pathExpected)) << row.szName;
    for (unsigned n = 1; n <= nTaken; ++n)
      EXPECT_EQ("earlier", ReadBytes(pathLeftover + L"." + std::to_wstring(n))) << row.szName << ": name " << n;
#ifdef _WIN32
    EXPECT_TRUE(move.bDeleteScheduled || move.dwScheduleError == ERROR_ACCESS_DENIED)
        << row.szName << ": " << move.dwScheduleError;
#else
    EXPECT_FALSE(move.bDeleteScheduled) << row.szName;
    EXPECT_EQ(NativeRefusal(), move.dwScheduleError) << row.szName;
#endif
  }
}

}  // namespace

namespace {

// A restart renames nothing on a network share or through a subst drive: the
// path's form, the drive's type and the device its letter names each tell.
TEST(ClassifyRestartVolume, RefusesNetworkAndSubstitutedVolumes) {
  const struct {
    const wchar_t* tszPath;
    UINT uDriveType;
    const wchar_t* tszDosDevice;
    RestartVolume expected;
  } kRows[] = {
      {L"C:\\App\\app.exe", kDriveFixed, L"\\Device\\HarddiskVolume3", RestartVolume::kLocal},
      {L"\\\\?\\C:\\App\\app.exe", kDriveFixed, L"\\Device\\HarddiskVolume3", RestartVolume::kLocal},
      {L"\\\\server\\share\\app.exe", 0, L"", RestartVolume::kRemote},
      {L"\\\\?\\UNC\\server\\share\\app.exe", 0, L"", RestartVolume::kRemote},
      {L"N:\\app.exe", kDriveRemote, L"\\Device\\LanmanRedirector\\;N:0\\server\\share", RestartVolume::kRemote},
      {L"S:\\app.exe", kDriveFixed, L"\\??\\C:\\Program Files\\App", RestartVolume::kSubstituted},
      {L"/opt/app/app", kDriveFixed, L"", RestartVolume::kLocal},
  };
  for (const auto& row : kRows) {
    EXPECT_EQ(row.expected, ClassifyRestartVolume(row.tszPath, row.uDriveType, row.tszDosDevice)) << Utf8(row.tszPath);
  }
}

// The schedule's names come from handles: a file and a name not yet there
// (through its folder) resolve to the same files as the names given.
TEST_F(RestartRenameTest, FinalPathsNameTheSameFiles) {
  std::wstring pathFile = dir / L"app", pathMissing = dir / L"missing";
  WriteBytes(pathFile, "x");
  std::wstring strFinal = FinalPathOf(pathFile), strFinalMissing = FinalPathOf(pathMissing);
#ifdef _WIN32
  EXPECT_EQ(0, strFinal.compare(0, 4, L"\\\\?\\")) << Utf8(strFinal);
#endif
  EXPECT_EQ("x", ReadBytes(strFinal)) << Utf8(strFinal);
  size_t nSeparator = strFinalMissing.find_last_of(L"\\/");
  ASSERT_NE(std::wstring::npos, nSeparator) << Utf8(strFinalMissing);
  EXPECT_EQ("missing", Utf8(strFinalMissing.substr(nSeparator + 1)));
  EXPECT_EQ(Utf8(FinalPathOf(dir.Path())), Utf8(strFinalMissing.substr(0, nSeparator)));
}

}  // namespace

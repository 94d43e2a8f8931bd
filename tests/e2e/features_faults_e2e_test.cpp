// One table of features x faults: every feature of an update (one file, a
// digest, a signature with keys in force, a list that replaces, adds and
// deletes, rollback, a restart, the health check with the follow-up after
// every outcome) meets every fault it can meet in the field (an old file held
// and let go, held for good, held with read sharing; a held download; a full
// disk; a stop at each step and the same command again; an earlier different
// update's leftovers; another user's lock). Each row starts the built program
// as an updater does and checks the exit code, how often the follow-up
// started and what is on disk: each old path's content, the downloads, every
// "__quastor_" name left, locks and markers included. A row gives what it
// expects of each build; a hold binds only Windows processes, so natively
// the held rows install.
#include "trust/file_hash.h"

#include "support/test_support.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace quastor;
using namespace quastor::test;

namespace {

namespace fs = std::filesystem;

enum class Feature { Plain, Sha256, Signed, List, Rollback, Reboot, HealthCheck };
enum class Fault {
  None,
  HeldLetGo,           // the old file held without sharing, let go during the move's retries
  HeldNever,           // the old file held without sharing for the whole run
  HeldReadSharing,     // the old file held with read sharing for the whole run
  HeldDownload,        // the download held without sharing for the whole run
  FullDisk,            // the old file's folder on a full disk
  StopEachStep,        // the run stopped at each step, then the same command
  EarlierTemporary,    // a temporary name an earlier update could not delete
  EarlierMarker,       // an earlier different update stopped while its marker stood
  EarlierDoneMarker,   // an earlier different update stopped while its done marker stood
  EarlierWaitingCopy,  // an earlier different update's copy waiting for the restart
  OtherUsersLock,      // the folder's lock left by another user's killed run
};

// What the disk holds after a run.
enum class State {
  Installed,  // every old path holds this update's content; the downloads are gone
  Untouched,  // every old path holds the old content; the downloads are there
  Pending,    // the old content in place, this update's content waiting for the restart
  NotRun,     // the row does not run in this build
};

struct Outcome {
  int nExit;        // the exit code
  int nStarts;      // how often the follow-up started
  State state;      // the disk
};

struct Row {
  Feature feature;
  Fault fault;
  Outcome native;  // the POSIX build
  Outcome wine;    // quastor.exe under Wine
};

const char* NameOf(Feature feature) {
  switch (feature) {
    case Feature::Plain: return "plain";
    case Feature::Sha256: return "sha256";
    case Feature::Signed: return "signed";
    case Feature::List: return "list";
    case Feature::Rollback: return "rollback";
    case Feature::Reboot: return "reboot";
    case Feature::HealthCheck: return "healthcheck";
  }
  return "?";
}

const char* NameOf(Fault fault) {
  switch (fault) {
    case Fault::None: return "no_fault";
    case Fault::HeldLetGo: return "held_let_go";
    case Fault::HeldNever: return "held_never";
    case Fault::HeldReadSharing: return "held_read_sharing";
    case Fault::HeldDownload: return "held_download";
    case Fault::FullDisk: return "full_disk";
    case Fault::StopEachStep: return "stop_each_step";
    case Fault::EarlierTemporary: return "earlier_temporary";
    case Fault::EarlierMarker: return "earlier_marker";
    case Fault::EarlierDoneMarker: return "earlier_done_marker";
    case Fault::EarlierWaitingCopy: return "earlier_waiting_copy";
    case Fault::OtherUsersLock: return "other_users_lock";
  }
  return "?";
}

const char* NameOf(State state) {
  switch (state) {
    case State::Installed: return "installed";
    case State::Untouched: return "untouched";
    case State::Pending: return "pending";
    case State::NotRun: return "not run";
  }
  return "?";
}

constexpr State kNew = State::Installed, kOld = State::Untouched, kPending = State::Pending;
constexpr Outcome kDone = {0, 1, kNew};        // installed, the follow-up started once
constexpr Outcome kNotRun = {0, 0, State::NotRun};

// The table. Where the follow-up starts after a failure, autorunalways
// asked for it.
const Row kRows[] = {
    {Feature::Plain, Fault::None, kDone, kDone},
    {Feature::Plain, Fault::HeldLetGo, kDone, kDone},
    {Feature::Plain, Fault::HeldNever, kDone, {4, 0, kOld}},
    {Feature::Plain, Fault::HeldReadSharing, kDone, {4, 0, kOld}},
    {Feature::Plain, Fault::HeldDownload, kDone, {5, 0, kOld}},
    {Feature::Plain, Fault::FullDisk, {5, 0, kOld}, {5, 0, kOld}},
    {Feature::Plain, Fault::StopEachStep, kDone, kDone},
    {Feature::Plain, Fault::EarlierTemporary, kDone, kDone},
    {Feature::Plain, Fault::EarlierDoneMarker, kDone, kDone},
    {Feature::Plain, Fault::EarlierWaitingCopy, kDone, kDone},
    {Feature::Plain, Fault::OtherUsersLock, {10, 0, kOld}, kNotRun},

    {Feature::Sha256, Fault::None, kDone, kDone},
    {Feature::Sha256, Fault::HeldLetGo, kDone, kDone},
    {Feature::Sha256, Fault::HeldNever, kDone, {4, 0, kOld}},
    {Feature::Sha256, Fault::HeldReadSharing, kDone, {4, 0, kOld}},
    {Feature::Sha256, Fault::HeldDownload, kDone, {8, 0, kOld}},
    {Feature::Sha256, Fault::FullDisk, {5, 0, kOld}, {5, 0, kOld}},
    {Feature::Sha256, Fault::StopEachStep, kDone, kDone},
    {Feature::Sha256, Fault::EarlierTemporary, kDone, kDone},
    {Feature::Sha256, Fault::EarlierDoneMarker, kDone, kDone},
    {Feature::Sha256, Fault::EarlierWaitingCopy, kDone, kDone},
    {Feature::Sha256, Fault::OtherUsersLock, {10, 0, kOld}, kNotRun},

    {Feature::Signed, Fault::None, kDone, kDone},
    {Feature::Signed, Fault::HeldLetGo, kDone, kDone},
    {Feature::Signed, Fault::HeldNever, kDone, {4, 0, kOld}},
    {Feature::Signed, Fault::HeldReadSharing, kDone, {4, 0, kOld}},
    {Feature::Signed, Fault::HeldDownload, kDone, {8, 0, kOld}},
    {Feature::Signed, Fault::FullDisk, {5, 0, kOld}, {5, 0, kOld}},
    {Feature::Signed, Fault::StopEachStep, kDone, kDone},
    {Feature::Signed, Fault::EarlierTemporary, kDone, kDone},
    {Feature::Signed, Fault::EarlierDoneMarker, kDone, kDone},
    {Feature::Signed, Fault::EarlierWaitingCopy, kDone, kDone},
    {Feature::Signed, Fault::OtherUsersLock, {10, 0, kOld}, kNotRun},

    {Feature::List, Fault::None, kDone, kDone},
    {Feature::List, Fault::HeldLetGo, kDone, kDone},
    {Feature::List, Fault::HeldNever, kDone, {4, 0, kOld}},
    {Feature::List, Fault::HeldReadSharing, kDone, {4, 0, kOld}},
    {Feature::List, Fault::HeldDownload, kDone, {5, 0, kOld}},
    {Feature::List, Fault::FullDisk, {5, 0, kOld}, {5, 0, kOld}},
    {Feature::List, Fault::EarlierTemporary, kDone, kDone},
    {Feature::List, Fault::EarlierWaitingCopy, kDone, kDone},
    {Feature::List, Fault::OtherUsersLock, {10, 0, kOld}, kNotRun},

    {Feature::Rollback, Fault::None, kDone, kDone},
    {Feature::Rollback, Fault::HeldLetGo, kDone, kDone},
    {Feature::Rollback, Fault::HeldNever, kDone, {4, 0, kOld}},
    {Feature::Rollback, Fault::HeldReadSharing, kDone, {4, 0, kOld}},
    {Feature::Rollback, Fault::HeldDownload, kDone, {5, 0, kOld}},
    {Feature::Rollback, Fault::FullDisk, {5, 0, kOld}, {5, 0, kOld}},
    {Feature::Rollback, Fault::StopEachStep, kDone, kDone},
    {Feature::Rollback, Fault::EarlierTemporary, kDone, kDone},
    {Feature::Rollback, Fault::EarlierDoneMarker, kDone, kDone},
    {Feature::Rollback, Fault::EarlierWaitingCopy, kDone, kDone},
    {Feature::Rollback, Fault::OtherUsersLock, {10, 0, kOld}, kNotRun},

    // Held without sharing the old file cannot be read either: its key
    // resource unknown, no copy waits for the restart.
    {Feature::Reboot, Fault::None, kDone, kDone},
    {Feature::Reboot, Fault::HeldLetGo, kDone, kDone},
    {Feature::Reboot, Fault::HeldNever, kDone, {4, 0, kOld}},
    {Feature::Reboot, Fault::HeldReadSharing, kDone, {12, 0, kPending}},
    {Feature::Reboot, Fault::HeldDownload, kDone, {5, 0, kOld}},
    {Feature::Reboot, Fault::FullDisk, {5, 0, kOld}, {5, 0, kOld}},
    {Feature::Reboot, Fault::StopEachStep, kDone, kDone},
    {Feature::Reboot, Fault::EarlierTemporary, kDone, kDone},
    {Feature::Reboot, Fault::EarlierDoneMarker, kDone, kDone},
    {Feature::Reboot, Fault::EarlierWaitingCopy, kDone, kDone},
    {Feature::Reboot, Fault::OtherUsersLock, {10, 0, kOld}, kNotRun},

    {Feature::HealthCheck, Fault::None, kDone, kDone},
    {Feature::HealthCheck, Fault::HeldLetGo, kDone, kDone},
    {Feature::HealthCheck, Fault::HeldNever, kDone, {4, 1, kOld}},
    {Feature::HealthCheck, Fault::HeldReadSharing, kDone, {4, 1, kOld}},
    {Feature::HealthCheck, Fault::HeldDownload, kDone, {5, 1, kOld}},
    {Feature::HealthCheck, Fault::FullDisk, {5, 1, kOld}, {5, 1, kOld}},
    {Feature::HealthCheck, Fault::StopEachStep, kDone, kDone},
    {Feature::HealthCheck, Fault::EarlierTemporary, kDone, kDone},
    {Feature::HealthCheck, Fault::EarlierDoneMarker, kDone, kDone},
    {Feature::HealthCheck, Fault::EarlierWaitingCopy, kDone, kDone},
    {Feature::HealthCheck, Fault::OtherUsersLock, {10, 1, kOld}, kNotRun},
};

// How often the follow-up of a run that ended with `nExit` starts: after
// exit 0, and with autorunalways after every outcome that leaves a complete
// program at each old path.
int StartsAfter(Feature feature, int nExit) {
  if (feature != Feature::HealthCheck) return nExit == 0 ? 1 : 0;
  return nExit == 12 || nExit == 3 ? 0 : 1;
}

std::wstring Fixture(const std::wstring& strName) { return JoinPath(BuiltFile(L"signing"), strName); }

std::wstring SignatureOf(const std::wstring& strFixture) {
  std::string str = ReadBytes(Fixture(strFixture + L".sig"));
  while (!str.empty() && (str.back() == '\n' || str.back() == '\r')) str.pop_back();
  return std::wstring(str.begin(), str.end());
}

// The contents of one update: what an earlier update ("earlier") and this
// one ("this") bring; the signed feature's are executables with a version
// and the trusted key, and their signatures.
struct Contents {
  std::string strOld, strEarlier, strThis;
  std::wstring strEarlierSig, strThisSig;  // the signed feature's
};

Contents ContentsOf(Feature feature) {
  if (feature == Feature::Signed)
    return {ReadBytes(Fixture(L"app-1.2.3.4.exe")), ReadBytes(Fixture(L"app-1.2.3.5.exe")),
            ReadBytes(Fixture(L"app-1.2.4.0.exe")), SignatureOf(L"app-1.2.3.5.exe"), SignatureOf(L"app-1.2.4.0.exe")};
  return {"app version 1", "app version 2, an earlier update", "app version 3, this update", L"", L""};
}

std::wstring DigestOf(const std::string& strBytes, const std::wstring& pathScratch) {
  WriteBytes(pathScratch, strBytes);
  Sha256Digest digest;
  std::wstring str = HashFileSha256(pathScratch.c_str(), digest) ? Sha256Text(digest) : std::wstring(L"no digest");
  DeleteFileW(pathScratch.c_str());
  return str;
}

// The machine's path of `str`: under Wine the Unix file Wine maps it to.
std::string UnixPathOf(const std::wstring& str) {
#ifdef _WIN32
  using UnixFileName = char*(CDECL*)(LPCWSTR);
  auto pfn = reinterpret_cast<UnixFileName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  char* sz = pfn ? pfn(str.c_str()) : nullptr;
  std::string strUnix = sz ? sz : "";
  if (sz) HeapFree(GetProcessHeap(), 0, sz);
  return strUnix;
#else
  return Utf8(str);
#endif
}

std::string JoinUnix(const std::string& strFolder, const std::string& strName) { return strFolder + "/" + strName; }

// Runs a shell command of the machine, its output discarded, and waits for
// it. Under Wine, which starts Unix programs only through "start /unix" and
// does not wait for them, the command goes into a script in `strFolder` that
// makes a file when it is done.
void RunShell(const std::wstring& strFolder, const std::string& strCommand) {
#ifdef _WIN32
  static unsigned s_nScripts = 0;
  const std::wstring strName = L"shell" + std::to_wstring(++s_nScripts);
  const std::wstring pathScript = JoinPath(strFolder, strName + L".sh"), pathDone = JoinPath(strFolder, strName + L".done");
  WriteBytes(pathScript, "(" + strCommand + ") >/dev/null 2>&1\ntouch '" + UnixPathOf(pathDone) + "'\n");
  const std::string strScript = UnixPathOf(pathScript);
  RunProgram(L"start.exe /unix /bin/sh " + std::wstring(strScript.begin(), strScript.end()), L"", L"", 60000);
  WaitUntil([&] { return PathExists(pathDone); }, 60000);
  DeleteFileW(pathScript.c_str());
  DeleteFileW(pathDone.c_str());
#else
  (void)strFolder;
  if (std::system(("(" + strCommand + ") >/dev/null 2>&1").c_str()) != 0) return;
#endif
}

// What a name holds, as failures say it.
std::string Holds(const std::wstring& path, const Contents& contents) {
  if (!PathExists(path)) return "-";
  std::string str = ReadBytes(path);
  if (str == contents.strOld) return "old";
  if (str == contents.strEarlier) return "earlier";
  if (str == contents.strThis) return "this";
  return "other (" + std::to_string(str.size()) + " bytes)";
}

// A row as failures print it: its expectations of both builds.
void PrintTo(const Row& row, std::ostream* os) {
  *os << NameOf(row.feature) << " x " << NameOf(row.fault) << ": native exit " << row.native.nExit << ", "
      << row.native.nStarts << " starts, " << NameOf(row.native.state) << "; Wine exit " << row.wine.nExit << ", "
      << row.wine.nStarts << " starts, " << NameOf(row.wine.state);
}

// The folders and names of one row.
class FeatureFaultTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    row = GetParam();
    contents = ContentsOf(row.feature);
    expected = UnderWine() ? row.wine : row.native;
    if (expected.state == State::NotRun) GTEST_SKIP() << "this row does not run in this build";
    strApp = dir / L"app";
    strDownloads = dir / L"dl";
    CreateDirectoryW(strDownloads.c_str(), nullptr);
    pathFollowUp = dir / ProgramFileName(L"followup");
    pathReport = dir / L"report.txt";
    pathList = dir / L"list.txt";
    ASSERT_TRUE(CopyFileW(BuiltProgram(L"quastor_testhelper").c_str(), pathFollowUp.c_str(), FALSE));
#ifndef _WIN32
    fs::permissions(FsPath(pathFollowUp), fs::perms(0755));
#endif
    if (row.feature == Feature::Signed) {
      ASSERT_FALSE(contents.strOld.empty()) << "no signing fixtures";
    }
  }

  void TearDown() override {
    if (!strMount.empty()) RunShell(dir.Path(), "umount -l '" + strMount + "'");
  }

  // The app's folder with the old files: the old path, for a list also the
  // file it deletes; on a new small disk for the full-disk rows.
  void LayOutApp() {
    CreateDirectoryW(strApp.c_str(), nullptr);
    WriteBytes(PathOld(), contents.strOld);
    if (row.feature == Feature::List) WriteBytes(PathDeleted(), kDeletedContent);
  }

  // The downloads of the update whose content is `strContent`.
  void WriteDownloads(const std::string& strContent) {
    WriteBytes(PathDownload(), strContent);
    if (row.feature == Feature::List) WriteBytes(PathPlugDownload(), PlugContent(strContent));
  }

  std::wstring PathOld() const { return JoinPath(strApp, row.feature == Feature::List ? L"a.bin" : L"app.bin"); }
  std::wstring PathDeleted() const { return JoinPath(strApp, L"c.bin"); }
  std::wstring PathAdded() const { return JoinPath(JoinPath(strApp, L"plugins"), L"plug.bin"); }
  std::wstring PathDownload() const { return JoinPath(strDownloads, L"app.new"); }
  std::wstring PathPlugDownload() const { return JoinPath(strDownloads, L"plug.new"); }
  std::wstring NameOld() const { return row.feature == Feature::List ? L"a.bin" : L"app.bin"; }
  static std::string PlugContent(const std::string& strContent) { return "plug-in of " + std::to_string(strContent.size()); }
  static constexpr const char* kDeletedContent = "a file the list deletes";

  // The command of the update whose downloads hold `strContent`, after
  // argument 0; `bRestart` adds reboot:1. The list of an earlier update
  // adds nothing: an add of a path that exists is refused.
  std::vector<std::wstring> Command(const std::string& strContent, const std::wstring& strSig, bool bRestart,
                                    bool bEarlier = false) {
    std::vector<std::wstring> arr = {L"-enablelog"};
    if (row.feature == Feature::List) {
      std::wstring strLines = PathOld() + L"\t" + PathDownload() + L"\n" +
                              (bEarlier ? L"" : L"add\t" + PathAdded() + L"\t" + PathPlugDownload() + L"\n") +
                              L"delete\t" + PathDeleted() + L"\n";
      const std::wstring pathListFile = bEarlier ? dir / L"earlier-list.txt" : pathList;
      WriteBytes(pathListFile, Utf8(strLines));
      arr.push_back(L"list:" + pathListFile);
    } else {
      arr.push_back(L"oldpath:" + PathOld());
      arr.push_back(L"newpath:" + PathDownload());
    }
    if (row.feature == Feature::Sha256) arr.push_back(L"sha256:" + DigestOf(strContent, dir / L"scratch"));
    if (row.feature == Feature::Signed) arr.push_back(L"sig:" + strSig);
    if (row.feature == Feature::Rollback) arr.push_back(L"rollback:1");
    if (row.feature == Feature::Reboot || bRestart) arr.push_back(L"reboot:1");
    if (row.feature == Feature::HealthCheck) {
      arr.push_back(L"healthcheck:30");
      arr.push_back(L"autorunalways:1");
    }
    arr.push_back(L"autorunpath:" + pathFollowUp);
    arr.push_back(L"autorunarg:start " + QuoteArgument(pathReport) + L" 0 0");
    arr.push_back(L"silent:1");
    return arr;
  }
  std::vector<std::wstring> ThisCommand() { return Command(contents.strThis, contents.strThisSig, false); }

  // The command line of `strProgram` with `arrArgs`.
  static std::wstring CommandLine(const std::wstring& strProgram, const std::vector<std::wstring>& arrArgs) {
    std::wstring str = QuoteArgument(strProgram);
    for (const auto& strArg : arrArgs) str += L" " + QuoteArgument(strArg);
    return str;
  }

#ifndef _WIN32
  // Runs the update `arrArgs` in the helper, stopped dead before its system
  // call `nCall`; the exit code (86 when it was stopped).
  int RunStoppedDeadAt(unsigned long nCall, const std::vector<std::wstring>& arrArgs) {
    std::vector<std::wstring> arr = {L"stopdeadat", std::to_wstring(nCall)};
    arr.insert(arr.end(), arrArgs.begin(), arrArgs.end());
    std::wstring strWork = NextWorkFolder();
    return static_cast<int>(RunProgram(CommandLine(BuiltProgram(L"quastor_testhelper"), arr), strWork,
                                       JoinPath(strWork, L"stderr.txt"), 200000));
  }

  // Runs the update `arrArgs` in the helper once, recording its system calls;
  // the numbers of those that may change the disk or start a program.
  std::vector<unsigned long> CallsThatMayChangeTheDisk(const std::vector<std::wstring>& arrArgs) {
    static const std::set<std::string> kChanging = {
        "open", "openat", "write", "ftruncate", "ioctl", "copy_file_range", "fcntl", "fchmod", "fchmodat", "fchown",
        "chmod", "futimens", "unlink", "unlinkat", "link", "rename", "renameat2", "mkdir", "mkdtemp", "rmdir",
        "posix_spawn", "posix_spawnp", "kill"};
    const std::wstring pathRecord = dir / L"calls.txt";
    std::vector<std::wstring> arr = {L"callsof", pathRecord};
    arr.insert(arr.end(), arrArgs.begin(), arrArgs.end());
    std::wstring strWork = NextWorkFolder();
    RunProgram(CommandLine(BuiltProgram(L"quastor_testhelper"), arr), strWork, JoinPath(strWork, L"stderr.txt"), 200000);
    std::vector<unsigned long> arrCalls;
    std::istringstream in(ReadBytes(pathRecord));
    std::string strName;
    for (unsigned long n = 1; std::getline(in, strName); ++n)
      if (kChanging.count(strName)) arrCalls.push_back(n);
    return arrCalls;
  }

  // Forgets the logs of earlier runs.
  void ForgetRuns() {
    for (unsigned n = 1; n <= nRuns; ++n) fs::remove_all(FsPath(dir / (L"run" + std::to_wstring(n))));
    nRuns = 0;
  }
#endif

  // A new folder for the next run's log.
  std::wstring NextWorkFolder() {
    std::wstring str = dir / (L"run" + std::to_wstring(++nRuns));
    CreateDirectoryW(str.c_str(), nullptr);
    return str;
  }

  // Runs the built program to its end; its exit code.
  int RunQuastor(const std::vector<std::wstring>& arrArgs, const std::wstring& strPrefix = L"") {
    std::wstring strWork = NextWorkFolder();
    return static_cast<int>(
        RunProgram(strPrefix + CommandLine(BuiltProgram(L"quastor"), arrArgs), strWork, JoinPath(strWork, L"stderr.txt"), 200000));
  }

  // How often the follow-up started so far, waiting until it is at least
  // `nAtLeast` and then a moment for a start too many.
  int FollowUpStarts(int nAtLeast) {
    WaitUntil([&] { return ReportLines() >= nAtLeast; }, 20000);
    Sleep(UnderWine() ? 500 : 100);
    return ReportLines();
  }

  // The starts the follow-up reported so far.
  int ReportLines() const {
    std::string str = ReadBytes(pathReport);
    return static_cast<int>(std::count(str.begin(), str.end(), '\n'));
  }

  // Every "__quastor_" name in the app's folders.
  std::set<std::string> Leftovers() const {
    std::set<std::string> setNames;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(FsPath(strApp), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string strName = Utf8(WideOf(it->path().filename()));
      if (strName.rfind("__quastor_", 0) == 0) setNames.insert(strName);
    }
    return setNames;
  }

  // Checks the disk against `state`, and that only `setLeftovers` is left.
  void ExpectDisk(State state, const std::set<std::string>& setLeftovers) {
    const bool bNew = state == State::Installed;
    EXPECT_EQ(Holds(PathOld(), contents), bNew ? "this" : "old") << "the old path";
    if (row.feature == Feature::List) {
      EXPECT_EQ(PathExists(PathAdded()), bNew) << "the added file";
      if (bNew) {
        EXPECT_EQ(ReadBytes(PathAdded()), PlugContent(contents.strThis)) << "the added file";
      } else {
        EXPECT_FALSE(PathExists(JoinPath(strApp, L"plugins"))) << "the folder made for the add";
      }
      EXPECT_EQ(ReadBytes(PathDeleted()), bNew ? "" : kDeletedContent) << "the deleted file";
      EXPECT_EQ(PathExists(PathDeleted()), !bNew) << "the deleted file";
    }
    const bool bDownloadsKept = state == State::Untouched;
    EXPECT_EQ(Holds(PathDownload(), contents), bDownloadsKept ? "this" : "-") << "the download";
    if (row.feature == Feature::List) {
      EXPECT_EQ(PathExists(PathPlugDownload()), bDownloadsKept) << "the add's download";
    }
    std::set<std::string> setExpected = setLeftovers;
    if (state == State::Pending) {
      setExpected.insert("__quastor_new__" + Utf8(NameOld()) + ".1");
      EXPECT_EQ(Holds(JoinPath(strApp, L"__quastor_new__" + NameOld() + L".1"), contents), "this") << "the waiting copy";
    }
    EXPECT_EQ(Leftovers(), setExpected) << "the __quastor_ names left";
  }

  // The whole check of one run that ended with `nExit`, the follow-up
  // started `nStarts` times.
  void ExpectOutcome(int nExit, int nStarts, const std::set<std::string>& setLeftovers = {}) {
    EXPECT_EQ(nExit, expected.nExit) << "exit code";
    EXPECT_EQ(nStarts, expected.nStarts) << "follow-up starts";
    ExpectDisk(expected.state, setLeftovers);
    if (HasFailure()) PrintLogs();
  }

  // The Error and file-step lines of every run's log, for a failure.
  void PrintLogs() {
    for (unsigned n = 1; n <= nRuns; ++n) {
      std::wstring strWork = dir / (L"run" + std::to_wstring(n));
      if (LogFilesIn(strWork).size() != 1) continue;
      std::ostringstream ss;
      for (const auto& strLine : ReadRunLog(strWork))
        if (strLine.rfind(L"[Information] 명령인수", 0) != 0) ss << "  " << Utf8(strLine) << "\n";
      std::cout << "log of run " << n << ":\n" << ss.str();
    }
  }

  // A helper that holds `path` open with `strShare` (none, read) until Release.
  class Hold {
   public:
    Hold(const std::wstring& strSignals, const std::wstring& path, const wchar_t* tszShare)
        : strReady(JoinPath(strSignals, L"hold_ready")),
          strRelease(JoinPath(strSignals, L"hold_release")),
          process((DeleteFileW(strReady.c_str()), DeleteFileW(strRelease.c_str()),
                   QuoteArgument(BuiltProgram(L"quastor_testhelper")) + L" holduntil " + QuoteArgument(path) + L" " +
                       tszShare + L" " + QuoteArgument(strReady) + L" " + QuoteArgument(strRelease))) {
      bHolding = process.Started() && WaitUntil([&] { return PathExists(strReady); });
    }
    ~Hold() { Release(); }
    bool Holding() const { return bHolding; }
    void Release() {
      if (bReleased || !process.Started()) return;
      WriteBytes(strRelease, "");
      process.Wait(30000);
      bReleased = true;
    }

   private:
    std::wstring strReady, strRelease;
    Process process;
    bool bHolding = false, bReleased = false;
  };

  void RunHeld(const std::wstring& path, const wchar_t* tszShare, DWORD dwLetGoAfter);
  void RunOnFullDisk();
  void RunStoppedAtEachStep();
  void RunAfterEarlierUpdate();
  void RunOverOtherUsersLock();

  Row row{};
  Contents contents;
  Outcome expected{};
  TempDir dir;
  std::wstring strApp, strDownloads, pathFollowUp, pathReport, pathList;
  std::string strMount;  // the Unix path of the small disk mounted at the app's folder
  unsigned nRuns = 0;
};

// Runs this update while `path` is held; the holder lets go after
// `dwLetGoAfter` ms (0: only after the run).
void FeatureFaultTest::RunHeld(const std::wstring& path, const wchar_t* tszShare, DWORD dwLetGoAfter) {
  Hold hold(dir.Path(), path, tszShare);
  ASSERT_TRUE(hold.Holding()) << "the helper did not hold " << Utf8(path);
  std::wstring strWork = NextWorkFolder();
  Process run(CommandLine(BuiltProgram(L"quastor"), ThisCommand()), strWork, JoinPath(strWork, L"stderr.txt"));
  ASSERT_TRUE(run.Started());
  if (dwLetGoAfter) {
    Sleep(dwLetGoAfter);
    hold.Release();
  }
  int nExit = static_cast<int>(run.Wait(200000));
  hold.Release();
  ExpectOutcome(nExit, FollowUpStarts(expected.nStarts));
}

// The app's folder on a small tmpfs with no room left (root only; under
// Wine mounted through its start of Unix programs).
void FeatureFaultTest::RunOnFullDisk() {
  CreateDirectoryW(strApp.c_str(), nullptr);
  const std::string strUnixApp = UnixPathOf(strApp);
  const std::string strCheck = JoinUnix(strUnixApp, "mounted");
  RunShell(dir.Path(), "[ \"$(id -u)\" = 0 ] && mount -t tmpfs -o size=256k,mode=0755 tmpfs '" + strUnixApp + "' && touch '" +
           strCheck + "'");
  if (!PathExists(JoinPath(strApp, L"mounted"))) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  strMount = strUnixApp;
  DeleteFileW(JoinPath(strApp, L"mounted").c_str());
  LayOutApp();
  WriteDownloads(contents.strThis);
  // The rest of the disk filled to its last block.
  WriteBytes(JoinPath(strApp, L"filler"), std::string(1 << 20, 'F'));
  int nExit = RunQuastor(ThisCommand());
  ExpectOutcome(nExit, FollowUpStarts(expected.nStarts));
}

// The update stopped at each step, then the same command. Natively the
// program is stopped dead before each of its system calls in turn, as a
// power cut would stop it; under Wine it is killed while a held file keeps a
// step retrying: the copy, the move aside, the delete of the download. The
// same command then completes the update (or, when the stopped run had
// finished it, ends as a run again after a complete update does); the
// follow-up starts once per run that says it may.
void FeatureFaultTest::RunStoppedAtEachStep() {
  auto rerun = [&](const std::string& strWhere) {
    SCOPED_TRACE(strWhere);
    std::set<std::string> setLeft = Leftovers();
    setLeft.erase("__quastor_lock__");  // a stopped run's lock binds nobody
    const bool bFinished = setLeft.empty() && !PathExists(PathDownload()) && !PathExists(PathPlugDownload());
    // The stopped run can have started the follow-up only once it installed.
    int nBefore = bFinished || row.feature == Feature::HealthCheck ? FollowUpStarts(0) : ReportLines();
    int nExit = RunQuastor(ThisCommand());
    const bool bFinishedBefore = bFinished && Holds(PathOld(), contents) == "this";
    int nWanted = bFinishedBefore ? (row.feature == Feature::Sha256 ? 0 : 5) : expected.nExit;
    EXPECT_EQ(nExit, nWanted) << "exit code of the same command";
    int nStarts = FollowUpStarts(nBefore + StartsAfter(row.feature, nExit)) - nBefore;
    EXPECT_EQ(nStarts, StartsAfter(row.feature, nExit)) << "follow-up starts of the same command";
    std::set<std::string> setLock;
    if (bFinishedBefore && PathExists(JoinPath(strApp, L"__quastor_lock__"))) setLock.insert("__quastor_lock__");
    ExpectDisk(expected.state, setLock);
    if (HasFailure()) PrintLogs();
    return !HasFailure();
  };
#ifdef _WIN32
  struct Step {
    const char* szName;
    std::wstring path;       // the file held to keep the step retrying
    const wchar_t* tszShare;
  };
  // Held with read sharing, the old file can be read and checked, not moved.
  std::vector<Step> arrSteps = {{"move aside", PathOld(), L"read"}, {"delete of the download", PathDownload(), L"read"}};
  // A download held without sharing cannot be hashed: with a digest to check
  // that run ends at once and has no copy step to stop in.
  if (row.feature != Feature::Sha256 && row.feature != Feature::Signed)
    arrSteps.insert(arrSteps.begin(), {"copy", PathDownload(), L"none"});
  for (const Step& step : arrSteps) {
    fs::remove_all(FsPath(strApp));
    DeleteFileW(pathReport.c_str());
    LayOutApp();
    WriteDownloads(contents.strThis);
    {
      Hold hold(dir.Path(), step.path, step.tszShare);
      ASSERT_TRUE(hold.Holding()) << step.szName;
      std::wstring strWork = NextWorkFolder();
      Process run(CommandLine(BuiltProgram(L"quastor"), ThisCommand()), strWork);
      Sleep(5000);  // the step's first tries fail
      run.Kill();
    }
    if (!rerun(std::string("killed in the ") + step.szName)) return;
  }
#else
  // A stop before a call that changes nothing on disk leaves what a stop
  // before the next call that may change it leaves: only those are taken.
  auto layOut = [&] {
    fs::remove_all(FsPath(strApp));
    DeleteFileW(pathReport.c_str());
    LayOutApp();
    WriteDownloads(contents.strThis);
  };
  layOut();
  std::vector<unsigned long> arrStops = CallsThatMayChangeTheDisk(ThisCommand());
  ASSERT_FALSE(arrStops.empty()) << "the recorded run made no call that changes the disk";
  for (unsigned long nCall : arrStops) {
    ForgetRuns();
    layOut();
    int nStopped = RunStoppedDeadAt(nCall, ThisCommand());
    if (nStopped != 86) {
      EXPECT_EQ(nStopped, expected.nExit) << "the run that was never stopped, after " << nCall - 1 << " calls";
      break;
    }
    if (!rerun("stopped before system call " + std::to_string(nCall))) return;
  }
#endif
}

// An earlier, different update of the same files (same paths, other content)
// left something behind; this update then must install its own content and
// take nothing of the earlier one's for its own.
void FeatureFaultTest::RunAfterEarlierUpdate() {
  auto runThis = [&](const std::string& strWhere) {
    SCOPED_TRACE(strWhere);
    WriteDownloads(contents.strThis);
    int nBefore = FollowUpStarts(0);
    int nExit = RunQuastor(ThisCommand());
    ExpectOutcome(nExit, FollowUpStarts(nBefore + expected.nStarts) - nBefore);
    return !HasFailure();
  };
  const std::vector<std::wstring> arrEarlier =
      Command(contents.strEarlier, contents.strEarlierSig, row.fault == Fault::EarlierWaitingCopy, true);
  if (row.fault == Fault::EarlierTemporary) {
    // An update whose moved-aside file could not be deleted (exit 6) leaves it.
    LayOutApp();
    WriteBytes(JoinPath(strApp, L"__quastor_temp__" + NameOld()), contents.strEarlier);
    runThis("a temporary name left by an earlier update");
    return;
  }
  if (row.fault == Fault::EarlierWaitingCopy) {
    LayOutApp();
    if (UnderWine()) {
      // The earlier update ends with exit 12: its copy waits for the restart.
      WriteDownloads(contents.strEarlier);
      Hold hold(dir.Path(), PathOld(), L"read");
      ASSERT_TRUE(hold.Holding());
      ASSERT_EQ(RunQuastor(arrEarlier), 12) << "the earlier update waits for the restart";
    } else {
      WriteBytes(JoinPath(strApp, L"__quastor_new__" + NameOld() + L".1"), contents.strEarlier);
    }
    runThis("a copy of an earlier update waiting for the restart");
    return;
  }
#ifdef _WIN32
  // The earlier update killed while a held file keeps it at its move aside
  // (its marker stands) or at the delete of its download (its done marker).
  LayOutApp();
  WriteDownloads(contents.strEarlier);
  {
    const bool bMarker = row.fault == Fault::EarlierMarker;
    Hold hold(dir.Path(), bMarker ? PathOld() : PathDownload(), L"read");
    ASSERT_TRUE(hold.Holding());
    std::wstring strWork = NextWorkFolder();
    Process run(CommandLine(BuiltProgram(L"quastor"), arrEarlier), strWork);
    Sleep(5000);
    run.Kill();
  }
  runThis(row.fault == Fault::EarlierMarker ? "an earlier update killed in its move aside"
                                            : "an earlier update killed in its delete of the download");
#else
  // The earlier update stopped dead before each of its system calls in turn;
  // the rows of the marker and of the done marker take the stops that left one.
  const std::string strKind = row.fault == Fault::EarlierMarker ? "__quastor_mark__" : "__quastor_done__";
  unsigned nTaken = 0;
  for (unsigned long nCall = 1;; ++nCall) {
    fs::remove_all(FsPath(strApp));
    DeleteFileW(pathReport.c_str());
    ForgetRuns();
    LayOutApp();
    WriteDownloads(contents.strEarlier);
    if (RunStoppedDeadAt(nCall, arrEarlier) != 86) break;
    std::set<std::string> setLeft = Leftovers();
    if (std::none_of(setLeft.begin(), setLeft.end(), [&](const std::string& str) { return str.rfind(strKind, 0) == 0; }))
      continue;
    ++nTaken;
    if (!runThis("the earlier update stopped before its system call " + std::to_string(nCall))) return;
  }
  EXPECT_GT(nTaken, 0u) << "no stop of the earlier update left a " << strKind << " name";
#endif
}

// The folder's lock left by a killed run of root (0600), and this update run
// as another user who may change the app's folder.
void FeatureFaultTest::RunOverOtherUsersLock() {
#ifdef _WIN32
  GTEST_SKIP() << "one user under Wine";
#else
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a lock of another user's";
  if (std::system("setpriv --reuid=nobody --regid=nogroup --clear-groups true 2>/dev/null") != 0)
    GTEST_SKIP() << "no setpriv or no user nobody here";
  LayOutApp();
  WriteDownloads(contents.strThis);
  std::vector<std::wstring> arrArgs = ThisCommand();  // writes the list before the owner changes
  std::wstring strWork = dir / L"run1";
  CreateDirectoryW(strWork.c_str(), nullptr);
  std::system(("chown -R nobody:nogroup '" + Utf8(dir.Path()) + "' && chmod 0755 '" + Utf8(dir.Path()) + "'").c_str());
  std::wstring pathLock = JoinPath(strApp, L"__quastor_lock__");
  WriteBytes(pathLock, "");
  fs::permissions(FsPath(pathLock), fs::perms(0600));
  nRuns = 0;
  int nExit = RunQuastor(arrArgs, L"/usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups -- ");
  ExpectOutcome(nExit, FollowUpStarts(expected.nStarts), {"__quastor_lock__"});
  // At once: the lock is not another run letting go.
  for (const auto& strLine : ReadRunLog(dir / L"run1"))
    EXPECT_EQ(strLine.find(L"다른 업데이트 실행 중"), std::wstring::npos) << "waited for a lock nobody holds: " << Utf8(strLine);
#endif
}

TEST_P(FeatureFaultTest, Row) {
  switch (row.fault) {
    case Fault::None: {
      LayOutApp();
      WriteDownloads(contents.strThis);
      int nExit = RunQuastor(ThisCommand());
      ExpectOutcome(nExit, FollowUpStarts(expected.nStarts));
      break;
    }
    case Fault::HeldLetGo:
    case Fault::HeldNever:
    case Fault::HeldReadSharing:
    case Fault::HeldDownload:
      LayOutApp();
      WriteDownloads(contents.strThis);
      RunHeld(row.fault == Fault::HeldDownload ? PathDownload() : PathOld(),
              row.fault == Fault::HeldReadSharing ? L"read" : L"none", row.fault == Fault::HeldLetGo ? 3000 : 0);
      break;
    case Fault::FullDisk: RunOnFullDisk(); break;
    case Fault::StopEachStep: RunStoppedAtEachStep(); break;
    case Fault::EarlierTemporary:
    case Fault::EarlierMarker:
    case Fault::EarlierDoneMarker:
    case Fault::EarlierWaitingCopy: RunAfterEarlierUpdate(); break;
    case Fault::OtherUsersLock: RunOverOtherUsersLock(); break;
  }
}

INSTANTIATE_TEST_SUITE_P(FeaturesFaults, FeatureFaultTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(NameOf(info.param.feature)) + "_" + NameOf(info.param.fault);
                         });

}  // namespace

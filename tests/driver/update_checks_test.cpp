// The keys "waitpid" and "sha256" in a whole run in this process: bad values,
// the order of the checks, the digest of the download and of its staged copy,
// and what each outcome leaves on disk.
#include "driver/run.h"
#include "driver/update.h"

#include "platform/posix/crypto_test_hooks.h"
#include "support/test_support.h"

#include <filesystem>
#include <string>
#include <vector>

using namespace quastor;
using namespace quastor::test;

namespace {

// Digests of the fixture's contents, computed with `openssl dgst -sha256`.
const std::wstring kNewDigest = L"cc9cdcae0c6d683b56cdff9d5a47068dab613a06b7029f80bdfb75a0e13f26e5";
const std::wstring kOldDigest = L"684526ddcb8adc25b16356cb59e2dbc06359fd4d61a9015948d3f4d4a2e15a16";
const char kChangedBytes[] = "changed download";
const std::wstring kChangedDigest = L"4e5303c3b50bf54923f464df74f6a3b6da2fa95bb035b0abcec57374ac3a6f8a";

std::wstring Upper(std::wstring str) {
  for (auto& ch : str)
    if (ch >= L'a' && ch <= L'f') ch = static_cast<wchar_t>(ch - L'a' + L'A');
  return str;
}

size_t g_nPauses = 0;
void CountPause(DWORD) { ++g_nPauses; }

// Rewrites the download with other content, as a second writer would.
void ChangeDownload(const wchar_t* tszPathNew) { WriteBytes(tszPathNew, kChangedBytes); }

class UpdateChecksTest : public ReplacementFilesTest {
 protected:
  void SetUp() override {
    pathSaved = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::path(dir.Path()));  // the log goes to the current folder
    g_nPauses = 0;
  }
  void TearDown() override {
    SetBeforeStagedCopyHook(nullptr);
    std::filesystem::current_path(pathSaved);
  }

  // Runs with "-enablelog", the two paths and `arrKeys`; the exit code.
  int Run(const std::vector<std::wstring>& arrKeys) {
    for (const auto& strName : LogFilesIn(dir.Path())) DeleteFileW((dir / strName).c_str());
    arrArgv = {L"quastor", L"-enablelog", L"oldpath:" + pathOld, L"newpath:" + pathNew};
    arrArgv.insert(arrArgv.end(), arrKeys.begin(), arrKeys.end());
    std::vector<const wchar_t*> arrPointers;
    for (const auto& str : arrArgv) arrPointers.push_back(str.c_str());
    return RunQuastor(static_cast<int>(arrArgv.size()), arrPointers.data(), CountPause);
  }

  std::wstring HashLines(const std::wstring& path) { return L"[Trace] 파일 해시 확인 : \"" + path + L"\""; }
  std::wstring Mismatch(const std::wstring& strActual) {
    return L"[Error] Invalid updated file hash (8). Expected : " + kNewDigest + L", Actual : " + strActual;
  }

  std::filesystem::path pathSaved;    // the current folder before the test
  std::vector<std::wstring> arrArgv;  // the arguments of the last run
};

TEST_F(UpdateChecksTest, Sha256MatchingWrongAndBadValues) {
  struct Row {
    const char* szName;
    std::wstring strKey;    // the argument
    int nExit;              // the run's exit code
    const wchar_t* tszError;  // the Error line's text after "[Error] ", or null for none
  };
  const std::wstring strWrong = kOldDigest;
  const Row kRows[] = {
      {"matching", L"sha256:" + kNewDigest, kExitDone, nullptr},
      {"matching, upper case", L"sha256:" + Upper(kNewDigest), kExitDone, nullptr},
      {"matching, mixed case", L"sha256:" + Upper(kNewDigest.substr(0, 20)) + kNewDigest.substr(20), kExitDone, nullptr},
      {"matching, quoted", L"sha256:\"" + kNewDigest + L"\"", kExitDone, nullptr},
      {"wrong", L"sha256:" + strWrong, kExitBadHash, nullptr},
      {"63 digits", L"sha256:" + kNewDigest.substr(1), kExitBadArgument, L"sha256"},
      {"65 digits", L"sha256:" + kNewDigest + L"0", kExitBadArgument, L"sha256"},
      {"not hexadecimal", L"sha256:" + kNewDigest.substr(1) + L"g", kExitBadArgument, L"sha256"},
      {"a space inside", L"sha256:" + kNewDigest.substr(0, 32) + L" " + kNewDigest.substr(33), kExitBadArgument, L"sha256"},
      {"empty", L"sha256:", kExitBadArgument, L"sha256"},
      {"key alone", L"sha256", kExitBadArgument, L"sha256"},
      {"waitpid 0", L"waitpid:0", kExitBadArgument, L"waitpid"},
      {"waitpid negative", L"waitpid:-12", kExitBadArgument, L"waitpid"},
      {"waitpid with a sign", L"waitpid:+12", kExitBadArgument, L"waitpid"},
      {"waitpid not a number", L"waitpid:12a", kExitBadArgument, L"waitpid"},
      {"waitpid beyond 32 bits", L"waitpid:4294967296", kExitBadArgument, L"waitpid"},
      {"waitpid with a space", L"waitpid: 12", kExitBadArgument, L"waitpid"},
      {"waitpid empty", L"waitpid:", kExitBadArgument, L"waitpid"},
      {"sig not base64", L"sig:MEQ*", kExitBadArgument, L"sig"},
      {"sig base64 of no DER signature", L"sig:TWFu", kExitBadArgument, L"sig"},
      {"sig empty", L"sig:", kExitBadArgument, L"sig"},
  };
  for (const auto& row : kRows) {
    WriteOldAndNew();
    int nExit = Run({row.strKey});
    EXPECT_EQ(row.nExit, nExit) << row.szName;
    EXPECT_EQ(0u, g_nPauses) << row.szName;
    EXPECT_FALSE(PathExists(pathStaged)) << row.szName << ": no staging file is left";
    ExpectedLog log;
    log.Start(arrArgv);
    if (row.nExit == kExitDone) {
      ExpectOnDisk("new", nullptr, nullptr);
      log.Line(HashLines(pathNew)).Line(L"[Trace] 파일 해시 확인 완료!");
      log.Line(L"[Trace] 파일 복사 : \"" + pathNew + L"\" => \"" + pathOld + L"\"");
      log.Line(HashLines(pathStaged)).Line(L"[Trace] 파일 해시 확인 완료!").Line(L"[Trace] 파일 복사 완료!");
      log.Move(pathOld, pathRename, 0, true).Place(pathStaged, pathOld, 0, true);
      log.Delete(pathNew, 0, true).Delete(pathRename, 0, true).End();
    } else if (row.nExit == kExitBadHash) {
      ExpectOnDisk("old", "new", nullptr);
      log.Line(HashLines(pathNew));
      log.Line(L"[Error] Invalid updated file hash (8). Expected : " + strWrong + L", Actual : " + kNewDigest);
    } else {
      ExpectOnDisk("old", "new", nullptr);
      size_t nColon = row.strKey.find(L':');
      std::wstring strValue = nColon == std::wstring::npos ? std::wstring() : row.strKey.substr(nColon + 1);
      log.Line(std::wstring(L"[Error] Invalid argument (9). Key : ") + row.tszError + L", Value : \"" + strValue + L"\". Error Code : 87");
    }
    std::vector<std::wstring> arrActual = ReadRunLog(dir.Path());
    SCOPED_TRACE(row.szName);
    ExpectSameLines(log.arrLines, arrActual);
  }
}

// Every run answers the same way: a bad oldpath (exit 3) first, then bad
// values, then the refusals of the download, then its digest.
TEST_F(UpdateChecksTest, ChecksComeInTheirOrder) {
  struct Row {
    const char* szName;
    bool bOldPathWithoutFolder;  // "oldpath" is a bare name
    bool bNewMissing;            // nothing at "newpath"
    std::vector<std::wstring> arrKeys;
    int nExit;
  };
  const Row kRows[] = {
      {"exit 3 before a bad value", true, false, {L"sha256:xyz"}, kExitBadOldPath},
      {"a bad value before a missing download", false, true, {L"sha256:xyz"}, kExitBadArgument},
      {"a bad waitpid before a good digest", false, false, {L"sha256:" + kNewDigest, L"waitpid:x"}, kExitBadArgument},
      {"a missing download before its digest", false, true, {L"sha256:" + kNewDigest}, kExitCopyFailed},
      {"the later value wins", false, false, {L"sha256:xyz", L"sha256:" + kNewDigest}, kExitDone},
  };
  for (const auto& row : kRows) {
    WriteOldAndNew();
    if (row.bNewMissing) DeleteFileW(pathNew.c_str());
    std::wstring pathOldSaved = pathOld;
    if (row.bOldPathWithoutFolder) pathOld = L"app";
    int nExit = Run(row.arrKeys);
    pathOld = pathOldSaved;
    EXPECT_EQ(row.nExit, nExit) << row.szName;
    if (row.nExit != kExitDone) ExpectOnDisk("old", row.bNewMissing ? nullptr : "new", nullptr);
  }
}

// A download that changes after its digest was checked, before it is
// copied: the staged copy fails the second check and is removed, and the old
// file was never moved; one that an earlier run had moved aside is put back.
TEST_F(UpdateChecksTest, ADownloadChangedBetweenItsCheckAndTheCopyIsNotInstalled) {
  for (bool bMovedBefore : {false, true}) {
    const char* szRow = bMovedBefore ? "old file moved aside by an earlier run" : "old file in place";
    WriteOldAndNew();
    if (bMovedBefore) {
      ASSERT_NE(FALSE, MoveFileExW(pathOld.c_str(), pathRename.c_str(), 0));
    }
    SetBeforeStagedCopyHook(ChangeDownload);
    EXPECT_EQ(kExitBadHash, Run({L"sha256:" + kNewDigest})) << szRow;
    SetBeforeStagedCopyHook(nullptr);
    EXPECT_EQ(0u, g_nPauses) << szRow;
    EXPECT_TRUE(ReadBytes(pathOld) == OldBytes()) << szRow << ": the old file is back at its path";
    EXPECT_EQ(kChangedBytes, ReadBytes(pathNew)) << szRow << ": the download stays";
    EXPECT_FALSE(PathExists(pathRename)) << szRow;
    EXPECT_FALSE(PathExists(pathStaged)) << szRow << ": the staged copy is removed";
    ExpectedLog log;
    log.Start(arrArgv).Line(HashLines(pathNew)).Line(L"[Trace] 파일 해시 확인 완료!");
    log.Line(L"[Trace] 파일 복사 : \"" + pathNew + L"\" => \"" + pathOld + L"\"");
    log.Line(HashLines(pathStaged)).Line(Mismatch(kChangedDigest));
    if (bMovedBefore) log.Move(pathRename, pathOld, 0, true);
    SCOPED_TRACE(szRow);
    ExpectSameLines(log.arrLines, ReadRunLog(dir.Path()));
  }
}

#if !defined(_WIN32)
// Without the cryptography library no digest can be checked, and nothing is
// installed (natively only: the library cannot be taken from Wine).
TEST_F(UpdateChecksTest, WithoutTheLibraryTheRunFailsClosed) {
  WriteOldAndNew();
  posix_test::SetCryptoLibraryAvailable(false);
  int nExit = Run({L"sha256:" + kNewDigest});
  posix_test::SetCryptoLibraryAvailable(true);
  EXPECT_EQ(kExitBadHash, nExit);
  ExpectOnDisk("old", "new", nullptr);
  ExpectedLog log;
  log.Start(arrArgv).Line(HashLines(pathNew)).Line(L"[Error] Invalid updated file hash (8). Error Code : 126");
  ExpectSameLines(log.arrLines, ReadRunLog(dir.Path()));
}
#endif

}  // namespace

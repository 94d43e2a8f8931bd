// Signed updates in whole runs: the keys of the installed file's resource or
// of quastor.pub beside the program, the signature of the download and of its
// staged copy, and the no-downgrade rule; against keys, signatures and
// executables made by openssl and windres when the suite was built.
#include "driver/run.h"
#include "driver/file_steps.h"
#include "driver/update.h"
#include "trust/file_hash.h"
#include "trust/trusted_keys.h"

#include "support/test_support.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace quastor;
using namespace quastor::test;

namespace {

// Fixture names are used as they stand, so a signature is found by its full file name, as in
// "app-1.2.3.5.exe.sig".
std::wstring Fixture(const std::wstring& strName) { return BuiltFile(L"signing") + L"/" + strName; }

// The signature fixture's text, as "sig:" takes it.
std::wstring SignatureText(const std::wstring& strName) {
  // The signature ends up inside one argument or one line of a list, where a newline left at its
  // end would become part of the value or break the line in two. All trailing CR and LF characters
  // go, and an empty file simply gives an empty text.
  std::string str = ReadBytes(Fixture(strName));
  while (!str.empty() && (str.back() == '\n' || str.back() == '\r')) str.pop_back();
  // Each byte becomes one wide character, which is right only because base64 text is plain ASCII.
  return std::wstring(str.begin(), str.end());
}

// Matches by prefix, so an expected text may stop before a part that varies, such as a path after
// "Key source : ". A line shorter than strStart doesn't match, while an empty strStart would match
// every line; callers with no expected line must skip the call.
bool HasLine(const std::vector<std::wstring>& arrLines, const std::wstring& strStart) {
  return std::any_of(arrLines.begin(), arrLines.end(),
                     [&](const std::wstring& str) { return str.compare(0, strStart.size(), strStart) == 0; });
}

// Counts by the same prefix rule. The " : " at the end of a prefix matters: "[Trace] 파일 서명 확인 : "
// counts the checks begun, "[Trace] 파일 서명 확인 완료!" the checks passed.
size_t CountLines(const std::vector<std::wstring>& arrLines, const std::wstring& strStart) {
  return static_cast<size_t>(std::count_if(arrLines.begin(), arrLines.end(), [&](const std::wstring& str) {
    return str.compare(0, strStart.size(), strStart) == 0;
  }));
}

// Given to the run as its pause, so that retries follow each other without waiting.
void NoPause(DWORD) {}

// A global because the hook is a plain function that gets only the download's path; a test sets it
// before it installs the hook.
std::wstring g_pathReplacement;  // what the hook below puts at the download's name
void ReplaceDownload(const wchar_t* tszPathNew) { WriteBytes(tszPathNew, ReadBytes(g_pathReplacement)); }

// Runs the updater inside the test process. The current folder and the staged-copy hook belong to
// the whole process, so SetUp and TearDown must leave both as they were for the tests that follow.
class SignedUpdateTest : public TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PathExists(Fixture(L"app-1.2.3.4.exe"))) << "no signing fixtures beside the test program";
    ASSERT_FALSE(PathExists(BuiltFile(L"quastor.pub"))) << "a quastor.pub beside the suites would be trusted by every run";
    // Has to be read before the folder is changed on the next line, or TearDown would have nothing
    // to go back to.
    pathSaved = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::path(dir.Path()));  // the log goes to the current folder
  }
  void TearDown() override {
    // Cleared here and not in the test's body, so that a test that ends early on a failed ASSERT
    // does not pass its hook on to the next one.
    SetBeforeStagedCopyHook(nullptr);
    std::filesystem::current_path(pathSaved);
  }

  // Runs with "-enablelog" and `arrKeys`; the exit code, with the log's lines in arrLog.
  int Run(const std::vector<std::wstring>& arrKeys) {
    // Logs of earlier runs go first, so that arrLog holds the lines of this run alone and
    // CountLines does not add up several rows.
    for (const auto& strName : LogFilesIn(dir.Path())) DeleteFileW((dir / strName).c_str());
    std::vector<std::wstring> arrArgv = {L"quastor", L"-enablelog"};
    arrArgv.insert(arrArgv.end(), arrKeys.begin(), arrKeys.end());
    // The pointers borrow the characters of arrArgv, so they are taken only once it is complete: a
    // later insert could move the strings and leave them dangling.
    std::vector<const wchar_t*> arrPointers;
    for (const auto& str : arrArgv) arrPointers.push_back(str.c_str());
    int nExit = RunQuastor(static_cast<int>(arrArgv.size()), arrPointers.data(), NoPause);
    arrLog = ReadRunLog(dir.Path());
    return nExit;
  }

  std::filesystem::path pathSaved;
  // Replaced by each call of Run, so a test looks at it before it starts the next run.
  std::vector<std::wstring> arrLog;
};

// STATUS_INVALID_SIGNATURE, 0xC000A000, printed as a signed 32-bit number: 3221266432 - 4294967296
// = -1073700864. A missing signature is logged with 1168 instead, so the two refusals can be told
// apart.
const wchar_t kWrongSignatureLine[] = L"[Error] Invalid updated file signature (8). Error Code : -1073700864";

// Lays out each row's pair of files afresh, runs the update on them and compares the exit code,
// the files left on disk and the log. Most refusals differ from the "valid" row in one respect,
// which ties the exit code to that cause.
TEST_F(SignedUpdateTest, OneFile) {
  std::string strChanged = ReadBytes(Fixture(L"app-1.2.3.5.exe"));
  // Flipping the lowest bit always gives a different byte, and the size stays the same, so only a
  // check of the content can notice the change.
  strChanged[strChanged.size() - 1] = static_cast<char>(strChanged.back() ^ 0x01);
  WriteBytes(dir / L"changed.exe", strChanged);
  // The digest of the unchanged release, for the row that gives both "sha256" and "sig": both must
  // hold there, and the next row shows that a good signature does not make up for a wrong digest.
  Sha256Digest digest = {};
  ASSERT_TRUE(HashFileSha256(Fixture(L"app-1.2.3.5.exe").c_str(), digest));
  struct Row {
    const char* szName;
    std::wstring pathOld;        // the installed file's content
    std::wstring pathNew;        // the download's
    std::vector<std::wstring> arrKeys;
    int nExit;
    std::wstring strLine;        // a line the log holds, or empty
  } arrRows[] = {
      {"valid", Fixture(L"app-1.2.3.4.exe"), Fixture(L"app-1.2.3.5.exe"), {L"sig:" + SignatureText(L"app-1.2.3.5.exe.sig")},
       kExitDone, L"[Trace] 서명 키 : 1개"},
      {"one byte of the file changed", Fixture(L"app-1.2.3.4.exe"), dir / L"changed.exe",
       {L"sig:" + SignatureText(L"app-1.2.3.5.exe.sig")}, kExitBadHash, kWrongSignatureLine},
      {"the signature of another file", Fixture(L"app-1.2.3.4.exe"), Fixture(L"app-1.2.3.5.exe"),
       {L"sig:" + SignatureText(L"app-1.2.4.0.exe.sig")}, kExitBadHash, kWrongSignatureLine},
      {"signed by a key not trusted", Fixture(L"app-1.2.3.4.exe"), Fixture(L"payload.bin"),
       {L"sig:" + SignatureText(L"payload.untrusted.sig")}, kExitBadHash, kWrongSignatureLine},
      {"keys in force and no sig", Fixture(L"app-1.2.3.4.exe"), Fixture(L"app-1.2.3.5.exe"), {}, kExitBadHash,
       L"[Error] Invalid updated file signature (8). Error Code : 1168"},
      {"the key resource malformed", Fixture(L"app-badkey.exe"), Fixture(L"app-1.2.3.5.exe"),
       {L"sig:" + SignatureText(L"app-1.2.3.5.exe.sig")}, kExitBadHash,
       L"[Error] Invalid updated file signature (8). Key source : "},
      {"no key anywhere", Fixture(L"app-nokey.exe"), Fixture(L"app-1.2.3.5.exe"), {}, kExitDone, L""},
      {"no key, a signature given", Fixture(L"app-nokey.exe"), Fixture(L"app-1.2.3.5.exe"),
       {L"sig:" + SignatureText(L"app-1.2.3.5.exe.sig")}, kExitDone, L"[Trace] 서명 키 없음. 서명 확인 생략..."},
      {"a lower version", Fixture(L"app-1.2.3.4.exe"), Fixture(L"app-1.2.3.3.exe"),
       {L"sig:" + SignatureText(L"app-1.2.3.3.exe.sig")}, kExitBadHash,
       L"[Error] Invalid updated file version (8). Installed : 1.2.3.4, Updated : 1.2.3.3"},
      {"the same version again", Fixture(L"app-1.2.3.4.exe"), Fixture(L"app-1.2.3.4.exe"),
       {L"sig:" + SignatureText(L"app-1.2.3.4.exe.sig")}, kExitDone, L"[Trace] 파일 서명 확인 완료!"},
      {"a higher version, trusted by the second of two keys", Fixture(L"app-both.exe"), Fixture(L"app-2.0.0.0.exe"),
       {L"sig:" + SignatureText(L"app-2.0.0.0.exe.sig")}, kExitDone, L"[Trace] 서명 키 : 2개"},
      {"a digest and a signature", Fixture(L"app-1.2.3.4.exe"), Fixture(L"app-1.2.3.5.exe"),
       {L"sha256:" + Sha256Text(digest), L"sig:" + SignatureText(L"app-1.2.3.5.exe.sig")}, kExitDone,
       L"[Trace] 파일 해시 확인 완료!"},
      {"a wrong digest, a good signature", Fixture(L"app-1.2.3.4.exe"), Fixture(L"app-1.2.3.5.exe"),
       {L"sha256:" + std::wstring(64, L'0'), L"sig:" + SignatureText(L"app-1.2.3.5.exe.sig")}, kExitBadHash,
       L"[Error] Invalid updated file hash (8). Expected : "},
  };
  const std::wstring pathOld = dir / L"app.exe", pathNew = dir / L"app.new";
  for (const Row& row : arrRows) {
    // Both contents are kept in memory because a successful run replaces the installed file and
    // removes the download, leaving nothing on disk to compare with.
    const std::string strOld = ReadBytes(row.pathOld), strNew = ReadBytes(row.pathNew);
    WriteBytes(pathOld, strOld);
    WriteBytes(pathNew, strNew);
    std::vector<std::wstring> arrKeys = {L"oldpath:" + pathOld, L"newpath:" + pathNew, L"silent:1"};
    arrKeys.insert(arrKeys.end(), row.arrKeys.begin(), row.arrKeys.end());
    EXPECT_EQ(row.nExit, Run(arrKeys)) << row.szName;
    // There is no state in between: the installed file holds all of the new bytes after kExitDone
    // and all of the old ones after any refusal.
    EXPECT_EQ(row.nExit == kExitDone ? strNew : strOld, ReadBytes(pathOld)) << row.szName << ": the installed file";
    // The download is used up by a successful run and stays where it is after a refused one.
    EXPECT_EQ(row.nExit != kExitDone, PathExists(pathNew)) << row.szName << ": the download";
    // Neither the staged copy nor the old file moved aside may remain, whatever the outcome.
    EXPECT_FALSE(PathExists(dir / L"__quastor_new__app.exe")) << row.szName;
    EXPECT_FALSE(PathExists(dir / L"__quastor_temp__app.exe")) << row.szName;
    // An empty strLine has to be skipped, since as a prefix it would match any line and check
    // nothing.
    if (!row.strLine.empty()) EXPECT_TRUE(HasLine(arrLog, row.strLine)) << row.szName << ": no line " << Utf8(row.strLine);
    // A successful run with keys in force starts two signature checks. The row without a key is
    // left out by its log line, because its signature is given but never checked.
    if (row.nExit == kExitDone && !row.arrKeys.empty() && row.strLine != L"[Trace] 서명 키 없음. 서명 확인 생략...") {
      EXPECT_EQ(2u, CountLines(arrLog, L"[Trace] 파일 서명 확인 : ")) << row.szName << ": the download and its staged copy";
    }
    // Holds for the "no key anywhere" row only. The prefix stops after the first word, so it rules
    // out the line that counts the keys as well as the one that says the check is skipped.
    if (row.arrKeys.empty() && row.nExit == kExitDone) {
      EXPECT_FALSE(HasLine(arrLog, L"[Trace] 서명")) << row.szName << ": no key and no signature: no line of them";
    }
    DeleteFileW(pathOld.c_str());
    DeleteFileW(pathNew.c_str());
  }
}

// The staged copy is checked again: a download rewritten after its check
// (here by a validly signed other release) is never installed, and the old
// file is back in place.
TEST_F(SignedUpdateTest, ADownloadChangedBetweenTheTwoChecksIsNotInstalled) {
  const std::wstring pathOld = dir / L"app.exe", pathNew = dir / L"app.new";
  WriteBytes(pathOld, ReadBytes(Fixture(L"app-1.2.3.4.exe")));
  WriteBytes(pathNew, ReadBytes(Fixture(L"app-1.2.3.5.exe")));
  g_pathReplacement = Fixture(L"app-2.0.0.0.exe");
  SetBeforeStagedCopyHook(ReplaceDownload);
  EXPECT_EQ(kExitBadHash, Run({L"oldpath:" + pathOld, L"newpath:" + pathNew, L"silent:1",
                               L"sig:" + SignatureText(L"app-1.2.3.5.exe.sig")}));
  EXPECT_EQ(ReadBytes(Fixture(L"app-1.2.3.4.exe")), ReadBytes(pathOld));
  EXPECT_FALSE(PathExists(dir / L"__quastor_new__app.exe"));
  // Exactly one pass proves that the swap came after the first check. With none, the download
  // itself would have been refused and the staged copy never tested.
  EXPECT_EQ(1u, CountLines(arrLog, L"[Trace] 파일 서명 확인 완료!")) << "the download passed, its staged copy did not";
  EXPECT_TRUE(HasLine(arrLog, kWrongSignatureLine));
}

// A list is one update: one line whose signature does not match leaves every
// file untouched, and a "sig" for the whole list is refused.
TEST_F(SignedUpdateTest, AListWithOneBadLineLeavesAllUntouched) {
  CreateDirectoryW((dir / L"app").c_str(), nullptr);
  const std::wstring pathA = JoinPath(dir / L"app", L"a.exe"), pathB = JoinPath(dir / L"app", L"b.exe");
  const std::wstring pathNewA = dir / L"a.new", pathNewB = dir / L"b.new";
  const std::wstring pathList = dir / L"update.list";
  // Writes both installed files, both downloads and the list anew, so that each of the three runs
  // below starts from the same state, whatever the one before it replaced or removed.
  auto Lay = [&](const std::wstring& strSignatureB) {
    WriteBytes(pathA, ReadBytes(Fixture(L"app-1.2.3.4.exe")));
    WriteBytes(pathB, ReadBytes(Fixture(L"app-nokey.exe")));
    WriteBytes(pathNewA, ReadBytes(Fixture(L"app-1.2.3.5.exe")));
    WriteBytes(pathNewB, ReadBytes(Fixture(L"app-1.2.4.0.exe")));
    // A line's fields are separated by tabs and the signature is the fourth, so the empty third
    // field must keep its tab; without it the signature would be read as the third.
    WriteBytes(pathList, Utf8(pathA + L"\t" + pathNewA + L"\t\t" + SignatureText(L"app-1.2.3.5.exe.sig") + L"\n" + pathB +
                              L"\t" + pathNewB + L"\t\t" + strSignatureB + L"\n"));
  };
  Lay(SignatureText(L"app-1.2.3.3.exe.sig"));
  EXPECT_EQ(kExitBadHash, Run({L"list:" + pathList, L"silent:1"}));
  EXPECT_EQ(ReadBytes(Fixture(L"app-1.2.3.4.exe")), ReadBytes(pathA));
  EXPECT_EQ(ReadBytes(Fixture(L"app-nokey.exe")), ReadBytes(pathB));
  EXPECT_TRUE(PathExists(pathNewA) && PathExists(pathNewB));
  EXPECT_TRUE(HasLine(arrLog, kWrongSignatureLine));

  // The key of a.exe's resource is in force for b.exe too, whose own file has none.
  Lay(SignatureText(L"app-1.2.4.0.exe.sig"));
  EXPECT_EQ(kExitDone, Run({L"list:" + pathList, L"silent:1"}));
  EXPECT_EQ(ReadBytes(Fixture(L"app-1.2.3.5.exe")), ReadBytes(pathA));
  EXPECT_EQ(ReadBytes(Fixture(L"app-1.2.4.0.exe")), ReadBytes(pathB));

  // The run above installed both files and used up their downloads. With the list valid again, the
  // extra "sig" is the only thing left that can cause the refusal.
  Lay(SignatureText(L"app-1.2.4.0.exe.sig"));
  EXPECT_EQ(kExitBadArgument, Run({L"list:" + pathList, L"silent:1", L"sig:" + SignatureText(L"app-1.2.4.0.exe.sig")}));
  EXPECT_EQ(ReadBytes(Fixture(L"app-1.2.3.4.exe")), ReadBytes(pathA));
}

// Keys only in quastor.pub beside the program: a copy of the program in the
// test's folder, the key file beside it; the result file names the check.
TEST_F(SignedUpdateTest, KeysOnlyInTheKeyFileBesideTheProgram) {
  // The key file is looked for beside the running program, and SetUp forbids one beside the
  // suites. So this test starts a copy of the program as a process of its own instead of calling
  // Run.
  const std::wstring pathProgram = dir / ProgramFileName(L"quastor");
  WriteBytes(pathProgram, ReadBytes(BuiltProgram(L"quastor")));
#ifndef _WIN32
  // The copy was written as plain bytes and so has no execute permission yet; without this it
  // could not be started.
  std::filesystem::permissions(FsPath(pathProgram), std::filesystem::perms::owner_all);
#endif
  WriteBytes(dir / L"quastor.pub", ReadBytes(Fixture(L"trusted.pub")));
  const std::wstring pathOld = dir / L"data.bin", pathNew = dir / L"data.new", pathResult = dir / L"result.json";
  struct Row {
    const char* szName;
    std::wstring strSignature;  // the "sig" value, or empty for none
    int nExit;
    const char* szMessage;      // the result file's message
    std::int64_t nErrorCode;
  } arrRows[] = {
      {"signed", SignatureText(L"payload.sig"), kExitDone, "", 0},
      {"not signed", L"", kExitBadHash, "Invalid updated file signature(8)", 1168},
      {"signed by another key", SignatureText(L"payload.untrusted.sig"), kExitBadHash,
       "Invalid updated file signature(8)", static_cast<std::int32_t>(STATUS_INVALID_SIGNATURE)},
  };
  for (const Row& row : arrRows) {
    // Plain text carries no key resource, so the only keys in force are those of quastor.pub.
    WriteBytes(pathOld, "installed data, no executable");
    WriteBytes(pathNew, ReadBytes(Fixture(L"payload.bin")));
    // Otherwise a run that wrote no result file could pass on the one left by the row before.
    DeleteFileW(pathResult.c_str());
    // The command line is a single string, so each argument with a path in it is quoted in case
    // the temporary folder's name has a space.
    std::wstring strLine = QuoteArgument(pathProgram) + L" " + QuoteArgument(L"oldpath:" + pathOld) + L" " +
                           QuoteArgument(L"newpath:" + pathNew) + L" silent:1 " + QuoteArgument(L"result:" + pathResult);
    // The key is left out altogether when there is no signature: an empty "sig:" is refused as a
    // bad argument, which is a different outcome from a missing signature. Base64 has no spaces,
    // so the value needs no quotes.
    if (!row.strSignature.empty()) strLine += L" sig:" + row.strSignature;
    EXPECT_EQ(static_cast<DWORD>(row.nExit), RunProgram(strLine, dir.Path())) << row.szName;
    EXPECT_EQ(row.nExit == kExitDone ? ReadBytes(Fixture(L"payload.bin")) : std::string("installed data, no executable"),
              ReadBytes(pathOld))
        << row.szName;
    // With exceptions turned off, broken JSON gives a discarded value that is no object. The
    // ASSERT below then names the row, and it also guards the value() calls, which throw on
    // anything but an object.
    nlohmann::json result = nlohmann::json::parse(ReadBytes(pathResult), nullptr, false);
    ASSERT_TRUE(result.is_object()) << row.szName;
    EXPECT_EQ(row.nExit == kExitDone ? "done" : "verify", result.value("step", "")) << row.szName;
    EXPECT_EQ(row.szMessage, result.value("message", "")) << row.szName;
    // The narrowing to 32 bits accepts the code in either form: 3221266432 and -1073700864 both
    // become -1073700864, the row's number.
    EXPECT_EQ(row.nErrorCode, static_cast<std::int32_t>(result.value("errorCode", std::int64_t(0)))) << row.szName;
  }
#ifndef _WIN32
  // Planted where every user may write: the key file is never trusted, and
  // every download is refused, signed or not, before anything is touched.
  std::filesystem::permissions(FsPath(dir.Path()), std::filesystem::perms::all);
  WriteBytes(pathOld, "installed data, no executable");
  WriteBytes(pathNew, ReadBytes(Fixture(L"payload.bin")));
  // The same payload and signature as in the "signed" row that succeeded, so the folder's
  // permissions alone account for the refusal.
  std::wstring strLine = QuoteArgument(pathProgram) + L" -enablelog " + QuoteArgument(L"oldpath:" + pathOld) + L" " +
                         QuoteArgument(L"newpath:" + pathNew) + L" silent:1 sig:" + SignatureText(L"payload.sig");
  EXPECT_EQ(static_cast<DWORD>(kExitBadHash), RunProgram(strLine, dir.Path()));
  // Taken back before the checks, so that the folder is closed to others again whatever they find.
  std::filesystem::permissions(FsPath(dir.Path()), std::filesystem::perms::owner_all);
  EXPECT_EQ("installed data, no executable", ReadBytes(pathOld));
  EXPECT_TRUE(HasLine(ReadRunLog(dir.Path()), L"[Error] Invalid updated file signature (8). Key source : \"" +
                                                  JoinPath(dir.Path(), L"quastor.pub") +
                                                  L"\", Line : 0, the key file's place can be changed by others. "
                                                  L"Error Code : 5"));
#endif
}

// Each line's keys are its own: another signer's program in the same list
// (replaced or deleted) lends its key to no other line, and a file that
// carries keys is replaced only by one that carries keys too.
TEST_F(SignedUpdateTest, NoFileLendsItsKeysToAnother) {
  const std::wstring pathApp = dir / L"app.exe", pathTool = dir / L"tool.exe";
  const std::wstring pathNewApp = dir / L"app.new", pathNewTool = dir / L"tool.new", pathList = dir / L"update.list";
  // tszToolLine chooses the form of the run: "replace" and "delete" make a list of two lines, null
  // a single update through "oldpath", "newpath" and "sig".
  struct Row {
    const char* szName;
    const wchar_t* tszApp;         // the installed app.exe
    const wchar_t* tszNewApp;      // its download
    const wchar_t* tszSignature;   // the download's signature fixture
    const wchar_t* tszToolLine;    // the list's line for tool.exe (another signer's program), or null: one file
    int nExit;
    std::wstring strLine;          // a line the log holds
  } arrRows[] = {
      {"another signer's program replaced in the same list", L"app-1.2.3.4.exe", L"app-1.2.3.5.exe",
       L"app-1.2.3.5.exe.untrusted.sig", L"replace", kExitBadHash, kWrongSignatureLine},
      {"another signer's program deleted in the same list", L"app-1.2.3.4.exe", L"app-1.2.3.5.exe",
       L"app-1.2.3.5.exe.untrusted.sig", L"delete", kExitBadHash, kWrongSignatureLine},
      {"the vendor's signature with the other program in the list", L"app-1.2.3.4.exe", L"app-1.2.3.5.exe",
       L"app-1.2.3.5.exe.sig", L"delete", kExitDone, L"[Trace] 파일 서명 확인 완료!"},
      {"a signed release without the key resource", L"app-1.2.3.4.exe", L"app-nokey-1.2.3.5.exe",
       L"app-nokey-1.2.3.5.exe.sig", nullptr, kExitBadHash,
       L"[Error] Invalid updated file signature (8). Key source : \"" + pathNewApp +
           L"\", Line : 0, the new file carries no key. Error Code : 1814"},
      {"no key before, none after", L"app-nokey.exe", L"app-nokey-1.2.3.5.exe", L"app-nokey-1.2.3.5.exe.sig", nullptr,
       kExitDone, L"[Trace] 서명 키 없음. 서명 확인 생략..."},
  };
  for (const Row& row : arrRows) {
    const std::string strApp = ReadBytes(Fixture(row.tszApp)), strNewApp = ReadBytes(Fixture(row.tszNewApp));
    const std::string strTool = ReadBytes(Fixture(L"tool-untrusted.exe"));
    WriteBytes(pathApp, strApp);
    WriteBytes(pathNewApp, strNewApp);
    WriteBytes(pathTool, strTool);
    WriteBytes(pathNewTool, ReadBytes(Fixture(L"payload.bin")));
    std::vector<std::wstring> arrKeys = {L"silent:1"};
    if (row.tszToolLine) {
      // A deletion needs only the word and the path. A replacement has the same four fields as the
      // line for app.exe, with the tool's payload signed by the tool's own signer, so that this
      // line gives no reason for a refusal.
      std::wstring strToolLine = std::wstring(row.tszToolLine) == L"delete"
                                     ? L"delete\t" + pathTool
                                     : pathTool + L"\t" + pathNewTool + L"\t\t" + SignatureText(L"payload.untrusted.sig");
      WriteBytes(pathList, Utf8(pathApp + L"\t" + pathNewApp + L"\t\t" + SignatureText(row.tszSignature) + L"\n" +
                                strToolLine + L"\n"));
      arrKeys.push_back(L"list:" + pathList);
    } else {
      arrKeys.push_back(L"oldpath:" + pathApp);
      arrKeys.push_back(L"newpath:" + pathNewApp);
      arrKeys.push_back(L"sig:" + SignatureText(row.tszSignature));
    }
    EXPECT_EQ(row.nExit, Run(arrKeys)) << row.szName;
    bool bDone = row.nExit == kExitDone;
    // Compared inside EXPECT_TRUE so that a failure prints the row's name and not the bytes of two
    // executables.
    EXPECT_TRUE(ReadBytes(pathApp) == (bDone ? strNewApp : strApp)) << row.szName << ": app.exe";
    // tool.exe may be gone only in the row whose list succeeds and deletes it. After a refused
    // list it must still be there, which shows that the deletion is not carried out ahead of the
    // checks.
    EXPECT_EQ(bDone && row.tszToolLine && std::wstring(row.tszToolLine) == L"delete", !PathExists(pathTool))
        << row.szName << ": tool.exe";
    EXPECT_EQ(!bDone, PathExists(pathNewApp)) << row.szName << ": the download";
    EXPECT_TRUE(HasLine(arrLog, row.strLine)) << row.szName << ": no line " << Utf8(row.strLine);
  }
}

// The installed file read while another process has it. Under Wine a helper
// holds it open without sharing; natively, where share modes bind nothing,
// the read is refused as Windows refuses it. A byte-range lock (which Wine
// ignores for reads) and a read that fails for another reason are injected
// in both builds.
std::wstring g_pathHeld;             // the installed file the rows hold
// Zero means that nothing is injected and reads go through.
DWORD g_dwInjected = 0;              // what its reads fail with while held
unsigned g_nPauses = 0;              // pauses taken so far
unsigned g_nReleaseAfter = 0;        // the pause that lets it go; 0: never
std::unique_ptr<Holder> g_pHolder;   // the real holder, under Wine

// Ends either kind of hold, and does no harm when nothing is held. It is called from a pause and
// again after every run, so a hold that is never released does not reach the next row.
void LetGo() {
  g_dwInjected = 0;
  g_pHolder.reset();
}

// Counts first and compares after, so the file is released once, within the chosen pause. With
// g_nReleaseAfter at 3, pauses 1 and 2 change nothing, the third lets go, the next try succeeds
// and the count stays at 3. Zero is never reached, because the count is at least 1 by then.
void PauseThenMaybeLetGo(DWORD) {
  if (++g_nPauses == g_nReleaseAfter) LetGo();
}

// The run may give the old file's name relative to its folder, which it
// works in: the hook compares the names in their folders.
DWORD RefuseHeldRead(const wchar_t* tszPath) {
  // Returns the error the read should fail with, or 0 to let it through. The name check keeps the
  // list's second file, data.bin, readable while app.exe is held.
  return g_dwInjected != 0 && NameInFolder(tszPath) == NameInFolder(g_pathHeld) ? g_dwInjected : 0;
}

TEST_F(SignedUpdateTest, AnInstalledFileInUseIsWaitedForAsTheMoveIs) {
  enum class Hold { Sharing, Lock, Other };
  struct Row {
    const char* szName;
    const wchar_t* tszOld;   // the installed file's fixture
    Hold hold;
    unsigned nReleaseAfter;  // the pause after which the holder lets go; 0: never
    std::vector<std::wstring> arrExtra;
    bool bList;              // a list of this file and a second one
    int nExit;
    std::wstring strLine;    // a line the log holds
  } arrRows[] = {
      {"held without sharing, let go during the retries", L"app-nokey.exe", Hold::Sharing, 3, {}, false, kExitDone,
       L"[Trace] 파일 읽기 완료!"},
      {"held without sharing to the last try", L"app-nokey.exe", Hold::Sharing, 0, {}, false, kExitMoveFailed,
       L"[Error] Invalid old file path (4). Error Code : 32"},
      {"the same with rollback", L"app-nokey.exe", Hold::Sharing, 0, {L"rollback:1"}, false, kExitMoveFailed,
       L"[Error] Invalid old file path (4). Error Code : 32"},
      {"the same with reboot: never scheduled unread", L"app-nokey.exe", Hold::Sharing, 0, {L"reboot:1"}, false,
       kExitMoveFailed, L"[Error] Invalid old file path (4). Error Code : 32"},
      {"a list whose first installed file is held", L"app-nokey.exe", Hold::Sharing, 0, {}, true, kExitMoveFailed,
       L"[Error] Invalid old file path (4). Error Code : 32"},
      {"a list, let go during the retries", L"app-nokey.exe", Hold::Sharing, 2, {}, true, kExitDone,
       L"[Trace] 파일 읽기 완료!"},
      {"a signed exe under a byte-range lock to the last try: no unsigned install", L"app-1.2.3.4.exe", Hold::Lock, 0,
       {}, false, kExitMoveFailed, L"[Error] Invalid old file path (4). Error Code : 33"},
      {"a signed exe whose lock goes: its key is in force", L"app-1.2.3.4.exe", Hold::Lock, 1, {}, false, kExitBadHash,
       L"[Error] Invalid updated file signature (8). Error Code : 1168"},
      {"a read that fails otherwise is no missing key", L"app-nokey.exe", Hold::Other, 0, {}, false, kExitBadHash,
       L"[Error] Invalid updated file signature (8). Key source : "},
  };
  const std::wstring pathOld = dir / L"app.exe", pathNew = dir / L"app.new";
  const std::wstring pathOld2 = dir / L"data.bin", pathNew2 = dir / L"data.new", pathList = dir / L"update.list";
  const std::string strNew = ReadBytes(Fixture(L"app-1.2.3.5.exe"));
  // Stays installed for all rows; it does nothing until a row sets g_dwInjected.
  SetInstalledReadHookForTests(RefuseHeldRead);
  for (const Row& row : arrRows) {
    const std::string strOld = ReadBytes(Fixture(row.tszOld));
    WriteBytes(pathOld, strOld);
    WriteBytes(pathNew, strNew);
    WriteBytes(pathOld2, "old data");
    WriteBytes(pathNew2, "new data");
    // The lines have two fields and no signature, which is enough because the list rows install
    // over app-nokey.exe and data.bin, neither of which brings a key into force.
    WriteBytes(pathList, Utf8(pathOld + L"\t" + pathNew + L"\n" + pathOld2 + L"\t" + pathNew2 + L"\n"));
    std::vector<std::wstring> arrKeys = {L"silent:1"};
    if (row.bList) {
      arrKeys.push_back(L"list:" + pathList);
    } else {
      arrKeys.push_back(L"oldpath:" + pathOld);
      arrKeys.push_back(L"newpath:" + pathNew);
    }
    arrKeys.insert(arrKeys.end(), row.arrExtra.begin(), row.arrExtra.end());
    // The path, the count and the release point must be set before the hold begins, as the hook
    // and the pause read them during the run.
    g_pathHeld = pathOld;
    g_nPauses = 0;
    g_nReleaseAfter = row.nReleaseAfter;
#ifdef _WIN32
    if (row.hold == Hold::Sharing) {
      // Marker files left by an earlier row's holder must not be taken for those of the new one.
      DeleteFileW((dir / L"holder_ready").c_str());
      DeleteFileW((dir / L"holder_release").c_str());
      g_pHolder.reset(new Holder(dir, pathOld, L"none"));
      // The run may start only when the file is really held; otherwise the first read would
      // succeed and the row would test nothing.
      ASSERT_TRUE(g_pHolder->Holding()) << row.szName;
    }
#else
    // Windows error 32, which the rows expect in the log; the lock violation below is 33.
    if (row.hold == Hold::Sharing) g_dwInjected = ERROR_SHARING_VIOLATION;
#endif
    if (row.hold == Hold::Lock) g_dwInjected = ERROR_LOCK_VIOLATION;
    if (row.hold == Hold::Other) g_dwInjected = ERROR_IO_DEVICE;
    // Run is not used here because it passes NoPause, while these rows need the pause that counts
    // and releases.
    std::vector<std::wstring> arrArgv = {L"quastor", L"-enablelog"};
    arrArgv.insert(arrArgv.end(), arrKeys.begin(), arrKeys.end());
    std::vector<const wchar_t*> arrPointers;
    for (const auto& str : arrArgv) arrPointers.push_back(str.c_str());
    for (const auto& strName : LogFilesIn(dir.Path())) DeleteFileW((dir / strName).c_str());
    int nExit = RunQuastor(static_cast<int>(arrArgv.size()), arrPointers.data(), PauseThenMaybeLetGo);
    arrLog = ReadRunLog(dir.Path());
    // Must come before the checks and the next row's setup: they read and write the installed
    // file, which a holder that is still there would block.
    LetGo();
    EXPECT_EQ(row.nExit, nExit) << row.szName;
    bool bDone = row.nExit == kExitDone;
    EXPECT_TRUE(ReadBytes(pathOld) == (bDone ? strNew : strOld)) << row.szName << ": the installed file";
    EXPECT_EQ(!bDone, PathExists(pathNew)) << row.szName << ": the download";
    // In the list whose first file stays held, data.bin could be replaced at any time, yet it must
    // keep its old bytes, since a list is installed as a whole or not at all.
    if (row.bList) EXPECT_EQ(bDone ? "new data" : "old data", ReadBytes(pathOld2)) << row.szName;
    for (const wchar_t* tszLeft : {L"__quastor_new__app.exe", L"__quastor_temp__app.exe", L"__quastor_new__data.bin",
                                   L"__quastor_temp__data.bin"})
      EXPECT_FALSE(PathExists(dir / tszLeft)) << row.szName << ": " << Utf8(tszLeft);
    EXPECT_TRUE(HasLine(arrLog, row.strLine)) << row.szName << ": no line " << Utf8(row.strLine);
    if (row.hold == Hold::Other) {
      // Waiting helps only against another process that may let go. A device error goes straight
      // to the refusal, and is not taken to mean that the file carries no key.
      EXPECT_EQ(0u, g_nPauses) << row.szName << ": an error that is no holder is not retried";
    } else {
      EXPECT_TRUE(HasLine(arrLog, L"[Trace] 설치된 파일 읽기 : \"")) << row.szName;
      // A hold that never ends uses up all 15 pauses. One released in pause n succeeds on the try
      // after it, so exactly n are counted, such as 2 for the list that is let go.
      EXPECT_EQ(row.nReleaseAfter == 0 ? 15u : row.nReleaseAfter, g_nPauses)
          << row.szName << ": the move's pause and limit";
    }
  }
  // The hook is global, so without this it would stay in force for later tests.
  SetInstalledReadHookForTests(nullptr);
}

}  // namespace

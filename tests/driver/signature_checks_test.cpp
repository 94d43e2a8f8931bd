// The checks of a download while trusted keys are in force: its signature,
// by the digest a run already has or by a hash of its own, and the
// no-downgrade rule, with the lines each writes; against keys, signatures and
// executables made by openssl and windres when the suite was built.
#include "driver/update_checks.h"

#include "support/test_support.h"

#include <string>
#include <vector>

using namespace quastor;
using namespace quastor::test;

namespace {

// The separator is "/" on every platform, since Windows file calls accept it as well.
std::wstring Fixture(const std::wstring& strName) { return BuiltFile(L"signing") + L"/" + strName; }

// The line ending is stripped before parsing, so the parser sees the signature text alone.
// Widening byte by byte is right only for ASCII text. A parse failure is not fatal here: the test
// is marked failed, but the caller still gets a signature back and goes on.
EcdsaSignature SignatureOf(const std::wstring& strFixture) {
  std::string strText = ReadBytes(Fixture(strFixture));
  while (!strText.empty() && (strText.back() == '\n' || strText.back() == '\r')) strText.pop_back();
  EcdsaSignature signature = {};
  EXPECT_TRUE(ParseSignatureText(std::wstring(strText.begin(), strText.end()), signature)) << Utf8(strFixture);
  return signature;
}

// A test with a log of its own in its folder, read back as a run's log.
class SignatureChecksTest : public TempDirTest {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so missing fixtures give this one
  // message and not a failure for each row.
  void SetUp() override {
    ASSERT_TRUE(PathExists(Fixture(L"trusted.pub"))) << "no signing fixtures beside the test program";
    OpenLog();
  }
  // Starts an empty log, and tests call it again for each row so that the lines of one row do not
  // mix with another's. The logger is closed before the deletion because Windows normally refuses
  // to delete a file that is open.
  void OpenLog() {
    logger.Close();
    for (const auto& strName : LogFilesIn(dir.Path())) DeleteFileW((dir / strName).c_str());
    // A fatal assertion leaves only this method. A test that calls it in a loop would still run on
    // with a closed log, and its line comparison would then fail.
    ASSERT_TRUE(logger.Open(dir / L"_replace_log_2026-01-01 00h 00m 00s.log", true, true));
    logger.SetLineBreak(true);
    logger.SetTimePrefix(true);
    logger.SetLevelPrefix(true);
  }
  // Closes the log before reading it back, so nothing logged after this call is recorded until
  // OpenLog runs again.
  std::vector<std::wstring> Lines() {
    logger.Close();
    return ReadRunLog(dir.Path());
  }

  Logger logger;
};

TEST_F(SignatureChecksTest, SignatureByTheDigestGivenOrByItsOwnHash) {
  TrustedKeys keys = LoadTrustedKeys(Fixture(L"app-1.2.3.4.exe"), L"");
  // The state must be Keys before the verifier is started, since the rows below need at least one
  // trusted key to check against.
  ASSERT_EQ(static_cast<int>(KeyState::Keys), static_cast<int>(keys.state));
  SignatureVerifier verifier;
  ASSERT_TRUE(verifier.Start(keys.arrKeys)) << GetLastError();
  const std::wstring pathPayload = Fixture(L"payload.bin");
  Sha256Digest digestPayload = {};
  ASSERT_TRUE(HashFileSha256(pathPayload.c_str(), digestPayload));
  Sha256Digest digestOther = digestPayload;
  // Flipping one bit is enough to make this the digest of different content, while the file on
  // disk stays the one that was signed.
  digestOther[0] ^= 1;
  const EcdsaSignature sigGood = SignatureOf(L"payload.sig");
  const EcdsaSignature sigUntrusted = SignatureOf(L"payload.untrusted.sig");

  struct Row {
    const char* szName;
    std::wstring path;
    // Null makes the check hash the file itself. A digest given here is used as it is: the row
    // with the altered one must fail although the file at the path is the signed one. The row with
    // the missing file passes null, so the check has to open it.
    const Sha256Digest* pDigest;
    // Null stands for a download that came without a signature, which is refused with a code of
    // its own and not treated as a pass.
    const EcdsaSignature* pSignature;
    DWORD dwError;  // 0: the check passes
  } arrRows[] = {
      {"valid, by the digest given", pathPayload, &digestPayload, &sigGood, 0},
      {"valid, hashed by the check", pathPayload, nullptr, &sigGood, 0},
      {"the digest of other bytes", pathPayload, &digestOther, &sigGood, static_cast<DWORD>(STATUS_INVALID_SIGNATURE)},
      {"a key not trusted", pathPayload, nullptr, &sigUntrusted, static_cast<DWORD>(STATUS_INVALID_SIGNATURE)},
      {"no signature", pathPayload, &digestPayload, nullptr, kErrorNoSignature},
      {"no file to hash", dir / L"missing.bin", nullptr, &sigGood, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)},
  };
  for (const Row& row : arrRows) {
    OpenLog();
    // The preset matches no expected code, so a failing check that forgot to set its error would
    // be noticed.
    DWORD dwError = 0xDEAD;
    // The log lines must quote the name "shown" and not the path that is opened, which is why the
    // two arguments differ.
    bool bPassed = CheckFileSignature(logger, row.path, L"shown", row.pDigest, row.pSignature, verifier, dwError);
    EXPECT_EQ(row.dwError == 0, bPassed) << row.szName;
    std::vector<std::wstring> arrExpected = {L"[Trace] 파일 서명 확인 : \"shown\""};
    if (row.dwError == 0) {
      arrExpected.push_back(L"[Trace] 파일 서명 확인 완료!");
    } else {
      EXPECT_EQ(row.dwError, dwError) << row.szName;
      // The code is expected as a signed decimal, so one with its top bit set appears negative:
      // 0xC0000001 would be logged as -1073741823.
      arrExpected.push_back(L"[Error] Invalid updated file signature (8). Error Code : " +
                            std::to_wstring(static_cast<int>(row.dwError)));
    }
    SCOPED_TRACE(row.szName);
    ExpectSameLines(arrExpected, Lines());
  }
}

TEST_F(SignatureChecksTest, NoDowngrade) {
  struct Row {
    const wchar_t* tszInstalled;
    const wchar_t* tszUpdated;
    bool bAllowed;
  } arrRows[] = {
      {L"app-1.2.3.4.exe", L"app-1.2.3.5.exe", true},
      {L"app-1.2.3.4.exe", L"app-1.2.4.0.exe", true},
      {L"app-1.2.3.4.exe", L"app-2.0.0.0.exe", true},
      {L"app-1.2.3.4.exe", L"app-both.exe", true},   // equal: a re-release
      {L"app-1.2.3.4.exe", L"app-1.2.3.3.exe", false},
      {L"app-2.0.0.0.exe", L"app-1.2.4.0.exe", false},
      {L"app-1.2.3.4.exe", L"app-noversion.exe", true},  // no version to compare
      {L"app-noversion.exe", L"app-1.2.3.3.exe", true},
      {L"app-1.2.3.4.exe", L"payload.bin", true},
  };
  for (const Row& row : arrRows) {
    OpenLog();
    std::string strName = Utf8(row.tszInstalled) + " then " + Utf8(row.tszUpdated);
    EXPECT_EQ(row.bAllowed, CheckNoDowngrade(logger, Fixture(row.tszInstalled), Fixture(row.tszUpdated))) << strName;
    // An update that is allowed must log nothing at all, so the expected list stays empty for it.
    std::vector<std::wstring> arrExpected;
    if (!row.bAllowed) {
      std::wstring strInstalled = row.tszInstalled, strUpdated = row.tszUpdated;
      arrExpected.push_back(L"[Error] Invalid updated file version (8). Installed : " +
                            strInstalled.substr(4, strInstalled.size() - 8) +
                            L", Updated : " + strUpdated.substr(4, strUpdated.size() - 8));
    }
    SCOPED_TRACE(strName);
    ExpectSameLines(arrExpected, Lines());
  }
}

TEST_F(SignatureChecksTest, TheKeysInForceAreLogged) {
  struct Row {
    const char* szName;
    std::wstring pathInstalled;
    std::wstring strLine;
  } arrRows[] = {
      {"none", Fixture(L"app-nokey.exe"), L"[Trace] 서명 키 없음. 서명 확인 생략..."},
      {"two", Fixture(L"app-both.exe"), L"[Trace] 서명 키 : 2개"},
      {"malformed", Fixture(L"app-badkey.exe"),
       L"[Error] Invalid updated file signature (8). Key source : \"" + Fixture(L"app-badkey.exe") +
           L"\", Line : 1, text outside a BEGIN PUBLIC KEY block. Error Code : 13"},
  };
  for (const Row& row : arrRows) {
    OpenLog();
    SignatureVerifier verifier;
    bool bInForce = false;
    DWORD dwError = ERROR_SUCCESS;
    bool bStarted = StartTrustedKeys(logger, {row.pathInstalled}, true, verifier, bInForce, dwError);
    // Having no keys counts as a successful start, and only a malformed key source fails. The
    // return value alone therefore does not tell whether signatures are checked; bInForce does,
    // and it is true only for the row with keys. The names are wrapped in std::string because
    // comparing the bare pointers would not compare their text.
    EXPECT_EQ(std::string(row.szName) != "malformed", bStarted) << row.szName;
    EXPECT_EQ(std::string(row.szName) == "two", bInForce) << row.szName;
    SCOPED_TRACE(row.szName);
    // Each case writes exactly one line, so an extra line fails the test just as a missing one
    // does.
    ExpectSameLines({row.strLine}, Lines());
  }
}

}  // namespace

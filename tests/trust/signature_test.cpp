/*
 * Follows a signature check from text to verdict: Base64, then DER signatures, then PEM public
 * keys, then verification of a payload's digest. The parser tests run tables of accepted and
 * refused inputs, and most pre-fill the output to see what a refusal does to it. The later tests
 * read keys, signatures and the payload from the "signing" folder beside the test program, and
 * KeysOf, SignatureOf and DigestOf turn them into the verifier's inputs. A verifier has to be
 * started with its keys before it is asked, and it reports "could not check" apart from "not
 * valid". Native builds also make the cryptography library fail on purpose.
 */
#include "trust/signature.h"
#include "trust/signature_verify.h"

#include "support/test_support.h"

#if !defined(_WIN32)
#include "platform/posix/crypto_test_hooks.h"
#endif

#include <algorithm>
#include <string>
#include <vector>

namespace quastor {
namespace {

using test::Utf8;

std::vector<BYTE> Bytes(const std::string& str) { return std::vector<BYTE>(str.begin(), str.end()); }
std::string Text(const std::vector<BYTE>& arr) { return std::string(arr.begin(), arr.end()); }
// Widens char by char without decoding, which is right for ASCII such as Base64 but not for UTF-8.
std::wstring Wide(const std::string& str) { return std::wstring(str.begin(), str.end()); }

// The trailing whitespace a shell's $(cat file) would drop, dropped here too.
std::string Trimmed(std::string str) {
  while (!str.empty() && (str.back() == '\n' || str.back() == '\r' || str.back() == ' ')) str.pop_back();
  return str;
}

// ---------------------------------------------------------------------------
// Base64

TEST(DecodeBase64, AcceptsOnlyTheCanonicalForm) {
  // The spare bits of the last digit must be zero, so that one byte string has one text. In "TWE="
  // E is 4 (000100) and its two low bits are clear; in "TWF=" F is 5 (000101) and one is set.
  // "TQ==" and "TR==" differ the same way in the four low bits of 16 and 17.
  struct Row {
    const char* szText;      // the text
    bool bAccepted;          // whether it decodes
    const char* szExpected;  // what it decodes to
  } arrRows[] = {
      {"TWFu", true, "Man"},
      {"TWE=", true, "Ma"},
      {"TQ==", true, "M"},
      {"+/+/", true, "\xFB\xFF\xBF"},
      {"", false, ""},
      {"TWF", false, ""},          // not a whole quantum
      {"TWFuTQ", false, ""},       // padding missing
      {"TW=u", false, ""},         // padding inside
      {"T===", false, ""},         // three padding characters
      {"TWF=TWFu", false, ""},     // padding before the end
      {"TR==", false, ""},         // unused bits set
      {"TWF=", false, ""},         // unused bits set
      {"TWFu\n", false, ""},       // white space
      {"TW Fu", false, ""},
      {"TWF-", false, ""},         // the URL-safe alphabet
      {"TWF_", false, ""},
  };
  for (const Row& row : arrRows) {
    // The old content shows both rules at once: a success replaces it rather than appending, and a
    // refusal leaves it alone.
    std::vector<BYTE> arrBytes = Bytes("untouched");
    std::string strText = row.szText;
    EXPECT_EQ(row.bAccepted, DecodeBase64(strText.data(), strText.size(), arrBytes)) << "\"" << row.szText << "\"";
    EXPECT_EQ(row.bAccepted ? std::string(row.szExpected) : std::string("untouched"), Text(arrBytes))
        << "\"" << row.szText << "\"";
  }
}

// ---------------------------------------------------------------------------
// DER signatures

// A DER INTEGER with these content bytes.
std::string Integer(const std::string& strContent) {
  // A single length byte is DER's short form, which holds for content up to 127 bytes. The longest
  // integer built here has 34.
  return std::string("\x02", 1) + static_cast<char>(strContent.size()) + strContent;
}
std::string Sequence(const std::string& strContent) {
  // Two 32-byte integers take 34 bytes each, so the length is 68, or 0x44. The headers written by
  // hand below start from that: 0x46 claims two bytes more than follow, and 0x81 0x44 gives the
  // right length in a form too long for it.
  return std::string("\x30", 1) + static_cast<char>(strContent.size()) + strContent;
}

TEST(ParseDerSignature, TakesEachIntegerStrictly) {
  const std::string str32(32, '\x11');
  const std::string strHigh = std::string(1, '\x80') + std::string(31, '\x22');  // top bit set: needs a zero before it
  // DER integers are signed and as short as possible. A first byte of 0x80 reads as negative
  // unless a zero precedes it, while a zero before 0x11 is needless and refused. So 33 content
  // bytes pass only as a zero and a high byte, and shorter values are filled with zeros on the
  // left to 32. In the row with length 0x24, the 36 bytes hold the first integer and just the
  // header of the second, which promises 32 bytes that do not come.
  struct Row {
    const char* szName;
    std::string strDer;
    bool bAccepted;
    std::string strR, strS;  // the 32 bytes expected of each
  } arrRows[] = {
      {"32 and 32 bytes", Sequence(Integer(str32) + Integer(str32)), true, str32, str32},
      {"a leading zero before a high byte", Sequence(Integer(std::string(1, '\0') + strHigh) + Integer(str32)), true,
       strHigh, str32},
      {"short integers are padded", Sequence(Integer(std::string(31, '\x33')) + Integer("\x01")), true,
       std::string(1, '\0') + std::string(31, '\x33'), std::string(31, '\0') + "\x01"},
      {"negative integer", Sequence(Integer(strHigh) + Integer(str32)), false, "", ""},
      {"needless leading zero", Sequence(Integer(std::string(1, '\0') + str32) + Integer(str32)), false, "", ""},
      {"zero", Sequence(Integer(std::string(1, '\0')) + Integer(str32)), false, "", ""},
      {"empty integer", Sequence(Integer("") + Integer(str32)), false, "", ""},
      {"33 bytes of value", Sequence(Integer(std::string(1, '\x01') + str32) + Integer(str32)), false, "", ""},
      {"34 bytes with a zero", Sequence(Integer(std::string(2, '\0') + strHigh) + Integer(str32)), false, "", ""},
      {"one integer", Sequence(Integer(str32)), false, "", ""},
      {"three integers", Sequence(Integer(str32) + Integer(str32) + Integer("\x01")), false, "", ""},
      {"bytes after the sequence", Sequence(Integer(str32) + Integer(str32)) + std::string(1, '\0'), false, "", ""},
      {"sequence length too long",
       std::string("\x30\x46", 2) + Integer(str32) + Integer(str32), false, "", ""},
      {"long form length", std::string("\x30\x81\x44", 3) + Integer(str32) + Integer(str32), false, "", ""},
      {"integer longer than the sequence", std::string("\x30\x24", 2) + Integer(str32) + "\x02\x20", false, "", ""},
      {"not a sequence", std::string("\x31\x44", 2) + Integer(str32) + Integer(str32), false, "", ""},
      {"not integers", Sequence(std::string("\x04\x20", 2) + str32 + Integer(str32)), false, "", ""},
      {"empty", "", false, "", ""},
  };
  for (const Row& row : arrRows) {
    EcdsaSignature signature;
    signature.fill(0x5A);
    bool bParsed = ParseDerSignature(reinterpret_cast<const BYTE*>(row.strDer.data()), row.strDer.size(), signature);
    EXPECT_EQ(row.bAccepted, bParsed) << row.szName;
    // A row accepted by mistake has already failed above and has no r and s to compare, so it is
    // left out here.
    if (bParsed && row.bAccepted) {
      EXPECT_EQ(row.strR, std::string(signature.begin(), signature.begin() + 32)) << row.szName << ": r";
      EXPECT_EQ(row.strS, std::string(signature.begin() + 32, signature.end())) << row.szName << ": s";
    } else if (!bParsed) {
      // Counting the filler over the whole array also catches a parser that stores r and then
      // refuses s.
      EXPECT_EQ(EcdsaSignature().size(), static_cast<size_t>(std::count(signature.begin(), signature.end(), 0x5A)))
          << row.szName << ": a refused signature writes nothing";
    }
  }
}

TEST(ParseSignatureText, RefusesWhatIsNotBase64OfDer) {
  // The file may end in a line end, which ParseSignatureText refuses, as a row below checks; hence
  // the trimming.
  const std::wstring strGood = Wide(Trimmed(test::ReadBytes(test::BuiltFile(L"signing") + L"/payload.sig")));
  ASSERT_FALSE(strGood.empty()) << "no signing fixtures beside the test program";
  EcdsaSignature signature;
  EXPECT_TRUE(ParseSignatureText(strGood, signature));
  // The rows fail at different stages. "TWFu" is good Base64 but decodes to "Man", which is no DER
  // sequence. Cutting four characters leaves whole Base64 groups, so the DER length has to give
  // the cut away. The longest DER signature for 32-byte integers is 2 + 35 + 35 = 72 bytes, or 96
  // characters, so 100 is too long.
  struct Row {
    const char* szName;
    std::wstring strText;
  } arrRows[] = {
      {"empty", L""},
      {"a line end", strGood + L"\n"},
      {"a space", L" " + strGood},
      {"a character beyond ASCII", strGood.substr(0, strGood.size() - 4) + L"\x00E9" + strGood.substr(strGood.size() - 3)},
      {"base64 of no DER", L"TWFu"},
      {"longer than any signature", std::wstring(100, L'A')},
      {"cut", strGood.substr(0, strGood.size() - 4)},
  };
  for (const Row& row : arrRows) EXPECT_FALSE(ParseSignatureText(row.strText, signature)) << row.szName;
}

// ---------------------------------------------------------------------------
// PEM keys

std::string Fixture(const wchar_t* tszName) { return test::ReadBytes(test::BuiltFile(L"signing") + L"/" + tszName); }

TEST(ParsePublicKeys, ReadsEveryBlockAndRefusesAnythingElse) {
  const std::string strTrusted = Fixture(L"trusted.pub");
  const std::string strOther = Fixture(L"other.pub");
  ASSERT_FALSE(strTrusted.empty()) << "no signing fixtures beside the test program";
  std::vector<EcPublicKey> arrTrusted, arrOther;
  KeyTextError error;
  ASSERT_TRUE(ParsePublicKeys(reinterpret_cast<const BYTE*>(strTrusted.data()), strTrusted.size(), arrTrusted, error));
  ASSERT_TRUE(ParsePublicKeys(reinterpret_cast<const BYTE*>(strOther.data()), strOther.size(), arrOther, error));
  ASSERT_EQ(1u, arrTrusted.size());
  // With equal keys the order check of the two-key row would prove nothing.
  ASSERT_NE(arrTrusted[0], arrOther[0]);

  // The body of the trusted key's block, and its DER changed at one byte.
  const std::string strBegin = "-----BEGIN PUBLIC KEY-----\n", strEnd = "-----END PUBLIC KEY-----\n";
  // This takes the fixture to be exactly one block with bare LF line ends and nothing after it;
  // otherwise the cut lands in the wrong place and the decoding below fails.
  std::string strBody = strTrusted.substr(strBegin.size(), strTrusted.size() - strBegin.size() - strEnd.size());
  std::string strBase64;
  for (char ch : strBody)
    if (ch != '\n') strBase64 += ch;
  std::vector<BYTE> arrDer;
  ASSERT_TRUE(DecodeBase64(strBase64.data(), strBase64.size(), arrDer));
  // Changes one byte and encodes the key again, so the Base64 stays valid, the DER lengths still
  // fit, and the refusal has to come from the key's meaning. Offset 12 is the last byte of the
  // algorithm identifier, 22 the last byte of the curve identifier, and 26 the byte that gives the
  // point's form.
  auto WithDerByte = [&](size_t nOffset, BYTE b) {
    std::vector<BYTE> arr = arrDer;
    arr[nOffset] = b;
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string strEncoded;
    for (size_t i = 0; i < arr.size(); i += 3) {
      // Three bytes fill 24 bits, read off as four 6-bit digits from the top. A last group of one
      // byte leaves the rest zero: 0x4D gives 19 and 16, so "TQ==".
      unsigned long u = static_cast<unsigned long>(arr[i]) << 16;
      if (i + 1 < arr.size()) u |= static_cast<unsigned long>(arr[i + 1]) << 8;
      if (i + 2 < arr.size()) u |= arr[i + 2];
      strEncoded += kDigits[u >> 18 & 63];
      strEncoded += kDigits[u >> 12 & 63];
      strEncoded += i + 1 < arr.size() ? kDigits[u >> 6 & 63] : '=';
      strEncoded += i + 2 < arr.size() ? kDigits[u & 63] : '=';
    }
    return strBegin + strEncoded + "\n" + strEnd;
  };

  struct Row {
    const char* szName;
    std::string strText;
    size_t cKeys;     // keys read; 0 for a refusal
    // A fault in a line's characters names that line, such as 2 for the "*" in the first body
    // line. A fault of the block as a whole, such as a missing end or an unsuitable key, names its
    // BEGIN line, 1.
    unsigned nLine;   // with a refusal: the line named
  } arrRows[] = {
      {"one key", strTrusted, 1, 0},
      {"two keys", strOther + strTrusted, 2, 0},
      {"CR LF, a byte-order mark, blank lines, trailing spaces",
       "\xEF\xBB\xBF\r\n" + strBegin.substr(0, strBegin.size() - 1) + "  \r\n" + strBody + strEnd + "\n\n", 1, 0},
      {"empty", "", 0, 0},
      {"blank lines only", "\n\n", 0, 0},
      {"text before a block", "# the vendor's key\n" + strTrusted, 0, 1},
      {"text after a block", strTrusted + "end\n", 0, 5},
      {"a block without its end", strBegin + strBody, 0, 1},
      {"an end without a block", strEnd, 0, 1},
      {"another kind of block", "-----BEGIN EC PUBLIC KEY-----\n" + strBody + "-----END EC PUBLIC KEY-----\n", 0, 1},
      {"a line that is not base64", strBegin + "*" + strBody + strEnd, 0, 2},
      {"base64 cut", strBegin + strBody.substr(0, 10) + "\n" + strEnd, 0, 1},
      {"a zero byte", strBegin + strBody + std::string(1, '\0') + "\n" + strEnd, 0, 4},
      {"not an EC key (algorithm changed)", WithDerByte(12, 0x02), 0, 1},
      {"not P-256 (curve changed)", WithDerByte(22, 0x22), 0, 1},
      {"a compressed point", WithDerByte(26, 0x02), 0, 1},
      {"a good key after a bad one", WithDerByte(26, 0x02) + strTrusted, 0, 1},
  };
  for (const Row& row : arrRows) {
    // The list starts with three keys, so a success has to replace them and a refusal has to leave
    // none, even when a good key follows the bad one.
    std::vector<EcPublicKey> arrKeys(3);
    KeyTextError rowError;
    bool bParsed = ParsePublicKeys(reinterpret_cast<const BYTE*>(row.strText.data()), row.strText.size(), arrKeys,
                                   rowError);
    EXPECT_EQ(row.cKeys != 0, bParsed) << row.szName << ": " << Utf8(rowError.tszReason);
    EXPECT_EQ(row.cKeys, arrKeys.size()) << row.szName;
    if (!bParsed) {
      EXPECT_EQ(row.nLine, rowError.nLine) << row.szName << ": " << Utf8(rowError.tszReason);
      EXPECT_NE(std::wstring(), rowError.tszReason) << row.szName;
    } else if (row.cKeys == 2) {
      EXPECT_EQ(arrOther[0], arrKeys[0]) << row.szName << ": keys in their order";
      EXPECT_EQ(arrTrusted[0], arrKeys[1]) << row.szName << ": keys in their order";
    } else {
      EXPECT_EQ(arrTrusted[0], arrKeys[0]) << row.szName;
    }
  }
}

// ---------------------------------------------------------------------------
// Verification through the system's library, against keys and signatures
// openssl made when the suite was built.

std::vector<EcPublicKey> KeysOf(const wchar_t* tszFixture) {
  std::string strText = Fixture(tszFixture);
  std::vector<EcPublicKey> arrKeys;
  KeyTextError error;
  // ASSERT_TRUE returns without a value, so it cannot be used in a function that returns one. A
  // failure is recorded and the caller goes on with what was parsed.
  EXPECT_TRUE(ParsePublicKeys(reinterpret_cast<const BYTE*>(strText.data()), strText.size(), arrKeys, error))
      << Utf8(tszFixture) << ": " << Utf8(error.tszReason);
  return arrKeys;
}

EcdsaSignature SignatureOf(const wchar_t* tszFixture) {
  // Zeroed so that the result is defined even if parsing fails, since the expectation does not
  // stop the function.
  EcdsaSignature signature = {};
  EXPECT_TRUE(ParseSignatureText(Wide(Trimmed(Fixture(tszFixture))), signature)) << Utf8(tszFixture);
  return signature;
}

Sha256Digest DigestOf(const std::string& strBytes) {
  Sha256 hash;
  Sha256Digest digest = {};
  // The && keeps the order Start, Update, Finish and stops at the first step that fails.
  EXPECT_TRUE(hash.Start() && hash.Update(strBytes.data(), strBytes.size()) && hash.Finish(digest));
  return digest;
}

TEST(SignatureVerifier, AcceptsOnlyASignatureOfTheBytesByATrustedKey) {
  const std::string strPayload = Fixture(L"payload.bin");
  // The size is asserted first because byte 40000 is changed below.
  ASSERT_EQ(65536u, strPayload.size()) << "no signing fixtures beside the test program";
  std::string strChanged = strPayload;
  strChanged[40000] = static_cast<char>(strChanged[40000] ^ 0x01);
  EcdsaSignature sigFlipped = SignatureOf(L"payload.sig");
  // Byte 5 lies in r, the first 32 bytes.
  sigFlipped[5] ^= 0x40;
  EcdsaSignature sigSwapped = SignatureOf(L"payload.sig");
  // Rotating by 32 turns r and s into s and r: the same numbers in the wrong places, which must
  // not verify.
  std::rotate(sigSwapped.begin(), sigSwapped.begin() + 32, sigSwapped.end());

  struct Row {
    const char* szName;
    const wchar_t* tszKeys;     // the trusted keys
    std::string strBytes;       // what was signed, as the run hashes it
    EcdsaSignature signature;
    bool bValid;
  } arrRows[] = {
      {"valid", L"trusted.pub", strPayload, SignatureOf(L"payload.sig"), true},
      {"valid by the second of two keys", L"both.pub", strPayload, SignatureOf(L"payload.sig"), true},
      {"a signature with a short integer", L"trusted.pub", strPayload, SignatureOf(L"payload.short.sig"), true},
      {"one byte of the file changed", L"trusted.pub", strChanged, SignatureOf(L"payload.sig"), false},
      {"the signature changed", L"trusted.pub", strPayload, sigFlipped, false},
      {"r and s swapped", L"trusted.pub", strPayload, sigSwapped, false},
      {"signed by a key not trusted", L"trusted.pub", strPayload, SignatureOf(L"payload.untrusted.sig"), false},
      {"trusted key not the signer", L"other.pub", strPayload, SignatureOf(L"payload.sig"), false},
  };
  for (const Row& row : arrRows) {
    SignatureVerifier verifier;
    ASSERT_TRUE(verifier.Start(KeysOf(row.tszKeys))) << row.szName << ": error " << GetLastError();
    // Starting from the opposite of the expected answer exposes a Verify that returns success
    // without setting it.
    bool bValid = !row.bValid;
    // The return value tells whether the check could be made, and bValid tells its outcome. A
    // wrong signature is therefore a TRUE return with bValid false.
    EXPECT_TRUE(verifier.Verify(DigestOf(row.strBytes), row.signature, bValid)) << row.szName << ": " << GetLastError();
    EXPECT_EQ(row.bValid, bValid) << row.szName;
  }
}

TEST(SignatureVerifier, WithoutKeysNothingIsValid) {
  SignatureVerifier verifier;
  bool bValid = true;
  EXPECT_FALSE(verifier.Verify(DigestOf("x"), SignatureOf(L"payload.sig"), bValid)) << "not started";
  // An empty key list is not an error: Start succeeds, and Verify then answers "not valid" instead
  // of failing.
  ASSERT_TRUE(verifier.Start({}));
  EXPECT_TRUE(verifier.Verify(DigestOf(Fixture(L"payload.bin")), SignatureOf(L"payload.sig"), bValid));
  EXPECT_FALSE(bValid);
}

// A point that is not on the curve: Windows refuses it at the import; a
// library that takes it (Wine's) can then match no signature.
TEST(SignatureVerifier, APointOffTheCurveMatchesNothing) {
  EcPublicKey keyOff;
  keyOff.fill(0x01);
  SignatureVerifier verifier;
  if (!verifier.Start({keyOff})) {
    SUCCEED() << "refused at the import: " << GetLastError();
    return;
  }
  bool bValid = true;
  BOOL bAsked = verifier.Verify(DigestOf(Fixture(L"payload.bin")), SignatureOf(L"payload.sig"), bValid);
  // Either a failed check or a negative answer will do; what must not happen is a completed check
  // that says valid.
  EXPECT_TRUE(!bAsked || !bValid);
}

#if !defined(_WIN32)
class SignatureVerifierFaultTest : public test::InjectedFaultTest {};

// The codes a failing library gives travel to the caller as the last error.
TEST_F(SignatureVerifierFaultTest, AFailingLibraryIsReportedWithItsCode) {
  const std::vector<EcPublicKey> arrKeys = KeysOf(L"both.pub");
  // Keys, digest and signature are made before the first fault is armed, because DigestOf needs
  // the working library itself.
  const Sha256Digest digest = DigestOf(Fixture(L"payload.bin"));
  const EcdsaSignature signature = SignatureOf(L"payload.sig");
  struct Row {
    const char* szName;
    const char* szCall;      // the call failed, or null to take the library away
    unsigned long nNth;
    NTSTATUS status;
    bool bStarts;            // Start succeeds
    // A library status arrives with its bits unchanged, not translated to a Win32 code:
    // STATUS_NO_MEMORY is reported as 0xC0000017.
    DWORD dwError;           // the last error of the failure
  } arrRows[] = {
      {"no library", nullptr, 0, 0, false, static_cast<DWORD>(ERROR_MOD_NOT_FOUND)},
      {"no ECDSA provider", "BCryptOpenAlgorithmProvider", 1, STATUS_NOT_FOUND, false,
       static_cast<DWORD>(STATUS_NOT_FOUND)},
      {"the second key refused", "BCryptImportKeyPair", 2, STATUS_INVALID_PARAMETER, false,
       static_cast<DWORD>(STATUS_INVALID_PARAMETER)},
      {"verification fails for the first key, the second matches", "BCryptVerifySignature", 1, STATUS_NO_MEMORY, true,
       0},
      {"verification fails for both keys", "BCryptVerifySignature", 1, STATUS_NO_MEMORY, true,
       static_cast<DWORD>(STATUS_NO_MEMORY)},
  };
  for (const Row& row : arrRows) {
    // Clears what the previous row armed. The second row also depends on it to bring back the
    // library the first took away, or it would see ERROR_MOD_NOT_FOUND instead of its own status.
    posix_test::ResetCryptoCalls();
    if (!row.szCall) posix_test::SetCryptoLibraryAvailable(false);
    if (row.szCall) posix_test::FailCryptoCall(row.szCall, row.nNth, row.status);
    // Of these rows, just the last both starts and expects an error. It needs the call to fail for
    // both keys of both.pub, so the same fault is armed a second time.
    if (row.dwError && row.bStarts) posix_test::FailCryptoCall(row.szCall, row.nNth, row.status);
    SignatureVerifier verifier;
    // Cleared so that a code left over from an earlier row cannot pass for the one expected.
    SetLastError(0);
    BOOL bStarted = verifier.Start(arrKeys);
    EXPECT_EQ(row.bStarts, bStarted != FALSE) << row.szName;
    if (!bStarted) {
      EXPECT_EQ(row.dwError, GetLastError()) << row.szName;
      continue;
    }
    bool bValid = false;
    BOOL bAsked = verifier.Verify(digest, signature, bValid);
    // A failure with one key does not end the check: if the other key matches, Verify succeeds and
    // the signature is valid. The error is reported when no key could be checked.
    EXPECT_EQ(row.dwError == 0, bAsked != FALSE) << row.szName;
    if (bAsked) {
      EXPECT_TRUE(bValid) << row.szName;
    } else {
      EXPECT_EQ(row.dwError, GetLastError()) << row.szName;
    }
  }
}
#endif

}  // namespace
}  // namespace quastor

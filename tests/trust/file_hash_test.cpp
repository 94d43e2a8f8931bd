// SHA-256 through the system's library: the FIPS 180-4 known answers, in one
// piece, in small pieces and from a file; a sparse file beyond 4 GiB; the
// digest's text form; and a missing library or file.
#include "trust/file_hash.h"

#include "platform/posix/crypto_test_hooks.h"
#include "support/test_support.h"

#include <cwctype>
#include <string>
#include <vector>

using quastor::HashFileSha256;
using quastor::ParseSha256Text;
using quastor::Sha256;
using quastor::Sha256Digest;
using quastor::Sha256Text;
using quastor::test::TempDirTest;
using quastor::test::Utf8;
using quastor::test::WriteBytes;

namespace {

struct KnownAnswer {
  const char* szName;      // the vector, for failure messages
  std::string strMessage;  // the message hashed
  const wchar_t* tszDigest;  // its digest as published
};

// The lengths sit around SHA-256's 64-byte block, where padding takes at least 9 bytes: 3 + 9 fits
// one block, 56 + 9 = 65 spills into a second, and 112 + 9 = 121 fits two.
std::vector<KnownAnswer> KnownAnswers() {
  return {
      {"empty", "", L"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       L"248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       L"cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"a million 'a'", std::string(1000000, 'a'), L"cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

// The digest of `str` handed over in pieces of `cbPiece` bytes.
std::wstring DigestInPieces(const std::string& str, size_t cbPiece) {
  // A failed step comes back as text instead of a digest, so the caller's comparison fails and
  // shows which step broke and its error code.
  Sha256 hash;
  if (!hash.Start()) return L"Start failed, error " + std::to_wstring(GetLastError());
  // An empty message skips the loop, so Finish directly follows Start. The last piece is what
  // remains: a million bytes in sevens end with a piece of 1. A cbPiece of 0 would loop without
  // end on a non-empty message.
  for (size_t i = 0; i < str.size(); i += cbPiece) {
    size_t cb = str.size() - i < cbPiece ? str.size() - i : cbPiece;
    if (!hash.Update(str.data() + i, cb)) return L"Update failed, error " + std::to_wstring(GetLastError());
  }
  Sha256Digest digest;
  if (!hash.Finish(digest)) return L"Finish failed, error " + std::to_wstring(GetLastError());
  return Sha256Text(digest);
}

class FileHashTest : public TempDirTest {};

TEST_F(FileHashTest, KnownAnswersInOnePieceInSmallPiecesAndFromAFile) {
  for (const auto& row : KnownAnswers()) {
    // One more than the size makes the first piece take the whole message, and keeps the piece
    // size above 0 for the empty one.
    EXPECT_EQ(Utf8(row.tszDigest), Utf8(DigestInPieces(row.strMessage, row.strMessage.size() + 1))) << row.szName;
    EXPECT_EQ(Utf8(row.tszDigest), Utf8(DigestInPieces(row.strMessage, 7))) << row.szName << ", in 7-byte pieces";
    // The rows share one file name, so WriteBytes has to replace the content of the row before.
    std::wstring strFile = dir / L"message";
    WriteBytes(strFile, row.strMessage);
    Sha256Digest digest = {};
    EXPECT_NE(FALSE, HashFileSha256(strFile.c_str(), digest)) << row.szName << ", error " << GetLastError();
    EXPECT_EQ(Utf8(row.tszDigest), Utf8(Sha256Text(digest))) << row.szName << ", from a file";
  }
}

TEST_F(FileHashTest, OneObjectHashesAgainAfterFinishAndRefusesUseWithoutStart) {
  // The refused calls come first on the same object, so the rounds below also show that a refusal
  // does not spoil a later Start. Round 1 likewise starts after the refused Update that ended
  // round 0.
  Sha256 hash;
  Sha256Digest digest = {};
  EXPECT_EQ(FALSE, hash.Update("abc", 3)) << "no hash begun";
  EXPECT_EQ(FALSE, hash.Finish(digest)) << "no hash begun";
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(FALSE, hash.Start());
    ASSERT_NE(FALSE, hash.Update("abc", 3));
    ASSERT_NE(FALSE, hash.Finish(digest));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", Utf8(Sha256Text(digest))) << "round " << i;
    EXPECT_EQ(FALSE, hash.Update("abc", 3)) << "a finished hash takes no more data";
  }
}

// 4 GiB + 4099 bytes, all zero but for "head" at 0, "edge" across the 4 GiB
// mark and "tail" at the end; its digest was computed once with
// `openssl dgst -sha256` on a file made the same way.
TEST_F(FileHashTest, SparseFileBeyond4GiB) {
  // The size is 4294971395 bytes; cut to 32 bits it would be 4099, so a hash that counts in 32
  // bits gives another digest.
  const unsigned long long u64Size = 0x100000000ull + 4099;
  std::wstring strFile = dir / L"big.bin";
  HANDLE hFile = CreateFileW(strFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, hFile) << "error " << GetLastError();
  struct Mark {
    unsigned long long u64Offset;  // where it is written
    const char* sz;                // four bytes
  };
  // "edge" starts two bytes below 4 GiB, so "ed" lies before the mark and "ge" after it. "tail"
  // starts at 0x100000FFF.
  const Mark kMarks[] = {{0, "head"}, {0xFFFFFFFEull, "edge"}, {u64Size - 4, "tail"}};
  for (const auto& mark : kMarks) {
    // With a high half given, the low half is taken as unsigned bits: for "edge" the cast yields
    // -2, yet the position is 0xFFFFFFFE and not two bytes backwards.
    LONG lHigh = static_cast<LONG>(mark.u64Offset >> 32);
    SetFilePointer(hFile, static_cast<LONG>(mark.u64Offset & 0xFFFFFFFFu), &lHigh, FILE_BEGIN);
    DWORD dwWritten = 0;
    EXPECT_NE(FALSE, WriteFile(hFile, mark.sz, 4, &dwWritten, nullptr)) << mark.sz << ", error " << GetLastError();
  }
  DWORD dwHigh = 0;
  DWORD dwLow = GetFileSize(hFile, &dwHigh);
  // The file was opened with share mode 0, so on Windows it has to be closed before HashFileSha256
  // can open it.
  CloseHandle(hFile);
  ASSERT_EQ(u64Size, (static_cast<unsigned long long>(dwHigh) << 32) | dwLow);

  Sha256Digest digest = {};
  ASSERT_NE(FALSE, HashFileSha256(strFile.c_str(), digest)) << "error " << GetLastError();
  EXPECT_EQ("e5be5a62657ccda40ca634f38415b0e1ca8e9b9cebb603fb0b77fdbf4685cb90", Utf8(Sha256Text(digest)));
}

TEST_F(FileHashTest, MissingFileGivesTheSystemsCode) {
  Sha256Digest digest = {};
  EXPECT_EQ(FALSE, HashFileSha256((dir / L"missing").c_str(), digest));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

#if !defined(_WIN32)
TEST_F(FileHashTest, WithoutTheLibraryNothingIsHashed) {
  std::wstring strFile = dir / L"message";
  WriteBytes(strFile, "abc");
  // FileHashTest does not undo this switch, so the test turns the library on again itself, before
  // the expectations. The error codes are saved right after their calls, since later calls may
  // overwrite the last error.
  quastor::posix_test::SetCryptoLibraryAvailable(false);
  Sha256 hash;
  BOOL bStarted = hash.Start();
  DWORD dwStartError = GetLastError();
  Sha256Digest digest = {};
  BOOL bHashed = HashFileSha256(strFile.c_str(), digest);
  DWORD dwHashError = GetLastError();
  quastor::posix_test::SetCryptoLibraryAvailable(true);
  EXPECT_EQ(FALSE, bStarted);
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), dwStartError);
  EXPECT_EQ(FALSE, bHashed);
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), dwHashError);
}
#endif

TEST(Sha256TextTest, TakesExactly64HexDigitsOfEitherCase) {
  const std::wstring strLower = L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::wstring strMixed = strLower;
  // Letters at even positions become capitals and digits stay as they are: "ba7816bf" turns into
  // "Ba7816Bf".
  for (size_t i = 0; i < strMixed.size(); i += 2) strMixed[i] = static_cast<wchar_t>(towupper(strMixed[i]));
  struct Row {
    std::wstring strText;  // what is parsed
    bool bValid;           // whether it is a digest
  };
  // The two wrong lengths are 63 and 65. The other refused texts, except the empty one, have
  // exactly 64 characters, so a length check alone would let them through; "0x" plus 62 digits is
  // one of them.
  const Row kRows[] = {
      {strLower, true},
      {strMixed, true},
      {strLower.substr(0, 63), false},
      {strLower + L"0", false},
      {L"", false},
      {L"g" + strLower.substr(1), false},
      {L" " + strLower.substr(1), false},
      {strLower.substr(0, 62) + L"\u0660d", false},  // a digit outside ASCII
      {L"0x" + strLower.substr(2), false},
  };
  for (const auto& row : kRows) {
    Sha256Digest digest;
    // The known digest begins with 0xBA, so a parser that stored bytes before finding the fault
    // would replace the 0x5A checked below.
    digest.fill(0x5A);
    EXPECT_EQ(row.bValid, ParseSha256Text(row.strText, digest)) << Utf8(row.strText);
    if (row.bValid) {
      EXPECT_EQ(Utf8(strLower), Utf8(Sha256Text(digest))) << Utf8(row.strText);
    } else {
      EXPECT_EQ(0x5A, digest[0]) << Utf8(row.strText) << ": untouched";
    }
  }
}

}  // namespace

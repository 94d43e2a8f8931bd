/*
 * Feeds tables of byte strings, buffer sizes and file handles to the four byte-order-mark calls
 * and checks kind, length, buffer and file position. The first two tests work on memory; the later
 * ones share one fixture path, where a test writes the content before opening it, because the open
 * helper creates nothing. Results start out as 99 and buffers as '#' in most tests, so an output
 * the call left alone can be told from one it set. Byte strings are compared and reported through
 * a hex form, which keeps marks readable in failure messages.
 */
#include "fsutil/bom.h"

#include "support/test_support.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

using quastor::BomKind;
using quastor::test::FsPath;
using quastor::test::ReadBytes;
using quastor::test::TempDirTest;
using quastor::test::WriteBytes;

namespace {

// Gives each byte as two hex digits, split into its high and low four bits: 0xEF becomes 14 and
// 15, so "EF". An empty string becomes "(empty)", so that a failure message still shows something.
std::string Hex(const std::string& strBytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string str;
  // The bytes are taken as unsigned: where char is signed, 0xEF would be negative and the shifted
  // value would index before kDigits.
  for (unsigned char b : strBytes) {
    if (!str.empty()) str += ' ';
    str += kDigits[b >> 4];
    str += kDigits[b & 15];
  }
  return str.empty() ? "(empty)" : str;
}

// Opens an existing file and leaves closing to the caller. A missing file gives
// INVALID_HANDLE_VALUE, which the tests check before going on.
HANDLE Open(const std::wstring& strPath, DWORD dwAccess) {
  return CreateFileW(strPath.c_str(), dwAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Moving by zero bytes from the current position moves nothing and returns where the file stands,
// as the low 32 bits.
DWORD Position(HANDLE hFile) { return SetFilePointer(hFile, 0, nullptr, FILE_CURRENT); }

}  // namespace

// The count decides, not the bytes that follow it: EF BB BF counted as 2 is no mark, though the
// third byte is there in the row. FF FE 00 00 counts as UTF-16LE with a mark of 2 bytes, so the
// zeros behind it belong to the text.
TEST(DetectBomKind, TableReadsNoMoreThanGiven) {
  struct Row {
    std::string strBytes;
    DWORD sizeBytes;  // how many of them count
    BomKind bomKind;
    DWORD sizeBom;
  };
  const Row arrRows[] = {
      {"", 0, quastor::BOM_NONE, 0},
      {"\xEF\xBB\xBF", 3, quastor::BOM_UTF8, 3},
      {"\xEF\xBB\xBF", 2, quastor::BOM_NONE, 0},
      {"\xEF\xBB", 2, quastor::BOM_NONE, 0},
      {"\xFF\xFE", 2, quastor::BOM_UTF16LE, 2},
      {"\xFF\xFE", 1, quastor::BOM_NONE, 0},
      {std::string("\xFF\xFE\x00\x00", 4), 4, quastor::BOM_UTF16LE, 2},
      {"\xFE\xFF", 2, quastor::BOM_UTF16BE, 2},
      {std::string("\xFE\xFF\x00\x41", 4), 4, quastor::BOM_UTF16BE, 2},
      {"\xFE\xFE", 2, quastor::BOM_NONE, 0},
      {"abc", 3, quastor::BOM_NONE, 0},
  };
  for (const Row& row : arrRows) {
    // Exactly `sizeBytes` bytes on the heap, so the sanitizer build sees a read past them.
    std::unique_ptr<BYTE[]> pBytes(new BYTE[row.sizeBytes == 0 ? 1 : row.sizeBytes]);
    // The row without bytes still gets a one-byte array, left unset, so the call receives a real
    // pointer together with a count of 0.
    if (row.sizeBytes) std::memcpy(pBytes.get(), row.strBytes.data(), row.sizeBytes);
    DWORD sizeBom = 99;
    EXPECT_EQ(quastor::DetectBomKind(pBytes.get(), row.sizeBytes, &sizeBom), row.bomKind)
        << Hex(row.strBytes) << " counting " << row.sizeBytes;
    EXPECT_EQ(sizeBom, row.sizeBom) << Hex(row.strBytes) << " counting " << row.sizeBytes;
  }
}

// A buffer that is too small is refused whole, but the needed length is still reported: UTF-8 with
// capacity 2 returns FALSE, sets 3 and leaves "####". An unknown kind returns FALSE and sets
// neither the length nor the buffer.
TEST(GetBomBytes, KindsLengthsAndSmallBuffers) {
  struct Row {
    // An int rather than BomKind, so that rows can pass 0, 5 and -1, which the call has to refuse.
    // BOM_NONE is a valid kind and succeeds with length 0.
    int bomKind;
    DWORD sizeBuffer;
    BOOL bResult;
    DWORD sizeBom;           // 99: untouched
    std::string strBuffer;   // the 4-byte buffer afterwards, '#' untouched
  };
  const Row arrRows[] = {
      {quastor::BOM_UTF8, 3, TRUE, 3, "\xEF\xBB\xBF#"},
      {quastor::BOM_UTF8, 4, TRUE, 3, "\xEF\xBB\xBF#"},
      {quastor::BOM_UTF8, 2, FALSE, 3, "####"},
      {quastor::BOM_UTF16LE, 2, TRUE, 2, "\xFF\xFE##"},
      {quastor::BOM_UTF16LE, 1, FALSE, 2, "####"},
      {quastor::BOM_UTF16BE, 3, TRUE, 2, "\xFE\xFF##"},
      {quastor::BOM_UTF16BE, 0, FALSE, 2, "####"},
      {quastor::BOM_NONE, 0, TRUE, 0, "####"},
      {quastor::BOM_NONE, 4, TRUE, 0, "####"},
      {0, 4, FALSE, 99, "####"},
      {5, 4, FALSE, 99, "####"},
      {-1, 4, FALSE, 99, "####"},
  };
  for (const Row& row : arrRows) {
    std::string strRow = "kind " + std::to_string(row.bomKind) + ", capacity " + std::to_string(row.sizeBuffer);
    // The array has 4 bytes whatever capacity the row claims, so a write beyond the claimed
    // capacity lands inside it and shows as a lost '#'.
    BYTE arrBuffer[4] = {'#', '#', '#', '#'};
    DWORD sizeBom = 99;
    EXPECT_EQ(quastor::GetBomBytes(row.bomKind, arrBuffer, row.sizeBuffer, &sizeBom), row.bResult) << strRow;
    EXPECT_EQ(sizeBom, row.sizeBom) << strRow;
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(arrBuffer), 4)), Hex(row.strBuffer)) << strRow;
  }
  DWORD sizeBom = 99;
  EXPECT_TRUE(quastor::GetBomBytes(quastor::BOM_NONE, nullptr, 0, &sizeBom)) << "no buffer is needed for no mark";
  EXPECT_EQ(sizeBom, 0u);
}

class BomFileTest : public TempDirTest {
 protected:
  std::wstring strFile = dir / L"text.bin";
};

// The call has to look at the start of the file wherever the handle stands, and leave the position
// at the first byte of text: 3 after a UTF-8 mark, 0 when there is none.
TEST_F(BomFileTest, ReadTableWithPositionAfterward) {
  struct Row {
    std::string strContent;
    bool bStartAtEnd;  // the file is positioned at its end before the call
    BomKind bomKind;
    DWORD sizeBom;     // also the position afterwards
  };
  const Row arrRows[] = {
      {"", false, quastor::BOM_NONE, 0},
      {"A", false, quastor::BOM_NONE, 0},
      {"\xFF\xFE", false, quastor::BOM_UTF16LE, 2},
      {"\xEF\xBB", false, quastor::BOM_NONE, 0},
      {std::string("\xFE\xFF\x00\x41", 4), false, quastor::BOM_UTF16BE, 2},
      {std::string("\xFF\xFE\x00\x00", 4), false, quastor::BOM_UTF16LE, 2},
      {"\xEF\xBB\xBF", false, quastor::BOM_UTF8, 3},
      {"\xEF\xBB\xBFtext", false, quastor::BOM_UTF8, 3},
      {"\xEF\xBB\xBFtext", true, quastor::BOM_UTF8, 3},
      {"plain text", true, quastor::BOM_NONE, 0},
  };
  for (const Row& row : arrRows) {
    std::string strRow = Hex(row.strContent) + (row.bStartAtEnd ? " from its end" : "");
    WriteBytes(strFile, row.strContent);
    HANDLE hFile = Open(strFile, GENERIC_READ);
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE) << strRow;
    // Without a rewind inside the call, a read from here would find no bytes and the UTF-8 row
    // would come back as BOM_NONE.
    if (row.bStartAtEnd) SetFilePointer(hFile, 0, nullptr, FILE_END);
    BYTE arrBom[3] = {'#', '#', '#'};
    DWORD sizeBom = 99;
    EXPECT_EQ(quastor::ReadBomFromFile(hFile, arrBom, 3, &sizeBom), row.bomKind) << strRow;
    EXPECT_EQ(sizeBom, row.sizeBom) << strRow;
    // Only the first sizeBom bytes are compared. For a file of just EF BB that is none, so what
    // the buffer holds when no mark was found is left open.
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(arrBom), row.sizeBom)), Hex(row.strContent.substr(0, row.sizeBom)))
        << strRow;
    EXPECT_EQ(Position(hFile), row.sizeBom) << strRow << ": the position is just behind the mark";
    EXPECT_TRUE(CloseHandle(hFile)) << strRow << ": the handle is still open";
  }
}

// A file whose size is 4 GiB and a byte or two still has its whole mark read:
// the size's low 32 bits (1 or 2) are no limit. The files are sparse.
TEST_F(BomFileTest, ReadsTheMarkOfAFileJustOver4GiB) {
  for (std::uintmax_t cbOver : {1u, 2u}) {
    std::string strRow = "4 GiB + " + std::to_string(cbOver);
    WriteBytes(strFile, "\xEF\xBB\xBFtext");
    std::error_code ec;
    // Growing the file keeps its first 7 bytes, so the mark stays at the start and zeros follow
    // the text.
    std::filesystem::resize_file(FsPath(strFile), (std::uintmax_t{1} << 32) + cbOver, ec);
    if (ec) GTEST_SKIP() << "no file of 4 GiB can be made here: " << ec.message();
    HANDLE hFile = Open(strFile, GENERIC_READ);
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE) << strRow;
    // Makes sure the case is really the intended one: with a null second argument only the low
    // half of the size comes back, so 4294967297 bytes read as 1, less than the mark's 3.
    ASSERT_EQ(GetFileSize(hFile, nullptr), static_cast<DWORD>(cbOver)) << strRow << ": the low 32 bits of the size";
    BYTE arrBom[3] = {0, 0, 0};
    DWORD sizeBom = 99;
    EXPECT_EQ(quastor::ReadBomFromFile(hFile, arrBom, 3, &sizeBom), quastor::BOM_UTF8) << strRow;
    EXPECT_EQ(sizeBom, 3u) << strRow;
    EXPECT_EQ(Position(hFile), 3u) << strRow;
    CloseHandle(hFile);
    // Removes the huge file before the next round writes the path anew.
    DeleteFileW(strFile.c_str());
  }
}

// The kind and the final position do not depend on the buffer, but the copy is all or nothing:
// capacity 2 gets no part of the mark. The length is 3 even for a null buffer with capacity 3, yet
// 0 for capacity 0, so a length of 0 alone does not mean that the file has no mark.
TEST_F(BomFileTest, ReadBufferSizes) {
  WriteBytes(strFile, "\xEF\xBB\xBFtext");
  struct Row {
    bool bBuffer;        // false: pBom is null
    DWORD sizeBuffer;
    DWORD sizeBom;
    bool bCopied;
  };
  const Row arrRows[] = {
      {true, 3, 3, true}, {true, 2, 3, false}, {true, 1, 3, false}, {true, 0, 0, false}, {false, 3, 3, false},
  };
  for (const Row& row : arrRows) {
    std::string strRow = std::string(row.bBuffer ? "buffer" : "no buffer") + ", capacity " + std::to_string(row.sizeBuffer);
    HANDLE hFile = Open(strFile, GENERIC_READ);
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
    BYTE arrBom[3] = {'#', '#', '#'};
    DWORD sizeBom = 99;
    EXPECT_EQ(quastor::ReadBomFromFile(hFile, row.bBuffer ? arrBom : nullptr, row.sizeBuffer, &sizeBom), quastor::BOM_UTF8)
        << strRow;
    EXPECT_EQ(sizeBom, row.sizeBom) << strRow;
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(arrBom), 3)), row.bCopied ? "EF BB BF" : "23 23 23") << strRow;
    EXPECT_EQ(Position(hFile), 3u) << strRow;
    CloseHandle(hFile);
  }
}

// A handle that cannot be read looks to the caller like a file without a mark: BOM_NONE, length 0
// and an untouched buffer.
TEST_F(BomFileTest, UnreadableHandlesGiveNoMark) {
  WriteBytes(strFile, "\xFF\xFE");
  HANDLE hWriteOnly = Open(strFile, GENERIC_WRITE);
  ASSERT_NE(hWriteOnly, INVALID_HANDLE_VALUE);
  // The cast gives the list one element type; a bare nullptr would have a type of its own and the
  // loop would not compile.
  for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, hWriteOnly}) {
    std::string strRow = h == nullptr ? "handle 0" : h == INVALID_HANDLE_VALUE ? "INVALID_HANDLE_VALUE" : "write-only handle";
    BYTE arrBom[3] = {'#', '#', '#'};
    DWORD sizeBom = 99;
    EXPECT_EQ(quastor::ReadBomFromFile(h, arrBom, 3, &sizeBom), quastor::BOM_NONE) << strRow;
    EXPECT_EQ(sizeBom, 0u) << strRow;
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(arrBom), 3)), "23 23 23") << strRow;
  }
  CloseHandle(hWriteOnly);
  EXPECT_EQ(ReadBytes(strFile), "\xFF\xFE");
}

// The mark goes where the file stands, with no move to the start. BOM_NONE succeeds and writes
// nothing, while the unknown kinds 0 and 5 fail and leave the content as it was.
TEST_F(BomFileTest, WriteEachKindAtTheCurrentPosition) {
  struct Row {
    int bomKind;
    std::string strBefore;  // the file's content; it is written at its end
    BOOL bResult;
    std::string strAfter;
  };
  const Row arrRows[] = {
      {quastor::BOM_UTF16LE, "", TRUE, "\xFF\xFE"},
      {quastor::BOM_UTF16BE, "", TRUE, "\xFE\xFF"},
      {quastor::BOM_UTF8, "", TRUE, "\xEF\xBB\xBF"},
      {quastor::BOM_NONE, "", TRUE, ""},
      {quastor::BOM_UTF8, "xyz", TRUE, "xyz\xEF\xBB\xBF"},
      {0, "", FALSE, ""},
      {5, "xyz", FALSE, "xyz"},
  };
  for (const Row& row : arrRows) {
    std::string strRow = "kind " + std::to_string(row.bomKind) + " after " + Hex(row.strBefore);
    WriteBytes(strFile, row.strBefore);
    HANDLE hFile = Open(strFile, GENERIC_WRITE);
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE) << strRow;
    // A fresh handle stands at 0, where the mark would overwrite "xyz"; from the end the result is
    // "xyz" followed by EF BB BF.
    SetFilePointer(hFile, 0, nullptr, FILE_END);
    EXPECT_EQ(quastor::WriteBomToFile(hFile, row.bomKind), row.bResult) << strRow;
    EXPECT_TRUE(CloseHandle(hFile)) << strRow << ": the handle is still open";
    EXPECT_EQ(Hex(ReadBytes(strFile)), Hex(row.strAfter)) << strRow;
  }
}

// A refused write is reported as FALSE, and the file stays empty.
TEST_F(BomFileTest, WriteThroughAReadOnlyHandleFails) {
  WriteBytes(strFile, "");
  HANDLE hFile = Open(strFile, GENERIC_READ);
  ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(quastor::WriteBomToFile(hFile, quastor::BOM_UTF8));
  CloseHandle(hFile);
  EXPECT_EQ(ReadBytes(strFile), "");
}

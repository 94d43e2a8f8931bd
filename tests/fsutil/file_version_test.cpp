/*
 * Checks how version numbers are parsed from text and read from Windows executables, both ending
 * as one 64-bit value with four 16-bit fields, first part highest. BuildPe makes a minimal image
 * in memory and reports the offsets of its parts through PeLayout; tests write it to the temporary
 * directory, whole, cut or altered, and pass the path to GetFileVersion. Outputs are preset to
 * marker values, so a test can tell "written" from "left alone". Tests of damaged files and of
 * buffers ending at a guard page are built on non-Windows platforms alone.
 */
#include "fsutil/file_version.h"

#include "support/test_support.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quastor {
namespace {

using test::TempDirTest;
using test::Utf8;

// ---------------------------------------------------------------------------
// Version texts

struct VersionTextCase {
  const wchar_t* tszText;  // the text parsed
  std::uint64_t u64Expected;  // the packed version it gives
};

// Separators are dots and commas, and empty parts are skipped rather than counted as zero: "1..2"
// gives 1 and 2 in the top two fields, and ".5" puts 5 in the first. Each part is converted as a
// clamped 32-bit number and then cut to its low 16 bits. So 65536 becomes 0, -1 becomes 0xFFFF,
// and 99999999999 is first clamped to 0x7FFFFFFF and then also gives 0xFFFF. Parts after the
// fourth are ignored, and missing ones stay zero.
TEST(ParseVersionText, PacksEachPartIntoItsField) {
  const VersionTextCase arrCases[] = {
      {L"1.2.3.4", 0x0001000200030004ull},     {L"1,2,3,4", 0x0001000200030004ull},
      {L"1.2", 0x0001000200000000ull},         {L"", 0},
      {L"10.20.30.40", 0x000A0014001E0028ull}, {L"1..2", 0x0001000200000000ull},
      {L".5", 0x0005000000000000ull},          {L"1.2.3.4.5", 0x0001000200030004ull},
      {L"65536.1", 0x0000000100000000ull},     {L"-1.0", 0xFFFF000000000000ull},
      {L"2a.3", 0x0002000300000000ull},        {L"v1.2", 0x0000000200000000ull},
      {L"1,2.3,,4", 0x0001000200030004ull},    {L"65535.65535.65535.65535", 0xFFFFFFFFFFFFFFFFull},
      {L" 7 . 8", 0x0007000800000000ull},      {L"99999999999.1", 0xFFFF000100000000ull},
  };
  for (const VersionTextCase& st : arrCases) {
    // The parser writes into its text, so it gets a writable copy, never the literal from the
    // table. For the empty text &strText[0] is the terminator, which is still a valid address.
    std::wstring strText = st.tszText;
    // A nonzero start value shows that even the empty text, whose result is 0, stores its output.
    std::uint64_t u64Version = 0xDEAD;
    EXPECT_EQ(ParseVersionText(&strText[0], &u64Version), TRUE) << Utf8(st.tszText);
    EXPECT_EQ(u64Version, st.u64Expected) << "text \"" << Utf8(st.tszText) << "\"";

    // A fresh copy is needed because the first call has already split strText at its separators.
    std::wstring strAgain = st.tszText;
    DWORD dwHigh = 0xDEAD, dwLow = 0xBEEF;
    EXPECT_EQ(ParseVersionTextHighLow(&strAgain[0], &dwHigh, &dwLow), TRUE) << Utf8(st.tszText);
    EXPECT_EQ(dwHigh, static_cast<DWORD>(st.u64Expected >> 32)) << "high of \"" << Utf8(st.tszText) << "\"";
    EXPECT_EQ(dwLow, static_cast<DWORD>(st.u64Expected)) << "low of \"" << Utf8(st.tszText) << "\"";
  }
}

TEST(ParseVersionText, SplitsTheTextInPlace) {
  // Each separator is overwritten with a terminator, so the one buffer becomes three strings
  // starting at indexes 0, 2 and 4. Callers that need the text afterwards must pass a copy.
  wchar_t tszText[] = L"1.2,3";
  std::uint64_t u64Version = 0;
  ASSERT_EQ(ParseVersionText(tszText, &u64Version), TRUE);
  EXPECT_EQ(std::wstring(tszText), L"1");
  EXPECT_EQ(std::wstring(tszText + 2), L"2");
  EXPECT_EQ(std::wstring(tszText + 4), L"3");
}

// The two parsers differ on null outputs. ParseVersionText needs its output pointer and returns
// FALSE without it, while ParseVersionTextHighLow accepts null for either half or both and still
// returns TRUE. A null text fails in both.
TEST(ParseVersionText, NullPointersFailAndWriteNothing) {
  wchar_t tszText[] = L"1.2";
  std::uint64_t u64Version = 0x55;
  EXPECT_EQ(ParseVersionText(nullptr, &u64Version), FALSE);
  EXPECT_EQ(u64Version, 0x55u);
  EXPECT_EQ(ParseVersionText(tszText, nullptr), FALSE);
  // The output pointer is checked before any splitting, so a refused call leaves the text whole.
  // The TRUE case further down reuses this buffer and relies on that.
  EXPECT_EQ(std::wstring(tszText), L"1.2");

  DWORD dwHigh = 0x66, dwLow = 0x77;
  EXPECT_EQ(ParseVersionTextHighLow(nullptr, &dwHigh, &dwLow), FALSE);
  EXPECT_EQ(dwHigh, 0x66u);
  EXPECT_EQ(dwLow, 0x77u);
  EXPECT_EQ(ParseVersionTextHighLow(tszText, nullptr, nullptr), TRUE);
  // A new buffer, since the successful call above was free to split tszText.
  wchar_t tszOther[] = L"3.4.5.6";
  EXPECT_EQ(ParseVersionTextHighLow(tszOther, nullptr, &dwLow), TRUE);
  EXPECT_EQ(dwLow, 0x00050006u);
}

// Leading blanks and one sign are accepted, and conversion stops at the first character that is no
// digit, so "12abc" gives 12 and "0x10" gives 0. Values beyond 32 bits clamp to INT32_MAX or
// INT32_MIN instead of wrapping, whatever the width of the platform's long. Null counts as 0.
TEST(TextToLong, FollowsTheRuntimeRulesWithin32Bits) {
  struct Case {
    const wchar_t* tszText;  // the text converted
    std::int32_t nExpected;  // its value
  };
  const Case arrCases[] = {
      {L"42", 42},
      {L"  \t-17", -17},
      {L"+8", 8},
      {L"12abc", 12},
      {L"abc", 0},
      {L"", 0},
      {L"2147483647", INT32_MAX},
      {L"2147483648", INT32_MAX},
      {L"99999999999999999999", INT32_MAX},
      {L"-2147483648", INT32_MIN},
      {L"-2147483649", INT32_MIN},
      {L"0x10", 0},
  };
  for (const Case& st : arrCases) {
    EXPECT_EQ(TextToLong(st.tszText), st.nExpected) << "text \"" << Utf8(st.tszText) << "\"";
  }
  EXPECT_EQ(TextToLong(nullptr), 0);
}

// ---------------------------------------------------------------------------
// A small Windows executable built byte by byte: headers, one section and,
// when asked for, a resource section holding only a version resource.

struct PeLayout {
  // BuildPe fills these so that other tests can patch a field or compute a length without
  // repeating the layout arithmetic. For an image without a version, the last three members stay
  // 0.
  size_t offResourceSection = 0;  // file offset of the resource section
  size_t offSectionHeader = 0;    // file offset of the first section header
  size_t offDataEntry = 0;        // file offset of the version resource's data entry
  size_t offBlock = 0;            // file offset of the VS_VERSIONINFO block
  size_t cbBlock = 0;             // its length
};

// Address at which the section is mapped once loaded. Its raw data starts at file offset 0x200, so
// an address turns into a file offset by subtracting 0x1000 and adding 0x200: 0x1058 is found at
// 0x258.
const DWORD kResourceRva = 0x1000;
const size_t kPeOffset = 0x40;
// The optional header follows the 4-byte signature and the 20-byte file header, hence 24, which
// places it at 0x58.
const size_t kOptionalOffset = kPeOffset + 24;

// Stores the low byte first, as the executable format requires, independent of the host's byte
// order. The string must already reach past off + 1, because nothing here grows it.
void Put16(std::string& str, size_t off, std::uint16_t w) {
  str[off] = static_cast<char>(w & 0xFF);
  str[off + 1] = static_cast<char>(w >> 8);
}
// The low half goes first: 0x00010002 is stored as the bytes 02 00 01 00.
void Put32(std::string& str, size_t off, std::uint32_t dw) {
  Put16(str, off, static_cast<std::uint16_t>(dw & 0xFFFF));
  Put16(str, off + 2, static_cast<std::uint16_t>(dw >> 16));
}

// A 64-bit executable image; with `bVersion` its resources carry a version of
// `dwVersionMS`.`dwVersionLS` and a file date of `dwDateMS`.`dwDateLS`.
std::string BuildPe(bool bVersion, DWORD dwVersionMS, DWORD dwVersionLS, DWORD dwDateMS, DWORD dwDateLS,
                    PeLayout* pLayout = nullptr) {
  PeLayout st;
  // The file is 0x200 bytes of headers followed by 0x200 bytes of section data. Starting from
  // zeros means that a field not set below reads as 0.
  std::string str(0x400, '\0');
  str[0] = 'M';
  str[1] = 'Z';
  Put32(str, 0x3C, kPeOffset);
  // The explicit length keeps the two zero bytes of the signature; without it the string would end
  // after "PE".
  str.replace(kPeOffset, 4, std::string("PE\0\0", 4));
  Put16(str, kPeOffset + 4, 0x8664);  // x86-64
  Put16(str, kPeOffset + 6, 1);       // one section
  // 240 is 112 bytes of fixed fields plus 16 data directories of 8 bytes each. The section header
  // is placed directly behind, so this number and the directory count below must change together.
  Put16(str, kPeOffset + 20, 240);    // size of the optional header
  Put16(str, kPeOffset + 22, 0x0022);  // executable, large addresses

  const size_t o = kOptionalOffset;
  // Marks the 64-bit form of the optional header (PE32+), in which the data directories start at
  // offset 112. The offsets below hold for this form.
  Put16(str, o, 0x020B);
  Put32(str, o + 8, 0x200);            // initialised data
  Put32(str, o + 24, 0x00400000);      // image base, low half
  Put32(str, o + 32, 0x1000);          // section alignment
  Put32(str, o + 36, 0x200);           // file alignment
  Put16(str, o + 40, 6);               // operating system version
  Put16(str, o + 48, 6);               // subsystem version
  Put32(str, o + 56, 0x2000);          // size of image
  Put32(str, o + 60, 0x200);           // size of headers
  Put16(str, o + 68, 3);               // console subsystem
  Put32(str, o + 72, 0x100000);        // stack reserve
  Put32(str, o + 80, 0x1000);          // stack commit
  Put32(str, o + 88, 0x100000);        // heap reserve
  Put32(str, o + 96, 0x1000);          // heap commit
  Put32(str, o + 108, 16);             // data directories

  st.offSectionHeader = o + 240;
  const size_t s = st.offSectionHeader;
  // Section names occupy exactly 8 bytes, so both literals are padded with zeros to that length.
  str.replace(s, 8, std::string(bVersion ? ".rsrc\0\0\0" : ".rdata\0\0", 8));
  Put32(str, s + 12, kResourceRva);
  Put32(str, s + 16, 0x200);           // raw size
  Put32(str, s + 20, 0x200);           // raw offset
  Put32(str, s + 36, 0x40000040);      // initialised, readable
  st.offResourceSection = 0x200;

  if (bVersion) {
    const size_t r = st.offResourceSection;
    // Resources form a tree of three levels: type, name, language. Each directory is a 16-byte
    // header, whose count of numbered entries is at 0x0E, followed by 8-byte entries of an id and
    // an offset. One entry per level makes each directory 0x18 bytes, so they sit at 0, 0x18 and
    // 0x30.
    Put16(str, r + 0x0E, 1);                        // type directory: one entry
    Put32(str, r + 0x10, 16);                       // RT_VERSION
    // The high bit says that the offset leads to another directory. Offsets in the tree count from
    // the start of the resource section, not from the start of the file.
    Put32(str, r + 0x14, 0x80000000u | 0x18);
    Put16(str, r + 0x18 + 0x0E, 1);                 // name directory
    Put32(str, r + 0x28, 1);                        // VS_VERSION_INFO
    Put32(str, r + 0x2C, 0x80000000u | 0x30);
    Put16(str, r + 0x30 + 0x0E, 1);                 // language directory
    Put32(str, r + 0x40, 0x0409);
    // Without the high bit the offset leads to a data entry, which ends the descent.
    Put32(str, r + 0x44, 0x48);
    st.offDataEntry = r + 0x48;
    st.offBlock = r + 0x58;
    // 40 bytes of block header and 52 of fixed version record. The header is three 16-bit fields
    // (6 bytes) and the key of 15 characters with its terminator (32 bytes), 38 in all, padded to
    // a multiple of 4.
    st.cbBlock = 40 + 52;
    // Unlike the offsets in the tree, a data entry holds an image address, so the section's base
    // is added: 0x1000 + 0x58 = 0x1058.
    Put32(str, st.offDataEntry, kResourceRva + 0x58);
    Put32(str, st.offDataEntry + 4, static_cast<std::uint32_t>(st.cbBlock));

    const size_t b = st.offBlock;
    Put16(str, b, static_cast<std::uint16_t>(st.cbBlock));
    Put16(str, b + 2, 52);
    const wchar_t tszKey[] = L"VS_VERSION_INFO";
    // Each character is written as 16 bits, because wchar_t is wider than that on most non-Windows
    // platforms. The terminator and the padding are already zero.
    for (size_t i = 0; tszKey[i]; ++i) Put16(str, b + 6 + 2 * i, static_cast<std::uint16_t>(tszKey[i]));
    const size_t f = b + 40;
    Put32(str, f, 0xFEEF04BD);
    Put32(str, f + 4, 0x00010000);
    Put32(str, f + 8, dwVersionMS);
    Put32(str, f + 12, dwVersionLS);
    // The product version repeats the file version, so a test on this image can't tell which of
    // the two was read.
    Put32(str, f + 16, dwVersionMS);
    Put32(str, f + 20, dwVersionLS);
    Put32(str, f + 24, 0x3F);
    Put32(str, f + 32, 0x00040004);
    Put32(str, f + 36, 1);
    Put32(str, f + 44, dwDateMS);
    Put32(str, f + 48, dwDateLS);

    // 0x58 bytes of tree and data entry plus the 92-byte block, 180 in all. The directory size and
    // the section's virtual size must both cover the block for it to count as inside the
    // resources.
    const DWORD cbResources = static_cast<DWORD>(st.offBlock + st.cbBlock - r);
    // Directory number 2 is the resource directory. In an image without a version it stays zero,
    // which means there are no resources.
    Put32(str, o + 112 + 8 * 2, kResourceRva);
    Put32(str, o + 112 + 8 * 2 + 4, cbResources);
    Put32(str, s + 8, cbResources);     // virtual size
  } else {
    Put32(str, s + 8, 0x10);
  }
  if (pLayout) *pLayout = st;
  return str;
}

// Preset for outputs; it differs from each version and date that these tests build, so finding it
// again means that nothing was stored.
const std::uint64_t kUntouched = 0x5A5A5A5A5A5A5A5Aull;

class FileVersionTest : public TempDirTest {};

// The high words land in the upper 32 bits: 0x00010002 and 0x00030004 give 0x0001000200030004, and
// the date is joined the same way. Either output may be null, and with both null the call simply
// answers whether the file has a version.
TEST_F(FileVersionTest, ReadsVersionAndDateOfABuiltExecutable) {
  std::wstring strExe = dir / L"versioned.exe";
  test::WriteBytes(strExe, BuildPe(true, 0x00010002, 0x00030004, 0x01D9ABCD, 0x12345678));

  std::uint64_t u64Version = kUntouched, u64Date = kUntouched;
  ASSERT_EQ(GetFileVersion(strExe.c_str(), &u64Version, &u64Date), TRUE);
  EXPECT_EQ(u64Version, 0x0001000200030004ull);
  EXPECT_EQ(u64Date, 0x01D9ABCD12345678ull);

  wchar_t tszText[] = L"1.2.3.4";
  std::uint64_t u64Parsed = 0;
  ASSERT_EQ(ParseVersionText(tszText, &u64Parsed), TRUE);
  EXPECT_EQ(u64Parsed, u64Version) << "a parsed text and a version read from a file compare directly";

  u64Date = kUntouched;
  EXPECT_EQ(GetFileVersion(strExe.c_str(), nullptr, &u64Date), TRUE);
  EXPECT_EQ(u64Date, 0x01D9ABCD12345678ull);
  EXPECT_EQ(GetFileVersion(strExe.c_str(), nullptr, nullptr), TRUE);
}

TEST_F(FileVersionTest, NoVersionResourceOrNoFileGivesFalseAndLeavesOutputs) {
  std::wstring strPlain = dir / L"plain.exe";
  test::WriteBytes(strPlain, BuildPe(false, 0, 0, 0, 0));
  // Three ways to fail: a valid image without resources, a missing file in an existing folder, and
  // a missing folder.
  const std::wstring arrPaths[] = {strPlain, dir / L"missing.exe", test::JoinPath(dir / L"no-folder", L"x.exe")};
  for (const std::wstring& strPath : arrPaths) {
    std::uint64_t u64Version = kUntouched, u64Date = kUntouched;
    EXPECT_EQ(GetFileVersion(strPath.c_str(), &u64Version, &u64Date), FALSE) << Utf8(strPath);
    EXPECT_EQ(u64Version, kUntouched) << Utf8(strPath);
    EXPECT_EQ(u64Date, kUntouched) << Utf8(strPath);
    EXPECT_EQ(GetFileVersion(strPath.c_str(), nullptr, nullptr), FALSE) << Utf8(strPath);
  }
}

// The size query of the version library itself: the codes callers see.
TEST_F(FileVersionTest, SizeQueryReportsWhyThereIsNoVersion) {
  typedef DWORD(WINAPI * PfnSize)(LPCWSTR, LPDWORD);
  // The flag limits the search to the system directory, so a version.dll lying elsewhere is not
  // picked up.
  HMODULE hVersionDll = LoadLibraryExW(L"version.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(hVersionDll, nullptr);
  // GetProcAddress returns a generic function pointer. The step through void (*)() keeps GCC's
  // warning about casts between unlike function types quiet; the call is valid because PfnSize has
  // the real signature.
  PfnSize pfnSize = reinterpret_cast<PfnSize>(
      reinterpret_cast<void (*)()>(GetProcAddress(hVersionDll, "GetFileVersionInfoSizeW")));
  ASSERT_NE(pfnSize, nullptr);
  EXPECT_EQ(GetProcAddress(hVersionDll, "NoSuchFunction"), nullptr);

  std::wstring strPlain = dir / L"plain.exe";
  test::WriteBytes(strPlain, BuildPe(false, 0, 0, 0, 0));
  DWORD dwHandle = 0xFF;
  // Cleared first, so an error code left by an earlier call can't satisfy the check below.
  SetLastError(0);
  EXPECT_EQ(pfnSize(strPlain.c_str(), &dwHandle), 0u);
  // Read at once, since later calls may replace the thread's last error. Either code is accepted:
  // the image has no resource section at all, and both mean that no version resource was found.
  DWORD dwError = GetLastError();
  EXPECT_TRUE(dwError == ERROR_RESOURCE_DATA_NOT_FOUND || dwError == ERROR_RESOURCE_TYPE_NOT_FOUND) << dwError;

  std::wstring strMissing = dir / L"missing.exe";
  SetLastError(0);
  EXPECT_EQ(pfnSize(strMissing.c_str(), &dwHandle), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  std::wstring strVersioned = dir / L"versioned.exe";
  test::WriteBytes(strVersioned, BuildPe(true, 1, 2, 0, 0));
  // 92 is the length of the block that BuildPe writes. The library may ask for more than that, so
  // this is a lower bound.
  EXPECT_GE(pfnSize(strVersioned.c_str(), &dwHandle), 92u);
  EXPECT_EQ(FreeLibrary(hVersionDll), TRUE);
}

// The program's own version resource, written from the project version.
TEST_F(FileVersionTest, ReadsTheProgramsOwnVersion) {
#ifdef _WIN32
  std::wstring strExe = test::BuiltProgram(L"quastor");
  std::wstring strPlain = test::BuiltProgram(L"quastor_testhelper");
#else
  const char* szExe = std::getenv("QUASTOR_WINDOWS_EXE");
  if (!szExe || !*szExe) GTEST_SKIP() << "QUASTOR_WINDOWS_EXE is not set: no Windows build of quastor.exe to read";
  // Widens the path one byte at a time, which leaves plain ASCII unchanged.
  std::wstring strExe(szExe, szExe + std::char_traits<char>::length(szExe));
  if (!test::PathExists(strExe)) GTEST_SKIP() << "QUASTOR_WINDOWS_EXE names no file: " << szExe;
  std::wstring strPlain;
  // The helper program is expected in the same folder. If the path has no slash, strPlain stays
  // empty and the last part of the test is skipped.
  size_t nSlash = strExe.rfind(L'/');
  if (nSlash != std::wstring::npos) strPlain = strExe.substr(0, nSlash + 1) + L"quastor_testhelper.exe";
#endif
  // Joining L"" with the macro turns its narrow string literal into a wide one, so the macro has
  // to expand to a quoted literal. The copy is writable because the parser splits it.
  std::wstring strProjectVersion = L"" QUASTOR_PROJECT_VERSION;
  std::uint64_t u64Expected = 0;
  ASSERT_EQ(ParseVersionText(&strProjectVersion[0], &u64Expected), TRUE);

  std::uint64_t u64Version = kUntouched, u64Date = kUntouched;
  ASSERT_EQ(GetFileVersion(strExe.c_str(), &u64Version, &u64Date), TRUE) << Utf8(strExe);
  EXPECT_EQ(u64Version, u64Expected) << std::hex << u64Version << " from " << Utf8(strExe);
  // A stored zero, as opposed to the marker set above, shows that the date was written and not
  // skipped.
  EXPECT_EQ(u64Date, 0u) << "the resource compiler writes no file date";
  EXPECT_EQ(GetFileVersion(strExe.c_str(), nullptr, nullptr), TRUE);

  if (!strPlain.empty() && test::PathExists(strPlain)) {
    u64Version = kUntouched;
    u64Date = kUntouched;
    EXPECT_EQ(GetFileVersion(strPlain.c_str(), &u64Version, &u64Date), FALSE) << Utf8(strPlain);
    EXPECT_EQ(u64Version, kUntouched);
    EXPECT_EQ(u64Date, kUntouched);
  }
}

#ifndef _WIN32
// Our reader of executables: damaged and hostile files give FALSE, never a
// read outside the file (the sanitizer build checks the latter).
TEST_F(FileVersionTest, DamagedExecutablesGiveFalse) {
  // Every row changes a copy of the same good image, so a row fails for its own damage and not for
  // that of an earlier one.
  PeLayout st;
  const std::string strGood = BuildPe(true, 0x00010002, 0x00030004, 0, 0, &st);
  const size_t o = kOptionalOffset;
  const size_t s = st.offSectionHeader;
  const size_t r = st.offResourceSection;
  struct Case {
    const char* szName;                     // what is damaged
    // Some lambdas capture offsets and others capture nothing, so their types differ;
    // std::function lets them share one table.
    std::function<void(std::string&)> fn;   // the damage
  };
  // The values sit just across a limit or far beyond it. A resource directory size of 0x14 covers
  // the 16-byte header and the first entry's id but not its offset. A fixed record of 60 bytes
  // needs 40 + 60 = 100 where the block has 92. An address of 0xFFFFFFF0 wraps to 0 when 16 is
  // added in 32 bits, so a range check on the plain sum would pass.
  const Case arrCases[] = {
      {"empty file", [](std::string& str) { str.clear(); }},
      {"no MZ", [](std::string& str) { str[0] = 'X'; }},
      {"PE offset past the end", [](std::string& str) { Put32(str, 0x3C, 0xFFFFFFF0u); }},
      {"no PE signature", [](std::string& str) { str[kPeOffset] = 'X'; }},
      {"unknown optional header", [o](std::string& str) { Put16(str, o, 0x0107); }},
      {"optional header too short", [](std::string& str) { Put16(str, kPeOffset + 20, 100); }},
      {"optional header past the end", [](std::string& str) { Put16(str, kPeOffset + 20, 0xFFFF); }},
      {"two data directories", [o](std::string& str) { Put32(str, o + 108, 2); }},
      {"no resource directory", [o](std::string& str) { Put32(str, o + 112 + 16, 0); }},
      {"sections past the end", [](std::string& str) { Put16(str, kPeOffset + 6, 0xFFFF); }},
      {"no section", [](std::string& str) { Put16(str, kPeOffset + 6, 0); }},
      {"section raw data past the end", [s](std::string& str) { Put32(str, s + 20, 0x7FFFFF00u); }},
      {"resources outside their section", [o](std::string& str) { Put32(str, o + 112 + 16, 0x5000); }},
      {"resources near the top of memory", [o](std::string& str) { Put32(str, o + 112 + 16, 0xFFFFFFF0u); }},
      {"directory size cuts the entries", [o](std::string& str) { Put32(str, o + 112 + 20, 0x14); }},
      {"entry search runs past the section", [r](std::string& str) {
         // Claims 65535 entries, 524280 bytes in a section of 512. The real entry's type is
         // changed as well; otherwise the search would stop at the first match and never reach the
         // end of the section.
         Put16(str, r + 0x0E, 0xFFFF);
         Put32(str, r + 0x10, 3);
       }},
      {"type is not RT_VERSION", [r](std::string& str) { Put32(str, r + 0x10, 3); }},
      {"type entry is no directory", [r](std::string& str) { Put32(str, r + 0x14, 0x18); }},
      {"type directory offset outside", [r](std::string& str) { Put32(str, r + 0x14, 0xFFFFFFFFu); }},
      {"name is not VS_VERSION_INFO", [r](std::string& str) { Put32(str, r + 0x28, 2); }},
      {"language directory empty", [r](std::string& str) { Put16(str, r + 0x30 + 0x0E, 0); }},
      {"language entry is a directory", [r](std::string& str) { Put32(str, r + 0x44, 0x80000000u | 0x00); }},
      {"data entry outside", [r](std::string& str) { Put32(str, r + 0x44, 0x7FFFFFF0u); }},
      {"data outside every section", [st](std::string& str) { Put32(str, st.offDataEntry, 0x9000); }},
      {"data size huge", [st](std::string& str) { Put32(str, st.offDataEntry + 4, 0xFFFFFFF0u); }},
      {"data size short of the block", [st](std::string& str) { Put32(str, st.offDataEntry + 4, 60); }},
      {"data size zero", [st](std::string& str) { Put32(str, st.offDataEntry + 4, 0); }},
      {"block length beyond the data", [st](std::string& str) { Put16(str, st.offBlock, 0xFFFF); }},
      {"block length zero", [st](std::string& str) { Put16(str, st.offBlock, 0); }},
      {"wrong key", [st](std::string& str) { str[st.offBlock + 6] = 'W'; }},
      {"no fixed record", [st](std::string& str) { Put16(str, st.offBlock + 2, 0); }},
      {"fixed record longer than the block", [st](std::string& str) { Put16(str, st.offBlock + 2, 60); }},
  };
  for (const Case& stCase : arrCases) {
    std::string strBytes = strGood;
    stCase.fn(strBytes);
    std::wstring strExe = dir / L"damaged.exe";
    test::WriteBytes(strExe, strBytes);
    std::uint64_t u64Version = kUntouched, u64Date = kUntouched;
    EXPECT_EQ(GetFileVersion(strExe.c_str(), &u64Version, &u64Date), FALSE) << stCase.szName;
    // Looser than a check for the marker: it demands that the version of the good image is not
    // delivered.
    EXPECT_NE(u64Version, 0x0001000200030004ull) << stCase.szName;
  }
}

TEST_F(FileVersionTest, EveryCutOrChangedByteIsReadSafely) {
  PeLayout st;
  const std::string strGood = BuildPe(true, 0x00010002, 0x00030004, 0, 0, &st);
  std::wstring strExe = dir / L"cut.exe";
  // The block ends at 0x258 + 92 = 692, and the rest of the 1024 bytes is zero padding. From 692
  // bytes on the version must be found, even though the section header still claims data up to
  // 1024. A reader that insists on the whole section would fail here.
  for (size_t cb = 0; cb < strGood.size(); ++cb) {
    test::WriteBytes(strExe, strGood.substr(0, cb));
    std::uint64_t u64Version = kUntouched;
    BOOL bResult = GetFileVersion(strExe.c_str(), &u64Version, nullptr);
    EXPECT_EQ(bResult, cb >= st.offBlock + st.cbBlock ? TRUE : FALSE) << "file cut to " << cb << " bytes";
  }
  // Bytes of the headers and resources set to 0xFF one at a time: whatever
  // the answer, it comes from inside the file.
  for (size_t off = 0; off < st.offBlock + st.cbBlock; ++off) {
    std::string strBytes = strGood;
    strBytes[off] = static_cast<char>(0xFF);
    test::WriteBytes(strExe, strBytes);
    std::uint64_t u64Version = kUntouched, u64Date = kUntouched;
    // The result is not checked because it depends on the byte: a changed signature gives FALSE,
    // while a changed stack size doesn't matter to the version. A crash or a sanitizer report is
    // what fails this loop.
    GetFileVersion(strExe.c_str(), &u64Version, &u64Date);
  }
}
// Bytes that end where a page no access is allowed to begins: a read or
// write one byte past them ends the test process.
class GuardedBytes {
 public:
  // Maps two pages, closes the second and places the bytes at the end of the first: with 4096-byte
  // pages and cb = 92 they start at offset 4004. cb must not exceed one page, or the start would
  // lie before the mapping. The start has whatever alignment cb leaves, so an odd length gives an
  // odd address.
  explicit GuardedBytes(size_t cb) : cbPage(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* p = mmap(nullptr, 2 * cbPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Both pointers stay null after a failed mapping, which Get() passes on and the destructor
    // checks.
    if (p == MAP_FAILED) return;
    pMap = static_cast<unsigned char*>(p);
    mprotect(pMap + cbPage, cbPage, PROT_NONE);
    pBytes = pMap + cbPage - cb;
  }
  ~GuardedBytes() {
    if (pMap) munmap(pMap, 2 * cbPage);
  }
  // The object owns its mapping; a copy would unmap the same pages a second time.
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  unsigned char* Get() const { return pBytes; }

 private:
  size_t cbPage;
  unsigned char* pMap = nullptr;
  unsigned char* pBytes = nullptr;
};

// A buffer of any length, down to one byte, is filled and queried without a
// byte past it read or written; the root block comes only from a whole block.
TEST_F(FileVersionTest, ShortBuffersAreFilledAndQueriedWithinTheirBytes) {
  typedef BOOL(WINAPI * PfnInfo)(LPCWSTR, DWORD, DWORD, LPVOID);
  typedef BOOL(WINAPI * PfnQuery)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
  HMODULE hVersionDll = LoadLibraryExW(L"version.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(hVersionDll, nullptr);
  PfnInfo pfnInfo = reinterpret_cast<PfnInfo>(reinterpret_cast<void (*)()>(GetProcAddress(hVersionDll, "GetFileVersionInfoW")));
  PfnQuery pfnQuery = reinterpret_cast<PfnQuery>(reinterpret_cast<void (*)()>(GetProcAddress(hVersionDll, "VerQueryValueW")));
  ASSERT_NE(pfnInfo, nullptr);
  ASSERT_NE(pfnQuery, nullptr);
  PeLayout st;
  std::wstring strExe = dir / L"versioned.exe";
  test::WriteBytes(strExe, BuildPe(true, 0x00010002, 0x00030004, 0, 0, &st));

  // A block laid out by hand, shorter than a block header: only its length
  // field is read.
  for (std::uint16_t wLength : {2, 4, 5}) {
    GuardedBytes bytes(wLength);
    std::memset(bytes.Get(), 0, wLength);
    // Sets the low byte of the block's length field; the high byte is zero from the memset. The
    // block thus states its true length.
    bytes.Get()[0] = static_cast<unsigned char>(wLength);
    void* pValue = nullptr;
    EXPECT_EQ(pfnQuery(bytes.Get(), L"\\", &pValue, nullptr), FALSE) << "a hand-made block of " << wLength << " bytes";
  }
  for (DWORD cb = 1; cb <= st.cbBlock; ++cb) {
    GuardedBytes bytes(cb);
    ASSERT_NE(bytes.Get(), nullptr);
    // A buffer that is too small still gives TRUE and receives as much of the block as fits, so
    // success here doesn't mean that the block is complete.
    ASSERT_EQ(pfnInfo(strExe.c_str(), 0, cb, bytes.Get()), TRUE) << cb << " bytes";
    void* pValue = nullptr;
    UINT cbValue = 0;
    BOOL bFound = pfnQuery(bytes.Get(), L"\\", &pValue, &cbValue);
    // The block states 92 bytes, so the root query succeeds at 92 and must refuse each shorter
    // copy, including 91, where one byte of the date is missing.
    EXPECT_EQ(bFound, cb == st.cbBlock ? TRUE : FALSE) << cb << " bytes";
    if (bFound) {
      // The value points into the caller's buffer and is no copy: it starts at 40, is 52 long and
      // so ends exactly at the buffer's last byte.
      EXPECT_EQ(static_cast<unsigned char*>(pValue) + cbValue, bytes.Get() + cb);
    }
  }
  // Released last, because pfnInfo and pfnQuery point into the library.
  EXPECT_EQ(FreeLibrary(hVersionDll), TRUE);
}
#endif

}  // namespace
}  // namespace quastor

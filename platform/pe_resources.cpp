/*
 * Finds the bytes of a resource in a PE image by file offsets, without the image being loaded as a
 * program. Load has to succeed first: it walks the headers and records where the section table and
 * the resource directory lie. Find then goes down three directory levels, type, name and language,
 * and Locate turns the address at the end into a file offset. Reads inside the directory are held
 * to the size Load recorded, and a read that fails ends in an error code or in no match.
 */
#include "platform/pe_resources.h"

namespace quastor {

namespace {

const std::uint16_t kDosSignature = 0x5A4D;           // "MZ"
const std::uint32_t kPeSignature = 0x00004550;        // "PE\0\0"
const std::uint16_t kOptionalMagicPe32 = 0x010B;      // 32-bit optional header
const std::uint16_t kOptionalMagicPe32Plus = 0x020B;  // 64-bit optional header
const std::uint32_t kResourceDirectoryIndex = 2;      // data directory of the resources
const std::uint32_t kEntryIsDirectory = 0x80000000u;  // high bit of an entry's data offset
const std::uint32_t kEntryHasName = 0x80000000u;      // high bit of an entry's name field
const std::uint32_t kSectionHeaderSize = 40;
const std::uint32_t kDirectoryHeaderSize = 16;
const std::uint32_t kEntrySize = 8;

std::uint16_t LittleEndian16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before its shift; as an int, a top byte of 0x80 or more would
// overflow when shifted by 24.
std::uint32_t LittleEndian32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool Read16(const PeByteSource& file, std::uint64_t u64Offset, std::uint16_t& w) {
  unsigned char arr[2];
  if (!file.Read(u64Offset, arr, sizeof(arr))) return false;
  w = LittleEndian16(arr);
  return true;
}
bool Read32(const PeByteSource& file, std::uint64_t u64Offset, std::uint32_t& dw) {
  unsigned char arr[4];
  if (!file.Read(u64Offset, arr, sizeof(arr))) return false;
  dw = LittleEndian32(arr);
  return true;
}

// An ASCII letter in upper case; every other character as it is.
unsigned UpperAscii(unsigned ch) { return ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch; }

}  // namespace

DWORD PeResources::Load() {
  std::uint16_t wSignature = 0;
  std::uint32_t dwPeOffset = 0, dwPeSignature = 0;
  if (!Read16(file, 0, wSignature) || wSignature != kDosSignature) return ERROR_BAD_EXE_FORMAT;
  // The value at 0x3C is the file offset of the PE signature. Failures up to here mean the file is
  // no PE image; later ones mean a damaged image or one without resources.
  if (!Read32(file, 0x3C, dwPeOffset) || !Read32(file, dwPeOffset, dwPeSignature) || dwPeSignature != kPeSignature) {
    return ERROR_BAD_EXE_FORMAT;
  }
  // The sum is made in 64 bits, so an offset near 0xFFFFFFFF cannot wrap to the start of the file.
  // The COFF header here is 20 bytes long, with the section count at 2 and the optional header's
  // size at 16.
  std::uint64_t u64Coff = static_cast<std::uint64_t>(dwPeOffset) + 4;
  std::uint16_t wMagic = 0, cbOptional = 0;
  if (!Read16(file, u64Coff + 2, cSections) || !Read16(file, u64Coff + 16, cbOptional)) return ERROR_INVALID_DATA;
  std::uint64_t u64Optional = u64Coff + 20;
  if (cbOptional < 2 || !Read16(file, u64Optional, wMagic)) return ERROR_INVALID_DATA;
  // The count of data directories sits 16 bytes further on in the 64-bit header, whose four stack
  // and heap sizes take 8 bytes each instead of 4.
  std::uint32_t dwCountOffset = 0;
  if (wMagic == kOptionalMagicPe32) {
    dwCountOffset = 92;
  } else if (wMagic == kOptionalMagicPe32Plus) {
    dwCountOffset = 108;
  } else {
    return ERROR_INVALID_DATA;
  }
  // The section table begins where the optional header ends by its own stated size, so that size
  // must be used and not a fixed one.
  u64Sections = u64Optional + cbOptional;
  if (!file.Holds(u64Sections, static_cast<std::uint64_t>(kSectionHeaderSize) * cSections)) return ERROR_INVALID_DATA;

  std::uint32_t cDirectories = 0;
  // Entries of 8 bytes follow the 4-byte count, so the resource entry is at 92 + 4 + 16 = 112 in a
  // 32-bit header and at 128 in a 64-bit one.
  std::uint64_t u64Entry = static_cast<std::uint64_t>(dwCountOffset) + 4 + 8 * kResourceDirectoryIndex;
  if (dwCountOffset + 4 > cbOptional || !Read32(file, u64Optional + dwCountOffset, cDirectories)) {
    return ERROR_INVALID_DATA;
  }
  // A header that ends before the resource entry is legal and simply has no resources, hence a
  // code other than the one for damage.
  if (cDirectories <= kResourceDirectoryIndex || u64Entry + 8 > cbOptional) return ERROR_RESOURCE_DATA_NOT_FOUND;
  std::uint32_t dwResourceRva = 0, cbResources = 0;
  if (!Read32(file, u64Optional + u64Entry, dwResourceRva) || !Read32(file, u64Optional + u64Entry + 4, cbResources)) {
    return ERROR_INVALID_DATA;
  }
  if (dwResourceRva == 0 || cbResources == 0) return ERROR_RESOURCE_DATA_NOT_FOUND;
  // Only the root header is asked for, but cbResourceView comes back as all the section stores
  // from there on. The next line trims it to the directory's stated size, so the smaller of the
  // two limits later reads.
  if (!Locate(dwResourceRva, kDirectoryHeaderSize, u64ResourceFile, cbResourceView)) return ERROR_INVALID_DATA;
  if (cbResourceView > cbResources) cbResourceView = cbResources;
  return 0;
}

DWORD PeResources::Find(const PeResourceId& type, const PeResourceId& name, PeResourceData& data) const {
  std::uint32_t dwNameDirectory = 0, dwLanguageDirectory = 0, dwDataEntry = 0;
  // Offset 0 is the root directory; the offsets in the tree count from there, not from the start
  // of the file.
  switch (FindEntry(0, &type, dwNameDirectory)) {
    case Lookup::Found: break;
    case Lookup::Absent: return ERROR_RESOURCE_TYPE_NOT_FOUND;
    case Lookup::Damaged: return ERROR_INVALID_DATA;
  }
  // The first two levels must lead to another directory and the third to a data entry. 0x80000018
  // stands for the directory at offset 0x18.
  if (!(dwNameDirectory & kEntryIsDirectory)) return ERROR_INVALID_DATA;
  switch (FindEntry(dwNameDirectory & ~kEntryIsDirectory, &name, dwLanguageDirectory)) {
    case Lookup::Found: break;
    case Lookup::Absent: return ERROR_RESOURCE_NAME_NOT_FOUND;
    case Lookup::Damaged: return ERROR_INVALID_DATA;
  }
  if (!(dwLanguageDirectory & kEntryIsDirectory)) return ERROR_INVALID_DATA;
  // The null identifier takes the first language listed, whichever it is.
  switch (FindEntry(dwLanguageDirectory & ~kEntryIsDirectory, nullptr, dwDataEntry)) {
    case Lookup::Found: break;
    case Lookup::Absent: return ERROR_RESOURCE_LANG_NOT_FOUND;
    case Lookup::Damaged: return ERROR_INVALID_DATA;
  }
  if (dwDataEntry & kEntryIsDirectory) return ERROR_INVALID_DATA;

  unsigned char arrEntry[8];
  // The first 8 bytes of the data entry hold the address and the size. The address is relative to
  // the loaded image, unlike the directory offsets, and so has to go through Locate.
  if (!ReadResource(dwDataEntry, arrEntry, sizeof(arrEntry))) return ERROR_INVALID_DATA;
  std::uint32_t dwDataRva = LittleEndian32(arrEntry);
  std::uint32_t cbData = LittleEndian32(arrEntry + 4);
  std::uint32_t cbView = 0;
  std::uint64_t u64Offset = 0;
  // An empty resource counts as damage. The caller's data is filled only after this test, so a
  // failure leaves it as it was.
  if (cbData == 0 || !Locate(dwDataRva, cbData, u64Offset, cbView)) return ERROR_INVALID_DATA;
  data.u64Offset = u64Offset;
  data.cb = cbData;
  return 0;
}

// The file offset of `cb` bytes at `dwRva`, when all of them lie in the
// stored bytes of one section; `cbView` is what that section stores from there on.
bool PeResources::Locate(std::uint32_t dwRva, std::uint32_t cb, std::uint64_t& u64Offset,
                         std::uint32_t& cbView) const {
  for (std::uint32_t i = 0; i < cSections; ++i) {
    unsigned char arr[kSectionHeaderSize];
    if (!file.Read(u64Sections + static_cast<std::uint64_t>(kSectionHeaderSize) * i, arr, sizeof(arr))) return false;
    std::uint32_t dwVirtualAddress = LittleEndian32(arr + 12);
    std::uint32_t dwRawSize = LittleEndian32(arr + 16);
    std::uint32_t dwRawOffset = LittleEndian32(arr + 20);
    if (dwRva < dwVirtualAddress) continue;
    // With a section at 0x4000 that stores 0x600 bytes from file offset 0x2000, address 0x4100 is
    // 0x100 in: file offset 0x2100, with 0x500 bytes left.
    std::uint64_t u64Into = static_cast<std::uint64_t>(dwRva) - dwVirtualAddress;
    // The first test keeps the subtraction from going below zero. The stored size is the limit, so
    // a tail that exists only in memory is not accepted.
    if (u64Into >= dwRawSize || cb > dwRawSize - u64Into) continue;
    u64Offset = dwRawOffset + u64Into;
    cbView = static_cast<std::uint32_t>(dwRawSize - u64Into);
    // A section header can claim more than the file contains, so the range is checked against the
    // file too.
    return file.Holds(u64Offset, cb);
  }
  return false;
}

// Reads `cb` bytes at `dwOffset` of the resource directory, which they must not leave.
bool PeResources::ReadResource(std::uint32_t dwOffset, void* p, size_t cb) const {
  // Subtracting after the first test avoids a sum of offset and size, which could wrap in 32 bits.
  if (dwOffset > cbResourceView || cb > cbResourceView - dwOffset) return false;
  return file.Read(u64ResourceFile + dwOffset, p, cb);
}

// True when the directory string at `dwNameOffset` is `tszName`.
bool PeResources::NameMatches(std::uint32_t dwNameOffset, const wchar_t* tszName) const {
  unsigned char arrLength[2];
  if (!ReadResource(dwNameOffset, arrLength, sizeof(arrLength))) return false;
  // The length counts UTF-16 units, not bytes, and the characters start right after its 2 bytes.
  size_t cch = LittleEndian16(arrLength);
  size_t cchName = 0;
  while (tszName[cchName]) ++cchName;
  if (cch != cchName) return false;
  for (size_t i = 0; i < cch; ++i) {
    unsigned char arrChar[2];
    // A string that runs out of the directory counts as no match, so the search moves on to the
    // next entry.
    if (!ReadResource(dwNameOffset + 2 + static_cast<std::uint32_t>(2 * i), arrChar, sizeof(arrChar))) return false;
    if (UpperAscii(LittleEndian16(arrChar)) != UpperAscii(static_cast<unsigned>(tszName[i]))) return false;
  }
  return true;
}

// Looks through the resource directory at `dwDirectory` for the entry `*pId`
// (or, with `pId` null, takes its first entry) and gives that entry's data
// offset.
PeResources::Lookup PeResources::FindEntry(std::uint32_t dwDirectory, const PeResourceId* pId,
                                           std::uint32_t& dwData) const {
  unsigned char arrHeader[kDirectoryHeaderSize];
  if (!ReadResource(dwDirectory, arrHeader, sizeof(arrHeader))) return Lookup::Damaged;
  // Named entries, counted at 12, and numbered ones, counted at 14, form one array, so a single
  // loop covers both.
  std::uint32_t cEntries = static_cast<std::uint32_t>(LittleEndian16(arrHeader + 12)) + LittleEndian16(arrHeader + 14);
  for (std::uint32_t i = 0; i < cEntries; ++i) {
    unsigned char arrEntry[kEntrySize];
    if (!ReadResource(dwDirectory + kDirectoryHeaderSize + kEntrySize * i, arrEntry, sizeof(arrEntry))) {
      return Lookup::Damaged;
    }
    std::uint32_t dwName = LittleEndian32(arrEntry);
    bool bMatch = !pId;
    if (pId && !pId->tszName) bMatch = !(dwName & kEntryHasName) && dwName == pId->wNumber;
    // The low 31 bits give the place of the name string in the directory: 0x80000120 points to
    // offset 0x120.
    if (pId && pId->tszName) bMatch = (dwName & kEntryHasName) && NameMatches(dwName & ~kEntryHasName, pId->tszName);
    if (bMatch) {
      dwData = LittleEndian32(arrEntry + 4);
      return Lookup::Found;
    }
  }
  return Lookup::Absent;
}

}  // namespace quastor

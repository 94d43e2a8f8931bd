// Run-time libraries on POSIX: "bcrypt.dll" is the SHA-256 subset of
// posix_crypto.cpp, "rstrtmgr.dll" the Restart Manager of posix_restart.cpp;
// "version.dll" is our reader of the version resource of
// Windows executables, which walks the PE headers to the
// resource section, finds the version resource there and hands out its
// VS_VERSIONINFO block. Every offset and length taken from the file is checked
// against the file's size and the section it claims to lie in, so a damaged
// or hostile file only ever gives a failure.
#include "platform/posix/posix_internal.h"

#include <atomic>
#include <cstring>

using namespace quastor::posix;

namespace {

const uint16_t kDosSignature = 0x5A4D;         // "MZ"
const uint32_t kPeSignature = 0x00004550;      // "PE\0\0"
const uint16_t kOptionalMagicPe32 = 0x010B;    // 32-bit optional header
const uint16_t kOptionalMagicPe32Plus = 0x020B;  // 64-bit optional header
const uint32_t kResourceDirectoryIndex = 2;    // data directory of the resources
const uint32_t kVersionResourceType = 16;      // RT_VERSION
const uint32_t kVersionResourceName = 1;       // VS_VERSION_INFO
const uint32_t kEntryIsDirectory = 0x80000000u;  // high bit of an entry's data offset
const uint32_t kEntryHasName = 0x80000000u;      // high bit of an entry's name field
const size_t kBlockHeaderSize = 6;              // wLength, wValueLength, wType
const size_t kFixedInfoOffset = 40;             // header, "VS_VERSION_INFO\0", padding to 4 bytes
const wchar_t kVersionKey[] = L"VS_VERSION_INFO";

uint16_t LittleEndian16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t LittleEndian32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// A file read by offset; no read reaches past its end.
class BoundedFile {
 public:
  BoundedFile() = default;
  ~BoundedFile() {
    if (fd >= 0) sys::close(fd);
  }
  BoundedFile(const BoundedFile&) = delete;
  BoundedFile& operator=(const BoundedFile&) = delete;

  // 0, or the Win32 code of why the file cannot be read.
  DWORD Open(const wchar_t* tszPath) {
    std::string strPath = NativeFromWide(tszPath);
    fd = sys::open(strPath.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return Win32ErrorFromPathErrno(errno, strPath);
    struct stat st;
    if (sys::fstat(fd, &st) != 0) return Win32ErrorFromErrno(errno);
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    u64Size = static_cast<uint64_t>(st.st_size);
    return 0;
  }

  // True when `cb` bytes at `u64Offset` lie inside the file.
  bool Holds(uint64_t u64Offset, uint64_t cb) const { return u64Offset <= u64Size && cb <= u64Size - u64Offset; }

  // True when all `cb` bytes at `u64Offset` lie in the file and were read.
  bool Read(uint64_t u64Offset, void* pBuffer, size_t cb) const {
    if (!Holds(u64Offset, cb)) return false;
    unsigned char* p = static_cast<unsigned char*>(pBuffer);
    while (cb > 0) {
      ssize_t n = sys::pread(fd, p, cb, static_cast<off_t>(u64Offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      cb -= static_cast<size_t>(n);
      u64Offset += static_cast<uint64_t>(n);
    }
    return true;
  }
  bool Read16(uint64_t u64Offset, uint16_t& w) const {
    unsigned char arr[2];
    if (!Read(u64Offset, arr, sizeof(arr))) return false;
    w = LittleEndian16(arr);
    return true;
  }
  bool Read32(uint64_t u64Offset, uint32_t& dw) const {
    unsigned char arr[4];
    if (!Read(u64Offset, arr, sizeof(arr))) return false;
    dw = LittleEndian32(arr);
    return true;
  }

 private:
  int fd = -1;            // the open file
  uint64_t u64Size = 0;   // its size in bytes
};

// What a section header says about where the section's bytes are.
struct SectionView {
  uint32_t dwVirtualAddress = 0;  // where the section starts in memory (an RVA)
  uint32_t dwRawSize = 0;         // bytes of it stored in the file
  uint32_t dwRawOffset = 0;       // where those bytes start in the file
};

// The PE image of an open file, as far as the resources need it.
class PeImage {
 public:
  explicit PeImage(const BoundedFile& f) : file(f) {}

  // Reads the headers; 0, or the Win32 code of why there are no resources to find.
  DWORD Load() {
    uint16_t wSignature = 0;
    uint32_t dwPeOffset = 0, dwPeSignature = 0;
    if (!file.Read16(0, wSignature) || wSignature != kDosSignature) return ERROR_BAD_EXE_FORMAT;
    if (!file.Read32(0x3C, dwPeOffset) || !file.Read32(dwPeOffset, dwPeSignature) || dwPeSignature != kPeSignature) {
      return ERROR_BAD_EXE_FORMAT;
    }
    uint64_t u64Coff = static_cast<uint64_t>(dwPeOffset) + 4;
    uint16_t wMagic = 0, cbOptional = 0;
    if (!file.Read16(u64Coff + 2, cSections) || !file.Read16(u64Coff + 16, cbOptional)) return ERROR_BAD_EXE_FORMAT;
    uint64_t u64Optional = u64Coff + 20;
    if (cbOptional < 2 || !file.Read16(u64Optional, wMagic)) return ERROR_BAD_EXE_FORMAT;
    uint32_t dwCountOffset = 0;
    if (wMagic == kOptionalMagicPe32) {
      dwCountOffset = 92;
    } else if (wMagic == kOptionalMagicPe32Plus) {
      dwCountOffset = 108;
    } else {
      return ERROR_BAD_EXE_FORMAT;
    }
    u64Sections = u64Optional + cbOptional;
    if (!file.Holds(u64Sections, 40ull * cSections)) return ERROR_BAD_EXE_FORMAT;

    uint32_t cDirectories = 0;
    uint64_t u64Entry = static_cast<uint64_t>(dwCountOffset) + 4 + 8 * kResourceDirectoryIndex;
    if (dwCountOffset + 4 > cbOptional || !file.Read32(u64Optional + dwCountOffset, cDirectories)) {
      return ERROR_BAD_EXE_FORMAT;
    }
    if (cDirectories <= kResourceDirectoryIndex || u64Entry + 8 > cbOptional) return ERROR_RESOURCE_DATA_NOT_FOUND;
    if (!file.Read32(u64Optional + u64Entry, dwResourceRva) || !file.Read32(u64Optional + u64Entry + 4, cbResources)) {
      return ERROR_BAD_EXE_FORMAT;
    }
    if (dwResourceRva == 0 || cbResources == 0) return ERROR_RESOURCE_DATA_NOT_FOUND;
    if (!Locate(dwResourceRva, 16, u64ResourceFile, cbResourceView)) return ERROR_RESOURCE_DATA_NOT_FOUND;
    if (cbResourceView > cbResources) cbResourceView = cbResources;
    return 0;
  }

  // Finds the version resource's bytes in the file; 0, or the Win32 code of
  // what is missing.
  DWORD FindVersionResource(uint64_t& u64DataOffset, uint32_t& cbData) const {
    uint32_t dwNameDirectory = 0, dwLanguageDirectory = 0, dwDataEntry = 0;
    if (!FindEntry(0, true, kVersionResourceType, dwNameDirectory)) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    if (!(dwNameDirectory & kEntryIsDirectory)) return ERROR_RESOURCE_DATA_NOT_FOUND;
    if (!FindEntry(dwNameDirectory & ~kEntryIsDirectory, true, kVersionResourceName, dwLanguageDirectory)) {
      return ERROR_RESOURCE_NAME_NOT_FOUND;
    }
    if (!(dwLanguageDirectory & kEntryIsDirectory)) return ERROR_RESOURCE_DATA_NOT_FOUND;
    if (!FindEntry(dwLanguageDirectory & ~kEntryIsDirectory, false, 0, dwDataEntry)) {
      return ERROR_RESOURCE_LANG_NOT_FOUND;
    }
    if (dwDataEntry & kEntryIsDirectory) return ERROR_RESOURCE_DATA_NOT_FOUND;

    uint32_t dwDataRva = 0;
    unsigned char arrEntry[8];
    if (!ReadResource(dwDataEntry, arrEntry, sizeof(arrEntry))) return ERROR_RESOURCE_DATA_NOT_FOUND;
    dwDataRva = LittleEndian32(arrEntry);
    cbData = LittleEndian32(arrEntry + 4);
    uint32_t cbView = 0;
    if (cbData == 0 || !Locate(dwDataRva, cbData, u64DataOffset, cbView)) return ERROR_RESOURCE_DATA_NOT_FOUND;
    return 0;
  }

 private:
  // The file offset of `cb` bytes at `dwRva`, when all of them lie in the
  // stored bytes of one section; `cbView` is what that section stores from there on.
  bool Locate(uint32_t dwRva, uint32_t cb, uint64_t& u64Offset, uint32_t& cbView) const {
    for (uint32_t i = 0; i < cSections; ++i) {
      unsigned char arr[40];
      if (!file.Read(u64Sections + 40ull * i, arr, sizeof(arr))) return false;
      SectionView st;
      st.dwVirtualAddress = LittleEndian32(arr + 12);
      st.dwRawSize = LittleEndian32(arr + 16);
      st.dwRawOffset = LittleEndian32(arr + 20);
      if (dwRva < st.dwVirtualAddress) continue;
      uint64_t u64Into = static_cast<uint64_t>(dwRva) - st.dwVirtualAddress;
      if (u64Into >= st.dwRawSize || cb > st.dwRawSize - u64Into) continue;
      u64Offset = st.dwRawOffset + u64Into;
      cbView = static_cast<uint32_t>(st.dwRawSize - u64Into);
      return file.Holds(u64Offset, cb);
    }
    return false;
  }

  // Reads `cb` bytes at `dwOffset` of the resource section, which they must not leave.
  bool ReadResource(uint32_t dwOffset, void* p, size_t cb) const {
    if (dwOffset > cbResourceView || cb > cbResourceView - dwOffset) return false;
    return file.Read(u64ResourceFile + dwOffset, p, cb);
  }

  // Looks through the resource directory at `dwDirectory` for the entry with
  // the number `dwId` (or, with `bById` false, takes its first entry) and
  // gives that entry's data offset.
  bool FindEntry(uint32_t dwDirectory, bool bById, uint32_t dwId, uint32_t& dwData) const {
    unsigned char arrHeader[16];
    if (!ReadResource(dwDirectory, arrHeader, sizeof(arrHeader))) return false;
    uint32_t cEntries = static_cast<uint32_t>(LittleEndian16(arrHeader + 12)) + LittleEndian16(arrHeader + 14);
    for (uint32_t i = 0; i < cEntries; ++i) {
      unsigned char arrEntry[8];
      if (!ReadResource(dwDirectory + 16 + 8 * i, arrEntry, sizeof(arrEntry))) return false;
      uint32_t dwName = LittleEndian32(arrEntry);
      if (!bById || (!(dwName & kEntryHasName) && dwName == dwId)) {
        dwData = LittleEndian32(arrEntry + 4);
        return true;
      }
    }
    return false;
  }

  const BoundedFile& file;        // the open file
  uint16_t cSections = 0;         // entries of the section table
  uint64_t u64Sections = 0;       // file offset of the section table
  uint32_t dwResourceRva = 0;     // where the resource directory starts in memory
  uint32_t cbResources = 0;       // its size by the data directory
  uint64_t u64ResourceFile = 0;   // file offset of the resource directory
  uint32_t cbResourceView = 0;    // bytes of it that lie in its section and in the directory's size
};

// Checks that `cb` bytes at `u64Offset` hold a VS_VERSIONINFO block and gives
// the block's own length; 0, or the Win32 code of what is wrong.
DWORD CheckVersionBlock(const BoundedFile& file, uint64_t u64Offset, uint32_t cb, uint32_t& cbBlock) {
  unsigned char arrHead[kFixedInfoOffset];
  if (cb < sizeof(arrHead) || !file.Read(u64Offset, arrHead, sizeof(arrHead))) return ERROR_RESOURCE_DATA_NOT_FOUND;
  uint16_t wLength = LittleEndian16(arrHead);
  if (wLength < sizeof(arrHead) || wLength > cb) return ERROR_RESOURCE_DATA_NOT_FOUND;
  for (size_t i = 0; i < sizeof(kVersionKey) / sizeof(kVersionKey[0]); ++i) {
    if (LittleEndian16(arrHead + kBlockHeaderSize + 2 * i) != static_cast<uint16_t>(kVersionKey[i])) {
      return ERROR_RESOURCE_DATA_NOT_FOUND;
    }
  }
  cbBlock = wLength;
  return 0;
}

// Finds the version block of a file: its file offset and length; 0, or the
// Win32 code of the failure.
DWORD LocateVersionBlock(const wchar_t* tszPath, BoundedFile& file, uint64_t& u64Offset, uint32_t& cbBlock) {
  if (!tszPath) return ERROR_INVALID_PARAMETER;
  DWORD dwError = file.Open(tszPath);
  if (dwError) return dwError;
  PeImage image(file);
  dwError = image.Load();
  if (dwError) return dwError;
  uint32_t cbData = 0;
  dwError = image.FindVersionResource(u64Offset, cbData);
  if (dwError) return dwError;
  return CheckVersionBlock(file, u64Offset, cbData, cbBlock);
}

DWORD WINAPI PosixGetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
  if (lpdwHandle) *lpdwHandle = 0;
  BoundedFile file;
  uint64_t u64Offset = 0;
  uint32_t cbBlock = 0;
  DWORD dwError = LocateVersionBlock(lptstrFilename, file, u64Offset, cbBlock);
  if (dwError) return FailWithCode<DWORD>(0, dwError);
  return cbBlock;
}

// Copies the version block, cut to `dwLen` bytes if the buffer is smaller; a
// cut block's length field then tells the bytes that are there.
BOOL WINAPI PosixGetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData) {
  if (!lpData) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  if (dwLen == 0) return FailWithCode(FALSE, ERROR_INSUFFICIENT_BUFFER);
  BoundedFile file;
  uint64_t u64Offset = 0;
  uint32_t cbBlock = 0;
  DWORD dwError = LocateVersionBlock(lptstrFilename, file, u64Offset, cbBlock);
  if (dwError) return FailWithCode(FALSE, dwError);
  uint32_t cbCopy = cbBlock < dwLen ? cbBlock : dwLen;
  if (!file.Read(u64Offset, lpData, cbCopy)) return FailWithCode(FALSE, ERROR_RESOURCE_DATA_NOT_FOUND);
  if (cbCopy < cbBlock && cbCopy >= 2) {
    unsigned char* p = static_cast<unsigned char*>(lpData);
    p[0] = static_cast<unsigned char>(cbCopy & 0xFF);
    p[1] = static_cast<unsigned char>((cbCopy >> 8) & 0xFF);
  }
  return TRUE;
}

// Only the root block "\" (the fixed version record) is offered.
BOOL WINAPI PosixVerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen) {
  if (!pBlock || !lpSubBlock || !lplpBuffer) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  if (!*lpSubBlock || std::wcsspn(lpSubBlock, L"\\") != std::wcslen(lpSubBlock)) {
    return FailWithCode(FALSE, ERROR_RESOURCE_TYPE_NOT_FOUND);
  }
  const unsigned char* p = static_cast<const unsigned char*>(pBlock);
  uint16_t wLength = LittleEndian16(p);
  uint16_t wValueLength = LittleEndian16(p + 2);
  if (wValueLength < sizeof(VS_FIXEDFILEINFO) || wLength < kFixedInfoOffset ||
      wValueLength > wLength - kFixedInfoOffset) {
    return FailWithCode(FALSE, ERROR_RESOURCE_DATA_NOT_FOUND);
  }
  *lplpBuffer = const_cast<unsigned char*>(p + kFixedInfoOffset);
  if (puLen) *puLen = wValueLength;
  return TRUE;
}

// The libraries LoadLibraryW knows, each a handle of its own with a count of
// loads not yet released.
struct KnownModule {
  const wchar_t* tszName;              // the file name, matched in any case of its letters
  FARPROC (*pfnProcAddress)(LPCSTR);   // its functions by name, or null
  bool (*pfnAvailable)();              // false while a test takes the library away
  std::atomic<int> nLoads;             // loads not yet released
};

// The version library's functions by name.
FARPROC VersionProcAddress(LPCSTR lpProcName) {
  if (std::strcmp(lpProcName, "GetFileVersionInfoSizeW") == 0) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&PosixGetFileVersionInfoSizeW));
  }
  if (std::strcmp(lpProcName, "GetFileVersionInfoW") == 0) return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&PosixGetFileVersionInfoW));
  if (std::strcmp(lpProcName, "VerQueryValueW") == 0) return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&PosixVerQueryValueW));
  return nullptr;
}

bool AlwaysAvailable() { return true; }

KnownModule g_arrModules[] = {
    {L"version.dll", &VersionProcAddress, &AlwaysAvailable, {0}},
    {L"bcrypt.dll", &CryptoProcAddress, &CryptoLibraryAvailable, {0}},
    {L"rstrtmgr.dll", &RestartManagerProcAddress, &AlwaysAvailable, {0}},
};

// True for `tszKnown` in any case of its letters.
bool IsLibraryName(LPCWSTR tszName, const wchar_t* tszKnown) {
  size_t i = 0;
  for (; tszKnown[i]; ++i) {
    wchar_t ch = tszName[i];
    if (ch >= L'A' && ch <= L'Z') ch = static_cast<wchar_t>(ch - L'A' + L'a');
    if (ch != tszKnown[i]) return false;
  }
  return tszName[i] == 0;
}

// The module behind a handle, or null.
KnownModule* ModuleOf(HMODULE hModule) {
  for (auto& module : g_arrModules)
    if (hModule == static_cast<HMODULE>(&module)) return &module;
  return nullptr;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
  if (!lpLibFileName) return FailWithCode<HMODULE>(nullptr, ERROR_INVALID_PARAMETER);
  for (auto& module : g_arrModules) {
    if (!IsLibraryName(lpLibFileName, module.tszName)) continue;
    if (!module.pfnAvailable()) break;
    ++module.nLoads;
    return static_cast<HMODULE>(&module);
  }
  return FailWithCode<HMODULE>(nullptr, ERROR_MOD_NOT_FOUND);
}

HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  const DWORD dwKnownFlags = LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  if (hFile || (dwFlags & ~dwKnownFlags)) return FailWithCode<HMODULE>(nullptr, ERROR_INVALID_PARAMETER);
  return LoadLibraryW(lpLibFileName);
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  KnownModule* pModule = ModuleOf(hModule);
  if (!pModule || pModule->nLoads.load() <= 0) return FailWithCode<FARPROC>(nullptr, ERROR_INVALID_HANDLE);
  FARPROC pfn = lpProcName ? pModule->pfnProcAddress(lpProcName) : nullptr;
  return pfn ? pfn : FailWithCode<FARPROC>(nullptr, ERROR_PROC_NOT_FOUND);
}

BOOL FreeLibrary(HMODULE hLibModule) {
  KnownModule* pModule = ModuleOf(hLibModule);
  if (!pModule) return FailWithCode(FALSE, ERROR_INVALID_HANDLE);
  int nLoads = pModule->nLoads.load();
  while (nLoads > 0 && !pModule->nLoads.compare_exchange_weak(nLoads, nLoads - 1)) {
  }
  if (nLoads <= 0) return FailWithCode(FALSE, ERROR_INVALID_HANDLE);
  return TRUE;
}

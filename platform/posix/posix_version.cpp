// Run-time libraries on POSIX: "bcrypt.dll" is the SHA-256 and ECDSA subset of
// posix_crypto.cpp, "rstrtmgr.dll" the Restart Manager of posix_restart.cpp;
// "version.dll" is our reader of the version resource of Windows executables,
// which finds the version resource with the resource reader of
// pe_resources.h and hands out its VS_VERSIONINFO block, checked against the
// resource's bytes, so a damaged or hostile file only ever gives a failure.
#include "platform/posix/posix_internal.h"
#include "platform/pe_resources.h"

#include <atomic>
#include <cstring>
#include <mutex>

using namespace quastor::posix;

namespace {

const size_t kBlockHeaderSize = 6;              // wLength, wValueLength, wType
const size_t kFixedInfoOffset = 40;             // header, "VS_VERSION_INFO\0", padding to 4 bytes
const uint16_t kVersionResourceName = 1;        // VS_VERSION_INFO
const wchar_t kVersionKey[] = L"VS_VERSION_INFO";

uint16_t LittleEndian16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A file read by offset; no read reaches past its end.
class BoundedFile : public quastor::PeByteSource {
 public:
  BoundedFile() = default;
  ~BoundedFile() override {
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

  bool Holds(uint64_t u64Offset, uint64_t cb) const override {
    return u64Offset <= u64Size && cb <= u64Size - u64Offset;
  }

  bool Read(uint64_t u64Offset, void* pBuffer, size_t cb) const override {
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

 private:
  int fd = -1;            // the open file
  uint64_t u64Size = 0;   // its size in bytes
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
  quastor::PeResources image(file);
  dwError = image.Load();
  if (dwError) return dwError;
  quastor::PeResourceId type, name;
  type.wNumber = quastor::kResourceTypeVersion;
  name.wNumber = kVersionResourceName;
  quastor::PeResourceData data;
  dwError = image.Find(type, name, data);
  if (dwError) return dwError;
  u64Offset = data.u64Offset;
  return CheckVersionBlock(file, u64Offset, data.cb, cbBlock);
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

// The buffers GetFileVersionInfoW filled last, each with the bytes it was
// given, so that VerQueryValueW reads nothing past them even where the
// block's own length field did not fit.
class FilledBuffers {
 public:
  // Notes that `cb` bytes at `p` were handed to GetFileVersionInfoW.
  void Note(const void* p, uint32_t cb) {
    std::lock_guard<std::mutex> guard(mutex);
    for (Entry& entry : arrEntries) {
      if (entry.p == p) {
        entry.cb = cb;
        return;
      }
    }
    arrEntries[nNext] = {p, cb};
    nNext = (nNext + 1) % kEntries;
  }

  // The bytes noted for a buffer starting at `p`; false for one not noted
  // (a block the caller laid out itself, whose length field is all there is).
  bool Find(const void* p, uint32_t& cb) {
    std::lock_guard<std::mutex> guard(mutex);
    for (const Entry& entry : arrEntries) {
      if (entry.p == p) {
        cb = entry.cb;
        return true;
      }
    }
    return false;
  }

 private:
  static const size_t kEntries = 16;
  struct Entry {
    const void* p;   // the buffer's start
    uint32_t cb;     // its bytes
  };
  std::mutex mutex;
  Entry arrEntries[kEntries] = {};
  size_t nNext = 0;  // the entry the next new buffer takes
};

FilledBuffers g_filledBuffers;

// Copies the version block, cut to `dwLen` bytes if the buffer is smaller
// (never a byte past them); a cut block's length field then tells the bytes
// that are there, where it fits.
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
  g_filledBuffers.Note(lpData, cbCopy);
  return TRUE;
}

// Only the root block "\" (the fixed version record) is offered. Nothing is
// read past the bytes GetFileVersionInfoW put into `pBlock`: a block shorter
// than its own header has no values.
BOOL WINAPI PosixVerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen) {
  if (!pBlock || !lpSubBlock || !lplpBuffer) return FailWithCode(FALSE, ERROR_INVALID_PARAMETER);
  if (!*lpSubBlock || std::wcsspn(lpSubBlock, L"\\") != std::wcslen(lpSubBlock)) {
    return FailWithCode(FALSE, ERROR_RESOURCE_TYPE_NOT_FOUND);
  }
  uint32_t cbFilled = 0;
  if (g_filledBuffers.Find(pBlock, cbFilled) && cbFilled < kBlockHeaderSize) {
    return FailWithCode(FALSE, ERROR_RESOURCE_DATA_NOT_FOUND);
  }
  const unsigned char* p = static_cast<const unsigned char*>(pBlock);
  uint16_t wLength = LittleEndian16(p);
  if (wLength < kBlockHeaderSize) return FailWithCode(FALSE, ERROR_RESOURCE_DATA_NOT_FOUND);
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

#include "trust/trusted_keys.h"

#include "platform/file_metadata.h"
#include "platform/owned_handle.h"
#include "platform/pe_resources.h"

#include <cstdint>

namespace quastor {

const wchar_t kKeyResourceName[] = L"QUASTOR_PUBKEY";

namespace {

// An open file's bytes read by offset through the file's handle.
class HandleByteSource : public PeByteSource {
 public:
  HandleByteSource(HANDLE h, std::uint64_t u64FileSize) : hFile(h), u64Size(u64FileSize) {}

  bool Holds(std::uint64_t u64Offset, std::uint64_t cb) const override {
    return u64Offset <= u64Size && cb <= u64Size - u64Offset;
  }

  bool Read(std::uint64_t u64Offset, void* pBuffer, size_t cb) const override {
    if (!Holds(u64Offset, cb)) return false;
    LONG lHigh = static_cast<LONG>(u64Offset >> 32);
    DWORD dwLow = SetFilePointer(hFile, static_cast<LONG>(u64Offset & 0xFFFFFFFFu), &lHigh, FILE_BEGIN);
    if (dwLow == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return Failed(GetLastError());
    BYTE* p = static_cast<BYTE*>(pBuffer);
    while (cb > 0) {
      DWORD dwRead = 0;
      DWORD cbPiece = cb > (1u << 20) ? (1u << 20) : static_cast<DWORD>(cb);
      if (!ReadFile(hFile, p, cbPiece, &dwRead, nullptr)) return Failed(GetLastError());
      if (dwRead == 0) return Failed(ERROR_HANDLE_EOF);
      p += dwRead;
      cb -= dwRead;
    }
    return true;
  }

  // The code of the first read the system refused (a byte-range lock, a
  // device error), or 0: what the image's reader then reports as damaged or
  // as no image is not the file's content.
  DWORD ReadError() const { return dwReadError; }

 private:
  bool Failed(DWORD dwError) const {
    if (dwReadError == 0) dwReadError = dwError ? dwError : ERROR_READ_FAULT;
    return false;
  }

  HANDLE hFile;                    // the open file
  std::uint64_t u64Size;           // its size
  mutable DWORD dwReadError = 0;   // the first refused read's code
};

// The signature of VS_FIXEDFILEINFO.
const std::uint32_t kFixedFileInfoSignature = 0xFEEF04BDu;

std::uint32_t LittleEndian32At(const std::vector<BYTE>& arr, size_t n) {
  return static_cast<std::uint32_t>(arr[n]) | static_cast<std::uint32_t>(arr[n + 1]) << 8 |
         static_cast<std::uint32_t>(arr[n + 2]) << 16 | static_cast<std::uint32_t>(arr[n + 3]) << 24;
}

// The file version in the version resource `arr` (VS_VERSION_INFO: a block
// header of three 16-bit fields, the key "VS_VERSION_INFO" in UTF-16 with its
// terminator, padding to 32 bits, then VS_FIXEDFILEINFO as its value). False
// when the block holds no fixed information.
bool FixedFileVersion(const std::vector<BYTE>& arr, std::uint64_t& u64Version) {
  const size_t kValueOffset = 40;  // 6 + 32 bytes of key, rounded up to 4
  if (arr.size() < kValueOffset + 16) return false;
  size_t cbBlock = static_cast<size_t>(arr[0]) | static_cast<size_t>(arr[1]) << 8;
  size_t cbValue = static_cast<size_t>(arr[2]) | static_cast<size_t>(arr[3]) << 8;
  if (cbBlock > arr.size() || cbValue < 16 || kValueOffset + 16 > cbBlock) return false;
  if (LittleEndian32At(arr, kValueOffset) != kFixedFileInfoSignature) return false;
  u64Version = static_cast<std::uint64_t>(LittleEndian32At(arr, kValueOffset + 8)) << 32 |
               LittleEndian32At(arr, kValueOffset + 12);
  return true;
}

// The bytes of the resource `type`/`name` of `image` into `arr`: 0, a
// "no such resource" code, or ERROR_INVALID_DATA (damaged, or over `cbLimit`).
DWORD ReadResourceBytes(const PeResources& image, const HandleByteSource& source, std::uint16_t wType,
                        const PeResourceId& name, DWORD cbLimit, std::vector<BYTE>& arr) {
  PeResourceId type;
  type.wNumber = wType;
  PeResourceData data;
  DWORD dwError = image.Find(type, name, data);
  if (dwError) return dwError;
  if (data.cb > cbLimit) return ERROR_INVALID_DATA;
  std::vector<BYTE> arrRead(data.cb);
  if (!source.Read(data.u64Offset, arrRead.data(), arrRead.size())) return ERROR_INVALID_DATA;
  arr.swap(arrRead);
  return 0;
}

// Opens the regular file at `path` for reading, letting others read, write
// and delete it; gives its size. 0 or the system's code (ERROR_BAD_FILE_TYPE
// for a pipe or a device).
DWORD OpenForReading(const std::wstring& path, OwnedHandle& file, std::uint64_t& u64Size) {
  file.Reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsSet()) return GetLastError();
  if (GetFileType(file.Get()) != FILE_TYPE_DISK) return ERROR_BAD_FILE_TYPE;
  DWORD dwHigh = 0;
  SetLastError(NO_ERROR);
  DWORD dwLow = GetFileSize(file.Get(), &dwHigh);
  if (dwLow == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return GetLastError();
  u64Size = static_cast<std::uint64_t>(dwHigh) << 32 | dwLow;
  return 0;
}

// Reads the whole of the key file at `path` into `arrBytes`: 0, or the
// system's code (ERROR_INVALID_DATA for a file over kMaxKeyTextBytes), with
// `bPlaceRefused` set when the file is there but others could change it or
// any folder above it (IsFileKeptFromOthers), so that it is never read.
DWORD ReadKeyFile(const std::wstring& path, std::vector<BYTE>& arrBytes, bool& bPlaceRefused) {
  bPlaceRefused = false;
  OwnedHandle file;
  std::uint64_t u64Size = 0;
  DWORD dwError = OpenForReading(path, file, u64Size);
  if (dwError) return dwError;
  if (!IsFileKeptFromOthers(file.Get(), path.c_str())) {
    bPlaceRefused = true;
    dwError = GetLastError();
    return dwError ? dwError : ERROR_ACCESS_DENIED;
  }
  if (u64Size > kMaxKeyTextBytes) return ERROR_INVALID_DATA;
  HandleByteSource source(file.Get(), u64Size);
  std::vector<BYTE> arrRead(static_cast<size_t>(u64Size));
  SetLastError(NO_ERROR);
  if (!arrRead.empty() && !source.Read(0, arrRead.data(), arrRead.size())) {
    dwError = GetLastError();
    return dwError ? dwError : ERROR_HANDLE_EOF;
  }
  arrBytes.swap(arrRead);
  return 0;
}

// Makes `keys` Malformed for the source `path`, without any key.
void Refuse(TrustedKeys& keys, const std::wstring& path, const wchar_t* tszReason, DWORD dwError) {
  keys.arrKeys.clear();
  keys.state = KeyState::Malformed;
  keys.pathSource = path;
  keys.tszReason = tszReason;
  keys.dwError = dwError;
}

// Adds the keys of `arrText` from `path` to `keys`; false with `keys` Malformed.
bool AddKeys(const std::vector<BYTE>& arrText, const std::wstring& path, TrustedKeys& keys) {
  std::vector<EcPublicKey> arrParsed;
  KeyTextError error;
  if (!ParsePublicKeys(arrText.data(), arrText.size(), arrParsed, error)) {
    Refuse(keys, path, error.tszReason, ERROR_INVALID_DATA);
    keys.nLine = error.nLine;
    return false;
  }
  keys.arrKeys.insert(keys.arrKeys.end(), arrParsed.begin(), arrParsed.end());
  keys.state = KeyState::Keys;
  return true;
}

}  // namespace

namespace {
InstalledReadHook g_pfnInstalledReadHook = nullptr;  // tests only
}  // namespace

void SetInstalledReadHookForTests(InstalledReadHook pfnHook) { g_pfnInstalledReadHook = pfnHook; }

DWORD ReadInstalledFile(const std::wstring& path, InstalledRead& read) {
  read = InstalledRead();
  if (g_pfnInstalledReadHook) {
    DWORD dwInjected = g_pfnInstalledReadHook(path.c_str());
    if (dwInjected != 0) return dwInjected;
  }
  // A name that reaches no file, a folder or a device is no PE image; a file
  // that is there but cannot be read is another matter.
  DWORD dwAttributes = GetFileAttributesW(path.c_str());
  if (dwAttributes == INVALID_FILE_ATTRIBUTES) {
    DWORD dwError = GetLastError();
    if (dwError == ERROR_ACCESS_DENIED || dwError == ERROR_SHARING_VIOLATION) return dwError;
    return 0;
  }
  if (dwAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    read.dwKeyError = ERROR_BAD_EXE_FORMAT;
    return 0;
  }
  OwnedHandle file;
  std::uint64_t u64Size = 0;
  DWORD dwError = OpenForReading(path, file, u64Size);
  if (dwError == ERROR_BAD_FILE_TYPE) {
    read.dwKeyError = ERROR_BAD_EXE_FORMAT;
    return 0;
  }
  if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND) return 0;  // gone since
  if (dwError) return dwError;
  HandleByteSource source(file.Get(), u64Size);
  PeResources image(source);
  InstalledRead result;
  result.dwKeyError = image.Load();
  if (source.ReadError()) return source.ReadError();
  if (result.dwKeyError == 0) {
    PeResourceId keyName;
    keyName.tszName = kKeyResourceName;
    result.dwKeyError = ReadResourceBytes(image, source, kResourceTypeRcData, keyName, kMaxKeyTextBytes, result.arrKeyText);
    if (source.ReadError()) return source.ReadError();
    // The resource the system's version library reads: VS_VERSION_INFO (1).
    PeResourceId versionName;
    versionName.wNumber = 1;
    std::vector<BYTE> arrVersion;
    DWORD dwVersionError = ReadResourceBytes(image, source, kResourceTypeVersion, versionName, 64u << 10, arrVersion);
    if (source.ReadError()) return source.ReadError();
    result.bHasVersion = dwVersionError == 0 && FixedFileVersion(arrVersion, result.u64Version);
  }
  read = std::move(result);
  return 0;
}

bool IsInstalledReadInUse(DWORD dwError) {
  return dwError == ERROR_SHARING_VIOLATION || dwError == ERROR_LOCK_VIOLATION;
}

DWORD ReadKeyResource(const std::wstring& path, std::vector<BYTE>& arrBytes) {
  InstalledRead read;
  DWORD dwError = ReadInstalledFile(path, read);
  if (dwError) return dwError;
  if (read.dwKeyError == 0) arrBytes.swap(read.arrKeyText);
  return read.dwKeyError;
}

bool IsNoKeyResource(DWORD dwError) {
  switch (dwError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_RESOURCE_DATA_NOT_FOUND:
    case ERROR_RESOURCE_TYPE_NOT_FOUND:
    case ERROR_RESOURCE_NAME_NOT_FOUND:
    case ERROR_RESOURCE_LANG_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

TrustedKeys LoadTrustedKeys(const std::wstring& pathInstalled, const std::wstring& pathKeyFile) {
  return LoadTrustedKeys(std::vector<std::wstring>{pathInstalled}, pathKeyFile);
}

TrustedKeys LoadTrustedKeys(const std::vector<std::wstring>& arrInstalled, const std::wstring& pathKeyFile) {
  TrustedKeys keys;
  LoadTrustedKeys(arrInstalled, pathKeyFile, keys);
  return keys;
}

void AddInstalledKeys(const InstalledRead& read, const std::wstring& pathInstalled, TrustedKeys& keys) {
  if (keys.state == KeyState::Malformed) return;
  if (read.dwKeyError == 0) {
    AddKeys(read.arrKeyText, pathInstalled, keys);
  } else if (!IsNoKeyResource(read.dwKeyError)) {
    Refuse(keys, pathInstalled, L"the key resource cannot be read", read.dwKeyError);
  }
}

void AddKeyFile(const std::wstring& pathKeyFile, TrustedKeys& keys) {
  if (keys.state == KeyState::Malformed || pathKeyFile.empty()) return;
  std::vector<BYTE> arrText;
  bool bPlaceRefused = false;
  DWORD dwError = ReadKeyFile(pathKeyFile, arrText, bPlaceRefused);
  if (dwError == 0) {
    AddKeys(arrText, pathKeyFile, keys);
  } else if (bPlaceRefused) {
    Refuse(keys, pathKeyFile, L"the key file's place can be changed by others", dwError);
  } else if (dwError != ERROR_FILE_NOT_FOUND && dwError != ERROR_PATH_NOT_FOUND) {
    Refuse(keys, pathKeyFile, L"the key file cannot be read", dwError);
  }
}

void LoadTrustedKeys(const std::vector<std::wstring>& arrInstalled, const std::wstring& pathKeyFile, TrustedKeys& keys) {
  for (const std::wstring& pathInstalled : arrInstalled) {
    InstalledRead read;
    DWORD dwError = ReadInstalledFile(pathInstalled, read);
    if (dwError) {
      Refuse(keys, pathInstalled, L"the key resource cannot be read", dwError);
      return;
    }
    AddInstalledKeys(read, pathInstalled, keys);
    if (keys.state == KeyState::Malformed) return;
  }
  AddKeyFile(pathKeyFile, keys);
}

std::wstring KeyFileBesideProgram() {
  std::wstring strPath(MAX_PATH, L'\0');
  for (;;) {
    DWORD cch = GetModuleFileNameW(nullptr, &strPath[0], static_cast<DWORD>(strPath.size()));
    if (cch == 0) return std::wstring();
    if (cch < strPath.size()) {
      strPath.resize(cch);
      break;
    }
    if (strPath.size() >= 32768) return std::wstring();
    strPath.resize(strPath.size() * 2);
  }
  size_t nSeparator = strPath.find_last_of(QUASTOR_PATH_SEPARATOR);
#ifdef _WIN32
  size_t nSlash = strPath.find_last_of(L'/');
  if (nSlash != std::wstring::npos && (nSeparator == std::wstring::npos || nSlash > nSeparator)) nSeparator = nSlash;
#endif
  if (nSeparator == std::wstring::npos) return std::wstring();
  return strPath.substr(0, nSeparator + 1) + L"quastor.pub";
}

}  // namespace quastor

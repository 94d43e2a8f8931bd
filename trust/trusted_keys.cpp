#include "trust/trusted_keys.h"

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
    if (dwLow == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return false;
    BYTE* p = static_cast<BYTE*>(pBuffer);
    while (cb > 0) {
      DWORD dwRead = 0;
      DWORD cbPiece = cb > (1u << 20) ? (1u << 20) : static_cast<DWORD>(cb);
      if (!ReadFile(hFile, p, cbPiece, &dwRead, nullptr) || dwRead == 0) return false;
      p += dwRead;
      cb -= dwRead;
    }
    return true;
  }

 private:
  HANDLE hFile;           // the open file
  std::uint64_t u64Size;  // its size
};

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
// system's code (ERROR_INVALID_DATA for a file over kMaxKeyTextBytes).
DWORD ReadKeyFile(const std::wstring& path, std::vector<BYTE>& arrBytes) {
  OwnedHandle file;
  std::uint64_t u64Size = 0;
  DWORD dwError = OpenForReading(path, file, u64Size);
  if (dwError) return dwError;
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

DWORD ReadKeyResource(const std::wstring& path, std::vector<BYTE>& arrBytes) {
  // A name that reaches no file, a folder or a device is no PE image; a file
  // that is there but cannot be read is another matter.
  DWORD dwAttributes = GetFileAttributesW(path.c_str());
  if (dwAttributes == INVALID_FILE_ATTRIBUTES) {
    DWORD dwError = GetLastError();
    return dwError == ERROR_ACCESS_DENIED || dwError == ERROR_SHARING_VIOLATION ? dwError : ERROR_FILE_NOT_FOUND;
  }
  if (dwAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return ERROR_BAD_EXE_FORMAT;
  OwnedHandle file;
  std::uint64_t u64Size = 0;
  DWORD dwError = OpenForReading(path, file, u64Size);
  if (dwError == ERROR_BAD_FILE_TYPE) return ERROR_BAD_EXE_FORMAT;
  if (dwError) return dwError;
  HandleByteSource source(file.Get(), u64Size);
  PeResources image(source);
  dwError = image.Load();
  if (dwError) return dwError;
  PeResourceId type, name;
  type.wNumber = kResourceTypeRcData;
  name.tszName = kKeyResourceName;
  PeResourceData data;
  dwError = image.Find(type, name, data);
  if (dwError) return dwError;
  if (data.cb > kMaxKeyTextBytes) return ERROR_INVALID_DATA;
  std::vector<BYTE> arrRead(data.cb);
  if (!source.Read(data.u64Offset, arrRead.data(), arrRead.size())) return ERROR_INVALID_DATA;
  arrBytes.swap(arrRead);
  return 0;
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

void LoadTrustedKeys(const std::vector<std::wstring>& arrInstalled, const std::wstring& pathKeyFile, TrustedKeys& keys) {
  std::vector<BYTE> arrText;
  for (const std::wstring& pathInstalled : arrInstalled) {
    arrText.clear();
    DWORD dwError = ReadKeyResource(pathInstalled, arrText);
    if (dwError == 0) {
      if (!AddKeys(arrText, pathInstalled, keys)) return;
    } else if (!IsNoKeyResource(dwError)) {
      Refuse(keys, pathInstalled, L"the key resource cannot be read", dwError);
      return;
    }
  }
  if (pathKeyFile.empty()) return;
  arrText.clear();
  DWORD dwError = ReadKeyFile(pathKeyFile, arrText);
  if (dwError == 0) {
    AddKeys(arrText, pathKeyFile, keys);
  } else if (dwError != ERROR_FILE_NOT_FOUND && dwError != ERROR_PATH_NOT_FOUND) {
    Refuse(keys, pathKeyFile, L"the key file cannot be read", dwError);
  }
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

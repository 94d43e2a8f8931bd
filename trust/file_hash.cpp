// SHA-256 through bcrypt.dll, looked up by name so that the program imports
// no library for it.
#include "trust/file_hash.h"

#include "platform/owned_handle.h"
#include "platform/system_library.h"

#include <vector>

namespace quastor {

namespace {

// These types must match the BCrypt prototypes exactly, calling convention included. The functions
// are kept as void* and cast back through As, so the compiler cannot notice a mismatch.
typedef NTSTATUS(WINAPI* PfnOpenAlgorithmProvider)(BCRYPT_ALG_HANDLE*, LPCWSTR, LPCWSTR, ULONG);
typedef NTSTATUS(WINAPI* PfnCloseAlgorithmProvider)(BCRYPT_ALG_HANDLE, ULONG);
typedef NTSTATUS(WINAPI* PfnCreateHash)(BCRYPT_ALG_HANDLE, BCRYPT_HASH_HANDLE*, PUCHAR, ULONG, PUCHAR, ULONG, ULONG);
typedef NTSTATUS(WINAPI* PfnHashData)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
typedef NTSTATUS(WINAPI* PfnFinishHash)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
typedef NTSTATUS(WINAPI* PfnDestroyHash)(BCRYPT_HASH_HANDLE);

const DWORD kReadPiece = 1u << 20;  // bytes read and hashed at a time
const ULONG kHashPiece = 1u << 30;  // most bytes handed to one BCryptHashData

template <typename Pfn>
Pfn As(void* pfn) {
  return reinterpret_cast<Pfn>(pfn);
}

// FALSE with the NTSTATUS as the last-error code, for a failed BCrypt call.
BOOL FailWithStatus(NTSTATUS status) {
  SetLastError(static_cast<DWORD>(status));
  return FALSE;
}

}  // namespace

Sha256::~Sha256() { Release(); }

// The hash goes before its provider, and the library last, because the two closing functions live
// in it. Cleared handles make a second call harmless. The last-error code is put back, so a
// destructor running on a failure path does not hide the code the caller is to see.
void Sha256::Release() {
  DWORD dwError = GetLastError();
  if (hHash) As<PfnDestroyHash>(pfnDestroyHash)(hHash);
  if (hAlgorithm) As<PfnCloseAlgorithmProvider>(pfnCloseAlgorithm)(hAlgorithm, 0);
  if (hLibrary) FreeLibrary(hLibrary);
  hHash = nullptr;
  hAlgorithm = nullptr;
  hLibrary = nullptr;
  SetLastError(dwError);
}

BOOL Sha256::Start() {
  Release();
  // From the system folder only: a "bcrypt.dll" planted beside the program
  // or in the current directory is never loaded.
  hLibrary = LoadSystemLibrary(L"bcrypt.dll");
  if (!hLibrary) return FALSE;
  void* pfnOpenAlgorithm = ProcedureOf<void*>(hLibrary, "BCryptOpenAlgorithmProvider");
  void* pfnCreateHash = ProcedureOf<void*>(hLibrary, "BCryptCreateHash");
  pfnCloseAlgorithm = ProcedureOf<void*>(hLibrary, "BCryptCloseAlgorithmProvider");
  pfnHashData = ProcedureOf<void*>(hLibrary, "BCryptHashData");
  pfnFinishHash = ProcedureOf<void*>(hLibrary, "BCryptFinishHash");
  pfnDestroyHash = ProcedureOf<void*>(hLibrary, "BCryptDestroyHash");
  // Checked before anything is opened, so Release has only the library to free here and needs none
  // of the functions that may be missing.
  if (!pfnOpenAlgorithm || !pfnCreateHash || !pfnCloseAlgorithm || !pfnHashData || !pfnFinishHash ||
      !pfnDestroyHash) {
    Release();
    return FALSE;
  }
  NTSTATUS status = As<PfnOpenAlgorithmProvider>(pfnOpenAlgorithm)(&hAlgorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) {
    // After a failed open the handle must count as not given, or Release would close it.
    hAlgorithm = nullptr;
    Release();
    return FailWithStatus(status);
  }
  // Without an object buffer the library keeps the hash's state itself.
  status = As<PfnCreateHash>(pfnCreateHash)(hAlgorithm, &hHash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) {
    hHash = nullptr;
    Release();
    return FailWithStatus(status);
  }
  return TRUE;
}

BOOL Sha256::Update(const void* pData, size_t cb) {
  // Also the case after Finish, which drops the hash whether it succeeds or not.
  if (!hHash) return FailWithStatus(STATUS_INVALID_HANDLE);
  PUCHAR p = static_cast<PUCHAR>(const_cast<void*>(pData));
  while (cb > 0) {
    // A size_t can hold more than a ULONG, so large data is split: 2.5 GiB goes in as 1 GiB, 1 GiB
    // and 0.5 GiB. With `cb` 0 the loop does not run and `pData` is not touched.
    ULONG cbPiece = cb > kHashPiece ? kHashPiece : static_cast<ULONG>(cb);
    NTSTATUS status = As<PfnHashData>(pfnHashData)(hHash, p, cbPiece, 0);
    if (!BCRYPT_SUCCESS(status)) return FailWithStatus(status);
    p += cbPiece;
    cb -= cbPiece;
  }
  return TRUE;
}

BOOL Sha256::Finish(Sha256Digest& digest) {
  if (!hHash) return FailWithStatus(STATUS_INVALID_HANDLE);
  // Filled apart from `digest`, which stays unchanged when the call fails.
  Sha256Digest result;
  NTSTATUS status = As<PfnFinishHash>(pfnFinishHash)(hHash, result.data(), static_cast<ULONG>(result.size()), 0);
  Release();
  if (!BCRYPT_SUCCESS(status)) return FailWithStatus(status);
  digest = result;
  return TRUE;
}

BOOL HashFileSha256(LPCWSTR tszPath, Sha256Digest& digest, void (*pfnRead)(std::uint64_t cbRead)) {
  OwnedHandle file(CreateFileW(tszPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsSet()) return FALSE;
  Sha256 hash;
  if (!hash.Start()) return FALSE;
  std::vector<BYTE> buffer(kReadPiece);
  std::uint64_t cbTotal = 0;
  for (;;) {
    DWORD dwRead = 0;
    // The read that returns 0 bytes at the end of the file still passes through Update, which
    // accepts an empty piece.
    if (!ReadFile(file.Get(), buffer.data(), kReadPiece, &dwRead, nullptr) || !hash.Update(buffer.data(), dwRead))
      return FALSE;
    if (dwRead == 0) break;
    cbTotal += dwRead;
    // Receives the running total, not the piece's size: full reads of a 2.5 MiB file report
    // 1048576, 2097152 and 2621440. An empty file causes no call, and its digest is that of no
    // data.
    if (pfnRead) pfnRead(cbTotal);
  }
  return hash.Finish(digest);
}

std::wstring Sha256Text(const Sha256Digest& digest) {
  static const wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring str;
  str.reserve(digest.size() * 2);
  for (BYTE b : digest) {
    // The high half comes first: 0xA7 gives "a7".
    str.push_back(kDigits[b >> 4]);
    str.push_back(kDigits[b & 0x0F]);
  }
  return str;
}

namespace {

// The value of one hexadecimal digit, or -1.
int HexValue(wchar_t ch) {
  // Tests ranges of plain ASCII, so digits of other scripts give -1. For 'c' the result is 2 + 10
  // = 12.
  if (ch >= L'0' && ch <= L'9') return ch - L'0';
  if (ch >= L'a' && ch <= L'f') return ch - L'a' + 10;
  if (ch >= L'A' && ch <= L'F') return ch - L'A' + 10;
  return -1;
}

}  // namespace

bool ParseSha256Text(const std::wstring& strText, Sha256Digest& digest) {
  Sha256Digest result;
  if (strText.size() != result.size() * 2) return false;
  for (size_t i = 0; i < result.size(); ++i) {
    int nHigh = HexValue(strText[2 * i]);
    int nLow = HexValue(strText[2 * i + 1]);
    // The -1 must be caught before the shift below combines the two. For "7f" they are 7 and 15,
    // which give 7 * 16 + 15 = 127.
    if (nHigh < 0 || nLow < 0) return false;
    result[i] = static_cast<BYTE>(nHigh << 4 | nLow);
  }
  digest = result;
  return true;
}

}  // namespace quastor

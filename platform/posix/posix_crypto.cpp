// The SHA-256 and ECDSA P-256 subsets of bcrypt.dll on POSIX. The algorithm,
// hash and key handles live in the handle registry, so a closed or made-up
// handle is refused without being read.
//
// The digest comes from libcrypto's SHA-256 functions themselves (with the
// processor's SHA instructions where it has them) rather than through EVP:
// EVP would link its whole provider machinery into the static program and
// about double the resident set of every run, hash or not. libcrypto's
// elliptic curves cannot be had without that machinery (its big numbers
// report errors through the library's initialisation), so signatures are
// verified by BearSSL, a small library made for this, which allocates
// nothing and adds no resident memory to a run.
#include "platform/posix/posix_internal.h"
#include "platform/posix/crypto_test_hooks.h"

// The SHA256_* functions are marked deprecated in OpenSSL 3 in favour of EVP;
// they stay part of its API.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <bearssl/bearssl_ec.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <vector>

using namespace quastor::posix;

namespace {

const ULONG kSha256Bytes = 32;
const ULONG kP256CoordinateBytes = 32;

std::atomic<bool> g_bCryptoAvailable(true);  // false while a test takes the library away

// A failure a test armed for a stand-in: the `nSkip + 1`th call of its name
// returns `status` without doing anything.
struct CryptoFault {
  std::string strName;  // the function's name
  unsigned long nSkip;  // matching calls still to be made first
  NTSTATUS status;      // what the failing call returns
};
std::mutex g_faultsLock;                  // guards g_arrFaults
std::vector<CryptoFault> g_arrFaults;     // armed failures, in the order armed
std::atomic<bool> g_bFaultsArmed(false);  // g_arrFaults is not empty

// What a test armed for this call of `szName`: STATUS_SUCCESS to make it.
NTSTATUS InjectedStatus(const char* szName) {
  if (!g_bFaultsArmed.load()) return STATUS_SUCCESS;
  std::lock_guard<std::mutex> lock(g_faultsLock);
  for (auto it = g_arrFaults.begin(); it != g_arrFaults.end(); ++it) {
    if (it->strName != szName) continue;
    if (it->nSkip > 0) {
      --it->nSkip;
      continue;
    }
    NTSTATUS status = it->status;
    g_arrFaults.erase(it);
    g_bFaultsArmed = !g_arrFaults.empty();
    return status;
  }
  return STATUS_SUCCESS;
}

// The live algorithm handle behind `h`, of ECDSA when `bEcdsa`, or null.
PosixHandle* FindAlgorithm(BCRYPT_ALG_HANDLE h, bool bEcdsa) {
  PosixHandle* p = FindHandle(h);
  return p && p->kind == HandleKind::CryptAlgorithm && p->bEcdsa == bEcdsa ? p : nullptr;
}

NTSTATUS FreeDigest(PosixHandle* p) {
  delete static_cast<SHA256_CTX*>(p->pDigest);
  p->pDigest = nullptr;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId,
                                            LPCWSTR pszImplementation, ULONG dwFlags) {
  if (NTSTATUS status = InjectedStatus("BCryptOpenAlgorithmProvider")) return status;
  if (!phAlgorithm || !pszAlgId || dwFlags != 0) return STATUS_INVALID_PARAMETER;
  *phAlgorithm = nullptr;
  bool bSha256 = std::wcscmp(pszAlgId, BCRYPT_SHA256_ALGORITHM) == 0;
  bool bEcdsa = std::wcscmp(pszAlgId, BCRYPT_ECDSA_P256_ALGORITHM) == 0;
  if ((!bSha256 && !bEcdsa) || pszImplementation) return STATUS_NOT_FOUND;
  PosixHandle* p = new PosixHandle(HandleKind::CryptAlgorithm);
  p->bEcdsa = bEcdsa;
  *phAlgorithm = NewHandle(p);
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags) {
  return ReleaseHandle(hAlgorithm, HandleKind::CryptAlgorithm) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS WINAPI BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, PUCHAR pbHashObject,
                                 ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags) {
  if (NTSTATUS status = InjectedStatus("BCryptCreateHash")) return status;
  if (!FindAlgorithm(hAlgorithm, false)) return STATUS_INVALID_HANDLE;
  if (!phHash || pbSecret || cbSecret || dwFlags) return STATUS_INVALID_PARAMETER;
  *phHash = nullptr;
  SHA256_CTX* pContext = new (std::nothrow) SHA256_CTX;
  if (!pContext) return STATUS_NO_MEMORY;
  if (SHA256_Init(pContext) != 1) {
    delete pContext;
    return STATUS_INTERNAL_ERROR;
  }
  PosixHandle* p = new PosixHandle(HandleKind::CryptHash);
  p->pDigest = pContext;
  *phHash = NewHandle(p);
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags) {
  if (NTSTATUS status = InjectedStatus("BCryptHashData")) return status;
  PosixHandle* p = FindHandle(hHash);
  if (!p || p->kind != HandleKind::CryptHash || !p->pDigest) return STATUS_INVALID_HANDLE;
  if ((!pbInput && cbInput) || dwFlags) return STATUS_INVALID_PARAMETER;
  if (cbInput && SHA256_Update(static_cast<SHA256_CTX*>(p->pDigest), pbInput, cbInput) != 1)
    return STATUS_INTERNAL_ERROR;
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags) {
  if (NTSTATUS status = InjectedStatus("BCryptFinishHash")) return status;
  PosixHandle* p = FindHandle(hHash);
  if (!p || p->kind != HandleKind::CryptHash || !p->pDigest) return STATUS_INVALID_HANDLE;
  if (!pbOutput || cbOutput != kSha256Bytes || dwFlags) return STATUS_INVALID_PARAMETER;
  static_assert(SHA256_DIGEST_LENGTH == kSha256Bytes, "a SHA-256 digest is 32 bytes");
  if (SHA256_Final(pbOutput, static_cast<SHA256_CTX*>(p->pDigest)) != 1) return STATUS_INTERNAL_ERROR;
  // As on Windows, a finished hash is used up: it can only be destroyed.
  FreeDigest(p);
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash) {
  PosixHandle* p = FindHandle(hHash);
  if (!p || p->kind != HandleKind::CryptHash) return STATUS_INVALID_HANDLE;
  FreeDigest(p);
  ReleaseHandle(hHash, HandleKind::CryptHash);
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptImportKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                                    BCRYPT_KEY_HANDLE* phKey, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags) {
  if (NTSTATUS status = InjectedStatus("BCryptImportKeyPair")) return status;
  if (!FindAlgorithm(hAlgorithm, true)) return STATUS_INVALID_HANDLE;
  if (hImportKey || !pszBlobType || !phKey || !pbInput || dwFlags) return STATUS_INVALID_PARAMETER;
  *phKey = nullptr;
  if (std::wcscmp(pszBlobType, BCRYPT_ECCPUBLIC_BLOB) != 0) return STATUS_NOT_SUPPORTED;
  BCRYPT_ECCKEY_BLOB stHeader;
  if (cbInput != sizeof(stHeader) + 2 * kP256CoordinateBytes) return STATUS_INVALID_PARAMETER;
  std::memcpy(&stHeader, pbInput, sizeof(stHeader));
  if (stHeader.dwMagic != BCRYPT_ECDSA_PUBLIC_P256_MAGIC || stHeader.cbKey != kP256CoordinateBytes)
    return STATUS_INVALID_PARAMETER;

  std::string strPoint(1, '\x04');
  strPoint.append(reinterpret_cast<const char*>(pbInput) + sizeof(stHeader), 2 * kP256CoordinateBytes);
  // A point off the curve is refused here, as Windows refuses it: a product
  // by one fails for it and changes nothing else.
  const br_ec_impl* pImpl = br_ec_get_default();
  std::string strProduct = strPoint;
  const unsigned char arrOne[] = {1};
  if (!(pImpl->supported_curves & (1u << BR_EC_secp256r1)) ||
      pImpl->mul(reinterpret_cast<unsigned char*>(&strProduct[0]), strProduct.size(), arrOne, sizeof(arrOne),
                 BR_EC_secp256r1) != 1) {
    return STATUS_INVALID_PARAMETER;
  }
  PosixHandle* p = new PosixHandle(HandleKind::CryptKey);
  p->strPoint = strPoint;
  *phKey = NewHandle(p);
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptVerifySignature(BCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PUCHAR pbHash, ULONG cbHash,
                                      PUCHAR pbSignature, ULONG cbSignature, ULONG dwFlags) {
  if (NTSTATUS status = InjectedStatus("BCryptVerifySignature")) return status;
  PosixHandle* p = FindHandle(hKey);
  if (!p || p->kind != HandleKind::CryptKey) return STATUS_INVALID_HANDLE;
  if (pPaddingInfo || !pbHash || cbHash != kSha256Bytes || !pbSignature || dwFlags) return STATUS_INVALID_PARAMETER;
  if (cbSignature != 2 * kP256CoordinateBytes) return STATUS_INVALID_SIGNATURE;
  br_ec_public_key stKey;
  stKey.curve = BR_EC_secp256r1;
  stKey.q = reinterpret_cast<unsigned char*>(&p->strPoint[0]);
  stKey.qlen = p->strPoint.size();
  br_ecdsa_vrfy pfnVerify = br_ecdsa_vrfy_raw_get_default();
  return pfnVerify(br_ec_get_default(), pbHash, cbHash, &stKey, pbSignature, cbSignature) == 1
             ? STATUS_SUCCESS
             : STATUS_INVALID_SIGNATURE;
}

NTSTATUS WINAPI BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey) {
  if (NTSTATUS status = InjectedStatus("BCryptDestroyKey")) return status;
  return ReleaseHandle(hKey, HandleKind::CryptKey) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

namespace quastor {
namespace posix {

FARPROC CryptoProcAddress(LPCSTR lpProcName) {
  struct Entry {
    const char* szName;  // the name GetProcAddress is given
    FARPROC pfn;         // the stand-in
  };
  static const Entry kEntries[] = {
      {"BCryptOpenAlgorithmProvider", reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&BCryptOpenAlgorithmProvider))},
      {"BCryptCloseAlgorithmProvider", reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&BCryptCloseAlgorithmProvider))},
      {"BCryptCreateHash", reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&BCryptCreateHash))},
      {"BCryptHashData", reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&BCryptHashData))},
      {"BCryptFinishHash", reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&BCryptFinishHash))},
      {"BCryptDestroyHash", reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&BCryptDestroyHash))},
      {"BCryptImportKeyPair", reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&BCryptImportKeyPair))},
      {"BCryptVerifySignature", reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&BCryptVerifySignature))},
      {"BCryptDestroyKey", reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&BCryptDestroyKey))},
  };
  for (const auto& entry : kEntries)
    if (std::strcmp(lpProcName, entry.szName) == 0) return entry.pfn;
  return nullptr;
}

bool CryptoLibraryAvailable() { return g_bCryptoAvailable.load(); }

}  // namespace posix

namespace posix_test {
void SetCryptoLibraryAvailable(bool bAvailable) { g_bCryptoAvailable = bAvailable; }

void FailCryptoCall(const char* szName, unsigned long nNth, NTSTATUS status) {
  if (!szName || nNth == 0 || status == STATUS_SUCCESS) return;
  std::lock_guard<std::mutex> lock(g_faultsLock);
  g_arrFaults.push_back({szName, nNth - 1, status});
  g_bFaultsArmed = true;
}

void ResetCryptoCalls() {
  std::lock_guard<std::mutex> lock(g_faultsLock);
  g_arrFaults.clear();
  g_bFaultsArmed = false;
  g_bCryptoAvailable = true;
}
}  // namespace posix_test
}  // namespace quastor

// The SHA-256 subset of bcrypt.dll on POSIX, over OpenSSL's libcrypto. The
// algorithm and hash handles live in the handle registry, so a closed or
// made-up handle is refused without being read.
#include "platform/posix/posix_internal.h"
#include "platform/posix_test_hooks.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <mutex>

using namespace quastor::posix;

namespace {

const ULONG kSha256Bytes = 32;

std::atomic<bool> g_bCryptoAvailable(true);  // false while a test takes the library away

// Sets libcrypto up once without reading any configuration file, so that
// nothing outside the program decides which code computes the digest.
bool InitializeCrypto() {
  static std::once_flag once;
  static bool bReady = false;
  std::call_once(once, [] { bReady = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1; });
  return bReady;
}

NTSTATUS FreeDigest(PosixHandle* p) {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(p->pDigest));
  p->pDigest = nullptr;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId,
                                            LPCWSTR pszImplementation, ULONG dwFlags) {
  if (!phAlgorithm || !pszAlgId || dwFlags != 0) return STATUS_INVALID_PARAMETER;
  *phAlgorithm = nullptr;
  if (std::wcscmp(pszAlgId, BCRYPT_SHA256_ALGORITHM) != 0 || pszImplementation) return STATUS_NOT_FOUND;
  if (!InitializeCrypto()) return STATUS_INTERNAL_ERROR;
  *phAlgorithm = NewHandle(new PosixHandle(HandleKind::CryptAlgorithm));
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags) {
  return ReleaseHandle(hAlgorithm, HandleKind::CryptAlgorithm) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS WINAPI BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, PUCHAR pbHashObject,
                                 ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags) {
  if (!FindHandle(hAlgorithm) || FindHandle(hAlgorithm)->kind != HandleKind::CryptAlgorithm)
    return STATUS_INVALID_HANDLE;
  if (!phHash || pbSecret || cbSecret || dwFlags) return STATUS_INVALID_PARAMETER;
  *phHash = nullptr;
  EVP_MD_CTX* pContext = EVP_MD_CTX_new();
  if (!pContext) return STATUS_NO_MEMORY;
  if (EVP_DigestInit_ex(pContext, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(pContext);
    return STATUS_INTERNAL_ERROR;
  }
  PosixHandle* p = new PosixHandle(HandleKind::CryptHash);
  p->pDigest = pContext;
  *phHash = NewHandle(p);
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags) {
  PosixHandle* p = FindHandle(hHash);
  if (!p || p->kind != HandleKind::CryptHash || !p->pDigest) return STATUS_INVALID_HANDLE;
  if ((!pbInput && cbInput) || dwFlags) return STATUS_INVALID_PARAMETER;
  if (cbInput && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(p->pDigest), pbInput, cbInput) != 1)
    return STATUS_INTERNAL_ERROR;
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags) {
  PosixHandle* p = FindHandle(hHash);
  if (!p || p->kind != HandleKind::CryptHash || !p->pDigest) return STATUS_INVALID_HANDLE;
  if (!pbOutput || cbOutput != kSha256Bytes || dwFlags) return STATUS_INVALID_PARAMETER;
  unsigned int cbDigest = 0;
  unsigned char arrDigest[EVP_MAX_MD_SIZE];
  EVP_MD_CTX* pContext = static_cast<EVP_MD_CTX*>(p->pDigest);
  if (EVP_DigestFinal_ex(pContext, arrDigest, &cbDigest) != 1 || cbDigest != kSha256Bytes) return STATUS_INTERNAL_ERROR;
  std::memcpy(pbOutput, arrDigest, kSha256Bytes);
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
  };
  for (const auto& entry : kEntries)
    if (std::strcmp(lpProcName, entry.szName) == 0) return entry.pfn;
  return nullptr;
}

bool CryptoLibraryAvailable() { return g_bCryptoAvailable.load(); }

}  // namespace posix

namespace posix_test {
void SetCryptoLibraryAvailable(bool bAvailable) { g_bCryptoAvailable = bAvailable; }
}  // namespace posix_test
}  // namespace quastor

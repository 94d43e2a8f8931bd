// The SHA-256 subset of bcrypt.dll on POSIX, over OpenSSL's libcrypto. The
// algorithm and hash handles live in the handle registry, so a closed or
// made-up handle is refused without being read.
//
// The digest comes from libcrypto's SHA-256 functions themselves (with the
// processor's SHA instructions where it has them) rather than through EVP:
// EVP would link its whole provider machinery into the static program and
// about double the resident set of every run, hash or not.
#include "platform/posix/posix_internal.h"
#include "platform/posix/crypto_test_hooks.h"

// The SHA256_* functions are marked deprecated in OpenSSL 3 in favour of EVP;
// they stay part of its API.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <new>

using namespace quastor::posix;

namespace {

const ULONG kSha256Bytes = 32;

std::atomic<bool> g_bCryptoAvailable(true);  // false while a test takes the library away

NTSTATUS FreeDigest(PosixHandle* p) {
  delete static_cast<SHA256_CTX*>(p->pDigest);
  p->pDigest = nullptr;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId,
                                            LPCWSTR pszImplementation, ULONG dwFlags) {
  if (!phAlgorithm || !pszAlgId || dwFlags != 0) return STATUS_INVALID_PARAMETER;
  *phAlgorithm = nullptr;
  if (std::wcscmp(pszAlgId, BCRYPT_SHA256_ALGORITHM) != 0 || pszImplementation) return STATUS_NOT_FOUND;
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
  PosixHandle* p = FindHandle(hHash);
  if (!p || p->kind != HandleKind::CryptHash || !p->pDigest) return STATUS_INVALID_HANDLE;
  if ((!pbInput && cbInput) || dwFlags) return STATUS_INVALID_PARAMETER;
  if (cbInput && SHA256_Update(static_cast<SHA256_CTX*>(p->pDigest), pbInput, cbInput) != 1)
    return STATUS_INTERNAL_ERROR;
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags) {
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

// ECDSA through bcrypt.dll, looked up by name so that the program imports no
// library for it.
#include "trust/signature_verify.h"

#include <algorithm>

#include "platform/system_library.h"

#include <cstring>

namespace quastor {

namespace {

typedef NTSTATUS(WINAPI* PfnOpenAlgorithmProvider)(BCRYPT_ALG_HANDLE*, LPCWSTR, LPCWSTR, ULONG);
typedef NTSTATUS(WINAPI* PfnCloseAlgorithmProvider)(BCRYPT_ALG_HANDLE, ULONG);
typedef NTSTATUS(WINAPI* PfnImportKeyPair)(BCRYPT_ALG_HANDLE, BCRYPT_KEY_HANDLE, LPCWSTR, BCRYPT_KEY_HANDLE*, PUCHAR,
                                           ULONG, ULONG);
typedef NTSTATUS(WINAPI* PfnVerifySignature)(BCRYPT_KEY_HANDLE, void*, PUCHAR, ULONG, PUCHAR, ULONG, ULONG);
typedef NTSTATUS(WINAPI* PfnDestroyKey)(BCRYPT_KEY_HANDLE);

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

SignatureVerifier::~SignatureVerifier() { Release(); }

void SignatureVerifier::Release() {
  DWORD dwError = GetLastError();
  for (BCRYPT_KEY_HANDLE hKey : arrKeys) As<PfnDestroyKey>(pfnDestroyKey)(hKey);
  arrKeys.clear();
  cImported = 0;
  if (hAlgorithm) As<PfnCloseAlgorithmProvider>(pfnCloseAlgorithm)(hAlgorithm, 0);
  if (hLibrary) FreeLibrary(hLibrary);
  hAlgorithm = nullptr;
  hLibrary = nullptr;
  SetLastError(dwError);
}

BOOL SignatureVerifier::Start(const std::vector<EcPublicKey>& arrTrusted) {
  Release();
  // From the system folder only: a "bcrypt.dll" planted beside the program
  // or in the current directory is never loaded.
  hLibrary = LoadSystemLibrary(L"bcrypt.dll");
  if (!hLibrary) return FALSE;
  void* pfnOpenAlgorithm = ProcedureOf<void*>(hLibrary, "BCryptOpenAlgorithmProvider");
  void* pfnImportKeyPair = ProcedureOf<void*>(hLibrary, "BCryptImportKeyPair");
  pfnCloseAlgorithm = ProcedureOf<void*>(hLibrary, "BCryptCloseAlgorithmProvider");
  pfnVerifySignature = ProcedureOf<void*>(hLibrary, "BCryptVerifySignature");
  pfnDestroyKey = ProcedureOf<void*>(hLibrary, "BCryptDestroyKey");
  if (!pfnOpenAlgorithm || !pfnImportKeyPair || !pfnCloseAlgorithm || !pfnVerifySignature || !pfnDestroyKey) {
    Release();
    return FALSE;
  }
  NTSTATUS status =
      As<PfnOpenAlgorithmProvider>(pfnOpenAlgorithm)(&hAlgorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) {
    hAlgorithm = nullptr;
    Release();
    return FailWithStatus(status);
  }
  for (const EcPublicKey& key : arrTrusted) {
    BYTE arrBlob[sizeof(BCRYPT_ECCKEY_BLOB) + sizeof(EcPublicKey)];
    BCRYPT_ECCKEY_BLOB stHeader;
    stHeader.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
    stHeader.cbKey = static_cast<ULONG>(key.size() / 2);
    std::memcpy(arrBlob, &stHeader, sizeof(stHeader));
    std::memcpy(arrBlob + sizeof(stHeader), key.data(), key.size());
    BCRYPT_KEY_HANDLE hKey = nullptr;
    status = As<PfnImportKeyPair>(pfnImportKeyPair)(hAlgorithm, nullptr, BCRYPT_ECCPUBLIC_BLOB, &hKey, arrBlob,
                                                    static_cast<ULONG>(sizeof(arrBlob)), 0);
    if (!BCRYPT_SUCCESS(status)) {
      Release();
      return FailWithStatus(status);
    }
    arrKeys.push_back(hKey);
    ++cImported;
  }
  return TRUE;
}

BOOL SignatureVerifier::Verify(const Sha256Digest& digest, const EcdsaSignature& signature, bool& bValid,
                               const std::vector<unsigned>* pKeys) {
  if (!hAlgorithm) return FailWithStatus(STATUS_INVALID_HANDLE);
  NTSTATUS statusFailed = STATUS_SUCCESS;
  for (size_t i = 0; i < arrKeys.size(); ++i) {
    if (pKeys && std::find(pKeys->begin(), pKeys->end(), static_cast<unsigned>(i)) == pKeys->end()) continue;
    BCRYPT_KEY_HANDLE hKey = arrKeys[i];
    Sha256Digest digestCopy = digest;
    EcdsaSignature signatureCopy = signature;
    NTSTATUS status = As<PfnVerifySignature>(pfnVerifySignature)(
        hKey, nullptr, digestCopy.data(), static_cast<ULONG>(digestCopy.size()), signatureCopy.data(),
        static_cast<ULONG>(signatureCopy.size()), 0);
    if (status == STATUS_SUCCESS) {
      bValid = true;
      return TRUE;
    }
    if (status != STATUS_INVALID_SIGNATURE && statusFailed == STATUS_SUCCESS) statusFailed = status;
  }
  if (statusFailed != STATUS_SUCCESS) return FailWithStatus(statusFailed);
  bValid = false;
  return TRUE;
}

}  // namespace quastor

// Verification of ECDSA P-256 signatures over SHA-256 digests through the
// system's cryptography library (bcrypt.dll, loaded from the system folder at
// run time, as for SHA-256).
#pragma once

#include "trust/file_hash.h"
#include "trust/signature.h"
#include "platform/system.h"

#include <vector>

namespace quastor {

// A set of trusted keys, imported once, against which signatures are checked.
// The library, the algorithm and the keys are held until the object's end.
class SignatureVerifier {
 public:
  SignatureVerifier() = default;
  ~SignatureVerifier();
  SignatureVerifier(const SignatureVerifier&) = delete;
  SignatureVerifier& operator=(const SignatureVerifier&) = delete;

  // Loads bcrypt.dll and imports every key of `arrKeys`, dropping any set
  // before. FALSE when that cannot be done, a key that the library refuses
  // (a point not on the curve) included: the last-error code is the system's
  // for a library or function that is missing, and the NTSTATUS of a failing
  // BCrypt call.
  BOOL Start(const std::vector<EcPublicKey>& arrKeys);

  // Whether `signature` is a signature of `digest` by one of the keys: TRUE
  // with `bValid` set when each key answered; FALSE, with the NTSTATUS as the
  // last-error code, when a key could not be asked and none matched, or
  // without a set of keys.
  // With `pKeys`, only the keys at those indices (in the order Start was
  // given them) are asked; null asks every key.
  BOOL Verify(const Sha256Digest& digest, const EcdsaSignature& signature, bool& bValid,
              const std::vector<unsigned>* pKeys = nullptr);

  // The keys imported by the last Start that succeeded.
  unsigned KeyCount() const { return cImported; }

 private:
  void Release();

  HMODULE hLibrary = nullptr;               // bcrypt.dll
  BCRYPT_ALG_HANDLE hAlgorithm = nullptr;   // the ECDSA P-256 provider
  std::vector<BCRYPT_KEY_HANDLE> arrKeys;   // one imported key per trusted key
  unsigned cImported = 0;                   // keys imported by the last Start that succeeded
  void* pfnVerifySignature = nullptr;       // BCryptVerifySignature
  void* pfnDestroyKey = nullptr;            // BCryptDestroyKey
  void* pfnCloseAlgorithm = nullptr;        // BCryptCloseAlgorithmProvider
};

}  // namespace quastor

// SHA-256 of data and of files, through the system's cryptography library
// (bcrypt.dll, loaded from the system folder at run time), and the digest's
// text form.
#pragma once

#include "platform/system.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quastor {

using Sha256Digest = std::array<BYTE, 32>;

// One SHA-256 computation. The library, the algorithm and the hash are held
// from Start until Finish or the object's end.
class Sha256 {
 public:
  Sha256() = default;
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Loads bcrypt.dll and begins a hash, dropping any begun before. FALSE when
  // SHA-256 cannot be had: the last-error code is the system's for a library
  // or function that is missing, and the NTSTATUS of a failing BCrypt call.
  BOOL Start();
  // Adds `cb` bytes, of any count. FALSE (last error as for Start) on failure
  // or without a begun hash.
  BOOL Update(const void* pData, size_t cb);
  // Ends the hash and gives its digest; Start begins another. FALSE as Update.
  BOOL Finish(Sha256Digest& digest);

 private:
  void Release();

  HMODULE hLibrary = nullptr;               // bcrypt.dll
  BCRYPT_ALG_HANDLE hAlgorithm = nullptr;   // the SHA-256 provider
  BCRYPT_HASH_HANDLE hHash = nullptr;       // the hash under way
  void* pfnHashData = nullptr;              // BCryptHashData
  void* pfnFinishHash = nullptr;            // BCryptFinishHash
  void* pfnDestroyHash = nullptr;           // BCryptDestroyHash
  void* pfnCloseAlgorithm = nullptr;        // BCryptCloseAlgorithmProvider
};

// The SHA-256 of the whole content of the file at `tszPath`, of any size, read
// in pieces while others may still read, write or delete it. FALSE with the
// last-error code of the failing call (see Sha256::Start for the library's).
// `pfnRead`, when given, is called after each piece with the bytes read so far.
BOOL HashFileSha256(LPCWSTR tszPath, Sha256Digest& digest, void (*pfnRead)(std::uint64_t cbRead) = nullptr);

// The digest as 64 lowercase hexadecimal digits.
std::wstring Sha256Text(const Sha256Digest& digest);

// True when `strText` is exactly 64 hexadecimal digits, of either case; the
// digest is then filled in. Otherwise false, with `digest` untouched.
bool ParseSha256Text(const std::wstring& strText, Sha256Digest& digest);

}  // namespace quastor

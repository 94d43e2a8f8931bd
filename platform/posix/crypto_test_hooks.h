// POSIX builds only: a test can take the cryptography library away, as on a
// system without it, or fail chosen calls of it; no system call stands for
// those. Nothing here is used by the program itself.
#pragma once

#if !defined(_WIN32)

#include "platform/system.h"

namespace quastor {
namespace posix_test {

// False: "bcrypt.dll" cannot be loaded (ERROR_MOD_NOT_FOUND). True again by
// default.
void SetCryptoLibraryAvailable(bool bAvailable);

// From now on, the `nNth` call (1 for the next) of the stand-in named
// `szName` ("BCryptVerifySignature", ...) returns `status` without being made.
void FailCryptoCall(const char* szName, unsigned long nNth, NTSTATUS status);

// Disarms every armed failure and gives the library back.
void ResetCryptoCalls();

}  // namespace posix_test
}  // namespace quastor

#endif

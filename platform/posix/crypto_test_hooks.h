// POSIX builds only: a test can take the cryptography library away, as on a
// system without it; no system call stands for that. Nothing here is used by
// the program itself.
#pragma once

#if !defined(_WIN32)

namespace quastor {
namespace posix_test {

// False: "bcrypt.dll" cannot be loaded (ERROR_MOD_NOT_FOUND). True again by
// default.
void SetCryptoLibraryAvailable(bool bAvailable);

}  // namespace posix_test
}  // namespace quastor

#endif

// POSIX builds only: switches that let a test take away what a kernel or a
// machine may lack, where no real fault can be made.
#pragma once

#if !defined(_WIN32)

namespace quastor {
namespace posix_test {

// False: process handles act as on a kernel without pidfd_open, so waiting
// probes the process every few milliseconds. True again by default.
void SetPidfdAvailable(bool bAvailable);

// False: "bcrypt.dll" cannot be loaded (ERROR_MOD_NOT_FOUND), as on a system
// without the cryptography library. True again by default.
void SetCryptoLibraryAvailable(bool bAvailable);

}  // namespace posix_test
}  // namespace quastor

#endif

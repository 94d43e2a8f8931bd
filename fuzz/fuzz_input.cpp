/*
 * Prints the failed check to stderr, then aborts.
 */
#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>

namespace quastor {
namespace fuzz {

void Fail(const char* szWhat) {
  fprintf(stderr, "broken promise: %s\n", szWhat);
  // Never returns, as the header's [[noreturn]] requires.
  abort();
}

}  // namespace fuzz
}  // namespace quastor

# The native suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
. "$QUASTOR_ROOT/scripts/lib.sh"
ensure_packages cmake g++ ninja-build googletest nlohmann-json3-dev e2fsprogs libssl-dev libbearssl-dev python3 openssl g++-mingw-w64-x86-64-posix || exit 1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cmake --preset native-asan >/dev/null &&
  cmake --build --preset native-asan &&
  ctest --preset native-asan </dev/null

# The native POSIX build and its suite.
. "$QUASTOR_ROOT/scripts/lib.sh"
ensure_packages cmake g++ ninja-build googletest nlohmann-json3-dev e2fsprogs libssl-dev libbearssl-dev python3 openssl g++-mingw-w64-x86-64-posix || exit 1
cmake --preset native >/dev/null &&
  cmake --build --preset native &&
  ctest --preset native </dev/null

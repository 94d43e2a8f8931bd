# The Windows program, cross-compiled with mingw-w64, and its suite under Wine.
. "$QUASTOR_ROOT/scripts/lib.sh"
ensure_packages cmake ninja-build googletest nlohmann-json3-dev g++-mingw-w64-x86-64-posix openssl wine wine64 || exit 1
cmake --preset windows >/dev/null &&
  cmake --build --preset windows || exit 1
wine_start || exit 1
ctest --preset windows </dev/null
rc=$?
# Under a loaded machine a Wine process now and then ends at once, before the
# test program prints anything; such tests get one more run, and a test that
# fails twice fails the stage.
if [ $rc -ne 0 ]; then
  echo "running the failed tests once more"
  ctest --preset windows --rerun-failed </dev/null
  rc=$?
fi
wine_stop
exit $rc

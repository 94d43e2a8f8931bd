# The native reader of version resources, checked against the version
# resource of the Windows program that the windows stage built.
. "$QUASTOR_ROOT/scripts/lib.sh"
exe=$QUASTOR_ROOT/build/windows/quastor.exe
tests=$QUASTOR_ROOT/build/native/fsutil_tests
[ -f "$exe" ] || { echo "missing $exe (built by the windows stage)" >&2; exit 1; }
[ -x "$tests" ] || { echo "missing $tests (built by the native stage)" >&2; exit 1; }
out=$(QUASTOR_WINDOWS_EXE=$exe "$tests" --gtest_filter='FileVersionTest.*' 2>&1 </dev/null)
rc=$?
printf '%s\n' "$out" | tail -n 15
[ $rc -eq 0 ] || exit $rc
if printf '%s\n' "$out" | grep -q '^\[  SKIPPED \]'; then
  echo "a file version test was skipped although $exe is there" >&2
  exit 1
fi

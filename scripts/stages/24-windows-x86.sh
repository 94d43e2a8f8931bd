# The 32-bit (x86) Windows program, cross-compiled with Debian's i686
# mingw-w64: a PE32 for the GUI subsystem importing KERNEL32 and msvcrt only,
# and the exit-code table end to end under 32-bit Wine (wine32 on the i386
# architecture). The rest of the suite runs on the 64-bit program (windows).
. "$QUASTOR_ROOT/scripts/lib.sh"
ensure_i386_architecture || exit 1
ensure_packages cmake ninja-build googletest nlohmann-json3-dev g++-mingw-w64-i686-posix binutils-mingw-w64-i686 \
  openssl g++-mingw-w64-x86-64-posix \
  wine wine64 wine32:i386 || exit 1
cd "$QUASTOR_ROOT" || exit 1
cmake --preset windows-x86 >/dev/null &&
  cmake --build --preset windows-x86 --target quastor quastor_testhelper e2e_tests || exit 1
exe=build/windows-x86/quastor.exe
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi; }

format=$(i686-w64-mingw32-objdump -f "$exe" | sed -n 's/.*file format //p')
echo "format: $format"
check "a 32-bit x86 program (pei-i386)" "[ '$format' = 'pei-i386' ]"
subsystem=$(i686-w64-mingw32-objdump -p "$exe" | sed -n 's/^Subsystem[[:space:]]*\([0-9a-fA-F]*\).*/\1/p')
check "linked for the Windows GUI subsystem" "[ '$subsystem' = '00000002' ]"
imports=$(i686-w64-mingw32-objdump -p "$exe" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
echo "imports: $imports"
check "imports kernel32.dll and msvcrt.dll only" "[ '$imports' = 'kernel32.dll msvcrt.dll ' ]"

wine_start || exit 1
ctest --preset windows-x86 -R '^ExitCodeScenarios\.' </dev/null
rc=$?
# A Wine process that ends at once under a loaded machine gets one more run,
# as in the 64-bit stage.
if [ $rc -ne 0 ]; then
  echo "running the failed tests once more"
  ctest --preset windows-x86 --rerun-failed </dev/null
  rc=$?
fi
wine_stop
[ $rc -eq 0 ] || fail=1
exit $fail

# The Windows program as a released product: its manifest, the DLLs it
# imports, its stripped size, the release ZIP, and the native install.
. "$QUASTOR_ROOT/scripts/lib.sh"
ensure_packages cmake ninja-build g++-mingw-w64-x86-64-posix python3 || exit 1
cd "$QUASTOR_ROOT"
exe=build/windows/quastor.exe
[ -f "$exe" ] || { cmake --preset windows >/dev/null && cmake --build --preset windows --target quastor; } || exit 1
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi; }

check "manifest asks for asInvoker" "grep -aq 'level=\"asInvoker\"' '$exe'"
check "manifest is long-path aware" "grep -aq '<longPathAware[^>]*>true</longPathAware>' '$exe'"
check "manifest names Windows 7 to 11" "[ \$(grep -ao 'supportedOS Id=' '$exe' | wc -l) -eq 4 ]"

# No console: the GUI subsystem (2) in the optional header, with wmain kept.
subsystem=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^Subsystem[[:space:]]*\([0-9a-fA-F]*\).*/\1/p')
echo "subsystem: $subsystem"
check "linked for the Windows GUI subsystem" "[ '$subsystem' = '00000002' ]"

# Exactly KERNEL32 and the C runtime: user32 and shell32 are loaded from the
# system folder when first needed, so a normal run never loads them.
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
echo "imports: $imports"
check "imports kernel32.dll and msvcrt.dll only" "[ '$imports' = 'kernel32.dll msvcrt.dll ' ]"

stripped=$(mktemp)
x86_64-w64-mingw32-strip -o "$stripped" "$exe"
size=$(stat -c %s "$stripped")
rm -f "$stripped"
echo "quastor.exe stripped: $size bytes ($(( size / 1024 )) KiB)"
check "stripped size at most 300 KiB" "[ $size -le $((300 * 1024)) ]"

cmake --build --preset windows --target package >/dev/null || fail=1
zip=$(ls build/windows/quastor-*-win64.zip 2>/dev/null | head -n 1)
check "release ZIP exists" "[ -n '$zip' ]"
if [ -n "$zip" ]; then
  check "ZIP holds quastor.exe (stripped), README.md, LICENSE" "python3 - '$zip' '$size' <<'PY'
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = sorted(z.namelist())
print('zip:', names)
exe = z.getinfo('quastor.exe') if 'quastor.exe' in names else None
sys.exit(0 if names == ['LICENSE', 'README.md', 'quastor.exe'] and exe and exe.file_size == int(sys.argv[2]) else 1)
PY"
fi

prefix=$(mktemp -d)
if [ -x build/native/quastor ] || { cmake --preset native >/dev/null && cmake --build --preset native --target quastor >/dev/null; }; then
  cmake --install build/native --prefix "$prefix" >/dev/null
  check "native install gives bin/quastor" "[ -x '$prefix/bin/quastor' ]"
  check "installed program runs (exit 3 without oldpath)" "'$prefix/bin/quastor' 2>/dev/null; [ \$? -eq 3 ]"
fi
rm -rf "$prefix"
exit $fail

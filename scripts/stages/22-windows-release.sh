# The Windows program as a released product: its manifest, the DLLs it
# imports; the released programs (x64, x86, Linux), their sizes and margins;
# every archive and package of scripts/package opened the way its ecosystem
# opens it (scripts/check_releases.py); and the native install.
. "$QUASTOR_ROOT/scripts/lib.sh"
ensure_packages cmake ninja-build g++ g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 g++-mingw-w64-i686-posix \
  binutils-mingw-w64-i686 binutils python3 libssl-dev libbearssl-dev dpkg || exit 1
# npm installs the npm package and node requires it.
command -v node >/dev/null || ensure_packages nodejs || exit 1
command -v npm >/dev/null || ensure_packages npm || exit 1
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

# Prints a released program's size and its margin under `limit` bytes, and
# checks that it is within it.
check_size() {
  local name=$1 path=$2 limit=$3 size
  size=$(stat -c %s "$path")
  echo "$name: $size bytes, $(( limit - size )) bytes under the limit of $limit ($(( size * 100 / limit ))%)"
  check "$name at most $limit bytes" "[ $size -le $limit ]"
}

# The releases as scripts/package makes them (release builds of their own).
bash scripts/package >/dev/null || { echo "FAILED: scripts/package"; fail=1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release-native/CMakeCache.txt)
for arch in x64 x86; do
  if [ $arch = x64 ]; then released=build/release/programs/quastor.exe tools=x86_64-w64-mingw32
  else released=build/release/programs/x86/quastor.exe tools=i686-w64-mingw32; fi
  [ -f "$released" ] || { echo "FAILED: no released $arch quastor.exe"; fail=1; continue; }
  imports=$($tools-objdump -p "$released" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
  check "released $arch quastor.exe imports kernel32.dll and msvcrt.dll only" "[ '$imports' = 'kernel32.dll msvcrt.dll ' ]"
  stripped=$(mktemp)
  $tools-strip -o "$stripped" "$released"
  check "released $arch quastor.exe is stripped" "[ \$(stat -c %s '$stripped') -eq \$(stat -c %s '$released') ]"
  rm -f "$stripped"
  if [ $arch = x64 ]; then
    check_size "released $arch quastor.exe" "$released" $((300 * 1024))
  else
    # Reported against the same 300 KiB, not held to it: the limit is the x64
    # program's (docs/performance.md has where the x86 one's bytes go).
    size=$(stat -c %s "$released")
    echo "released x86 quastor.exe: $size bytes, $(( 300 * 1024 - size )) bytes under 300 KiB (reported, not a limit)"
  fi
done
native=build/release/programs/quastor
if [ -f "$native" ]; then
  check_size "released native quastor" "$native" $((1280 * 1024))
  check "released quastor is static (no program interpreter)" "! readelf -l '$native' | grep -q INTERP"
  check "released quastor is stripped (no symbol table)" "! readelf -S '$native' | grep -q '\.symtab'"
fi
# Every archive and package, opened as its ecosystem opens it, holds the same
# programs and the documents as they are in the source.
python3 scripts/check_releases.py build/release "$version" || fail=1

prefix=$(mktemp -d)
if [ -x build/native/quastor ] || { cmake --preset native >/dev/null && cmake --build --preset native --target quastor >/dev/null; }; then
  cmake --install build/native --prefix "$prefix" >/dev/null
  check "native install gives bin/quastor" "[ -x '$prefix/bin/quastor' ]"
  check "installed program runs (exit 3 without oldpath)" "'$prefix/bin/quastor' 2>/dev/null; [ \$? -eq 3 ]"
fi
rm -rf "$prefix"
exit $fail

# The Windows program as a released product: its manifest, the DLLs it
# imports; the released programs' sizes and their margins; the release ZIP and
# Linux archive with their contents; and the native install.
. "$QUASTOR_ROOT/scripts/lib.sh"
ensure_packages cmake ninja-build g++ g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 binutils python3 libssl-dev || exit 1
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
zip=$(ls build/release/quastor-*-win64.zip 2>/dev/null | head -n 1)
tgz=$(ls build/release/quastor-*-linux-x86_64.tar.gz 2>/dev/null | head -n 1)
check "release ZIP and Linux archive exist" "[ -n '$zip' ] && [ -n '$tgz' ]"
released=build/release/programs/quastor.exe
if [ -f "$released" ]; then
  imports=$(x86_64-w64-mingw32-objdump -p "$released" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
  check "released quastor.exe imports kernel32.dll and msvcrt.dll only" "[ '$imports' = 'kernel32.dll msvcrt.dll ' ]"
  stripped=$(mktemp)
  x86_64-w64-mingw32-strip -o "$stripped" "$released"
  check "released quastor.exe is stripped" "[ \$(stat -c %s '$stripped') -eq \$(stat -c %s '$released') ]"
  rm -f "$stripped"
  check_size "released quastor.exe" "$released" $((300 * 1024))
fi
native=build/release/programs/quastor
if [ -f "$native" ]; then
  check_size "released native quastor" "$native" $((1280 * 1024))
  check "released quastor is static (no program interpreter)" "! readelf -l '$native' | grep -q INTERP"
  check "released quastor is stripped (no symbol table)" "! readelf -S '$native' | grep -q '\.symtab'"
fi
if [ -n "$zip" ] && [ -n "$tgz" ]; then
  # Each archive holds exactly its program, byte for byte the released one,
  # and the three documents as they are in the source.
  check "archives hold their program, README.md, LICENSE, docs/integration.md, docs/performance.md and its chart" "python3 - '$zip' '$tgz' <<'PY'
import os, sys, tarfile, zipfile
zip_path, tgz_path = sys.argv[1:3]
docs = ['README.md', 'LICENSE', 'docs/integration.md', 'docs/performance.md', 'docs/performance-sweep.svg']
def read(path):
    with open(path, 'rb') as f:
        return f.read()
ok = True
z = zipfile.ZipFile(zip_path)
print('zip:', z.namelist())
expected = dict({'quastor.exe': read('build/release/programs/quastor.exe')}, **{d: read(d) for d in docs})
if sorted(z.namelist()) != sorted(expected) or any(z.read(n) != expected[n] for n in expected):
    ok = False
t = tarfile.open(tgz_path)
folder = os.path.basename(tgz_path)[:-len('.tar.gz')]
print('tar.gz:', t.getnames())
files = {m.name: m for m in t.getmembers() if m.isfile()}
dirs = sorted(m.name for m in t.getmembers() if m.isdir())
expected = dict({'quastor': read('build/release/programs/quastor')}, **{d: read(d) for d in docs})
if sorted(files) != sorted(folder + '/' + n for n in expected) or dirs != [folder, folder + '/docs']:
    ok = False
elif any(t.extractfile(files[folder + '/' + n]).read() != expected[n] for n in expected):
    ok = False
elif files[folder + '/quastor'].mode & 0o111 != 0o111:
    ok = False
sys.exit(0 if ok else 1)
PY"
  unpacked=$(mktemp -d)
  tar -xzf "$tgz" -C "$unpacked"
  check "unpacked Linux program runs (exit 3 without oldpath)" "'$unpacked'/quastor-*/quastor 2>/dev/null; [ \$? -eq 3 ]"
  rm -rf "$unpacked"
fi

prefix=$(mktemp -d)
if [ -x build/native/quastor ] || { cmake --preset native >/dev/null && cmake --build --preset native --target quastor >/dev/null; }; then
  cmake --install build/native --prefix "$prefix" >/dev/null
  check "native install gives bin/quastor" "[ -x '$prefix/bin/quastor' ]"
  check "installed program runs (exit 3 without oldpath)" "'$prefix/bin/quastor' 2>/dev/null; [ \$? -eq 3 ]"
fi
rm -rf "$prefix"
exit $fail

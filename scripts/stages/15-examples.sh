# The code examples of README.md and docs/integration.md, taken from the
# documents (tests/docs/doc_examples.py), run as an integrator would run them:
# the C++ ones compiled as C++14 by mingw-w64 and run under Wine on a Wine
# drive laid out as they expect; the Python one natively and, with its
# Windows branch, against quastor.exe under Wine; the shell ones natively. The
# native runs see their fixed folders (/opt/app, /var/tmp) as folders of their
# own, in a mount namespace. The C# ones are checked to pass the same
# arguments as the C++ ones. Also: every log line, step and exit code of the
# sources is in docs/integration.md's tables. Needs root (mount namespaces).
. "$QUASTOR_ROOT/scripts/lib.sh"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the native examples run in a mount namespace, which needs root"
  exit 0
fi
ensure_packages cmake g++ ninja-build python3 util-linux libssl-dev g++-mingw-w64-x86-64-posix wine wine64 || exit 1
cd "$QUASTOR_ROOT" || exit 1
cmake --preset native >/dev/null && cmake --build --preset native --target quastor >/dev/null || exit 1
cmake --preset windows >/dev/null && cmake --build --preset windows --target quastor >/dev/null || exit 1
NATIVE=$QUASTOR_ROOT/build/native/quastor
WINDOWS=$QUASTOR_ROOT/build/windows/quastor.exe
DOCS=$QUASTOR_ROOT/tests/docs

WORK=$(mktemp -d /tmp/qex.XXXXXX) || exit 1
trap 'wine_stop; rm -rf "$WORK"' EXIT
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi; }
# Polls for a file for up to $2 seconds.
wait_for() { local i; for i in $(seq 1 $(($2 * 10))); do [ -s "$1" ] && return 0; sleep 0.1; done; return 1; }
# A result file's field.
field() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2" 2>/dev/null; }

python3 "$DOCS/check_log_lines.py" || fail=1
python3 "$DOCS/check_outcomes.py" || fail=1
EX=$WORK/ex
python3 "$DOCS/doc_examples.py" extract "$EX" || exit 1
python3 "$DOCS/doc_examples.py" same-arguments || fail=1

# Natively: /opt and /var/tmp of the namespace are $1/opt and $1/vartmp.
in_namespace() {
  local root=$1
  shift
  unshare --mount --propagation private sh -c \
    'mount --bind "$0/opt" /opt && mount --bind "$0/vartmp" /var/tmp && exec "$@"' "$root" "$@"
}
# The application the native examples update, /opt/app/app, and its
# download, a script that records how it ran (kept as $1/new.src); prints the
# download's digest.
lay_out_native() {
  mkdir -p "$1/opt/app/update" "$1/vartmp" || return 1
  cp "$NATIVE" "$1/opt/app/quastor"
  printf '#!/bin/sh\necho old\n' >"$1/opt/app/app"
  printf '#!/bin/sh\necho "$@" >/var/tmp/app.ran\n' >"$1/new.src"
  cp "$1/new.src" "$1/opt/app/update/app.download"
  chmod +x "$1/opt/app/app" "$1/opt/app/update/app.download"
  sha256sum <"$1/new.src" | cut -d' ' -f1
}

# Python, natively: its Linux branch as written, the placeholder digest
# replaced by the download's.
N=$WORK/python-native
digest=$(lay_out_native "$N")
placeholder='expected_sha256 = "<the 64 hex digits your update manifest gives>"'
check "the Python example has its placeholder digest" "grep -qF '$placeholder' '$EX/start-python.py'"
sed "s|$placeholder|expected_sha256 = \"$digest\"|" "$EX/start-python.py" >"$N/example.py"
in_namespace "$N" python3 "$N/example.py"
check "Python example natively: exits 0 at once" "[ $? -eq 0 ]"
wait_for "$N/opt/app/update/result.json" 60
check "Python example natively: the result says exit 0" "[ \"\$(field '$N/opt/app/update/result.json' exitCode)\" = 0 ]"
check "Python example natively: the new app is installed" "cmp -s '$N/opt/app/app' '$N/new.src'"
wait_for "$N/vartmp/app.ran" 10
check "Python example natively: the new app ran with --updated" "[ \"\$(cat '$N/vartmp/app.ran' 2>/dev/null)\" = --updated ]"
check "Python example natively: a log in the log folder" "ls '$N/opt/app/update/logs/'_replace_log_*.log >/dev/null 2>&1"

# The status readers, natively: the Python bar and the Node watch on the
# folder each follow a run of a download large enough for several writes, to
# its done; the C# one must open the file with delete sharing.
P=$WORK/status
mkdir -p "$P"
head -c 67108864 /dev/urandom >"$P/download.bin"
digest=$(sha256sum <"$P/download.bin" | cut -d' ' -f1)
for reader in python node; do
  if [ $reader = node ] && ! command -v node >/dev/null; then
    echo "skipped: the Node status example (no node)"
    continue
  fi
  cp "$P/download.bin" "$P/new.bin"
  echo old >"$P/app.bin"
  rm -f "$P/status.json"
  "$NATIVE" "oldpath:$P/app.bin" "newpath:$P/new.bin" "sha256:$digest" "status:$P/status.json" silent:1 \
    </dev/null >/dev/null 2>&1 &
  pid=$!
  if [ $reader = python ]; then
    out=$(timeout 60 python3 "$EX/status-python.py" "$P/status.json" $pid </dev/null 2>&1)
  else
    out=$(timeout 60 node "$EX/status-node.js" "$P/status.json" $pid </dev/null 2>&1)
  fi
  rc=$?
  wait $pid
  check "status example ($reader): follows the run to done with exit 0 (got $rc)" \
    "[ $rc -eq 0 ] && printf '%s' \"\$out\" | grep -q 'done: exit 0' && cmp -s '$P/app.bin' '$P/download.bin'"
done
check "the C# status example opens the file with delete sharing" "grep -q 'FileShare.Delete' '$EX/status-csharp.cs'"

# The shell script, natively: once with the digest and the pid of a running
# app, once with a wrong digest, where it must fail and say why from the result.
S=$WORK/sh-native
digest=$(lay_out_native "$S")
cp "$EX/update-sh.sh" "$S/update.sh"
out=$(in_namespace "$S" sh -c 'sleep 1 & EXPECTED_SHA256=$0 sh "$1" $!' "$digest" "$S/update.sh" 2>&1)
rc=$?
check "shell example: exit 0 and \"updated\" (got $rc: $out)" "[ $rc -eq 0 ] && [ \"\$out\" = updated ]"
check "shell example: the new app is installed and ran" "cmp -s '$S/opt/app/app' '$S/new.src' && wait_for '$S/vartmp/app.ran' 10"
printf '#!/bin/sh\necho newer\n' >"$S/opt/app/update/app.download"
out=$(in_namespace "$S" env EXPECTED_SHA256="$digest" sh "$S/update.sh" 2>&1)
rc=$?
check "shell example, wrong digest: exit 8 and the result's reason (got $rc: $out)" \
  "[ $rc -eq 8 ] && [ \"\$out\" = 'update failed: exit 8 at verify, error 0: Invalid updated file hash(8)' ]"
out=$(in_namespace "$S" sh "$S/update.sh" 2>&1)
rc=$?
check "shell example without a digest: refused, naming what is missing (got $rc: $out)" \
  "[ $rc -ne 0 ] && printf '%s' \"\$out\" | grep -q 'from your update manifest'"

# The log-reading advice on a log that names a file whose bytes are not UTF-8.
L=$WORK/read-log
mkdir -p "$L"
(cd "$L" && "$NATIVE" -enablelog "oldpath:$L/app" "newpath:$L/$(printf 'dl\377.bin')" silent:1 </dev/null >/dev/null 2>&1)
out=$(cd "$L" && sh "$EX/read-log-sh.sh" 2>&1)
check "log-reading advice: prints the Error line and the name with U+FFFD" \
  "printf '%s' \"\$out\" | grep -q 'Invalid updated file path (5). Error Code : 2' && printf '%s' \"\$out\" | grep -q \"dl$(printf '\357\277\275').bin\""

# Windows: the C++ examples, compiled as C++14, and the marker application.
CXX="x86_64-w64-mingw32-g++-posix -std=c++14 -municode -static -Wall -Werror -pedantic-errors -I$EX"
for f in start_cpp elevated_updater_cpp breakaway_cpp; do
  check "C++ example $f compiles as C++14" "$CXX '$DOCS/$f.cpp' -o '$WORK/$f.exe' -lshell32"
done
x86_64-w64-mingw32-gcc-posix -municode -static "$DOCS/marker_app.c" -o "$WORK/marker_app.exe" || exit 1
wine_start || exit 1
C=$WINEPREFIX/drive_c
lay_out_windows() {
  # Wine finds C:\Users in drive_c/users, as it ignores the letter case.
  rm -rf "$C/App" "$C/Program Files/App" "$C/ProgramData/App"
  mkdir -p "$C/App" "$C/Program Files/App/update" "$C/ProgramData/App"
  cp "$WINDOWS" "$C/App/quastor.exe"
  printf 'old app' >"$C/Program Files/App/app.exe"
  cp "$WORK/marker_app.exe" "$C/Program Files/App/update/app.exe"
  cp "$WORK/marker_app.exe" "$C/Program Files/App/updater.exe"
}
expect_windows_update() {
  wait_for "$C/Program Files/App/update/result.json" 90
  check "$1: the result says exit 0" "[ \"\$(field '$C/Program Files/App/update/result.json' exitCode)\" = 0 ]"
  check "$1: the new app is installed" "cmp -s '$C/Program Files/App/app.exe' '$WORK/marker_app.exe'"
  check "$1: the download is gone" "[ ! -e '$C/Program Files/App/update/app.exe' ]"
  wait_for "$C/ProgramData/App/app.exe.ran" 10
  check "$1: the new app ran with --updated" "iconv -f UTF-16LE '$C/ProgramData/App/app.exe.ran' 2>/dev/null | grep -q -- ' --updated'"
  check "$1: a log in the log folder" "ls '$C/Program Files/App/update/logs/'_replace_log_*.log >/dev/null 2>&1"
}

lay_out_windows
digest=$(sha256sum <"$WORK/marker_app.exe" | cut -d' ' -f1)
timeout 120 wine "$WORK/start_cpp.exe" "$digest" </dev/null >/dev/null 2>&1
check "C++ start example: exits 0 once Quastor started" "[ $? -eq 0 ]"
expect_windows_update "C++ start example"

timeout 120 wine "$WORK/elevated_updater_cpp.exe" </dev/null >/dev/null 2>&1
check "C++ elevation example: the updater it starts ran and was waited for" "[ $? -eq 0 ]"
timeout 120 wine "$WORK/breakaway_cpp.exe" </dev/null >/dev/null 2>&1
check "C++ job example: started quastor.exe --version, which ended with 0" "[ $? -eq 0 ]"

# Python's Windows branch, from Linux's Python: sys.platform says win32, and
# the C: paths it uses and starts go to Wine's drive.
lay_out_windows
sed "s|$placeholder|expected_sha256 = \"$digest\"|" "$EX/start-python.py" >"$WORK/example-win.py"
DRIVE_C=$C python3 - "$WORK/example-win.py" <<'PY'
import os, subprocess, sys
drive_c = os.environ["DRIVE_C"]
def unix(path):
    return os.path.join(drive_c, *path[3:].split("\\")) if path[:3].upper() == "C:\\" else path
real_makedirs, real_remove, real_popen = os.makedirs, os.remove, subprocess.Popen
os.makedirs = lambda path, *a, **k: real_makedirs(unix(path), *a, **k)
os.remove = lambda path: real_remove(unix(path))
subprocess.Popen = lambda args, cwd=None, **k: real_popen(["wine"] + list(args), cwd=unix(cwd), **k)
sys.platform = "win32"
try:
    exec(compile(open(sys.argv[1]).read(), "start-python.py", "exec"), {"__name__": "__main__"})
except SystemExit as e:
    sys.exit(e.code)
PY
check "Python example, Windows branch: exits 0 at once" "[ $? -eq 0 ]"
expect_windows_update "Python example, Windows branch"

exit $fail

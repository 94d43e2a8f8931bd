# Files in use under Wine, end to end, in a prefix of this stage's own, whose
# restart (wineboot -r) carries out the renames a run scheduled:
# - a helper holds the old file without sharing deletion; reboot:1 ends with
#   exit 12, the staged copy kept (as __quastor_new__<name>.1) and its rename
#   pending; once the holder has
#   gone and the prefix restarted, the old path holds the new content and no
#   leftover remains;
# - the same for a list of two, one of them held;
# - a moved-aside file of an earlier update that a running program still
#   holds: the next update completes.
# The two held runs give up after the move's tries (30 s): they run side by side.
. "$QUASTOR_ROOT/scripts/lib.sh"
ensure_packages cmake ninja-build googletest nlohmann-json3-dev g++-mingw-w64-x86-64-posix wine wine64 || exit 1
cmake --preset windows >/dev/null && cmake --build --preset windows --target quastor quastor_testhelper >/dev/null || exit 1
PROGRAM=$QUASTOR_ROOT/build/windows/quastor.exe
HELPER=$QUASTOR_ROOT/build/windows/quastor_testhelper.exe

WORK=$(mktemp -d /tmp/quastor-restart.XXXXXX) || exit 1
FAULTS=0
fail() { echo "FAIL: $*"; FAULTS=$((FAULTS + 1)); }
cleanup() { touch "$WORK"/*/release 2>/dev/null; wine_stop; rm -rf "$WORK"; }
trap cleanup EXIT
wine_start || exit 1
win() { echo "Z:${1//\//\\}"; }  # a Unix path as Wine names it

# expect NAME FILE CONTENT: FILE holds CONTENT ("-" for no file).
expect() {
  local got
  got=$(cat "$2" 2>/dev/null || echo -)
  [ "$got" = "$3" ] || fail "$1: $(basename "$2") holds '$got', not '$3'"
}

# hold DIR FILE MODE: a helper holds FILE (holduntil, share mode MODE) or runs
# as FILE (wait) until DIR/release appears; waits until it does.
hold() {
  if [ "$3" = run ]; then
    cp "$HELPER" "$2"
    wine "$2" wait "$(win "$1/ready")" "$(win "$1/release")" </dev/null >/dev/null 2>&1 &
  else
    wine "$HELPER" holduntil "$(win "$2")" "$3" "$(win "$1/ready")" "$(win "$1/release")" </dev/null >/dev/null 2>&1 &
  fi
  for _ in $(seq 300); do [ -s "$1/ready" ] && return 0; sleep 0.1; done
  fail "$1: the holder did not start"
}

# One file, held.
S=$WORK/single; mkdir -p "$S"
echo old >"$S/app.exe"; echo new >"$S/app.new"
hold "$S" "$S/app.exe" read
(cd "$S" && wine "$PROGRAM" -enablelog "oldpath:$(win "$S/app.exe")" "newpath:$(win "$S/app.new")" reboot:1 silent:1 \
  "result:$(win "$S/result.json")" </dev/null >/dev/null 2>&1; echo $? >"$S/rc") &
SINGLE=$!

# A list of two, the second held.
L=$WORK/list; mkdir -p "$L"
for f in a b; do echo "old $f" >"$L/$f.exe"; echo "new $f" >"$L/$f.new"; done
printf '%s\t%s\r\n%s\t%s\r\n' "$(win "$L/a.exe")" "$(win "$L/a.new")" "$(win "$L/b.exe")" "$(win "$L/b.new")" >"$L/update.list"
hold "$L" "$L/b.exe" read
(cd "$L" && wine "$PROGRAM" -enablelog "list:$(win "$L/update.list")" reboot:1 silent:1 "result:$(win "$L/result.json")" \
  </dev/null >/dev/null 2>&1; echo $? >"$L/rc") &
LIST=$!

# A leftover of an earlier update, still running.
E=$WORK/leftover; mkdir -p "$E"
echo old >"$E/app.exe"; echo new >"$E/app.new"
hold "$E" "$E/__quastor_temp__app.exe" run
(cd "$E" && wine "$PROGRAM" "oldpath:$(win "$E/app.exe")" "newpath:$(win "$E/app.new")" silent:1 </dev/null >/dev/null 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "leftover: exit $rc"
expect leftover "$E/app.exe" new
expect leftover "$E/app.new" -
cmp -s "$HELPER" "$E/__quastor_temp__app.exe.1" || fail "leftover: not moved to __quastor_temp__app.exe.1"
[ -e "$E/__quastor_temp__app.exe" ] && fail "leftover: __quastor_temp__app.exe is still there"

wait $SINGLE $LIST
pending=$(wine reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' /v PendingFileRenameOperations </dev/null 2>/dev/null | tr -d '\r')
for r in "$S" "$L"; do
  name=$(basename "$r")
  [ "$(cat "$r/rc")" = 12 ] || fail "$name: exit $(cat "$r/rc"), not 12"
  grep -q '"pendingRestart": true' "$r/result.json" 2>/dev/null || fail "$name: the result file has no pendingRestart true"
done
expect single "$S/__quastor_new__app.exe.1" new
expect single "$S/app.exe" old
expect single "$S/app.new" -
case $pending in *'__quastor_new__app.exe.1\0!\??\'*'app.exe'*) ;; *) fail "single: no pending rename: $pending" ;; esac
for f in a b; do
  expect list "$L/__quastor_new__$f.exe.1" "new $f"
  expect list "$L/$f.exe" "old $f"
  expect list "$L/$f.new" -
  case $pending in *"__quastor_new__$f.exe.1"*) ;; *) fail "list: no pending rename of $f" ;; esac
done

# The holders go, the prefix restarts.
touch "$S/release" "$L/release" "$E/release"
wait
timeout 120 wineboot -r </dev/null >/dev/null 2>&1 || fail "wineboot -r failed"
expect single "$S/app.exe" new
for f in a b; do expect list "$L/$f.exe" "new $f"; done
for r in "$S" "$L" "$E"; do
  left=$(cd "$r" && ls -d __quastor_* 2>/dev/null)
  [ -z "$left" ] || fail "$(basename "$r"): left after the restart: $left"
done
[ $FAULTS -eq 0 ] && echo "held files: exit 12 and their renames at the restart; a running leftover moved aside"
[ $FAULTS -eq 0 ]

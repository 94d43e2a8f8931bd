# A full disk during the install, natively and under Wine: the old file sits on
# a small tmpfs, the download beside it does not fit. Every run must end with
# exit 5, the disk-full code in its Error line (112), nothing partial and no
# staging file anywhere, and the old file untouched at its path, since it is
# moved aside only once the new copy is complete; a second run the same. Once
# space is freed, the same command completes the update. With rollback:1
# (nothing to roll back) the same.
# Each failing run pauses for real (15 tries, 30 s), so the cases run at once.
# Needs root (mount); skipped otherwise.
. "$QUASTOR_ROOT/scripts/lib.sh"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: mounting a tmpfs needs root"
  exit 0
fi
ensure_packages cmake g++ ninja-build googletest nlohmann-json3-dev g++-mingw-w64-x86-64-posix wine wine64 coreutils libssl-dev libbearssl-dev || exit 1
cmake --preset native >/dev/null && cmake --build --preset native --target quastor >/dev/null || exit 1
cmake --preset windows >/dev/null && cmake --build --preset windows --target quastor >/dev/null || exit 1
NATIVE=$QUASTOR_ROOT/build/native/quastor
WINDOWS=$QUASTOR_ROOT/build/windows/quastor.exe

WORK=$(mktemp -d /tmp/qdf.XXXXXX) || exit 1
MOUNTS=()
cleanup() {
  local m
  for m in "${MOUNTS[@]}"; do umount "$m" 2>/dev/null; done
  wine_stop
  rm -rf "$WORK"
}
trap cleanup EXIT
if ! mkdir "$WORK/probe" || ! mount -t tmpfs -o size=64k tmpfs "$WORK/probe" 2>/dev/null; then
  echo "skipped: cannot mount a tmpfs here"
  exit 0
fi
umount "$WORK/probe"

# 64 KiB old file and a 2 MiB filler on a 4 MiB tmpfs leave less than the 3 MB download.
head -c 65536 /dev/urandom >"$WORK/old.src"
head -c 3000000 /dev/urandom >"$WORK/new.src"
OLD_SUM=$(cksum <"$WORK/old.src")
NEW_SUM=$(cksum <"$WORK/new.src")
name_of() {
  [ -f "$1" ] || { echo -; return; }
  case "$(cksum <"$1")" in "$OLD_SUM") echo old ;; "$NEW_SUM") echo new ;; *) echo partial ;; esac
}

# Makes case folder $1: the tmpfs at $1/m holding the old file and the filler,
# the download at $1/app.new on the ordinary disk.
setup_case() {
  mkdir -p "$1/m" "$1/log" || return 1
  mount -t tmpfs -o size=4m,mode=0755 tmpfs "$1/m" || return 1
  cp "$WORK/old.src" "$1/m/app.bin" && head -c $((2 << 20)) /dev/zero >"$1/m/filler" &&
    cp "$WORK/new.src" "$1/app.new"
}

# Runs build $1 (native or wine) on case folder $2 with extra arguments, the
# log in a new folder; prints "exit N" and the disk's state.
run_case() {
  local build=$1 dir=$2 rc log
  shift 2
  log=$(mktemp -d "$dir/log/r.XXXX")
  if [ "$build" = native ]; then
    (cd "$log" && "$NATIVE" -enablelog "oldpath:$dir/m/app.bin" "newpath:$dir/app.new" "$@" </dev/null >/dev/null 2>&1)
  else
    (cd "$log" && wine "$WINDOWS" -enablelog "oldpath:Z:${dir//\//\\}\\m\\app.bin" "newpath:Z:${dir//\//\\}\\app.new" "$@" \
      </dev/null >/dev/null 2>&1)
  fi
  rc=$?
  local others
  others=$(cd "$dir/m" && ls -A | grep -vxF -e app.bin -e __quastor_temp__app.bin -e filler | tr '\n' ' ')
  echo "exit $rc, old path: $(name_of "$dir/m/app.bin"), temporary: $(name_of "$dir/m/__quastor_temp__app.bin"), new path: $(name_of "$dir/app.new"), other files: [${others% }]"
  # The Error lines of the run, from its UTF-16 log.
  iconv -f UTF-16LE -t UTF-8 "$log"/_replace_log_*.log 2>/dev/null | tr -d '\r\357\273\277' |
    grep -o '\[Error\].*' | sed 's/^/  /'
}

# Compares what a run printed with what it should have; names the case and step.
expect() {
  local label=$1 actual=$2 wanted=$3
  if [ "$actual" = "$wanted" ]; then
    echo "ok      $label"
  else
    printf 'FAILED  %s\n  expected: %s\n  actual:   %s\n' "$label" "${wanted//$'\n'/ | }" "${actual//$'\n'/ | }"
    return 1
  fi
}

FULL_LINE='  [Error] Invalid updated file path (5). Error Code : 112'

# Two runs on the full disk, then the filler is deleted and a third run completes.
case_again() {
  local build=$1 dir=$WORK/$1-again failed=0
  setup_case "$dir" || { echo "FAILED  $build: setup"; return 1; }
  local full="exit 5, old path: old, temporary: -, new path: new, other files: []"$'\n'"$FULL_LINE"
  expect "$build, disk full: first run" "$(run_case "$build" "$dir")" "$full" || failed=1
  expect "$build, disk full: second run" "$(run_case "$build" "$dir")" "$full" || failed=1
  rm "$dir/m/filler"
  expect "$build, space freed: third run" "$(run_case "$build" "$dir")" \
    "exit 0, old path: new, temporary: -, new path: -, other files: []" || failed=1
  return $failed
}

# One run with rollback:1 on the full disk.
case_rollback() {
  local build=$1 dir=$WORK/$1-rollback
  setup_case "$dir" || { echo "FAILED  $build: setup"; return 1; }
  expect "$build, disk full, rollback:1" "$(run_case "$build" "$dir" rollback:1)" \
    "exit 5, old path: old, temporary: -, new path: new, other files: []"$'\n'"$FULL_LINE"
}

for d in native-again native-rollback wine-again wine-rollback; do MOUNTS+=("$WORK/$d/m"); done
case_again native >"$WORK/out.1" 2>&1 & p1=$!
case_rollback native >"$WORK/out.2" 2>&1 & p2=$!
wine_start || exit 1
case_again wine >"$WORK/out.3" 2>&1 & p3=$!
case_rollback wine >"$WORK/out.4" 2>&1 & p4=$!
rc=0
for p in $p1 $p2 $p3 $p4; do wait "$p" || rc=1; done
cat "$WORK"/out.*
exit $rc

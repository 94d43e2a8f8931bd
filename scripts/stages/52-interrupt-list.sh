# Interrupted list runs: the native program is killed with SIGKILL at random
# moments while it changes four files of 32 MiB as one update: two replaced,
# one added in a folder it makes, one deleted. After every kill each old path
# holds its file's complete old or complete new content, or nothing while the
# old content waits under its temporary name; the added file is absent or
# whole; the deleted one is at its path or its temporary name until the rest
# is whole. Then the same command is run again and must complete the update
# with nothing left over (or, when the killed run had already finished,
# refuse with exit 5).
. "$QUASTOR_ROOT/scripts/lib.sh"
ensure_packages cmake g++ ninja-build googletest coreutils libssl-dev libbearssl-dev || exit 1
cmake --preset native >/dev/null && cmake --build --preset native --target quastor >/dev/null || exit 1
PROGRAM=$QUASTOR_ROOT/build/native/quastor
KILLS=${QUASTOR_KILLS:-20}
FILES="a.bin b.bin c.so"   # b.bin is the one deleted
REPLACED="a.bin c.so"

WORK=$(mktemp -d "${QUASTOR_INTERRUPT_DIR:-/var/tmp}/quastor-list.XXXXXX") || exit 1
trap 'rm -rf "$WORK"' EXIT
for f in $FILES p.bin; do
  head -c $((32 * 1024 * 1024)) /dev/urandom >"$WORK/$f.old"
  head -c $((32 * 1024 * 1024 + 777)) /dev/urandom >"$WORK/$f.new"
done
declare -A OLD_SUM NEW_SUM
for f in $FILES p.bin; do
  OLD_SUM[$f]=$(sha256sum <"$WORK/$f.old")
  NEW_SUM[$f]=$(sha256sum <"$WORK/$f.new")
done
sum_of() { [ -f "$1" ] && sha256sum <"$1" || echo missing; }

# Lays out one run's folders: the app with a sub-folder, the downloads, the
# list (the added file's folder app/plugins does not exist yet).
prepare() {
  mkdir -p "$1/app/lib" "$1/dl"
  : >"$1/list"
  for f in $FILES; do
    local target=$1/app/$f
    [ "$f" = c.so ] && target=$1/app/lib/$f
    cp "$WORK/$f.old" "$target" || return 1
    if [ "$f" = b.bin ]; then
      printf 'delete\t%s\n' "$target" >>"$1/list"
    else
      cp "$WORK/$f.new" "$1/dl/$f" && printf '%s\t%s\n' "$target" "$1/dl/$f" >>"$1/list" || return 1
    fi
  done
  cp "$WORK/p.bin.new" "$1/dl/p.bin" && printf 'add\t%s\t%s\n' "$1/app/plugins/p.bin" "$1/dl/p.bin" >>"$1/list" || return 1
  sync -f "$1" 2>/dev/null
}
old_path() { if [ "$2" = c.so ]; then echo "$1/app/lib/$2"; else echo "$1/app/$2"; fi; }
temp_path() { local p; p=$(old_path "$1" "$2"); echo "$(dirname "$p")/__quastor_temp__$2"; }

# Two whole runs first: the shorter sets the range of the kill delays.
MS_WHOLE=
for attempt in 1 2; do
  mkdir "$WORK/whole" && prepare "$WORK/whole" || exit 1
  start=$(date +%s%N)
  "$PROGRAM" "list:$WORK/whole/list" 2>/dev/null
  rc=$?
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  for f in $REPLACED; do
    [ "$(sum_of "$(old_path "$WORK/whole" "$f")")" = "${NEW_SUM[$f]}" ] || rc=99
  done
  [ "$(sum_of "$WORK/whole/app/plugins/p.bin")" = "${NEW_SUM[p.bin]}" ] && [ ! -e "$WORK/whole/app/b.bin" ] || rc=99
  [ $rc -eq 0 ] || { echo "the uninterrupted list run failed (exit $rc)"; exit 1; }
  rm -rf "$WORK/whole"
  { [ -z "$MS_WHOLE" ] || [ "$ms" -lt "$MS_WHOLE" ]; } && MS_WHOLE=$ms
done
RANGE=$(( MS_WHOLE + 5 ))
echo "an uninterrupted update of 4 x 32 MiB takes $MS_WHOLE ms; killing at random delays of 0..$RANGE ms"

declare -A STATES
BAD=0
for run in $(seq 1 "$KILLS"); do
  R=$WORK/run$run
  mkdir "$R" && prepare "$R" || exit 1
  delay=$(( (RANDOM * 32768 + RANDOM) % RANGE ))
  "$PROGRAM" "list:$R/list" 2>/dev/null &
  pid=$!
  sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  state=
  for f in $REPLACED; do
    at_old=$(sum_of "$(old_path "$R" "$f")")
    at_temp=$(sum_of "$(temp_path "$R" "$f")")
    at_new=$(sum_of "$R/dl/$f")
    case "$at_old" in
      "${OLD_SUM[$f]}") s=old ;;
      "${NEW_SUM[$f]}") s=new ;;
      missing) s=aside ;;
      *) s=PARTIAL ;;
    esac
    [ "$s" = aside ] && [ "$at_temp" != "${OLD_SUM[$f]}" ] && s=LOST
    { [ "$at_new" = "${NEW_SUM[$f]}" ] || [ "$s" = new ]; } || s="$s-NEW-LOST"
    state="$state $f:$s"
  done
  case "$(sum_of "$R/app/plugins/p.bin")" in
    missing) s=absent ;;
    "${NEW_SUM[p.bin]}") s=added ;;
    *) s=PARTIAL ;;
  esac
  { [ "$(sum_of "$R/dl/p.bin")" = "${NEW_SUM[p.bin]}" ] || [ "$s" = added ]; } || s="$s-NEW-LOST"
  state="$state p.bin:$s"
  case "$(sum_of "$R/app/b.bin")/$(sum_of "$(temp_path "$R" b.bin)")" in
    "${OLD_SUM[b.bin]}/missing") s=there ;;
    "missing/${OLD_SUM[b.bin]}") s=aside ;;
    missing/missing) s=gone ;;
    *) s=PARTIAL ;;
  esac
  # Gone only once the rest of the update is whole.
  [ "$s" = gone ] && [[ "$state" != " a.bin:new c.so:new p.bin:added" ]] && s=LOST
  state="$state b.bin:$s"
  STATES[$state]=$(( ${STATES[$state]:-0} + 1 ))
  # A kill after the last delete finds nothing left to do: the run again
  # refuses the missing downloads with exit 5 and touches nothing. (The lock
  # a killed run leaves natively binds nobody, and the next run removes it; a
  # kill between the removals of two folders' done markers leaves the later
  # one, empty, which the refusing run leaves as it is.)
  finished=0
  [ "$state" = " a.bin:new c.so:new p.bin:added b.bin:gone" ] && [ -z "$(find "$R/dl" -type f)" ] &&
    [ -z "$(find "$R/app" -name '__quastor_*' ! -name '__quastor_lock__' ! -name '__quastor_done__*')" ] && finished=1
  "$PROGRAM" "list:$R/list" 2>/dev/null
  rc=$?
  [ $finished -eq 1 ] && [ $rc -eq 5 ] && rc=0
  if [ $finished -eq 1 ]; then
    left=$(find "$R/app" -name '__quastor_*' ! -name '__quastor_done__*' | wc -l)
  else
    left=$(find "$R/app" -name '__quastor_*' | wc -l)
  fi
  complete=1
  for f in $REPLACED; do [ "$(sum_of "$(old_path "$R" "$f")")" = "${NEW_SUM[$f]}" ] || complete=0; done
  [ "$(sum_of "$R/app/plugins/p.bin")" = "${NEW_SUM[p.bin]}" ] && [ ! -e "$R/app/b.bin" ] || complete=0
  if [[ "$state" == *PARTIAL* || "$state" == *LOST* ]] || [ $rc -ne 0 ] || [ "$left" -ne 0 ] || [ $complete -ne 1 ]; then
    BAD=$((BAD + 1))
    echo "kill $run after $delay ms:$state; the run again ended with $rc, $left leftovers, complete: $complete"
    find "$R" -type f | sort
  fi
  rm -rf "$R"
done

echo "states seen after the kills:"
for state in "${!STATES[@]}"; do echo "  ${STATES[$state]} x$state"; done
echo "kills: $KILLS, failures: $BAD"
[ $BAD -eq 0 ]

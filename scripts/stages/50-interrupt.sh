# Interrupted runs: the native program is killed with SIGKILL at random moments
# while it replaces a 64 MiB file. After every kill the old path holds the
# whole old content, the whole new content or nothing, never part of a file;
# the new content is whole at the new path or the old path; the old content is
# whole at the old path or its temporary name unless the new content has
# already taken its place. Then the same command runs again: where the download
# is still there it completes the update (exit 0, the new content at the old
# path, no temporary or staging file left); where the killed run had already
# deleted the download the update was complete, and the run is refused (exit 5)
# without touching the installed file.
. "$QUASTOR_ROOT/scripts/lib.sh"
ensure_packages cmake g++ ninja-build googletest nlohmann-json3-dev coreutils libssl-dev libbearssl-dev || exit 1
cmake --preset native >/dev/null && cmake --build --preset native --target quastor >/dev/null || exit 1
PROGRAM=$QUASTOR_ROOT/build/native/quastor
KILLS=${QUASTOR_KILLS:-60}

WORK=$(mktemp -d "${QUASTOR_INTERRUPT_DIR:-/var/tmp}/quastor-interrupt.XXXXXX") || exit 1
trap 'rm -rf "$WORK"' EXIT
head -c $((64 * 1024 * 1024)) /dev/urandom >"$WORK/old.src"
head -c $((64 * 1024 * 1024 + 4093)) /dev/urandom >"$WORK/new.src"
OLD_SUM=$(cksum <"$WORK/old.src")
NEW_SUM=$(cksum <"$WORK/new.src")
sum_of() { [ -f "$1" ] && cksum <"$1" || echo missing; }  # CRC and length: enough to tell whole from partial
name_of() { case "$1" in "$OLD_SUM") echo old ;; "$NEW_SUM") echo new ;; missing) echo - ;; *) echo partial ;; esac; }

# Fresh files in a new folder $1, synced so that no run pays for the last one's write-back.
prepare() {
  rm -rf "$1" && mkdir "$1" &&
    cp "$WORK/old.src" "$1/app.bin" && cp "$WORK/new.src" "$1/app.new" || exit 1
  sync -f "$1" 2>/dev/null
}

# Three whole runs first: the quickest sets the range of the kill delays, so
# that most kills land while the program is still at work.
MS_WHOLE=
for i in 1 2 3; do
  prepare "$WORK/whole"
  start=$(date +%s%N)
  "$PROGRAM" "oldpath:$WORK/whole/app.bin" "newpath:$WORK/whole/app.new" 2>/dev/null
  rc=$?
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  if [ $rc -ne 0 ] || [ "$(sum_of "$WORK/whole/app.bin")" != "$NEW_SUM" ]; then
    echo "the uninterrupted run failed (exit $rc)"
    exit 1
  fi
  [ -z "$MS_WHOLE" ] || [ "$ms" -lt "$MS_WHOLE" ] && MS_WHOLE=$ms
done
rm -rf "$WORK/whole"
RANGE=$(( MS_WHOLE * 11 / 10 + 5 ))
echo "an uninterrupted replacement of 64 MiB takes $MS_WHOLE ms; killing at random delays of 0..$RANGE ms"

declare -A STATES RERUNS
FAULTS=0
for run in $(seq 1 "$KILLS"); do
  R=$WORK/run$run
  prepare "$R"
  args=("oldpath:$R/app.bin" "newpath:$R/app.new")
  delay=$(( (RANDOM * 32768 + RANDOM) % RANGE ))
  "$PROGRAM" "${args[@]}" 2>/dev/null &
  pid=$!
  sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  at_old=$(sum_of "$R/app.bin")
  at_temp=$(sum_of "$R/__quastor_temp__app.bin")
  at_staged=$(sum_of "$R/__quastor_new__app.bin")
  at_new=$(sum_of "$R/app.new")
  state="old path: $(name_of "$at_old"), temporary: $(name_of "$at_temp"), staging: $(name_of "$at_staged"), new path: $(name_of "$at_new")"
  STATES[$state]=$(( ${STATES[$state]:-0} + 1 ))
  # A kill that came after the end narrows the range; one before the move widens it.
  case "$state" in
    "old path: new, temporary: -, staging: -, new path: -") RANGE=$(( RANGE * 9 / 10 + 1 )) ;;
    "old path: old, "*) RANGE=$(( RANGE * 11 / 10 + 1 )) ;;
  esac
  fault=
  [ "$(name_of "$at_old")" = partial ] && fault="the old path holds part of a file"
  [ "$at_new" = "$NEW_SUM" ] || [ "$at_old" = "$NEW_SUM" ] || fault="the new content is lost"
  [ "$at_old" = "$OLD_SUM" ] || [ "$at_temp" = "$OLD_SUM" ] || [ "$at_old" = "$NEW_SUM" ] || fault="the old content is lost"
  # The old file is moved aside only once the new copy is complete.
  [ "$(name_of "$at_staged")" = partial ] && [ "$at_old" != "$OLD_SUM" ] && fault="the old path was emptied during the copy"
  done_left=$(cd "$R" && ls -A | grep -c '^__quastor_done__')

  if [ -z "$fault" ]; then
    "$PROGRAM" "${args[@]}" 2>/dev/null
    rc=$?
    after="exit $rc, old path: $(name_of "$(sum_of "$R/app.bin")"), temporary: $(name_of "$(sum_of "$R/__quastor_temp__app.bin")")"
    after+=", staging: $(name_of "$(sum_of "$R/__quastor_new__app.bin")"), new path: $(name_of "$(sum_of "$R/app.new")")"
    if [ "$at_new" = missing ] && [ "$done_left" -eq 0 ]; then
      # The killed run had installed the new content, deleted the download
      # and finished its clean-up.
      expected="exit 5, old path: new, temporary: $(name_of "$at_temp"), staging: -, new path: -"
    else
      expected="exit 0, old path: new, temporary: -, staging: -, new path: -"
    fi
    RERUNS["$after"]=$(( ${RERUNS["$after"]:-0} + 1 ))
    [ "$after" = "$expected" ] || fault="the second run ended with: $after; expected: $expected"
    left=$(cd "$R" && ls -A | grep '^__quastor_' | tr '\n' ' ')
    [ -z "$left" ] || fault="the second run left: $left"
  fi
  if [ -n "$fault" ]; then
    FAULTS=$((FAULTS + 1))
    echo "kill $run after $delay ms ($state): $fault"
    ls -la "$R"
  fi
  rm -rf "$R"
done

echo "states seen after the kills:"
for state in "${!STATES[@]}"; do echo "  ${STATES[$state]} x $state"; done
echo "the second runs ended with:"
for after in "${!RERUNS[@]}"; do echo "  ${RERUNS[$after]} x $after"; done
echo "kills: $KILLS, faults: $FAULTS; the delay range ended at 0..$RANGE ms"
[ $FAULTS -eq 0 ]

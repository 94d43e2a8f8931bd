# Interrupted runs: the native program is killed with SIGKILL at random moments
# while it replaces a 64 MiB file. After every kill the new content must be
# whole at the new path or the old path, and the old content whole at the old
# path or its temporary name unless the new content has already taken its place.
. "$QUASTOR_ROOT/scripts/lib.sh"
ensure_packages cmake g++ ninja-build googletest coreutils || exit 1
cmake --preset native >/dev/null && cmake --build --preset native -j "$(nproc)" --target quastor >/dev/null || exit 1
PROGRAM=$QUASTOR_ROOT/build/native/quastor
KILLS=${QUASTOR_KILLS:-40}

WORK=$(mktemp -d "${QUASTOR_INTERRUPT_DIR:-/var/tmp}/quastor-interrupt.XXXXXX") || exit 1
trap 'rm -rf "$WORK"' EXIT
head -c $((64 * 1024 * 1024)) /dev/urandom >"$WORK/old.src"
head -c $((64 * 1024 * 1024 + 4093)) /dev/urandom >"$WORK/new.src"
OLD_SUM=$(sha256sum <"$WORK/old.src")
NEW_SUM=$(sha256sum <"$WORK/new.src")
sum_of() { [ -f "$1" ] && sha256sum <"$1" || echo missing; }

# One whole run first: its duration sets the range of the kill delays.
mkdir "$WORK/whole"
cp "$WORK/old.src" "$WORK/whole/app.bin" && cp "$WORK/new.src" "$WORK/whole/app.new"
start=$(date +%s%N)
"$PROGRAM" "oldpath:$WORK/whole/app.bin" "newpath:$WORK/whole/app.new" 2>/dev/null
rc=$?
MS_WHOLE=$(( ($(date +%s%N) - start) / 1000000 ))
if [ $rc -ne 0 ] || [ "$(sum_of "$WORK/whole/app.bin")" != "$NEW_SUM" ]; then
  echo "the uninterrupted run failed (exit $rc)"
  exit 1
fi
rm -rf "$WORK/whole"
RANGE=$(( MS_WHOLE * 12 / 10 + 5 ))
echo "an uninterrupted replacement of 64 MiB takes $MS_WHOLE ms; killing at random delays of 0..$RANGE ms"

declare -A STATES
LOST=0
SURVIVED=0
for run in $(seq 1 "$KILLS"); do
  R=$WORK/run$run
  mkdir "$R"
  cp "$WORK/old.src" "$R/app.bin" && cp "$WORK/new.src" "$R/app.new" || exit 1
  sync -f "$R" 2>/dev/null
  delay=$(( (RANDOM * 32768 + RANDOM) % RANGE ))
  "$PROGRAM" "oldpath:$R/app.bin" "newpath:$R/app.new" 2>/dev/null &
  pid=$!
  sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  at_old=$(sum_of "$R/app.bin")
  at_temp=$(sum_of "$R/__quastor_temp__app.bin")
  at_new=$(sum_of "$R/app.new")
  new_safe=0; old_safe=0
  { [ "$at_new" = "$NEW_SUM" ] || [ "$at_old" = "$NEW_SUM" ]; } && new_safe=1
  { [ "$at_old" = "$OLD_SUM" ] || [ "$at_temp" = "$OLD_SUM" ] || [ "$at_old" = "$NEW_SUM" ]; } && old_safe=1
  name_of() { case "$1" in "$OLD_SUM") echo old ;; "$NEW_SUM") echo new ;; missing) echo - ;; *) echo partial ;; esac; }
  state="old path: $(name_of "$at_old"), temporary name: $(name_of "$at_temp"), new path: $(name_of "$at_new")"
  STATES[$state]=$(( ${STATES[$state]:-0} + 1 ))
  if [ $new_safe -eq 1 ] && [ $old_safe -eq 1 ]; then
    SURVIVED=$((SURVIVED + 1))
  else
    LOST=$((LOST + 1))
    echo "kill $run after $delay ms LOST content: $state"
    ls -la "$R"
  fi
  rm -rf "$R"
done

echo "states seen after the kills:"
for state in "${!STATES[@]}"; do echo "  ${STATES[$state]} x $state"; done
echo "kills: $KILLS, survived: $SURVIVED, lost content: $LOST"
[ $LOST -eq 0 ]

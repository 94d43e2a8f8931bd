# The native program's end-to-end runs under valgrind's memcheck: no invalid
# access, no uninitialised value used, no leak. The program is linked
# dynamically here (the native-valgrind preset, build/native-valgrind) so that
# memcheck sees every allocation.
. "$QUASTOR_ROOT/scripts/lib.sh"
ensure_packages cmake g++ ninja-build valgrind libssl-dev libbearssl-dev || exit 1
cd "$QUASTOR_ROOT" || exit 1
cmake --preset native-valgrind >/dev/null && cmake --build --preset native-valgrind --target quastor >/dev/null || exit 1
PROGRAM=$QUASTOR_ROOT/build/native-valgrind/quastor

WORK=$(mktemp -d /tmp/quastor-valgrind.XXXXXX) || exit 1
trap 'rm -rf "$WORK"' EXIT
VALGRIND_ERROR=99
FAILED=0
RUNS=0

# run NAME EXPECTED_EXITS ARGS...: one run in a folder of its own; EXPECTED_EXITS
# is one code or several joined by "|".
run() {
  local name=$1 expected=$2
  shift 2
  local folder=$WORK/$name
  mkdir -p "$folder"
  printf 'old content\r\n' >"$folder/app.bin"
  head -c 100000 /dev/urandom >"$folder/app.new"
  (cd "$folder" && valgrind --tool=memcheck --error-exitcode=$VALGRIND_ERROR --leak-check=full \
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
    --track-origins=yes --log-file="$WORK/$name.valgrind" "$PROGRAM" "$@" >/dev/null 2>"$WORK/$name.stderr")
  local rc=$?
  RUNS=$((RUNS + 1))
  local summary
  summary=$(grep -E 'ERROR SUMMARY|definitely lost|in use at exit' "$WORK/$name.valgrind" | sed 's/^==[0-9]*== *//' | tr '\n' ';')
  if ! [[ "|$expected|" == *"|$rc|"* ]]; then
    FAILED=$((FAILED + 1))
    echo "$name: exit $rc, expected $expected"
    cat "$WORK/$name.valgrind" | head -60
  else
    echo "$name: exit $rc as designed; $summary"
  fi
}

F=$WORK
run happy_path_with_log 0 -enablelog "oldpath:$F/happy_path_with_log/app.bin" "newpath:$F/happy_path_with_log/app.new" \
  autorunpath:/bin/true "autorunarg:--flag value"
run no_oldpath 3 -enablelog "newpath:$F/no_oldpath/app.new"
run every_key_empty 3 -enablelog oldpath: newpath: autorunpath: autorunarg:
# Under valgrind posix_spawn cannot report a failed exec (valgrind runs the
# child as a plain fork), so the start seems to succeed there: 0 is accepted
# besides the designed 7, which the hostile suite checks without valgrind.
run follow_up_fails_to_start "7|0" -enablelog "oldpath:$F/follow_up_fails_to_start/app.bin" \
  "newpath:$F/follow_up_fails_to_start/app.new" "autorunpath:$F/follow_up_fails_to_start/missing program"
run long_follow_up_argument 0 "oldpath:$F/long_follow_up_argument/app.bin" "newpath:$F/long_follow_up_argument/app.new" \
  autorunpath:/bin/true "autorunarg:$(head -c 32000 /dev/zero | tr '\0' y)"
run wrong_digest 8 -enablelog "oldpath:$F/wrong_digest/app.bin" "newpath:$F/wrong_digest/app.new" \
  "sha256:$(printf '0%.0s' $(seq 64))"
run waitpid_of_no_process 0 -enablelog "oldpath:$F/waitpid_of_no_process/app.bin" \
  "newpath:$F/waitpid_of_no_process/app.new" waitpid:2147483647
mapfile -t MANY < <(yes x | head -n 10000)
run ten_thousand_arguments 0 -enablelog "oldpath:$F/ten_thousand_arguments/app.bin" \
  "newpath:$F/ten_thousand_arguments/app.new" "${MANY[@]}"
run invalid_utf8_and_controls 0 -enablelog "oldpath:$F/invalid_utf8_and_controls/app.bin" \
  "newpath:$F/invalid_utf8_and_controls/app.new" autorunpath:/bin/true "autorunarg:$(printf 'a\xff\x01b\xc3(')"

echo "valgrind runs: $RUNS, failed: $FAILED"
[ $FAILED -eq 0 ]

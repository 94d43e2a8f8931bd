# Bounded fuzzing: every libFuzzer target of fuzz/ for 15 s, all at the same
# time, from a copy of its corpus; any crash, leak or time-out fails the stage.
bash "$QUASTOR_ROOT/scripts/fuzz" --scratch all "${QUASTOR_FUZZ_SECONDS:-15}"

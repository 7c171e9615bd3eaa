#!/bin/sh
# Builds the settings fuzz target natively with clang (libFuzzer + ASan +
# UBSan) and runs it for a bounded time. Usage: tests/fuzz/run.sh [seconds]
# A crash leaves its input in $OUT (crash-*) and fails the run.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${QEL_FUZZ_OUT:-$ROOT/build-fuzz}
SECONDS_TO_RUN=${1:-20}
mkdir -p "$OUT/settings_corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$ROOT" "$ROOT/tests/fuzz/settings_fuzz.cpp" "$ROOT"/app/settings/*.cpp -o "$OUT/settings_fuzz"
# Seed corpus: the loader fixtures' setting INIs.
for f in "$ROOT"/tests/settings/data/loader/*/setting.ini; do
  cp "$f" "$OUT/settings_corpus/$(basename "$(dirname "$f")").ini"
done
WORK="$OUT/work"
rm -rf "$WORK"
mkdir -p "$WORK"
rc=0
QEL_FUZZ_WORK="$WORK" "$OUT/settings_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -timeout=10 \
  -artifact_prefix="$OUT/" -print_final_stats=1 "$OUT/settings_corpus" || rc=$?
rm -rf "$WORK"
exit $rc

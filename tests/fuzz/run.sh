#!/usr/bin/env bash
# Builds every libFuzzer target of tests/fuzz (clang, ASan + UBSan) and runs
# them, a few at a time.
#   tests/fuzz/run.sh [SECONDS] [TARGET...]   each target for SECONDS (default 20)
#   QEL_FUZZ_RUNS=N tests/fuzz/run.sh 0 ...   each target for N inputs instead
# A target is tests/fuzz/NAME_fuzz.cpp. Its corpus is seeded with the files
# of tests/fuzz/seeds/NAME_fuzz/ and those its lines "// seed: GLOB..." name
# (real files of the tests, globs relative to the repository); a
# line "// options: -flag=value..." adds libFuzzer options of its own (these
# come after the defaults, so -max_len there wins).
# QEL_FUZZ_JOBS targets run at once (default 3). A crash leaves its input in
# $OUT/runs/NAME/crash-* and fails the run; the last line per target gives its
# inputs, inputs per second and result.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${QEL_FUZZ_OUT:-$ROOT/build-fuzz}
SECS=${1:-20}
shift || true
JOBS=${QEL_FUZZ_JOBS:-3}

# Line tables are all a crash report needs.
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DQEL_SANITIZER=fuzzer -DQEL_WERROR=OFF >/dev/null
cmake --build "$OUT" -j "${QEL_JOBS:-$JOBS}" --target qel_fuzz_all >"$OUT/build.log" 2>&1 || { tail -n 40 "$OUT/build.log"; exit 1; }

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in "$ROOT"/tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

# Seeds: the files the target's "// seed:" lines name, copied (not linked) so
# that the fuzzer's additions never land in the source tree.
seed() {
  local name=$1 dir=$OUT/runs/$1/corpus
  mkdir -p "$dir"
  local globs
  globs=$(sed -n 's|^// seed: *||p' "$ROOT/tests/fuzz/$name.cpp")
  (cd "$ROOT" && for g in $globs "tests/fuzz/seeds/$name/*"; do
     for f in $g; do
       [ -f "$f" ] && cp "$f" "$dir/$(printf '%s' "$f" | tr '/' '_')"
     done
   done) || true
}

run_one() {
  local name=$1 dir=$OUT/runs/$1
  local bound=(-max_total_time="$SECS")
  [ -n "${QEL_FUZZ_RUNS:-}" ] && bound=(-runs="$QEL_FUZZ_RUNS")
  local own
  own=$(sed -n 's|^// options: *||p' "$ROOT/tests/fuzz/$name.cpp")
  local rc=0
  # shellcheck disable=SC2086  # the options are words
  (cd "$dir" && "$OUT/tests/fuzz/$name" "${bound[@]}" -max_len=65536 -timeout=10 -rss_limit_mb=1024 $own \
     -artifact_prefix="$dir/" -print_final_stats=1 "$dir/corpus" >"$dir/log" 2>&1) || rc=$?
  local execs speed
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -n 1)
  if [ $rc -eq 0 ]; then
    echo "fuzz $name: ${execs:-?} inputs, ${speed:-?}/s, ok"
  else
    echo "fuzz $name: ${execs:-?} inputs, ${speed:-?}/s, FAILED (rc $rc, $dir/log)"
    grep -m 5 -E "ERROR|runtime error|SUMMARY" "$dir/log" || true
  fi
  return $rc
}

for t in "${targets[@]}"; do seed "$t"; done
# Speed over allocation stacks: a crash input is re-run alone for the full report.
export ASAN_OPTIONS=${ASAN_OPTIONS:-max_malloc_fill_size=0:malloc_context_size=0:quarantine_size_mb=1:thread_local_quarantine_size_kb=64}
export -f run_one
export ROOT OUT SECS QEL_FUZZ_RUNS
printf '%s\n' "${targets[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one "$@"' _ {}

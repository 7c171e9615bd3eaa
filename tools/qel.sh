#!/usr/bin/env bash
# One entry point for engineers and CI.
#   tools/qel.sh line   install what is missing, build, start the simulated production line
#   tools/qel.sh test   install what is missing, build both configurations, run every test
#   tools/qel.sh bench  build the native benchmarks without sanitizers and run them
#   tools/qel.sh fuzz [SECONDS]  every libFuzzer target of tests/fuzz for SECONDS each (default 600)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${QEL_JOBS:-$(nproc)}  # QEL_JOBS: fewer on a shared machine
NATIVE=$ROOT/build-native
TSAN=$ROOT/build-tsan
WIN=$ROOT/build-win32      # the 32-bit programs we ship
WIN64=$ROOT/build-win64    # the same Win32 sources for 64-bit, to run where 32-bit code cannot
BENCH=$ROOT/build-bench

export WINEDEBUG=-all
# wnaspi32=n: the _sim programs load the rig's WNASPI32.DLL beside them, not Wine's own.
export WINEDLLOVERRIDES="mscoree,mshtml=;wnaspi32=n"

PACKAGES=(mingw-w64 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine32:i386 wine64 xvfb xauth cmake make g++ dosfstools mtools fdisk
          imagemagick x11-apps xdotool libgtest-dev libbenchmark-dev clang libclang-rt-14-dev)

install_deps() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing: ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then dpkg --add-architecture i386; fi
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# The Win32 tests run the shipped 32-bit programs under wine32. Some kernels
# run with 32-bit emulation switched off and Wine cannot start a 32-bit
# program there: the tests then run from a 64-bit build of the same sources
# under wine64 (the 32-bit programs are still built, so every 32-bit layout
# assertion compiles). QEL_FORCE_WIN64=1 takes the 64-bit road anywhere.
can_run_win32() {
  [ -z "${QEL_FORCE_WIN64:-}" ] && /lib/ld-linux.so.2 --help >/dev/null 2>&1
}

# Sets WINE, WINEPREFIX, WINEARCH and TESTWIN for the Wine that works here,
# building the 64-bit test tree when that is the one.
pick_wine() {
  if can_run_win32; then
    WINE=wine; export WINEARCH=win32; TESTWIN=$WIN
  else
    build_win64
    WINE=/usr/lib/wine/wine64; export WINEARCH=win64; TESTWIN=$WIN64
  fi
  export WINEPREFIX=$TESTWIN/wineprefix
  mkdir -p "$TESTWIN"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== creating the Wine prefix (once, $WINEARCH)"
    $WINE wineboot -i >/dev/null 2>&1 </dev/null || true
    wineserver -w || true
  fi
}

build_win64() {
  cmake -S "$ROOT" -B "$WIN64" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw64.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_WERROR="${QEL_WERROR:-ON}" >/dev/null
  cmake --build "$WIN64" -j "$JOBS"
}

build_win32() {
  cmake -S "$ROOT" -B "$WIN" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw32.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_WERROR="${QEL_WERROR:-ON}" >/dev/null
  cmake --build "$WIN" -j "$JOBS"
}

build_native() {
  cmake -S "$ROOT" -B "$NATIVE" -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZER=address -DQEL_WERROR="${QEL_WERROR:-ON}" >/dev/null
  cmake --build "$NATIVE" -j "$JOBS"
}

build_tsan() {
  cmake -S "$ROOT" -B "$TSAN" -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZER=thread -DQEL_WERROR="${QEL_WERROR:-ON}" >/dev/null
  cmake --build "$TSAN" -j "$JOBS"
}

cmd_test() {
  install_deps
  build_native
  build_win32
  pick_wine
  local rc=0
  echo "== native tests (ASan + UBSan)"
  (cd "$NATIVE" && ctest -j "$JOBS" --output-on-failure) || rc=1
  echo "== fuzz targets (libFuzzer, ${QEL_FUZZ_SECONDS:-4} s each, 3 at a time)"
  QEL_FUZZ_OUT="$ROOT/build-fuzz" bash "$ROOT/tests/fuzz/run.sh" "${QEL_FUZZ_SECONDS:-4}" || rc=1
  echo "== threading tests (TSan)"
  build_tsan
  (cd "$TSAN" && TSAN_OPTIONS=halt_on_error=1 ctest -j "$JOBS" -L tsan --no-tests=ignore --output-on-failure) || rc=1
  echo "== Win32 tests under Wine ($WINEARCH)"
  (cd "$TESTWIN" && WINE=$WINE xvfb-run -a -s "-screen 0 1280x1024x24" bash "$ROOT/tools/wine_ctest.sh") || rc=1
  return $rc
}

# A long campaign: every target for SECONDS (QEL_FUZZ_RUNS=N: N inputs
# each instead), QEL_FUZZ_JOBS at a time. The corpora stay in build-fuzz.
cmd_fuzz() {
  install_deps
  QEL_FUZZ_OUT="$ROOT/build-fuzz" bash "$ROOT/tests/fuzz/run.sh" "${1:-600}"
}

cmd_line() {
  install_deps
  build_win32
  pick_wine
  local exe=$TESTWIN/bin/QEL_KLN2_sim.exe
  [ -f "$exe" ] || { echo "QEL_KLN2_sim.exe was not built"; exit 1; }
  # The line runs in a folder of its own: KLN2.INI, counters, serial numbers
  # and logs stay there from one run to the next.
  local line=$TESTWIN/line
  mkdir -p "$line"
  [ -f "$line/KLN2.INI" ] || cp "$ROOT/sim/rigs/line_KLN2.INI" "$line/KLN2.INI"
  cd "$line"
  # The line's rig: sixteen drives of the controller classes this build produces.
  export QEL_SIM_RIG="Z:$(printf '%s' "$ROOT/sim/rigs/line_rig.ini" | tr / '\\')"
  if [ -n "${DISPLAY:-}" ]; then
    $WINE "$exe"
  else
    echo "== no display: running under Xvfb; a screenshot goes to $line/line.png"
    WINE=$WINE xvfb-run -a -s "-screen 0 1280x1024x24" bash "$ROOT/tools/run_headless.sh" "$exe" "$line/line.png"
  fi
}

cmd_bench() {
  install_deps
  cmake -S "$ROOT" -B "$BENCH" -DCMAKE_BUILD_TYPE=Release -DQEL_SANITIZER=none >/dev/null
  cmake --build "$BENCH" -j "$JOBS"
  for b in "$BENCH"/bench/*; do
    [ -x "$b" ] && [ -f "$b" ] && "$b"
  done
}

case "${1:-}" in
  test) cmd_test ;;
  line) cmd_line ;;
  bench) cmd_bench ;;
  fuzz) shift; cmd_fuzz "$@" ;;
  *) echo "usage: $0 test|line|bench|fuzz [SECONDS]"; exit 2 ;;
esac

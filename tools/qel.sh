#!/usr/bin/env bash
# One entry point for engineers and CI.
#   tools/qel.sh line   install what is missing, build, start the simulated production line
#   tools/qel.sh test   install what is missing, build, check the programs' imports, run every test
#   tools/qel.sh faketime  the same tests three times, the clock set to 03:00, 31 December 23:59:59, 29 February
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

# What the native tree needs; the rest (the Windows toolchains, Wine, X, the
# image tools, clang) can arrive while it builds.
NATIVE_PACKAGES=(cmake ninja-build make g++ libgtest-dev)
PACKAGES=(mingw-w64 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine32:i386 wine64 xvfb xauth dosfstools mtools fdisk
          imagemagick x11-apps xdotool libbenchmark-dev clang libclang-rt-14-dev)

missing_packages() {
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || echo "$p"
  done
}

apt_install() {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@"
}

# install_deps [background]: everything missing. With "background" the native
# tree's packages are installed first and the rest goes on behind the caller,
# who calls wait_deps before it needs them.
DEPS_PID=
DEPS_LOG=${TMPDIR:-/tmp}/qel-install.$$.log
install_deps() {
  local native rest
  mapfile -t native < <(missing_packages "${NATIVE_PACKAGES[@]}")
  mapfile -t rest < <(missing_packages "${PACKAGES[@]}")
  [ ${#native[@]} -eq 0 ] && [ ${#rest[@]} -eq 0 ] && return 0
  echo "== installing: ${native[*]} ${rest[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then dpkg --add-architecture i386; fi
  apt-get update -q
  [ ${#native[@]} -eq 0 ] || apt_install "${native[@]}"
  [ ${#rest[@]} -eq 0 ] && return 0
  if [ "${1:-}" = background ]; then
    apt_install "${rest[@]}" >"$DEPS_LOG" 2>&1 &
    DEPS_PID=$!
  else
    apt_install "${rest[@]}"
  fi
}

wait_deps() {
  [ -n "$DEPS_PID" ] || return 0
  if ! wait "$DEPS_PID"; then
    cat "$DEPS_LOG"
    echo "installing the packages failed"
    exit 1
  fi
  rm -f "$DEPS_LOG"
  DEPS_PID=
}

# The Win32 tests run the shipped 32-bit programs under wine32. Some kernels
# run with 32-bit emulation switched off and Wine cannot start a 32-bit
# program there: the tests then run from a 64-bit build of the same sources
# under wine64 (the 32-bit programs are still built, so every 32-bit layout
# assertion compiles). QEL_FORCE_WIN64=1 takes the 64-bit road anywhere.
can_run_win32() {
  [ -z "${QEL_FORCE_WIN64:-}" ] && /lib/ld-linux.so.2 --help >/dev/null 2>&1
}

# configure DIR ARGS...: a Ninja tree (one left by another generator is
# configured afresh).
configure() {
  local dir=$1
  shift
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}

# Sets WINE, WINEPREFIX, WINEARCH and TESTWIN for the Wine that works here,
# building the tree the Wine tests run from.
pick_wine() {
  if can_run_win32; then
    build_win32 all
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

# The programs we ship; their import check; what the Wine tests need besides.
SHIPPED=(QEL_KLN2 QEL_MP QEL_KLN2_sim QEL_MP_sim)

build_win64() {
  echo "== building the 64-bit Win32 tree (the tests under Wine)"
  # Built for the tests, not shipped: -O1 and line tables compile in about
  # half the time of -O2 -g, and a failure still names file and line.
  configure "$WIN64" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw64.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_WERROR="${QEL_WERROR:-ON}" \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
  cmake --build "$WIN64" -j "$JOBS"
}

# build_win32 [all]: the 32-bit programs we ship (stripped, their debug
# information beside them); "all" adds the tests, for a machine that runs
# 32-bit Wine. The 32-bit layout assertions compile with the programs.
build_win32() {
  echo "== building the 32-bit programs"
  configure "$WIN" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw32.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_WERROR="${QEL_WERROR:-ON}"
  if [ "${1:-}" = all ]; then
    cmake --build "$WIN" -j "$JOBS"
  else
    cmake --build "$WIN" -j "$JOBS" --target "${SHIPPED[@]}"
  fi
}

check_imports() {
  echo "== imports of the 32-bit programs (Windows XP SP3 / Server 2003)"
  local exes=()
  for p in "${SHIPPED[@]}"; do exes+=("$WIN/bin/$p.exe"); done
  bash "$ROOT/tools/check_imports.sh" "${exes[@]}"
}

# The sanitizer trees keep line tables only (-g1): reports still name file
# and line, and the compiles take two thirds of the time of full -g.
LINE_TABLES=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)

# One configuration with ASan + UBSan for every native test; no benchmarks
# (they build in their own configuration, without sanitizers).
build_native() {
  echo "== building the native tests (ASan + UBSan)"
  configure "$NATIVE" -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZER=address -DQEL_BENCH=OFF \
        -DQEL_WERROR="${QEL_WERROR:-ON}" "${LINE_TABLES[@]}"
  cmake --build "$NATIVE" -j "$JOBS"
}

# The TSan tree builds only the test programs with threading tests (ctest
# label tsan).
build_tsan() {
  echo "== building the threading tests (TSan)"
  configure "$TSAN" -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZER=thread -DQEL_BENCH=OFF \
        -DQEL_WERROR="${QEL_WERROR:-ON}" "${LINE_TABLES[@]}"
  local targets
  mapfile -t targets < <(cd "$TSAN" && ctest -N -L tsan | sed -n 's/^ *Test *#[0-9]*: *\([A-Za-z0-9_]*\)$/test_\1/p')
  [ ${#targets[@]} -gt 0 ] || { echo "no threading tests found"; return 1; }
  cmake --build "$TSAN" -j "$JOBS" --target "${targets[@]}"
}

build_all() {
  build_native
  build_win32
  pick_wine
  build_tsan
}

# run_tests [NAME]: every test of the built trees; NAME labels the output
# (the faketime runs).
run_tests() {
  local rc=0 tag=${1:+ [$1]}
  echo "== native tests (ASan + UBSan)$tag"
  (cd "$NATIVE" && ctest -j "$JOBS" --output-on-failure) || rc=1
  echo "== fuzz targets (libFuzzer, ${QEL_FUZZ_SECONDS:-4} s each, 3 at a time)$tag"
  # Never under libfaketime: preloaded into a libFuzzer program it hangs the
  # sanitizer runtime's start-up.
  env -u LD_PRELOAD QEL_FUZZ_OUT="$ROOT/build-fuzz" bash "$ROOT/tests/fuzz/run.sh" "${QEL_FUZZ_SECONDS:-4}" || rc=1
  echo "== threading tests (TSan)$tag"
  (cd "$TSAN" && TSAN_OPTIONS=halt_on_error=1 ctest -j "$JOBS" -L tsan --no-tests=ignore --output-on-failure) || rc=1
  echo "== Win32 tests under Wine ($WINEARCH)$tag"
  (cd "$TESTWIN" && WINE=$WINE bash "$ROOT/tools/with_xvfb.sh" bash "$ROOT/tools/wine_ctest.sh") || rc=1
  return $rc
}

cmd_test() {
  install_deps background
  local rc=0
  build_native
  wait_deps
  build_win32
  check_imports || rc=1
  pick_wine
  build_tsan
  run_tests || rc=1
  return $rc
}

# The whole suite with the machine's clock set to 03:00, to the last second
# of a year and to just before 08:00 on a leap day (libfaketime): no test
# may depend on the date or the hour it runs at. One build, three runs. The
# clock is moved by an offset taken when each run starts, so that every
# process (Wine's server and its programs included) sees the same time and
# the run crosses midnight and 08:00 as it goes; the monotonic clock is left
# alone.
FAKETIMES=("2027-06-15 03:00:00" "2027-12-31 23:59:59" "2028-02-29 07:59:30")
cmd_faketime() {
  install_deps
  NATIVE_PACKAGES=(libfaketime)
  install_deps
  build_all
  local lib rc=0 offset
  lib=$(dpkg -L libfaketime | grep '/libfaketime\.so\.1$' | head -n 1)
  for t in "${FAKETIMES[@]}"; do
    offset=$(( $(date -d "$t" +%s) - $(date +%s) ))
    [ "$offset" -ge 0 ] && offset=+$offset
    # verify_asan_link_order=0: ASan wants to be the first library loaded,
    # libfaketime is preloaded before it.
    LD_PRELOAD=$lib FAKETIME="$offset" FAKETIME_DONT_FAKE_MONOTONIC=1 DONT_FAKE_MONOTONIC=1 \
      ASAN_OPTIONS=verify_asan_link_order=0 run_tests "$t" || rc=1
  done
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
    WINE=$WINE bash "$ROOT/tools/with_xvfb.sh" bash "$ROOT/tools/run_headless.sh" "$exe" "$line/line.png"
  fi
}

cmd_bench() {
  install_deps
  configure "$BENCH" -DCMAKE_BUILD_TYPE=Release -DQEL_SANITIZER=none
  cmake --build "$BENCH" -j "$JOBS"
  for b in "$BENCH"/bench/*; do
    [ -x "$b" ] && [ -f "$b" ] && "$b"
  done
}

case "${1:-}" in
  test) cmd_test ;;
  faketime) cmd_faketime ;;
  line) cmd_line ;;
  bench) cmd_bench ;;
  fuzz) shift; cmd_fuzz "$@" ;;
  *) echo "usage: $0 test|faketime|line|bench|fuzz [SECONDS]"; exit 2 ;;
esac

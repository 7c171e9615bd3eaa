# Shared by the UI test scripts (sourced). Arguments of every script:
#   $1 folder of the programs and ui_probe.exe, $2 artefact folder,
#   $3 the Wine binary when $WINE is not set (default: wine).
# The script re-runs itself on an Xvfb display of its own; each test gets
# its own Wine prefix and a scratch start folder per program run (KLN2.INI
# and logs land there), so that the tests can run side by side.
set -u
UI_NAME=$(basename "$0" .sh)

UI_BIN=$(cd "$1" && pwd)
UI_OUT=$2
WINE=${WINE:-${3:-wine}}
[ -n "$WINE" ] || WINE=wine
export WINE
mkdir -p "$UI_OUT"
UI_OUT=$(cd "$UI_OUT" && pwd)

export WINEDEBUG=-all
# wnaspi32=n: the _sim programs' own WNASPI32.DLL beside them, not Wine's.
export WINEDLLOVERRIDES="mscoree,mshtml=;wnaspi32=n"
# QEL_UI_PREFIX_TEMPLATE: a prefix made once, copied for each test (a copy
# takes far less than making a prefix).
export WINEPREFIX=${QEL_UI_WINEPREFIX:-$UI_OUT/prefixes/$UI_NAME}
case "$WINE" in *wine64*) export WINEARCH=win64 ;; esac
UI_PROBE_OUT=$UI_OUT/$UI_NAME.probe.out

UI_PID=
UI_FAILED=0
# The test's own log, for notes from inside steps whose output is redirected.
exec 3>&1

ui_in_xvfb() {  # ui_in_xvfb "$0" "$@"
  if [ -z "${QEL_UI_IN_XVFB:-}" ]; then
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      if [ -n "${QEL_UI_PREFIX_TEMPLATE:-}" ] && [ -f "$QEL_UI_PREFIX_TEMPLATE/system.reg" ]; then
        # The system folder's DLLs and tables (most of a prefix's 700 MB)
        # are only read: linked, not copied. The rest is copied.
        rm -rf "$WINEPREFIX"
        mkdir -p "$WINEPREFIX"
        (cd "$QEL_UI_PREFIX_TEMPLATE" && tar --exclude=./drive_c/windows/system32 -cf - .) | tar -C "$WINEPREFIX" -xf -
        cp -al "$QEL_UI_PREFIX_TEMPLATE/drive_c/windows/system32" "$WINEPREFIX/drive_c/windows/"
      else
        "$WINE" wineboot -i >/dev/null 2>&1
      fi
    fi
    QEL_UI_IN_XVFB=1 exec bash "$(dirname "$0")/../../tools/with_xvfb.sh" sh "$@"
  fi
}

UI_DATA=$(cd "$(dirname "$0")" && pwd)/ui_data

# ui_workdir NAME [TOOL_INI]: a fresh start folder for one program run, with
# KLN2.INI copied in (default: ui_data/KLN2.INI).
ui_workdir() {
  UI_WORK="$UI_OUT/$1"
  rm -rf "$UI_WORK"
  mkdir -p "$UI_WORK"
  cp "${2:-$UI_DATA/KLN2.INI}" "$UI_WORK/KLN2.INI"
}

# ui_start PROGRAM [ARGS...]: starts a program of UI_BIN in UI_WORK, on the
# rig file UI_RIG when that is set (else the default rig beside the .exe).
ui_start() {
  prog=$1
  shift
  if [ -n "${UI_RIG:-}" ]; then
    QEL_SIM_RIG="Z:$(printf '%s' "$UI_RIG" | tr / '\\')"
    export QEL_SIM_RIG
  else
    unset QEL_SIM_RIG
  fi
  # A set date and hour, never the machine's: the production day, the log
  # dates and serial numbers must not depend on when the test runs. A test
  # sets UI_LOCAL_TIME for another.
  QEL_SIM_LOCAL_TIME=${UI_LOCAL_TIME:-2026-03-02 10:00:00}
  export QEL_SIM_LOCAL_TIME
  # The prefix's server first, detached from every pipe of this script.
  wineserver -p 10 </dev/null >/dev/null 2>&1
  (cd "$UI_WORK" && exec "$WINE" "$UI_BIN/$prog.exe" "$@" </dev/null >"$UI_WORK/program.out" 2>&1) &
  UI_PID=$!
}

UI_PROBE_MARK=$UI_OUT/$UI_NAME.probe.started
# The probe's own path for it (Wine's Z: is the Unix root).
QEL_UI_PROBE_MARK="Z:$(printf '%s' "$UI_PROBE_MARK" | tr / '\\')"
export QEL_UI_PROBE_MARK

# ui_probe STEPS...: one probe run. Under load Wine now and then fails to
# start a process at all (no output, no step run: seen as "could not load
# kernel32.dll" or as a silent exit). The probe leaves a mark as soon as its
# main() runs, so such a start is told apart from a failed step and tried
# again; a step that ran and failed is never repeated.
ui_probe() {
  tries=0
  while :; do
    rm -f "$UI_PROBE_MARK"
    "$WINE" "$UI_BIN/ui_probe.exe" "$@" </dev/null
    rc=$?
    [ "$rc" -eq 0 ] || [ -e "$UI_PROBE_MARK" ] && return "$rc"
    tries=$((tries + 1))
    if [ "$tries" -ge 3 ]; then
      echo "ui_probe did not start (exit $rc), $tries times" >&2
      return "$rc"
    fi
    echo "note: ui_probe did not start (exit $rc); starting it again" >&3
  done
}

ui_check() {  # ui_check DESCRIPTION probe-steps...
  what=$1
  shift
  # The probe writes to a file, not a pipe: a Wine process it starts (the
  # desktop, the server) inherits its output and outlives it, and would keep
  # a $(...) pipe open forever.
  if ui_probe "$@" >"$UI_PROBE_OUT" 2>&1; then
    echo "ok: $what"
    UI_LAST=$(tr -d "\r" <"$UI_PROBE_OUT")
    return 0
  fi
  out=$(cat "$UI_PROBE_OUT")
  echo "FAIL: $what: $out"
  UI_FAILED=1
  UI_LAST=
  return 1
}

ui_expect_eq() {  # ui_expect_eq DESCRIPTION ACTUAL EXPECTED
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    echo "FAIL: $1: got '$2', expected '$3'"
    UI_FAILED=1
  fi
}

ui_screenshot() {  # ui_screenshot NAME: the screen cut to the program's windows
  import -window root "$UI_OUT/$1.full.png" &&
    convert "$UI_OUT/$1.full.png" -trim +repage "$UI_OUT/$1.png" &&
    rm -f "$UI_OUT/$1.full.png" && echo "screenshot: $UI_OUT/$1.png"
}

# ui_wait_exit SECONDS: true when the program ended in time.
ui_wait_exit() {
  n=0
  while kill -0 "$UI_PID" 2>/dev/null; do
    n=$((n + 1))
    [ "$n" -gt $(($1 * 10)) ] && return 1
    sleep 0.1
  done
  return 0
}

ui_stop() {
  if [ -n "$UI_PID" ] && kill -0 "$UI_PID" 2>/dev/null; then
    kill "$UI_PID" 2>/dev/null
    sleep 1
  fi
  wineserver -k </dev/null >/dev/null 2>&1 || true
  UI_PID=
}

ui_finish() {
  ui_stop
  if [ "$UI_FAILED" -ne 0 ]; then
    echo "UI test FAILED"
    exit 1
  fi
  echo "UI test passed"
  exit 0
}

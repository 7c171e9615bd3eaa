#!/usr/bin/env bash
# Runs ctest in the current build folder under Wine, QEL_WINE_JOBS tests at a
# time (default QEL_JOBS, else the number of processors). The test programs
# share the build's prefix; each UI test copies a prefix of its own from a
# template made here and starts its own X display, so that it can stop its
# programs and Wine server without touching another test's.
# Wine's own services are started first, outside ctest: started from inside
# a test they would inherit ctest's output pipe and keep it open after the
# test ends.
set -u
WINE=${WINE:-wine}
JOBS=${QEL_WINE_JOBS:-${QEL_JOBS:-$(nproc)}}
# The _sim programs and the Win32 tests load the rig's own WNASPI32.DLL from
# beside the .exe; Wine would take its built-in one first.
case "${WINEDLLOVERRIDES:-}" in
  *wnaspi32*) ;;
  "") export WINEDLLOVERRIDES="wnaspi32=n" ;;
  *) export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;wnaspi32=n" ;;
esac
if [ -n "${WINEPREFIX:-}" ] && [ -f "$WINEPREFIX/system.reg" ]; then
  # Copied while no server of that prefix runs: the server writes the
  # registry files back from time to time.
  wineserver -k >/dev/null 2>&1 </dev/null || true
  wineserver -w >/dev/null 2>&1 </dev/null || true
  template=$PWD/ui_prefix_template
  rm -rf "$template" "$PWD/ui_artifacts/prefixes"
  cp -a "$WINEPREFIX" "$template"
  export QEL_UI_PREFIX_TEMPLATE=$template
fi
wineserver -p 60 >/dev/null 2>&1 </dev/null || true
$WINE wineboot >/dev/null 2>&1 </dev/null || true
ctest -j "$JOBS" --output-on-failure "$@"
rc=$?
wineserver -k >/dev/null 2>&1 || true
exit $rc

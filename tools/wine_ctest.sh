#!/usr/bin/env bash
# Runs ctest in the current build folder under Wine. Wine's own services are
# started first, outside ctest: started from inside a test they would inherit
# ctest's output pipe and keep it open after the test ends.
set -u
WINE=${WINE:-wine}
# The _sim programs and the Win32 tests load the rig's own WNASPI32.DLL from
# beside the .exe; Wine would take its built-in one first.
case "${WINEDLLOVERRIDES:-}" in
  *wnaspi32*) ;;
  "") export WINEDLLOVERRIDES="wnaspi32=n" ;;
  *) export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;wnaspi32=n" ;;
esac
wineserver -p 60 >/dev/null 2>&1 </dev/null || true
$WINE wineboot >/dev/null 2>&1 </dev/null || true
ctest -j1 --output-on-failure "$@"
rc=$?
wineserver -k >/dev/null 2>&1 || true
exit $rc

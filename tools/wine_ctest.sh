#!/usr/bin/env bash
# Runs ctest in the current build folder under Wine. Wine's own services are
# started first, outside ctest: started from inside a test they would inherit
# ctest's output pipe and keep it open after the test ends.
set -u
WINE=${WINE:-wine}
wineserver -p 60 >/dev/null 2>&1 </dev/null || true
$WINE wineboot >/dev/null 2>&1 </dev/null || true
ctest -j1 --output-on-failure "$@"
rc=$?
wineserver -k >/dev/null 2>&1 || true
exit $rc

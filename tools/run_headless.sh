#!/usr/bin/env bash
# Runs a _sim program on a display without an operator (under Xvfb): waits
# for its main dialog and the first scan of the rig, shows what it found,
# keeps a screenshot and closes the program.
#   run_headless.sh PROGRAM.exe SCREENSHOT.png
set -u
exe=$1
shot=$2
bin=$(dirname "$exe")
probe=$bin/ui_probe.exe
T="Mass Production Utility"
WINE=${WINE:-wine}

$WINE "$exe" &
pid=$!
$WINE "$probe" "wait|$T|60000" "waittext|$T|1004|Devices|20000" >/dev/null || { echo "the main dialog did not come up"; kill $pid; exit 1; }
echo "== $(basename "$exe"): what the first scan found"
$WINE "$probe" "text|$T|1004" | tr -d '\r'
import -window root "$shot" && echo "== screenshot: $shot"
$WINE "$probe" "click|$T|2" "gone|$T|20000" >/dev/null
wait $pid

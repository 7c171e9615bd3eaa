#!/usr/bin/env bash
# Runs a _sim program on a display without an operator (under Xvfb): waits
# for its main dialog and the first scan of the rig, presses Start, waits for
# the whole run to end, shows every slot's result, the counters and the
# serial number, keeps a screenshot and closes the program.
#   run_headless.sh PROGRAM.exe SCREENSHOT.png
set -u
exe=$1
shot=$2
bin=$(dirname "$exe")
probe=$bin/ui_probe.exe
T="Mass Production Utility"
WINE=${WINE:-wine}

# Wine's server first, with no pipe of ours open (a server started by a probe
# whose output we read would keep that pipe open).
wineserver -p 60 </dev/null >/dev/null 2>&1 || true
$WINE wineboot </dev/null >/dev/null 2>&1 || true

$WINE "$exe" >/dev/null 2>&1 &
pid=$!
probe() { $WINE "$probe" "$@"; }
probe "wait|$T|60000" "waittext|$T|1004|Devices|20000" >/dev/null || { echo "the main dialog did not come up"; kill $pid; exit 1; }
echo "== $(basename "$exe"): what the first scan found"
probe "text|$T|1004" | tr -d '\r'
if ! probe "enabled|$T|1001|1|10000" >/dev/null 2>&1; then
  echo "== Start is not available (no tester board?)"
else
  echo "== Start: a production run of every drive on the line"
  start=$(date +%s)
  probe "click|$T|1001" "enabled|$T|1001|0|20000" >/dev/null || echo "the run did not start"
  # Start is disabled for the whole run and enabled again at its end.
  probe "enabled|$T|1001|1|900000" >/dev/null || echo "the run did not end in time"
  echo "== the run took $(($(date +%s) - start)) s; result per slot:"
  for s in $(seq 0 15); do
    caption=$(probe "text|$T|$((1012 + s))" | tr -d '\r' | tr '\n' ' ')
    printf '   slot %2d: %s\n' $((s + 1)) "$caption"
  done
  printf '== counters: '
  probe "text|$T|1129" | tr -d '\r' | tr '\n' ' '
  echo
  grep -h "CurrentSN" KLN2.INI 2>/dev/null | sed 's/^/== serial counter saved: /'
  # What the drives hold now, as the simulated rig sees them.
  if probe "host|$T|dump rig_after_run.txt" >/dev/null 2>&1 && [ -f rig_after_run.txt ]; then
    echo "== serial numbers written into the drives:"
    sed -n 's/^\(dut[0-9]*\) .* serial=\([^ ]*\).*/   \1 \2/p' rig_after_run.txt
  fi
fi
import -window root "$shot" && echo "== screenshot: $shot"
probe "click|$T|2" "gone|$T|120000" >/dev/null
wait $pid

#!/bin/sh
# A T1+T2 run of QEL_KLN2_sim on one tester board of four sockets
# (ui_data/rig_t2.ini): the drive that passes T1 but reports another product
# ID fails in T2 with 108, the T1 failure keeps its code and the counters
# count each drive once. Then "Check Device Setting" ticked: a check-only
# run over the same drives passes the produced ones without adding to the
# slots' pass counts.
. "$(dirname "$0")/ui_lib.sh"
ui_in_xvfb "$0" "$@"
T="Mass Production Utility"
UI_RIG="$UI_DATA/rig_t2.ini"

run_to_end() {  # run_to_end WHAT: presses Start and waits for the end of the run
  t0=$(date +%s)
  ui_check "$1: Start" "enabled|$T|1001|1|20000" "click|$T|1001" "enabled|$T|1001|0|20000"
  ui_check "$1: the run ends" "enabled|$T|1001|1|240000"
  echo "   ($1 took $(($(date +%s) - t0)) s)"
}
expect_pass() {  # expect_pass ID: the caption shows a pass counted once
  ui_check "caption $1" "text|$T|$1"
  case "$UI_LAST" in
    *" MB"*" 1") echo "ok: control $1 shows a pass ($(printf '%s' "$UI_LAST" | tr '\n' ' '))" ;;
    *) echo "FAIL: control $1: '$UI_LAST'"; UI_FAILED=1 ;;
  esac
}

ui_workdir t2_run "$UI_DATA/KLN2_t2.INI"
ui_start QEL_KLN2_sim
ui_check "main dialog appears" "wait|$T|30000" "waittext|$T|1004|Tester|20000"

# ---- 1. T1 then T2 ------------------------------------------------------------
ui_check "check-only box clear" "check|$T|1117|0"
run_to_end "T1+T2 run"
ui_screenshot t2_run
expect_pass 1012
expect_pass 1013
ui_check "caption 1014" "text|$T|1014"
ui_expect_eq "the drive with another product ID fails in T2" "$UI_LAST" "Error 108"
ui_check "caption 1015" "text|$T|1015"
ui_expect_eq "the T1 failure keeps its code" "$UI_LAST" "Error 7"
ui_check "counters" "text|$T|1129"
ui_expect_eq "each drive counted once" "$UI_LAST" "Test=4, Pass=2, Fail=2"

# ---- 2. check-only over the produced drives -----------------------------------
ui_check "tick Check Device Setting" "check|$T|1117|1"
run_to_end "check-only run"
expect_pass 1012
expect_pass 1013
# Its CIS holds the setting's identity, which is what the check-only pass
# reads; it never passed before, so its pass count shows 0.
ui_check "caption 1014" "text|$T|1014"
case "$UI_LAST" in
  *" MB"*" 0") echo "ok: the T2 failure passes the check ($(printf '%s' "$UI_LAST" | tr '\n' ' '))" ;;
  *) echo "FAIL: control 1014: '$UI_LAST'"; UI_FAILED=1 ;;
esac
ui_check "caption 1015" "text|$T|1015"
case "$UI_LAST" in
  "Error "*) echo "ok: the unproduced drive fails the check ($UI_LAST)" ;;
  *) echo "FAIL: control 1015: '$UI_LAST'"; UI_FAILED=1 ;;
esac
ui_check "counters after the check" "text|$T|1129"
ui_expect_eq "check-only counts" "$UI_LAST" "Test=8, Pass=5, Fail=3"

ui_check "Quit" "click|$T|2" "gone|$T|30000"
ui_wait_exit 20 || { echo "FAIL: program still running"; UI_FAILED=1; }
ui_finish

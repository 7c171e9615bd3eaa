#!/bin/sh
# A whole production run of QEL_KLN2_sim, started with Start, on a rig of
# four tester boards and sixteen sockets with one fault per slot in the first
# six (ui_data/rig_production.ini): every slot's code and caption, the
# counters, the log files, the serial numbers written into the drives and the
# serial counter saved at the end. Then: a stop during power-on changes no
# counter; a loop test of three runs; a run closed in the middle and started
# again reuses no serial number.
. "$(dirname "$0")/ui_lib.sh"
ui_in_xvfb "$0" "$@"
T="Mass Production Utility"
UI_RIG="$UI_DATA/rig_production.ini"

# file_has DESCRIPTION FILE TEXT: the file holds the text.
file_has() {
  if grep -qF -- "$3" "$2" 2>/dev/null; then echo "ok: $1"; else echo "FAIL: $1: '$3' not in $2"; UI_FAILED=1; fi
}
# count_of FILE TEXT: lines holding the text.
count_of() { grep -cF -- "$2" "$1" 2>/dev/null || true; }
# serials FILE: the serial numbers of the rig dump, one a line, sorted.
serials() { sed -n 's/.* serial=\([0-9]\{13\}\).*/\1/p' "$1" | sort; }

run_to_end() {  # run_to_end WHAT: presses Start and waits for the end of the run
  t0=$(date +%s)
  # The status line is no end-of-run signal: device changes rewrite it.
  # Start is disabled for the whole run and enabled again at its end.
  ui_check "$1: Start" "enabled|$T|1001|1|20000" "click|$T|1001" "enabled|$T|1001|0|20000"
  ui_check "$1: the run ends" "enabled|$T|1001|1|300000"
  echo "   ($1 took $(($(date +%s) - t0)) s)"
}

# ---- 1. one run over the fault table ---------------------------------------
ui_workdir production "$UI_DATA/KLN2_production.INI"
ui_start QEL_KLN2_sim
ui_check "main dialog appears" "wait|$T|30000" "waittext|$T|1004|Tester|20000"
run_to_end "fault table run"
ui_screenshot production_run

# slot: code caption (slot 6 is the empty socket: its caption stays " NULL "
# or empty and it is not counted)
for pair in "1012:Error 23" "1013:Error 1" "1014:Error 24" "1015:Error 7" "1016:Error 15"; do
  id=${pair%%:*}
  want=${pair#*:}
  ui_check "caption $id" "text|$T|$id"
  ui_expect_eq "caption of control $id" "$UI_LAST" "$want"
done
for id in 1018 1019 1020 1021 1022 1023 1024 1025 1026 1027; do
  ui_check "caption $id" "text|$T|$id"
  case "$UI_LAST" in
    *" MB"*" 1") echo "ok: control $id shows a pass ($(printf '%s' "$UI_LAST" | tr '\n' ' '))" ;;
    *) echo "FAIL: control $id: '$UI_LAST'"; UI_FAILED=1 ;;
  esac
done
ui_check "counters" "text|$T|1129"
ui_expect_eq "counter text" "$UI_LAST" "Test=15, Pass=10, Fail=5"

W=$UI_WORK
file_has "CurrentSN saved to KLN2.INI" "$W/KLN2.INI" "CurrentSN=111"
file_has "CurrentSN saved to sn.log" "$W/sn.log" "CurrentSN=111"
# Every drive the worker finished has its line, the one that failed the
# suspend-current test afterwards included.
ui_expect_eq "DEFECT.log: one summary line per finished drive" "$(count_of "$W/DEFECT.log" "	Port-")" "11"
file_has "DEFECT.log names port 16" "$W/DEFECT.log" "	Port-16:"
[ -s "$W/MP.log" ] && echo "ok: MP.log written" || { echo "FAIL: no MP.log"; UI_FAILED=1; }
# The program runs at 10:00 of 2 March 2026 (ui_lib.sh): the first save of
# the day after eight opens the production day with the save's date.
file_has "daily.log has the day line" "$W/daily.log" "     0:"
file_has "daily.log: the day line has the set date" "$W/daily.log" "2026-03-02 "

ui_check "rig dump" "host|$T|dump rig_after_run1.txt"
serials "$W/rig_after_run1.txt" >"$W/serials1.txt"
ui_expect_eq "eleven drives got a serial number" "$(wc -l <"$W/serials1.txt" | tr -d ' ')" "11"
ui_expect_eq "serial numbers unique" "$(sort -u "$W/serials1.txt" | wc -l | tr -d ' ')" "11"
ui_expect_eq "serial numbers consecutive from 100" "$(head -1 "$W/serials1.txt")-$(tail -1 "$W/serials1.txt")" \
  "0000000000100-0000000000110"
file_has "the LED of a failed drive is on" "$W/rig_after_run1.txt" "dut03 attached=0 letter=- chip=81 led=1"

# ---- 2. a stop during power-on changes no counter ---------------------------
ui_check "stop run: Start" "click|$T|1001" "enabled|$T|1001|0|20000" "waittext|$T|1012|Wait DISK|20000"
ui_check "stop run: Stop" "click|$T|1096" "enabled|$T|1001|1|120000"
ui_check "captions after a stop" "text|$T|1020"
ui_expect_eq "a stopped slot" "$UI_LAST" " STOP "
ui_check "counters after a stop" "text|$T|1129"
ui_expect_eq "counters unchanged" "$UI_LAST" "Test=15, Pass=10, Fail=5"
ui_check "Quit" "click|$T|2" "gone|$T|30000"
ui_wait_exit 20 || { echo "FAIL: program still running"; UI_FAILED=1; }
ui_stop

# ---- 3. a loop test of three runs ---------------------------------------------
ui_workdir production_loop "$UI_DATA/KLN2_production.INI"
sed -i 's/^UseSensorKit=1/UseSensorKit=1\nTESTER_LOOP_TEST=3/' "$UI_WORK/KLN2.INI"
ui_start QEL_KLN2_sim
ui_check "loop: main dialog" "wait|$T|30000" "waittext|$T|1004|Tester|20000"
ui_check "loop: Start" "enabled|$T|1001|1|20000" "click|$T|1001"
ui_check "loop: three runs" "waittext|$T|1129|Test=45|600000" "enabled|$T|1001|1|60000"
ui_check "loop: no fourth run" "sleep|6000" "text|$T|1129"
ui_expect_eq "loop counters" "$UI_LAST" "Test=45, Pass=30, Fail=15"
ui_expect_eq "SAVELOG.log: one line per run" "$(count_of "$UI_WORK/SAVELOG.log" "Count:")" "3"
file_has "SAVELOG.log: the third run" "$UI_WORK/SAVELOG.log" "	3     	Count:45  (P:30,F:15)	23 01 24 07 15 XX 00 00 00 00 00 00 00 00 00 00 	("
ui_check "loop: Quit" "click|$T|2" "gone|$T|30000"
ui_wait_exit 20 || { echo "FAIL: program still running"; UI_FAILED=1; }
ui_stop

# ---- 4. closed in the middle of a run, started again: no serial reused -------
ui_workdir production_restart "$UI_DATA/KLN2_production.INI"
ui_start QEL_KLN2_sim
ui_check "restart: main dialog" "wait|$T|30000" "waittext|$T|1004|Tester|20000"
ui_check "restart: Start" "enabled|$T|1001|1|20000" "click|$T|1001" "enabled|$T|1001|0|20000"
# Let some drives take their numbers, then close the program mid-run.
n=0
while :; do
  ui_probe "host|$T|dump rig_mid_run.txt" >/dev/null 2>&1
  grep -q "serial=0" "$UI_WORK/rig_mid_run.txt" 2>/dev/null && break
  n=$((n + 1))
  [ "$n" -gt 300 ] && { echo "FAIL: no drive took a serial number"; UI_FAILED=1; break; }
  sleep 0.2
done
ui_check "restart: Quit during the run" "click|$T|2" "gone|$T|120000"
ui_wait_exit 30 || { echo "FAIL: program still running"; UI_FAILED=1; }
ui_stop
saved=$(sed -n 's/^CurrentSN=\([0-9]*\).*/\1/p' "$UI_WORK/sn.log" | tr -d '\r')
echo "CurrentSN saved at close: $saved"
serials "$UI_WORK/rig_mid_run.txt" >"$UI_WORK/serials_mid.txt"
last_mid=$(tail -1 "$UI_WORK/serials_mid.txt" | sed 's/^0*//')
[ -z "$last_mid" ] && last_mid=99
if [ -n "$saved" ] && [ "$saved" -gt "$last_mid" ]; then echo "ok: saved counter $saved is past $last_mid"; else echo "FAIL: saved counter '$saved' not past '$last_mid'"; UI_FAILED=1; fi
ui_start QEL_KLN2_sim
ui_check "restart: main dialog again" "wait|$T|30000" "waittext|$T|1004|Tester|20000"
run_to_end "restarted run"
ui_check "restart: dump" "host|$T|dump rig_after_restart.txt"
serials "$UI_WORK/rig_after_restart.txt" >"$UI_WORK/serials_restart.txt"
first_new=$(head -1 "$UI_WORK/serials_restart.txt" | sed 's/^0*//')
ui_expect_eq "the restarted run starts at the saved counter" "$first_new" "$saved"
ui_expect_eq "no serial number of the first run again" \
  "$(cat "$UI_WORK/serials_mid.txt" "$UI_WORK/serials_restart.txt" | sort | uniq -d | wc -l | tr -d ' ')" "0"
ui_check "restart: Quit" "click|$T|2" "gone|$T|30000"
ui_finish

#!/bin/sh
# A whole production run of QEL_MP_sim on drives straight in the hubs
# (ui_data/rig_plain.ini): each slot's result as its worker showed it, the
# counters, the logs and serial numbers; then the Test USB dialog and "Test
# All USB Devices" light and put out the drives' LEDs; then the drives are
# pulled one by one, and the registry cleaning runs once, only when the last
# one is out.
. "$(dirname "$0")/ui_lib.sh"
ui_in_xvfb "$0" "$@"
T="Mass Production Utility"
U="Test Usb"
UI_RIG="$UI_DATA/rig_plain.ini"

file_has() {
  if grep -qF -- "$3" "$2" 2>/dev/null; then echo "ok: $1"; else echo "FAIL: $1: '$3' not in $2"; UI_FAILED=1; fi
}
count_of() { grep -cF -- "$2" "$1" 2>/dev/null || true; }
serials() { sed -n 's/.* serial=\([0-9]\{13\}\).*/\1/p' "$1" | sort; }
# led_of DUMP NAME: the drive's LED in a rig dump.
led_of() { sed -n "s/^$2 .* led=\([01]\).*/\1/p" "$1"; }
dump() { ui_check "rig dump $1" "host|$T|dump $1.txt" && D="$UI_WORK/$1.txt"; }
# leds_become NAME VALUE WHAT: the clicks are posted; the rig is asked again
# (up to 10 s) until every drive's LED shows VALUE.
leds_become() {
  n=0
  while :; do
    ui_probe "host|$T|dump $1.txt" >/dev/null 2>&1
    D="$UI_WORK/$1.txt"
    all=1
    for d in dut00 dut01 dut02 dut03; do [ "$(led_of "$D" $d)" = "$2" ] || all=0; done
    [ $all = 1 ] && break
    n=$((n + 1))
    [ $n -ge 50 ] && break
    sleep 0.2
  done
  for d in dut00 dut01 dut02 dut03; do ui_expect_eq "$d: $3" "$(led_of "$D" $d)" "$2"; done
}

ui_workdir plain_run "$UI_DATA/KLN2_plain.INI"
W=$UI_WORK
ui_start QEL_MP_sim
ui_check "main dialog appears" "wait|$T|30000" "waittext|$T|1004|4 devices|20000"
ui_check "title" "title|$T"
ui_expect_eq "QEL_MP's title has no T1/T2 suffix" "$UI_LAST" "VD USB Mass Production Utility ver 2.173"
ui_check "the four drives in slots 1-4" "text|$T|1015"
ui_expect_eq "slot 4 before the run" "$UI_LAST" "Disk-M
(0x82)"

# ---- 1. the run ------------------------------------------------------------
t0=$(date +%s)
ui_check "Start" "enabled|$T|1001|1|20000" "click|$T|1001" "enabled|$T|1001|0|20000"
ui_check "Test USB is off during the run" "enabled|$T|1097|0|1000" "enabled|$T|1113|0|1000"
ui_check "the run ends" "enabled|$T|1001|1|300000"
echo "   (the run took $(($(date +%s) - t0)) s)"
ui_screenshot plain_run

for id in 1012 1013 1015; do
  ui_check "caption $id" "text|$T|$id"
  case "$UI_LAST" in
    *.?" MB") echo "ok: control $id shows its capacity ($UI_LAST)" ;;
    *) echo "FAIL: control $id: '$UI_LAST'"; UI_FAILED=1 ;;
  esac
done
ui_check "caption 1014" "text|$T|1014"
ui_expect_eq "the drive with too many bad blocks" "$UI_LAST" "Error 7"
ui_check "slot 5 stays empty" "text|$T|1016"
ui_expect_eq "slot 5" "$UI_LAST" ""
ui_check "counters" "text|$T|1129"
ui_expect_eq "counter text" "$UI_LAST" "Test=4
Pass=3
Fail=1"
ui_check "status line" "text|$T|1004"
ui_expect_eq "the end of the run" "$UI_LAST" "Process Done (SN=0000000000202)"

file_has "CurrentSN saved to KLN2.INI" "$W/KLN2.INI" "CurrentSN=203"
file_has "CurrentSN saved to sn.log" "$W/sn.log" "CurrentSN=203"
ui_expect_eq "DEFECT.log: a summary line per produced drive" "$(count_of "$W/DEFECT.log" "	Port-")" "3"
[ -s "$W/MP.log" ] && echo "ok: MP.log written" || { echo "FAIL: no MP.log"; UI_FAILED=1; }

dump after_run
ui_expect_eq "three drives got serial numbers 200-202" "$(serials "$D" | tr '\n' ' ')" \
  "0000000000200 0000000000201 0000000000202 "
file_has "the worker left its pass in slot 1's drive" "$D" "dut00 attached=1 letter=J chip=81 led=0 test=40"
file_has "the failed drive is lit and marked" "$D" "dut02 attached=1 letter=L chip=81 led=1 test=82"

# ---- 2. Test USB and Test All USB Devices -------------------------------------
ui_check "Test USB opens its dialog" "click|$T|1097" "wait|$U|10000"
ui_check "Test: every drive lights" "click|$U|1113" "enabled|$U|1113|0|5000"
leds_become test_usb_on 1 "lit by Test"
ui_check "Stop: every LED goes out" "click|$U|1096" "enabled|$U|1113|1|5000"
leds_become test_usb_off 0 "out after Stop"
# One device: the third (VK_UP = 38 on the number's box moves the spin).
ui_check "the number is off for all devices" "enabled|$U|1110|0|1000" "enabled|$U|1111|0|1000"
ui_check "Test Selected USB Device" "press|$U|1107" "enabled|$U|1110|1|5000" "enabled|$U|1111|1|5000"
ui_check "device 3" "key|$U|1110|38" "key|$U|1110|38" "waittext|$U|1110|3|5000"
ui_check "Test: device 3 lights" "click|$U|1113" "enabled|$U|1113|0|5000"
n=0
while :; do
  ui_probe "host|$T|dump selected_on.txt" >/dev/null 2>&1
  D="$UI_WORK/selected_on.txt"
  [ "$(led_of "$D" dut02)" = "1" ] && break
  n=$((n + 1)); [ $n -ge 50 ] && break; sleep 0.2
done
for d in dut00 dut01 dut03; do ui_expect_eq "$d stays dark" "$(led_of "$D" $d)" "0"; done
ui_expect_eq "dut02 (device 3) lit" "$(led_of "$D" dut02)" "1"
ui_check "Stop" "click|$U|1096" "enabled|$U|1113|1|5000"
leds_become selected_off 0 "out after Stop"
ui_check "back to all devices" "press|$U|1106" "enabled|$U|1110|0|5000"
ui_check "Exit" "click|$U|2" "gone|$U|10000"
ui_check "Test All USB Devices: on" "enabled|$T|1113|1|5000" "click|$T|1113"
leds_become blink_on 1 "lit by the first press"
ui_check "Test All USB Devices: off" "enabled|$T|1113|1|5000" "click|$T|1113"
leds_become blink_off 0 "out after the second press"

# ---- 3. pulling the drives; the registry cleaning ------------------------------
ui_check "pulling drive 2" "host|$T|unplug dut01" "waittext|$T|1004|3 devices|10000"
ui_check "slot 2 after the pull" "text|$T|1013"
ui_expect_eq "slot 2 emptied" "$UI_LAST" ""
ui_check "two more out" "host|$T|unplug dut00" "host|$T|unplug dut02" "waittext|$T|1004|1 devices|10000" "sleep|3000"
[ -e "$W/RegClean.log" ] && { echo "FAIL: the cleaning ran with a drive still in"; UI_FAILED=1; } || echo "ok: no cleaning while a drive is in"
ui_check "the last one out" "host|$T|unplug dut03" "waittext|$T|1004|0 devices|10000"
n=0
while [ "$(count_of "$W/RegClean.log" "[DeviceClasses] Items found")" != "1" ] && [ $n -lt 100 ]; do sleep 0.2; n=$((n + 1)); done
file_has "the cleaning ran and logged its totals" "$W/RegClean.log" "Registration Items found"
file_has "the cleaning's third total" "$W/RegClean.log" "[DeviceClasses] Items found"
ui_check "Start stays off with no drive" "enabled|$T|1001|0|3000"
ui_check "a drive plugged in again shows in its slot" "host|$T|plug dut00" "waittext|$T|1012|Disk-J|10000"
ui_check "and out again" "host|$T|unplug dut00" "waittext|$T|1004|0 devices|10000" "sleep|3000"
ui_expect_eq "the cleaning ran once per run" "$(count_of "$W/RegClean.log" "Registration Items found")" "1"
ui_check "Quit" "click|$T|2" "gone|$T|30000"
ui_wait_exit 20 || { echo "FAIL: program still running"; UI_FAILED=1; }
ui_stop

# ---- 4. outside the NT family: the drives tell their slots -------------------
# After a run each drive holds its slot's test state; at a device change the
# slots are matched to the drives again: a failed slot's drive lights up, a
# slot whose drive is gone is cleared.
UI_RIG="$UI_DATA/rig_plain_98.ini"
ui_workdir plain_run_98 "$UI_DATA/KLN2_plain.INI"
ui_start QEL_MP_sim
ui_check "98: main dialog" "wait|$T|30000" "waittext|$T|1004|4 devices|20000"
ui_check "98: run" "enabled|$T|1001|1|20000" "click|$T|1001" "enabled|$T|1001|0|20000" "enabled|$T|1001|1|300000"
ui_check "98: slot 3 failed" "text|$T|1014"
ui_expect_eq "98: slot 3" "$UI_LAST" "Error 7"
ui_check "98: LEDs out" "click|$T|1097" "wait|$U|10000" "click|$U|1113" "enabled|$U|1113|0|5000" \
  "click|$U|1096" "enabled|$U|1113|1|5000" "click|$U|2" "gone|$U|10000"
leds_become leds_out_98 0 "out before the device change"
ui_check "98: pulling drive 1" "host|$T|unplug dut00" "waittext|$T|1004|3 devices|10000"
n=0
while :; do
  ui_probe "host|$T|dump change_98.txt" >/dev/null 2>&1
  [ "$(led_of "$UI_WORK/change_98.txt" dut02)" = "1" ] && break
  n=$((n + 1)); [ $n -ge 50 ] && break; sleep 0.2
done
ui_expect_eq "98: the failed slot's drive lights up" "$(led_of "$UI_WORK/change_98.txt" dut02)" "1"
ui_expect_eq "98: a passed drive stays dark" "$(led_of "$UI_WORK/change_98.txt" dut01)" "0"
ui_check "98: slot 1 cleared" "text|$T|1012"
ui_expect_eq "98: slot 1 caption" "$UI_LAST" ""
ui_check "98: slot 2 keeps its drive" "text|$T|1013"
case "$UI_LAST" in *" MB") echo "ok: 98: slot 2 ($UI_LAST)" ;; *) echo "FAIL: 98: slot 2: '$UI_LAST'"; UI_FAILED=1 ;; esac
ui_check "98: Quit" "click|$T|2" "gone|$T|30000"
ui_finish

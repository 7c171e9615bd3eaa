#!/bin/sh
# Start-up as the shipped programs run it: a handler's bracketed command line
# opens the second main-dialog template with the setting's PN and no
# selection dialog; a second copy of either program ends at once without a
# window; a VDUSBMP.INI that start-up did not write survives the end; with
# DUTs=8 the 16-slot template shows eight slots.
. "$(dirname "$0")/ui_lib.sh"
ui_in_xvfb "$0" "$@"
T="Mass Production Utility"

ui_workdir handler_start
printf '[OEM]\r\nPN=OPERATOR-FILE\r\n' >"$UI_WORK/VDUSBMP.INI"
WORKW="Z:$(printf '%s' "$UI_WORK" | tr / '\\')"
ui_start QEL_KLN2_sim "[$WORKW\\KLN2.INI]" "[$WORKW\\KLN2.INI]"
ui_check "main dialog appears" "wait|$T|30000"
ui_check "the handler's layout is template 153" "text|$T|1130"
ui_check "first scan done" "waittext|$T|1004|Devices|10000"
ui_check "setting line shows the named setting's PN" "text|$T|1150"
case "$UI_LAST" in "PN=QEL-UI-16 (Note:ui test line)"*) echo "ok: PN and Note" ;;
  *) echo "FAIL: setting line '$UI_LAST'"; UI_FAILED=1 ;; esac

FIRST=$UI_PID
(cd "$UI_WORK" && exec "$WINE" "$UI_BIN/QEL_MP_sim.exe" >"$UI_WORK/second.out" 2>&1) &
UI_PID=$!
if ui_wait_exit 20; then echo "ok: a second copy ends by itself"; else echo "FAIL: a second copy keeps running"; UI_FAILED=1; kill "$UI_PID"; fi
UI_PID=$FIRST
ui_check "the first copy still runs" "enabled|$T|1001|1|3000"
ui_check "Quit" "click|$T|2" "gone|$T|10000"
if ui_wait_exit 10; then echo "ok: program ended"; else echo "FAIL: program still running"; UI_FAILED=1; fi
if [ -f "$UI_WORK/VDUSBMP.INI" ]; then echo "ok: the operator's VDUSBMP.INI stays"; else echo "FAIL: VDUSBMP.INI deleted"; UI_FAILED=1; fi
ui_stop

sed 's/^DUTs=16/DUTs=8/' "$UI_DATA/KLN2.INI" >"$UI_OUT/KLN2_8_duts.INI"
ui_workdir eight_duts "$UI_OUT/KLN2_8_duts.INI"
ui_start QEL_KLN2_sim
ui_check "main dialog appears" "wait|$T|30000"
ui_check "first scan done" "waittext|$T|1004|Devices|10000"
ui_check "slots 1-8 shown" "sleep|1000" "visible|$T|1194|1" "visible|$T|1201|1" "visible|$T|1019|1" "visible|$T|1165|1"
ui_check "slots 9-16 hidden" "visible|$T|1202|0" "visible|$T|1020|0" "visible|$T|1075|0" "visible|$T|1166|0" \
  "visible|$T|1209|0" "visible|$T|1173|0"
ui_check "Quit" "click|$T|2" "gone|$T|10000"
ui_finish

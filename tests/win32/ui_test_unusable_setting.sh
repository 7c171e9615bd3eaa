#!/bin/sh
# A setting whose ISP code is crashed (here: missing) must not produce
# drives: after the loader's message Start stays disabled although drives
# are there, and a start that arrives as a command anyway (as the handler
# link, the tester button and the hot key deliver it) is refused with the
# reason on the status line.
. "$(dirname "$0")/ui_lib.sh"
ui_in_xvfb "$0" "$@"
T="Mass Production Utility"
UI_RIG="$UI_DATA/rig_no_tester.ini"

ui_workdir unusable_setting_mp
printf '[ISP]\r\nCODE=K480_V1.00_0000.BIN\r\n' >>"$UI_WORK/KLN2.INI"
ui_start QEL_MP_sim
ui_check "the loader reports the ISP code" "msgbox|is crashed|30000"
ui_check "main dialog appears" "wait|$T|30000"
ui_check "first scan done" "waittext|$T|1004|devices|10000"
ui_check "Start stays disabled with drives present" "sleep|1500" "enabled|$T|1001|0|1000"
ui_check "a start command is refused" "click|$T|1001" "waittext|$T|1004|Start refused: ISP code [|5000"
ui_check "Quit" "click|$T|2" "gone|$T|10000"
ui_finish

#!/bin/sh
# Two tester boards with one board number: the first scan warns and the
# program ends.
. "$(dirname "$0")/ui_lib.sh"
ui_in_xvfb "$0" "$@"
T="Mass Production Utility"
UI_RIG="$UI_DATA/rig_dup_tester.ini"

ui_workdir dup_tester
ui_start QEL_KLN2_sim
ui_check "main dialog appears" "wait|$T|30000"
ui_check "the warning is shown" "msgbox|Some TESTERs may use the same ID|10000"
ui_expect_eq "warning text" "$UI_LAST" "Some TESTERs may use the same ID, please double check"
ui_check "the main dialog closes" "gone|$T|10000"
if ui_wait_exit 10; then echo "ok: program ended"; else echo "FAIL: program still running"; UI_FAILED=1; fi
ui_finish

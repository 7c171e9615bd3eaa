#!/bin/sh
# QEL_KLN2_sim on the default rig (16 drives, 4 tester boards, 4 sensor
# boards): the device-table view lists what the first scan found, its summary
# reads back across processes, a screenshot is kept, and the program closes.
. "$(dirname "$0")/ui_lib.sh"
ui_in_xvfb "$0" "$@"

ui_workdir first_window
ui_start QEL_KLN2_sim /devices
ui_check "device table window appears" "wait|device table|30000"
ui_check "summary shows the default rig's counts" "waittext|device table|3003|Devices|30000"
ui_expect_eq "summary text" "$UI_LAST" "16 Devices,4 Tester, 4 Sensor"
ui_screenshot first_window
ui_check "program closes" "click|device table|2" "gone|device table|10000"
if ui_wait_exit 10; then echo "ok: program ended"; else echo "FAIL: program still running"; UI_FAILED=1; fi
ui_finish

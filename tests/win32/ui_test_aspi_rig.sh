#!/bin/sh
# QEL_KLN2_sim on a Windows 98 rig: the first scan finds every device through
# the ASPI manager, loaded from the WNASPI32.DLL beside the program.
. "$(dirname "$0")/ui_lib.sh"
ui_in_xvfb "$0" "$@"
UI_RIG="$UI_DATA/rig_aspi.ini"

ui_workdir aspi_rig
ui_start QEL_KLN2_sim /devices
ui_check "device table window appears" "wait|device table|30000"
ui_check "summary of the ASPI scan" "waittext|device table|3003|Devices|30000"
ui_expect_eq "summary text" "$UI_LAST" "3 Devices,1 Tester, 1 Sensor"
ui_screenshot aspi_rig
ui_check "program closes" "click|device table|2" "gone|device table|10000"
if ui_wait_exit 10; then echo "ok: program ended"; else echo "FAIL: program still running"; UI_FAILED=1; fi
ui_finish

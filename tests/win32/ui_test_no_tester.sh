#!/bin/sh
# Without a tester board QEL_KLN2 keeps Start disabled, and its socket
# indicators follow UseSensorKit (a sensor board whose read fails shows its
# four sockets, not none); QEL_MP enables it for
# the drives it finds and shows them in their slots, and clears a slot when
# its drive is pulled.
. "$(dirname "$0")/ui_lib.sh"
ui_in_xvfb "$0" "$@"
T="Mass Production Utility"
UI_RIG="$UI_DATA/rig_no_tester.ini"

ui_workdir no_tester_kln2
ui_start QEL_KLN2_sim
ui_check "main dialog appears" "wait|$T|30000"
ui_check "first scan done" "waittext|$T|1004|Devices|30000"
ui_expect_eq "status line" "$UI_LAST" "2 Devices, 0 Tester, 0 Sensor
MAC=001A4D5C6E7F, Tester=012, SN=1234"
ui_check "Start stays disabled" "sleep|1500" "enabled|$T|1001|0|1000"
ui_check "no sensor board: timer 2 hides the socket indicators" "visible|$T|1158|0" "visible|$T|1165|0"
ui_check "Quit" "click|$T|2" "gone|$T|10000"
ui_stop

# UseSensorKit 0: timer 2 leaves the indicators as the dialog loaded them.
sed 's/^UseSensorKit=1/UseSensorKit=0/' "$UI_DATA/KLN2.INI" >"$UI_OUT/KLN2_no_sensor_kit.INI"
ui_workdir no_sensor_kit "$UI_OUT/KLN2_no_sensor_kit.INI"
ui_start QEL_KLN2_sim
ui_check "main dialog appears" "wait|$T|30000"
ui_check "first scan done" "waittext|$T|1004|Devices|30000"
ui_check "socket indicators stay as loaded" "sleep|1500" "visible|$T|1158|1" "visible|$T|1165|1"
ui_check "Quit" "click|$T|2" "gone|$T|10000"
ui_stop

# A board whose sensor read fails answers 0xFF: its four sockets show as
# occupied; the absent boards' indicators stay hidden.
UI_RIG="$UI_DATA/rig_sensor_fails.ini"
ui_workdir sensor_read_fails
ui_start QEL_KLN2_sim
ui_check "main dialog appears" "wait|$T|30000"
ui_check "first scan done" "waittext|$T|1004|1 Tester, 1 Sensor|30000"
# Timer 2 hides the absent board 1's indicators, shown as loaded, in the same
# pass that has just shown board 0's.
ui_check "board 1's sockets hidden" "visible|$T|1162|0|10000"
ui_check "board 0's sockets shown" "visible|$T|1158|1" "visible|$T|1161|1"
ui_check "Quit" "click|$T|2" "gone|$T|10000"
ui_stop
UI_RIG="$UI_DATA/rig_no_tester.ini"

ui_workdir no_tester_mp
ui_start QEL_MP_sim
ui_check "QEL_MP main dialog appears" "wait|$T|30000"
ui_check "first scan done" "waittext|$T|1004|devices|30000"
ui_expect_eq "status line" "$UI_LAST" "2 devices
MAC=001A4D5C6E7F, Tester=012, SN=1234"
ui_check "Start enabled for the drives" "enabled|$T|1001|1|3000"
ui_check "Test USB caption" "text|$T|1097"
ui_expect_eq "button 1097" "$UI_LAST" "Test USB"
ui_check "pulling drive 2" "host|$T|unplug dut01" "waittext|$T|1004|1 devices|10000"
ui_check "slot 2 after the pull" "text|$T|1013"
ui_expect_eq "slot 2 caption after the pull" "$UI_LAST" ""
ui_check "plugging it back shows it again" "host|$T|plug dut01" "waittext|$T|1013|Disk-K|10000"
ui_screenshot main_dialog_mp
ui_check "Quit" "click|$T|2" "gone|$T|10000"
ui_finish

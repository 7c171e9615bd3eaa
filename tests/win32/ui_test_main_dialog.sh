#!/bin/sh
# QEL_KLN2_sim's main dialog on the default rig (4 tester boards, 4 sensor
# boards, 16 drives): the first-scan timer fills the status line and enables
# Start; pulling and plugging a drive updates the counts; a tester button
# starts nothing while held and starts a run when released, which Quit
# stops; timer 1 dismisses Windows' pop-ups; a screenshot of the 16 slots is
# kept.
. "$(dirname "$0")/ui_lib.sh"
ui_in_xvfb "$0" "$@"
T="Mass Production Utility"

ui_workdir main_dialog
ui_start QEL_KLN2_sim
ui_check "main dialog appears" "wait|$T|30000"
ui_check "first scan fills the status line" "waittext|$T|1004|Tester|30000"
ui_expect_eq "status line after the first scan" "$UI_LAST" "16 Devices, 4 Tester, 4 Sensor
MAC=001A4D5C6E7F, Tester=012, SN=1234"
ui_check "Start enabled with tester boards present" "enabled|$T|1001|1|5000"
ui_check "drive captions by letter and chip code" "text|$T|1015"
ui_expect_eq "caption of slot 4" "$UI_LAST" "Disk-M
(0xC1)"
ui_check "title names the pass" "title|$T"
ui_expect_eq "title" "$UI_LAST" "VD USB Mass Production Utility ver 2.173     <T1 only>  (Tester Automation)"
ui_check "socket indicators shown for sensor-watched sockets" "sleep|1000" "visible|$T|1158|1"
ui_screenshot main_dialog_16

# Timer 1 answers Windows' pop-ups by their titles, and nothing else.
ui_check "timer 1 closes the unsafe-removal pop-up" "popup|Unsafe Removal of Device|5000"
ui_expect_eq "command sent to the unsafe-removal pop-up" "$UI_LAST" "8"
ui_check "timer 1 closes the settings-change pop-up" "popup|System Settings Change|5000"
ui_expect_eq "command sent to the settings-change pop-up" "$UI_LAST" "7"
ui_check "timer 1 cancels the wizard of a failed driver install" \
  "wizard|Found New Hardware Wizard|An error occurred during the installation of the device|5000"
ui_expect_eq "command sent to the wizard" "$UI_LAST" "12325"
ui_check "a wizard page with another text is left alone" "wizard|Found New Hardware Wizard|Completing the wizard|1500"
ui_expect_eq "the other wizard page" "$UI_LAST" "-1"
ui_check "other dialogs are left alone" "popup|Unsafe Removal|1500"
ui_expect_eq "a similar title" "$UI_LAST" "-1"

ui_check "pulling a drive" "host|$T|unplug dut03" "waittext|$T|1004|15 Devices|10000"
ui_expect_eq "status after the pull" "$UI_LAST" "15 Devices,4 Tester, 4 Sensor"
ui_check "plugging it back" "host|$T|plug dut03" "waittext|$T|1004|16 Devices|10000"
ui_check "pulling a tester board hides its slots and keeps Start" "host|$T|unplug tester0" \
  "waittext|$T|1004|3 Tester|10000" "visible|$T|1012|0" "visible|$T|1016|1" "enabled|$T|1001|1|3000"

ui_check "holding a tester button starts nothing" "host|$T|button board1 1" "sleep|1500" "text|$T|1004"
case "$UI_LAST" in *"BUTTON"*) echo "FAIL: a held button started a run"; UI_FAILED=1 ;; esac
# The run's own status lines follow "Tester BUTTON is pressed" at once: that
# a run began shows in Start, disabled until its end.
ui_check "releasing it starts a run" "host|$T|button board1 0" "enabled|$T|1001|0|10000"

ui_check "Quit stops the run and closes the program" "click|$T|2" "gone|$T|60000"
if ui_wait_exit 10; then echo "ok: program ended"; else echo "FAIL: program still running"; UI_FAILED=1; fi
ui_finish

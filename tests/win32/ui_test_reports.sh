#!/bin/sh
# Report and Card Info of QEL_KLN2_sim after a production run on a line of
# K480-family drives (chip codes 0xB4, 0xB5, 0xB3) and a byte-bus drive
# (ui_data/rig_k480.ini): every drive passes, the report dialog shows the
# run's reports between its start and end times, the card information read
# back from the drives shows what the run wrote, and the SUMMARY report of
# the start holds the run's totals.
. "$(dirname "$0")/ui_lib.sh"
ui_in_xvfb "$0" "$@"
T="Mass Production Utility"
UI_RIG="$UI_DATA/rig_k480.ini"

# file_has DESCRIPTION FILE TEXT: the file holds the text.
file_has() {
  if grep -qF -- "$3" "$2" 2>/dev/null; then echo "ok: $1"; else echo "FAIL: $1: '$3' not in $2"; UI_FAILED=1; fi
}
# has DESCRIPTION TEXT SUB: the text holds SUB.
has() {
  case "$2" in *"$3"*) echo "ok: $1" ;; *) echo "FAIL: $1: '$3' not in '$2'"; UI_FAILED=1 ;; esac
}

ui_workdir reports "$UI_DATA/KLN2_k480.INI"
# The setting's ISP file, named by its byte sum in the start folder's ISP_CODE.
mkdir -p "$UI_WORK/ISP_CODE"
wineserver -p 10 </dev/null >/dev/null 2>&1
"$WINE" "$UI_BIN/make_k480_isp.exe" "Z:$(printf '%s' "$UI_WORK/ISP_CODE" | tr / '\\')" </dev/null >/dev/null 2>&1
isp=$(ls "$UI_WORK/ISP_CODE")
case "$isp" in K480_V12345_*.BIN) echo "ok: ISP file $isp" ;; *) echo "FAIL: no ISP file ('$isp')"; UI_FAILED=1 ;; esac
printf '[ISP]\r\nCODE=%s\r\n' "$isp" >>"$UI_WORK/KLN2.INI"

ui_start QEL_KLN2_sim
ui_check "main dialog appears" "wait|$T|30000" "waittext|$T|1004|Tester|20000"
ui_check "Start" "enabled|$T|1001|1|20000" "click|$T|1001" "enabled|$T|1001|0|20000"
ui_check "the run ends" "enabled|$T|1001|1|300000"
for id in 1012 1013 1014 1015; do
  ui_check "caption $id" "text|$T|$id"
  case "$UI_LAST" in
    *" MB"*" 1") echo "ok: control $id shows a pass" ;;
    *) echo "FAIL: control $id: '$UI_LAST'"; UI_FAILED=1 ;;
  esac
done
ui_check "counters" "text|$T|1129"
ui_expect_eq "counter text" "$UI_LAST" "Test=4, Pass=4, Fail=0"

# ---- Report -----------------------------------------------------------------
ui_check "Report opens the test result" "click|$T|1064" "wait|Test Result|20000" \
  "waittext|Test Result|1065|Starting Time: |10000" "text|Test Result|1065"
REPORT=$UI_LAST
has "the report starts with the start time" "$(printf '%s' "$REPORT" | head -1)" "Starting Time: "
has "the report holds a drive's log" "$REPORT" "Device 1:0x"
has "the report holds the K480 format" "$REPORT" "Low Level Format DONE"
ui_screenshot report_dialog
ui_check "Exit closes the test result" "click|Test Result|2" "gone|Test Result|10000"

# ---- Card Info --------------------------------------------------------------
# The ports are off after the pass; Enable powers them and the drives arrive.
# Enable powers the ports one after the other and closes the drives again;
# its pumped waits take other commands in between, so let it end first.
ui_check "Enable powers the drives" "click|$T|1097" "waittext|$T|1004|4 Devices|60000" "sleep|3000"
ui_check "Card Info reads the drives" "enabled|$T|1098|1|10000" "click|$T|1098" "wait|Card Information|120000" \
  "waittext|Card Information|1065|Device 4|10000" "text|Card Information|1065"
CARD=$UI_LAST
has "device header" "$CARD" "---------------- Device 1------------------ "
has "the byte-bus drive is not read" "$CARD" "  No support chip (0x81) ! "
has "tool version of the record" "$CARD" "  MP Tool Version : V2.173 "
has "setting file of the record" "$CARD" "  INI File Name : KLN2.INI "
has "USB IDs" "$CARD" "  VID : 0x13FE "
has "vendor of the configuration page" "$CARD" "  Vendor Name = QELTEST "
has "volume label" "$CARD" "  Volume Label = CARDTEST   "
has "a chip code 0xB4 drive" "$CARD" "  F/W Version : 0xB4 "
has "a chip code 0xB5 drive" "$CARD" "  F/W Version : 0xB5 "
has "flash of the drives" "$CARD" "  Flash Part No : Toshiba 43nm D2 MLC "
ui_screenshot card_info_dialog
ui_check "Exit closes the card information" "click|Card Information|2" "gone|Card Information|10000"
ui_check "Card Info enabled again" "enabled|$T|1098|1|10000" "enabled|$T|1001|1|10000"

# ---- SUMMARY ----------------------------------------------------------------
summary=$(ls "$UI_WORK"/SUMMARY_*-000.log 2>/dev/null | head -1)
[ -n "$summary" ] && echo "ok: SUMMARY report $(basename "$summary")" || { echo "FAIL: no SUMMARY report"; UI_FAILED=1; }
file_has "SUMMARY totals" "$summary" "Total : 4     Pass : 4     Fail : 0"
file_has "SUMMARY first serial number" "$summary" "Serial Number(Start) : 0000000000500"
file_has "SUMMARY identity" "$summary" "MID/OID(VID/PID) : 13FE/1F00"

ui_check "Quit" "click|$T|2" "gone|$T|30000"
ui_finish

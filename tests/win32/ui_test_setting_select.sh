#!/bin/sh
# The setting selection at start-up and the Setting button, driven as an
# operator would: a damaged QEL record is refused and Cancel ends the
# program; a good record picked in the list becomes VDUSBMP.INI and the
# main dialog's setting; in the INI list, typing a part number picks that
# file by itself; the Setting button's configuration stays locked until the
# operator password is given, and a changed password (one that enciphers to
# a leading blank) opens it the next time.
# ui_data/QEL_A.QEL: PN QEL-REC-A, VID/PID 1234/5678, vendor RECVEND,
# product REC PRODUCT, boundaries 2520/2452, ID0 5, the rest unset.
# ui_data/QEL_B_DAMAGED.QEL: a record with one byte changed.
# ui_data/VDT300.VDT: a setting-database file of an INI with PN VDT-300,
# Note "from database", VID/PID 0300/0003, vendor VDTVEND, product
# VDT PRODUCT, [FEATURE_SETTING] ID1=10.
. "$(dirname "$0")/ui_lib.sh"
ui_in_xvfb "$0" "$@"
T="Mass Production Utility"
SEL="SETTING selection"
LIST=1149
VK_HOME=0x24

mode_ini() {  # mode_ini SETTING_MODE: KLN2.INI of the UI tests with that mode
  sed "s/^Setting_Mode=0/Setting_Mode=$1/" "$UI_DATA/KLN2.INI" >"$UI_OUT/KLN2_mode$1.INI"
  echo "$UI_OUT/KLN2_mode$1.INI"
}

# --- QEL records: with only a damaged file there is nothing to take, and
# Cancel ends the program.
ui_workdir qel_damaged "$(mode_ini 1)"
cp "$UI_DATA/QEL_B_DAMAGED.QEL" "$UI_WORK/"
ui_start QEL_KLN2_sim
ui_check "QEL selection appears" "wait|$SEL|30000"
ui_check "one row listed" "send|$SEL|$LIST|0x1004|0|0"
ui_expect_eq "row count" "$UI_LAST" "1"
ui_check "OK finds no usable record" "key|$SEL|$LIST|$VK_HOME" "sleep|300" "click|$SEL|1" \
  "msgbox|No available QEL Setting file found|15000"
ui_check "the dialog stays" "sleep|500" "wait|$SEL|2000"
ui_check "Cancel" "click|$SEL|2" "gone|$SEL|10000"
if ui_wait_exit 15; then echo "ok: Cancel ends the program"; else echo "FAIL: still running after Cancel"; UI_FAILED=1; fi
if [ -f "$UI_WORK/VDUSBMP.INI" ]; then echo "FAIL: a setting was written"; UI_FAILED=1; else echo "ok: no setting written"; fi
ui_stop

# --- QEL records: the record is checked again on OK (damaged meanwhile: refused),
# and the good one becomes the setting.
ui_workdir qel_good "$(mode_ini 1)"
cp "$UI_DATA/QEL_A.QEL" "$UI_WORK/"
ui_start QEL_KLN2_sim
ui_check "QEL selection appears" "wait|$SEL|30000"
ui_screenshot qel_list
ui_check "OK without a row selected" "click|$SEL|1" "msgbox|No SETTING selected|15000"
ui_check "select the record" "sleep|500" "key|$SEL|$LIST|$VK_HOME" "sleep|1000"
cp "$UI_DATA/QEL_B_DAMAGED.QEL" "$UI_WORK/QEL_A.QEL"
ui_check "a record damaged since the list was filled is refused" "click|$SEL|1" \
  "msgbox|The SETTING file was crashed|15000" "sleep|500" "wait|$SEL|2000"
cp "$UI_DATA/QEL_A.QEL" "$UI_WORK/QEL_A.QEL"
ui_check "take the record" "click|$SEL|1" "gone|$SEL|10000"
ui_check "main dialog appears" "wait|$T|30000"
ui_check "setting line shows the record" "waittext|$T|1150|PN=QEL-REC-A|10000"
case "$UI_LAST" in "PN=QEL-REC-A (Note:record note) VID/PID=1234/5678 Vendor:RECVEND Product:REC PRODUCT"*)
  echo "ok: PN, note, VID/PID, vendor and product" ;;
  *) echo "FAIL: setting line '$UI_LAST'"; UI_FAILED=1 ;; esac
INI=$(tr -d '\r' <"$UI_WORK/VDUSBMP.INI" 2>/dev/null)
for line in "VID=0x1234" "BOUNDARY_CHECK=2520" "BOUNDARY_CHECK_LOW=2452" "Nickname=tolvin" 'ID0="05"' "FLASH_OP=ALL123"; do
  if printf '%s\n' "$INI" | grep -qxF "$line"; then echo "ok: VDUSBMP.INI has $line"; else echo "FAIL: VDUSBMP.INI lacks $line"; UI_FAILED=1; fi
done
for key in BOUNDARY_CLIP FW_VERSION HIGH_POWER_ENABLE ID1= POWER_ON_TIME; do
  if printf '%s\n' "$INI" | grep -q "^$key"; then echo "FAIL: unset $key written"; UI_FAILED=1; else echo "ok: unset $key left out"; fi
done
if grep -q "PN:QEL-REC-A" "$UI_WORK/Select_QEL.log" 2>/dev/null; then echo "ok: Select_QEL.log"; else echo "FAIL: no Select_QEL.log entry"; UI_FAILED=1; fi

# --- The Setting button: locked, unlocked by the default password, a new
# password stored and asked for the next time.
C="Configuration Setting"
ui_check "first scan done" "waittext|$T|1004|Devices|10000"
ui_check "open the configuration" "click|$T|1095" "wait|$C|10000"
ui_check "VID shows the setting" "text|$C|1085"
ui_expect_eq "VID text" "$UI_LAST" "1234"
ui_check "locked at first" "enabled|$C|1085|0|1000" "visible|$C|1136|0"
ui_check "a wrong password is refused" "click|$C|1134" "wait|authentication|5000" "sleep|300" "settext|authentication|1120|nope" \
  "click|authentication|1" "msgbox|Your PASSWORD is not correct|15000" "enabled|$C|1085|0|1000"
ui_check "the default password unlocks" "click|$C|1134" "wait|authentication|5000" "sleep|300" \
  "settext|authentication|1120|3904172" "click|authentication|1" "enabled|$C|1085|1|15000" "visible|$C|1136|1|5000"
ui_check "change the password" "click|$C|1136" "wait|PASSWORD changing|5000" "sleep|300" \
  "settext|PASSWORD changing|1121|3904172" "settext|PASSWORD changing|1120|6543" \
  "settext|PASSWORD changing|1143|6543" "click|PASSWORD changing|1" "gone|PASSWORD changing|15000"
ui_check "OK" "click|$C|1" "gone|$C|15000"
ui_check "title shows the T1 choice" "wait|Test(m) Utility|5000" "title|Test(m) Utility"
case "$UI_LAST" in *"<T1 only>"*) echo "ok: T1 only" ;; *) echo "FAIL: title '$UI_LAST'"; UI_FAILED=1 ;; esac
if tr -d '\r' <"$UI_WORK/KLN2.INI" | grep -q '^User=".*"$'; then echo "ok: password stored quoted"; else echo "FAIL: [OPERATOR] User not stored"; UI_FAILED=1; fi
ui_check "reopened: locked again" "click|Test(m) Utility|1095" "wait|$C|10000" "enabled|$C|1085|0|1000"
ui_check "the old password no longer unlocks" "click|$C|1134" "wait|authentication|5000" "sleep|300" \
  "settext|authentication|1120|3904172" "click|authentication|1" "msgbox|Your PASSWORD is not correct|15000"
ui_check "the new password unlocks" "click|$C|1134" "wait|authentication|5000" "sleep|300" \
  "settext|authentication|1120|6543" "click|authentication|1" "enabled|$C|1085|1|15000"
ui_check "Cancel" "click|$C|2" "gone|$C|15000"
ui_check "Quit" "click|Test(m) Utility|2" "gone|Test(m) Utility|10000"
ui_stop

# --- Setting database: a cut-off file is not listed; the chosen one is
# unwrapped into VDUSBMP.INI.
ui_workdir vdt_list "$(mode_ini 5)"
cp "$UI_DATA/VDT300.VDT" "$UI_WORK/"
head -c 5000 "$UI_DATA/VDT300.VDT" >"$UI_WORK/CUT.VDT"
ui_start QEL_KLN2_sim
ui_check "database selection appears" "wait|$SEL|30000"
ui_check "only the whole file is listed" "waittext|$SEL|1157|1|5000"
ui_check "listed rows" "send|$SEL|$LIST|0x1004|0|0"
ui_expect_eq "row count" "$UI_LAST" "1"
ui_check "the conversion buttons wait for the supervisor" "visible|$SEL|1132|1" "visible|$SEL|1133|0"
ui_check "a wrong password keeps the operator view" "click|$SEL|1132" "wait|authentication|15000" "sleep|300" \
  "settext|authentication|1120|nope" "click|authentication|1" "gone|authentication|15000" "sleep|1500" \
  "visible|$SEL|1133|0" "text|$SEL|1132"
ui_expect_eq "button caption after a wrong password" "$UI_LAST" "&Supervisor"
ui_check "the supervisor view" "click|$SEL|1132" "wait|authentication|15000" "sleep|300" \
  "settext|authentication|1120|3904172" "click|authentication|1" "waittext|$SEL|1132|&Normal Mode|15000" \
  "visible|$SEL|1133|1" "visible|$SEL|1134|1" "visible|$SEL|1135|1"
ui_check "back to the operator view" "click|$SEL|1132" "waittext|$SEL|1132|&Supervisor|15000" "visible|$SEL|1133|0"
ui_check "take it" "sleep|500" "key|$SEL|$LIST|$VK_HOME" "sleep|1000" "click|$SEL|1" "gone|$SEL|10000"
ui_check "main dialog appears" "wait|$T|30000"
ui_check "setting line shows the database setting" \
  "waittext|$T|1150|PN=VDT-300 (Note:from database) VID/PID=0300/0003 Vendor:VDTVEND Product:VDT PRODUCT|10000"
if tr -d '\r' <"$UI_WORK/VDUSBMP.INI" | grep -qx "ID1=10"; then echo "ok: VDUSBMP.INI unwrapped"; else echo "FAIL: VDUSBMP.INI"; UI_FAILED=1; fi
if grep -q "VDT_File=VDT300.VDT" "$UI_WORK/Select_VDT.log" 2>/dev/null; then echo "ok: Select_VDT.log"; else echo "FAIL: no Select_VDT.log entry"; UI_FAILED=1; fi
if [ -f "$UI_WORK/VDTMP" ]; then echo "FAIL: the temporary INI stays"; UI_FAILED=1; else echo "ok: temporary INI removed"; fi
ui_check "Quit" "click|$T|2" "gone|$T|10000"
ui_stop

# --- INI list: sorted by PN; a prefix scrolls, the exact PN picks and the
# dialog closes by itself with that file as the setting.
ui_workdir ini_list "$(mode_ini 6)"
printf '[OEM]\r\nPN=200\r\nNote=second\r\nVID=0x0200\r\nPID=0x0002\r\n' >"$UI_WORK/A200.INI"
printf '[OEM]\r\nPN=100\r\nNote=first\r\nVID=0x0100\r\nPID=0x0001\r\nVENDOR_NAME=V100\r\n' >"$UI_WORK/B100.INI"
ui_start QEL_KLN2_sim
ui_check "INI selection appears" "wait|$SEL|30000"
ui_check "two files, KLN2.INI left out" "waittext|$SEL|1157|Total 2 items|5000"
ui_check "a prefix picks nothing" "settext|$SEL|1120|10" "sleep|1500" "wait|$SEL|1000"
ui_check "the exact PN picks and closes" "settext|$SEL|1120|100" "gone|$SEL|5000"
ui_check "main dialog appears" "wait|$T|30000"
ui_check "setting line shows file B100" "waittext|$T|1150|PN=100 (Note:first) VID/PID=0100/0001 Vendor:V100|10000"
if grep -q "INI_File=.*B100.INI" "$UI_WORK/Select_INI.log" 2>/dev/null; then echo "ok: Select_INI.log"; else echo "FAIL: no Select_INI.log entry"; UI_FAILED=1; fi
ui_check "Quit" "click|$T|2" "gone|$T|10000"
ui_stop

# --- INI list without mouse selection: a selected row is not picked by
# itself; Enter takes it. The first row is the lowest PN.
ui_workdir ini_enter "$(mode_ini 6)"
printf '[OEM]\r\nPN=200\r\nNote=second\r\nVID=0x0200\r\nPID=0x0002\r\n' >"$UI_WORK/A200.INI"
printf '[OEM]\r\nPN=100\r\nNote=first\r\nVID=0x0100\r\nPID=0x0001\r\n' >"$UI_WORK/B100.INI"
ui_start QEL_KLN2_sim
ui_check "INI selection appears" "wait|$SEL|30000" "waittext|$SEL|1157|Total 2 items|5000"
ui_screenshot ini_list
ui_check "a selected row stays unpicked" "sleep|500" "key|$SEL|$LIST|$VK_HOME" "sleep|2000" "wait|$SEL|1000"
ui_check "Enter takes it" "click|$SEL|1" "gone|$SEL|10000"
ui_check "main dialog appears" "wait|$T|30000"
ui_check "the first row was PN 100" "waittext|$T|1150|PN=100 (Note:first)|10000"
ui_check "Quit" "click|$T|2" "gone|$T|10000"
ui_stop

# --- QEL_MP keeps Setting_Mode 8: the INI list with mouse selection (a
# selected row is picked and taken by itself), then the 8-slot layout.
sed 's/^\[INI\]/[INI]\r\nEnableMouseSelect=1/' "$(mode_ini 8)" >"$UI_OUT/KLN2_mode8_mouse.INI"
ui_workdir mp_mode8 "$UI_OUT/KLN2_mode8_mouse.INI"
printf '[OEM]\r\nPN=200\r\nNote=second\r\nVID=0x0200\r\nPID=0x0002\r\n' >"$UI_WORK/A200.INI"
printf '[OEM]\r\nPN=100\r\nNote=first\r\nVID=0x0100\r\nPID=0x0001\r\n' >"$UI_WORK/B100.INI"
ui_start QEL_MP_sim
ui_check "INI selection appears" "wait|$SEL|30000" "waittext|$SEL|1157|Total 2 items|5000"
ui_check "a selected row is taken by itself" "sleep|500" "key|$SEL|$LIST|$VK_HOME" "gone|$SEL|15000"
ui_check "main dialog appears" "wait|$T|30000"
ui_check "the 8-slot layout" "visible|$T|1211|1"
ui_check "the setting of PN 100" "waittext|$T|1150|PN=100 (Note:first)|10000"
ui_check "Setting, OK" "click|$T|1095" "wait|$C|15000" "sleep|300" "click|$C|1" "gone|$C|15000"
ui_check "QEL_MP's own title" "wait|Test(m) Utility|15000" "title|Test(m) Utility"
ui_expect_eq "title, two blanks after the version" "$UI_LAST" "USB Mass Production Test(m) Utility ver 2.173  "
ui_check "Quit" "click|Test(m) Utility|2" "gone|Test(m) Utility|10000"
ui_finish

#!/bin/sh
# QEL_KLN2_sim started by a handler machine: the INI files on its command
# line and "c:\HandlerIP.txt" naming a loopback peer of the test (a script
# playing the handler). The program announces itself, answers the link test,
# runs the sites of the handler's start (three of four sockets), reports each
# site's result, logs the traffic and ends on the handler's "@CLOSE_AP".
. "$(dirname "$0")/ui_lib.sh"
ui_in_xvfb "$0" "$@"
T="Mass Production Utility"
UI_RIG="$UI_DATA/rig_handler.ini"

ui_workdir handler_tcp "$UI_DATA/KLN2_handler.INI"
W=$UI_WORK
DRIVE_C="$WINEPREFIX/drive_c"
HANDLER_IP="$DRIVE_C/HandlerIP.txt"
rm -f "$W/port" "$W/transcript.txt"
python3 "$(dirname "$0")/handler_peer.py" "$W/port" "$W/transcript.txt" 1101 &
PEER=$!
for i in $(seq 1 100); do [ -s "$W/port" ] && break; sleep 0.1; done
printf '[Handler]\r\nIP=127.0.0.1\r\nPORT=%s\r\n' "$(cat "$W/port")" >"$HANDLER_IP"

INI="Z:$(printf '%s' "$W/KLN2.INI" | tr / '\\')"
ui_start QEL_KLN2_sim "[$INI]" "[$INI]"
ui_check "main dialog appears" "wait|$T|30000"
# The handler closes the program once it has its report.
wait "$PEER"
if ui_wait_exit 60; then echo "ok: the program ended on @CLOSE_AP"; else echo "FAIL: the program did not end"; UI_FAILED=1; fi
rm -f "$HANDLER_IP"

has() {
  if grep -qF -- "$2" "$W/transcript.txt"; then echo "ok: $1"; else echo "FAIL: $1: '$2' not in the transcript"; UI_FAILED=1; fi
}
cat "$W/transcript.txt"
has "announcement" "< @OPEN_AP VexalDT V2.173+"
has "link test answered" "< @LANTestOK+"
# Sites 0, 1 and 3 were loaded: their drives pass; site 2's drive is not the
# handler's and reports FFFF like the sites beyond.
has "end-of-run report" "< @TEST_DONE 0000 0000 FFFF 0000 FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF+"
if grep -qF "Rx: @LANTest+" "$W/Handler.log" && grep -qF "Tx: @LANTestOK+" "$W/Handler.log"; then
  echo "ok: Handler.log has the traffic"
else
  echo "FAIL: Handler.log: $(cat "$W/Handler.log" 2>/dev/null)"
  UI_FAILED=1
fi
ui_finish

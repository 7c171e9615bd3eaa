// Resource identifiers shared by the .rc file and the code. Plain #defines:
// windres reads this file too.
#ifndef QEL_RES_RESOURCE_H
#define QEL_RES_RESOURCE_H

// Dialog templates.
#define IDD_ABOUTBOX 100
#define IDD_MAIN_16 102      // layout 0: 16 slots
#define IDD_MAIN_WIDE 153    // layout 1: Setting_Mode 5-7 and handler starts
#define IDD_MAIN_8 156       // layout 2: 8 slots (QEL_MP Setting_Mode 8)
#define IDD_TEST_USB 139
#define IDD_DEVICE_LIST 3001 // device table view (diagnostics)

// Icon.
#define IDR_MAINFRAME 128

// Bitmaps.
#define IDB_FAIL 129
#define IDB_PASS 130
#define IDB_RUN_PASS 135
#define IDB_RUN_FAIL 136
#define IDB_RETEST 1002
#define IDB_SOCKET_FULL 1003
#define IDB_SOCKET_EMPTY 1004
#define IDB_IDLE_DRIVE 1005
#define IDB_IDLE_DRIVE_FAILED 1006
#define IDB_RUN_STOPPED 1007
#define IDB_RUN_STOPPED_FAIL 1008
#define IDB_STATUS 1009
#define IDB_EMPTY 1010

// Strings: titles of the Windows pop-ups that timer 1 dismisses.
#define IDS_POPUP_UNSAFE_REMOVAL 102
#define IDS_POPUP_SETTINGS_CHANGE 103
#define IDS_POPUP_NEW_HARDWARE 104
#define IDS_POPUP_NO_DRIVER 105
#define IDS_ABOUTBOX 106

// System menu entry of the about box.
#define IDM_ABOUTBOX 0x0010

// Main dialog controls.
#define IDC_START 1001
#define IDC_STATUS 1004
#define IDC_PROGRESS 1008
#define IDC_SLOT_CAPTION_FIRST 1012  // 1012-1027
#define IDC_SLOT_CAPTION_LAST 1027
#define IDC_REPORT 1064
#define IDC_SLOT_PICTURE_FIRST 1067  // 1067-1082
#define IDC_SLOT_PICTURE_LAST 1082
#define IDC_STATUS_PICTURE 1084
#define IDC_SETTING 1095
#define IDC_STOP 1096
#define IDC_POWER_ENABLE 1097  // QEL_MP: "Test USB"
#define IDC_CARD_INFO 1098
#define IDC_RESET_COUNTER 1113  // QEL_MP: "Test All USB Devices"
#define IDC_CHECK_ONLY 1117
#define IDC_SOUND 1118
#define IDC_DUT_COUNT 1120
#define IDC_TESTER_DATE 1128
#define IDC_TESTER_COUNTER 1129
#define IDC_VIDPID 1130
#define IDC_SETTING_INFO 1150
#define IDC_CLOCK 1151
#define IDC_PN_NOTE 1152
#define IDC_ERROR_LEGEND 1156
#define IDC_SOCKET_FIRST 1158  // 1158-1173
#define IDC_SOCKET_LAST 1173
#define IDC_DUT_GROUP 1192
#define IDC_ERROR_LEGEND_CAPTION 1193
#define IDC_SLOT_FRAME_FIRST 1194  // 1194-1209
#define IDC_SLOT_FRAME_LAST 1209
#define IDC_BIG_COUNTER 1211
#define IDC_HOTKEY_GROUP 1212

// Test USB dialog (QEL_MP).
#define IDC_TEST_ALL 1106
#define IDC_TEST_SELECTED 1107
#define IDC_DEVICE_NUMBER 1110
#define IDC_DEVICE_SPIN 1111

// Device table view.
#define IDC_DEVICE_LIST 3002
#define IDC_DEVICE_SUMMARY 3003

#include "handler_ids.h"

#endif
#include "report_ids.h"
#include "setting_dialogs_ids.h"

/*
 * Plain numbers that tie the selection, password and configuration templates to the code. A
 * control number need only be unique within its own dialog, so some recur: 1120 is both IDC_SEL_PN
 * and IDC_PW_NEW, and 1134 both IDC_SEL_VDT_TO_INI and IDC_CFG_PASSWORD.
 */
#ifndef QEL_SETTING_DIALOGS_IDS_H
#define QEL_SETTING_DIALOGS_IDS_H
// Setting selection, password and configuration dialogs: the templates' and
// controls' numbers of the program's own forms.

#define IDD_CONFIG 137
#define IDD_PASSWORD 147
#define IDD_CHANGE_PASSWORD 148
#define IDD_QEL_SELECT 151
#define IDD_VDT_SELECT 152
#define IDD_INI_SELECT 154

// The selection lists.
#define IDC_SEL_FOLDER 1147
#define IDC_SEL_LIST 1149
#define IDC_SEL_GRID 1153
#define IDC_SEL_LOGO 1182
#define IDC_SEL_COUNT 1157
#define IDC_SEL_SUPERVISOR 1132
#define IDC_SEL_INI_TO_VDT 1133
#define IDC_SEL_VDT_TO_INI 1134
#define IDC_SEL_REFRESH 1135
#define IDC_SEL_PN 1120
#define IDC_SEL_MOUSE 1183

// Password dialogs.
#define IDC_PW_NEW 1120
#define IDC_PW_OLD 1121
#define IDC_PW_CONFIRM 1143

// Configuration dialog.
#define IDC_CFG_VID 1085
#define IDC_CFG_PID 1086
#define IDC_CFG_VENDOR 1087
#define IDC_CFG_PRODUCT 1098
// The four feature numbers are not consecutive (1122, 1124, 1107, 1123), so adding an index to
// IDC_CFG_FEATURE0 reaches the wrong control.
#define IDC_CFG_FEATURE0 1122
#define IDC_CFG_FEATURE1 1124
#define IDC_CFG_FEATURE2 1107
#define IDC_CFG_FEATURE3 1123
#define IDC_CFG_SCAN_TEST 1089
#define IDC_CFG_EVERY_BLOCK 1099
#define IDC_CFG_DEVICE_SIZE 1137
#define IDC_CFG_HIGH 1139
#define IDC_CFG_LOW 1140
#define IDC_CFG_GET_BOUNDARY 1138
#define IDC_CFG_SET_BOUNDARY 1141
#define IDC_CFG_T1 1144
#define IDC_CFG_T1T2 1145
#define IDC_CFG_PASSWORD 1134
#define IDC_CFG_CHANGE_PASSWORD 1136

#endif

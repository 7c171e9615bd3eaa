// Resource ids of the handler links' dialogs.
#ifndef QEL_RES_HANDLER_IDS_H
#define QEL_RES_HANDLER_IDS_H

#define IDD_AUTO_HANDLER_MANAGER 155
#define IDC_HM_LOG 1184
#define IDC_HM_PORT 1185
#define IDC_HM_BAUD 1186
#define IDC_HM_DATA_BITS 1187
#define IDC_HM_PARITY 1188
#define IDC_HM_STOP_BITS 1189
#define IDC_HM_ACTIVE 1125
#define IDC_HM_MANUAL_SELECT 1191

#endif

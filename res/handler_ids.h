// Resource ids of the handler links' dialogs (range 4300-4499).
#ifndef QEL_RES_HANDLER_IDS_H
#define QEL_RES_HANDLER_IDS_H

#define IDD_AUTO_HANDLER_MANAGER 4300
#define IDC_HM_LOG 4301
#define IDC_HM_PORT 4302
#define IDC_HM_BAUD 4303
#define IDC_HM_DATA_BITS 4304
#define IDC_HM_PARITY 4305
#define IDC_HM_STOP_BITS 4306
#define IDC_HM_ACTIVE 4307
#define IDC_HM_MANUAL_SELECT 4308

#endif

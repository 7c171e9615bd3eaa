#pragma once
// Resource ids of the test-result and card-information dialog.
#define IDD_TEST_RESULT 104
#define IDC_RESULT_TEXT 1065
#define IDC_SAVE_TO_FILE 1214

#pragma once
// Resource ids of the test-result and card-information dialog (4500-4699).
#define IDD_TEST_RESULT 4500
#define IDC_RESULT_TEXT 4501
#define IDC_SAVE_TO_FILE 4502

/*
 * Ties each numeric result code to its name and display texts through one constexpr table that is
 * searched by code, not indexed by it. FindResultCode is the lookup beneath ResultCodeName and
 * FormatSummaryLabel, while the two legend functions walk the rows in order and skip those without
 * a legend line. The texts are string literals, so returned pointers stay valid for the whole run
 * and must not be freed. A new code needs both an enumerator and a table row.
 */
#pragma once
// Result codes of a drive's pass: value, name, the operator's legend line and
// the SUMMARY label, kept as one table so the three can never disagree.
#include <cstddef>
#include <cstdint>

// The values leave gaps, such as 30-40 and 45-59. The table repeats them as plain numbers, so
// renumbering an enumerator means changing its row as well.
enum ResultCode : uint8_t {
  // Zero, so a cleared result byte reads as success.
  RESULT_OK = 0,
  // FormatSummaryLabel tests for this code to end its label in tabs.
  RESULT_OVER_CURRENT = 1,
  RESULT_WRITE_PROTECT = 2,
  RESULT_NO_FLASH = 3,
  RESULT_FLASH_NOT_SUPPORTED = 4,
  RESULT_TERMINATED = 5,
  RESULT_CE_SHORTED = 6,
  RESULT_TOO_MANY_BAD_BLOCKS = 7,
  RESULT_BOUNDARY_MISMATCH = 8,
  RESULT_NO_CIS = 9,
  RESULT_WRONG_USB_IDS = 10,
  RESULT_WRONG_VENDOR = 11,
  RESULT_WRONG_PRODUCT = 12,
  RESULT_CLIP_FAILED = 13,
  RESULT_WRONG_FAT = 14,
  RESULT_SUSPEND_CURRENT = 15,
  RESULT_ASIC_TEST_1 = 16,
  RESULT_ASIC_TEST_2 = 17,
  RESULT_ASIC_VERSION = 18,
  // Separate from RESULT_DOS_FORMAT_FAIL (28): this one has a SUMMARY label, while 28 has only a
  // legend line.
  RESULT_DOS_FORMAT = 19,
  RESULT_CAPACITY_MISMATCH = 20,
  RESULT_CLIP_TOO_SMALL = 21,
  RESULT_CLIP_OUT_OF_RANGE = 22,
  RESULT_NOT_RECOGNIZED = 23,
  RESULT_USB11 = 24,
  // Last code with a SUMMARY label; from 26 on the rows hold nullptr there and FormatSummaryLabel
  // returns 0.
  RESULT_PREFORMAT = 25,
  RESULT_RESERVED_BLOCK = 26,
  RESULT_CDROM_TOO_LARGE = 27,
  RESULT_DOS_FORMAT_FAIL = 28,
  RESULT_COPY_TEST = 29,
  // Has a name but no legend line, like 26, 27, 80 and 82, so the operator's list does not explain
  // it.
  RESULT_PAGE_VERIFY = 41,
  RESULT_DEFECT_SCAN = 42,
  RESULT_PLANE_BAD_LIMIT = 43,
  RESULT_NO_BOOT_BLOCK = 44,
  RESULT_ISP_INSTALL = 60,
  RESULT_MP_ISP_INSTALL = 61,
  RESULT_NO_DOWNGRADE_TABLE = 70,
  RESULT_FT_NAND_TEST = 80,
  RESULT_NOT_TURBO = 81,
  RESULT_ERASE_ONLY_DONE = 82,
  // Codes 100-114 carry only a name in the table: no legend line and no SUMMARY label.
  RESULT_T2_NO_DEVICE = 100,
  RESULT_T2_ASIC = 101,
  RESULT_T2_NO_CIS = 102,
  RESULT_T2_VENDOR_ID = 103,
  RESULT_T2_PRODUCT_ID = 104,
  RESULT_T2_VENDOR_WORD = 105,
  RESULT_T2_PRODUCT_WORD = 106,
  RESULT_T2_DEVICE_VID = 107,
  RESULT_T2_DEVICE_PID = 108,
  RESULT_T2_INQUIRY_VENDOR = 109,
  RESULT_T2_INQUIRY_PRODUCT = 110,
  RESULT_T2_CAPACITY_LOW = 111,
  RESULT_T2_CAPACITY_HIGH = 112,
  RESULT_T2_FW_VERSION = 113,
  RESULT_T2_DOS_FORMAT = 114,
  // The highest value a uint8_t can hold, so a further code has to go into one of the gaps below
  // it.
  RESULT_NOT_SUPPORTED = 255,
};

// A nullptr legend or summary is a normal state, not an error, so code that prints either must
// test it first.
struct ResultCodeInfo {
  uint8_t code;
  // Set in every row, so nullptr from ResultCodeName can only mean an unknown code.
  const char* name;     // "RESULT_..."
  const char* legend;   // line of the operator's legend list; nullptr = no line
  const char* summary;  // SUMMARY label text (codes 0-25 only); nullptr = none
};

// In legend order (which is code order).
inline constexpr ResultCodeInfo kResultCodes[] = {
    {0, "RESULT_OK", "0 -   O.K (No Error)", "O.K (No Error)"},
    {1, "RESULT_OVER_CURRENT", "1 -   Operating Mode Current is abnormal (> 100mA)", "Operating Current > 100mA"},
    {2, "RESULT_WRITE_PROTECT", "2 -   Write-Protect switch is turned on.", "Write-Protect switch is turned on"},
    {3, "RESULT_NO_FLASH", "3 -   No flash chips on board.", "No flash chips on board"},
    {4, "RESULT_FLASH_NOT_SUPPORTED", "4 -   The flash chips are not supported.", "The flash chips are not supported"},
    {5, "RESULT_TERMINATED", "5 -   Process is terminated.", "Process is terminated"},
    {6, "RESULT_CE_SHORTED", "6 -   Some CEs are shorted together", "Some CEs are shorted together"},
    {7, "RESULT_TOO_MANY_BAD_BLOCKS", "7 -   Too many bad blocks.", "Too many bad blocks"},
    {8, "RESULT_BOUNDARY_MISMATCH", "8 -   Disk capacity is mismatched with the setting of \"Boundary Check\".",
     "Disk capacity is mismatched"},
    {9, "RESULT_NO_CIS", "9 -   CIS block is not found.", "CIS block is not found"},
    {10, "RESULT_WRONG_USB_IDS", "10 - Wrong USB IDs (VID ,PID).", "Wrong USB IDs (VID,PID)"},
    {11, "RESULT_WRONG_VENDOR", "11 - Wrong vendor name.", "Wrong vendor name"},
    {12, "RESULT_WRONG_PRODUCT", "12 - Wrong product name.", "Wrong product name"},
    {13, "RESULT_CLIP_FAILED", "13 - Disk capacity is not clipped successfully.",
     "Disk capacity is not clipped successfully"},
    {14, "RESULT_WRONG_FAT", "14 - Wrong FAT", "Wrong FAT"},
    {15, "RESULT_SUSPEND_CURRENT", "15 - Suspend Current test is failed.", "Suspend Current test is failed"},
    {16, "RESULT_ASIC_TEST_1", "16 - ASIC test error 1", "ASIC test error 1"},
    {17, "RESULT_ASIC_TEST_2", "17 - ASIC test error 2", "ASIC test error 2"},
    {18, "RESULT_ASIC_VERSION", "18 - ASIC version is not same as the definition file(INI).",
     "ASIC version is not correct"},
    {19, "RESULT_DOS_FORMAT", "19 - DOS Format Error", "DOS Format Error"},
    {20, "RESULT_CAPACITY_MISMATCH", "20 - The device capacity mismatch setting",
     "The device capacity mismatch setting"},
    {21, "RESULT_CLIP_TOO_SMALL", "21 - Device capacity not adequate to CLIP",
     "Device capacity not adequate to CLIP"},
    {22, "RESULT_CLIP_OUT_OF_RANGE", "22 - The CLIP value is over range", "The CLIP value is over range"},
    {23, "RESULT_NOT_RECOGNIZED", "23 - Disk not been recognized", "Disk not been recognized"},
    {24, "RESULT_USB11", "24 - Disk connect at the speed of USB 1.1", "Disk connect at the speed of USB 1.1"},
    {25, "RESULT_PREFORMAT", "25 - Preformat Error (Boot,Info,Relink block write Error)", "Preformat Error"},
    {26, "RESULT_RESERVED_BLOCK", nullptr, nullptr},
    {27, "RESULT_CDROM_TOO_LARGE", nullptr, nullptr},
    {28, "RESULT_DOS_FORMAT_FAIL", "28 - DOS format fail.", nullptr},
    {29, "RESULT_COPY_TEST", "29 - COPY TEST fail.", nullptr},
    {41, "RESULT_PAGE_VERIFY", nullptr, nullptr},
    {42, "RESULT_DEFECT_SCAN", "42 - Original Defect Scan Fail.", nullptr},
    {43, "RESULT_PLANE_BAD_LIMIT", "43 - Max BAD block found of one plane.", nullptr},
    {44, "RESULT_NO_BOOT_BLOCK", "44 - No available boot block.", nullptr},
    {60, "RESULT_ISP_INSTALL", "60 - ISP code install fail.", nullptr},
    {61, "RESULT_MP_ISP_INSTALL", "61 - MP ISP code install fail.", nullptr},
    {70, "RESULT_NO_DOWNGRADE_TABLE", "70 - Downgrade Defect Table not found.", nullptr},
    {80, "RESULT_FT_NAND_TEST", nullptr, nullptr},
    {81, "RESULT_NOT_TURBO", "81 - Not Turbo mode chip.", nullptr},
    {82, "RESULT_ERASE_ONLY_DONE", nullptr, nullptr},
    {100, "RESULT_T2_NO_DEVICE", nullptr, nullptr},
    {101, "RESULT_T2_ASIC", nullptr, nullptr},
    {102, "RESULT_T2_NO_CIS", nullptr, nullptr},
    {103, "RESULT_T2_VENDOR_ID", nullptr, nullptr},
    {104, "RESULT_T2_PRODUCT_ID", nullptr, nullptr},
    {105, "RESULT_T2_VENDOR_WORD", nullptr, nullptr},
    {106, "RESULT_T2_PRODUCT_WORD", nullptr, nullptr},
    {107, "RESULT_T2_DEVICE_VID", nullptr, nullptr},
    {108, "RESULT_T2_DEVICE_PID", nullptr, nullptr},
    {109, "RESULT_T2_INQUIRY_VENDOR", nullptr, nullptr},
    {110, "RESULT_T2_INQUIRY_PRODUCT", nullptr, nullptr},
    {111, "RESULT_T2_CAPACITY_LOW", nullptr, nullptr},
    {112, "RESULT_T2_CAPACITY_HIGH", nullptr, nullptr},
    {113, "RESULT_T2_FW_VERSION", nullptr, nullptr},
    {114, "RESULT_T2_DOS_FORMAT", nullptr, nullptr},
    {255, "RESULT_NOT_SUPPORTED", "255 - This controller is not supported.", nullptr},
};
// Counts all 56 rows, including those with only a name. The legend list is shorter, 36 lines, so
// size it with ResultLegendCount instead.
inline constexpr size_t kResultCodeCount = sizeof(kResultCodes) / sizeof(kResultCodes[0]);

// Row of a code; nullptr for a value the system never produces.
constexpr const ResultCodeInfo* FindResultCode(uint8_t code) {
  // Position and code part company after 29: code 41 sits at index 30, so indexing by code would
  // give a wrong row or run past the end. If two rows shared a code, the first would win.
  for (const ResultCodeInfo& r : kResultCodes)
    if (r.code == code) return &r;
  // Reached for values in the gaps, such as 30 or 200; test the result before dereferencing it.
  return nullptr;
}
// "RESULT_..." or nullptr.
constexpr const char* ResultCodeName(uint8_t code) {
  const ResultCodeInfo* r = FindResultCode(code);
  return r ? r->name : nullptr;
}

// The operator's legend list (control 1156), in its order.
size_t ResultLegendCount();
// The index counts legend lines from 0, not codes: the last valid one is 35, which gives the line
// of code 255.
const char* ResultLegendAt(size_t index);  // nullptr past the end

// Exclusive bound, checked before the table lookup. Raising it is not enough to label another
// code; its row must also get a summary text.
constexpr size_t kSummaryLabelCount = 26;  // codes 0-25
// The longest label is that of code 13: 4 characters of number plus 41 of text make 45, leaving
// two blanks. A text beyond the width would not be cut but would shift what follows it.
constexpr size_t kSummaryLabelWidth = 47;
// Writes the SUMMARY label of codes 0-25 ("NN. text" padded with blanks to
// 47 characters; code 1 ends in five tabs instead). Returns the length, or 0
// when the code has no label or the buffer is too small.
size_t FormatSummaryLabel(uint8_t code, char* out, size_t outSize);

#pragma once
// Two on-flash records that let a produced drive carry its own production
// history, shared by the classes that keep them (CK470Byte, CK430Byte and
// CK430ParallelByte):
//  - the SETTING page: the preformat options and the first 1536 bytes of the
//    production settings, exactly as held in memory for this drive, which the
//    controller firmware reads; and the raw copy of the setting INI;
//  - the old form of the error-message area: a page of sixteen 128-byte
//    result lines in the CE 0 sorting-table block, one line per Format.
// The program writes these records and never reads them back.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/sys_page.h"

class CFlashDrive;

namespace qel {

// A 2 KB system page as the page commands carry it: 2048 data bytes and a
// 512-byte spare area whose first 64 bytes are four 16-byte slots.
constexpr uint32_t SYS_PAGE_DATA = 2048;

// Spare marks of a system page: slot 0 = a (little-endian) and 0xF0; slots
// 1-3 = b and the XOR of its two bytes. The other spare bytes keep what the
// buffer held.
void FillSpare(uint8_t* page2560, uint16_t a, uint16_t b);

#pragma pack(push, 1)
struct SettingPage {
  uint8_t preformatOptions[PREFORMAT_OPTIONS_SIZE];  // 0
  uint8_t fill[384];                                 // 128: 0xFF
  uint8_t mpSettings[MP_SETTINGS_FLASH_BYTES];       // 512: begins with the record size
};
#pragma pack(pop)
static_assert(sizeof(SettingPage) == SYS_PAGE_DATA);
static_assert(offsetof(SettingPage, fill) == 128);
static_assert(offsetof(SettingPage, mpSettings) == 512);

// Spare value of the SETTING, boot and page-order pages.
constexpr uint16_t SETTING_PAGE_SPARE = 128;

// The SETTING page of one drive (data and spare) from that drive's own
// copies of the two records.
void BuildSettingPage(const PreformatOptions& options, const MpSettings& settings, uint8_t* page2560);

// The first 2048 bytes of the setting INI as stored on disk, 0xFF after a
// shorter file, into data2048. False when the file does not open (nothing
// changed then).
bool ReadSettingIniCopy(const std::string& path, uint8_t* data2048);

// ---- the old-form error-message area
constexpr uint32_t ERROR_MSG_SLOTS = 16;
constexpr uint32_t ERROR_MSG_SLOT_SIZE = 128;
// The area's page in the CE 0 sorting-table block.
constexpr uint32_t ERROR_MSG_PAGE = 10;

#pragma pack(push, 1)
struct ErrorMsgAreaOld {
  char slots[ERROR_MSG_SLOTS][ERROR_MSG_SLOT_SIZE];  // first byte 0xFF: free
};
#pragma pack(pop)
static_assert(sizeof(ErrorMsgAreaOld) == SYS_PAGE_DATA);

// "QEL_MP(V2.173) <time>, ### Err:<code> <message> ###", cut to fit a slot
// with its NUL.
std::string ErrorMsgLine(uint8_t code, const char* message, const std::tm& when);
// Puts the line into the first free slot of the page's data; the slot index,
// or -1 when every slot is used (the page is then unchanged).
int AppendErrorMsgLine(uint8_t* data2048, const std::string& line);

// StoreErrorMsg of the classes that keep the old-form area, one behaviour:
// sets the drive's result code, logs the message and, when a sorting table
// was found, adds the line to page `areaPage` of the CE 0 sorting-table
// block (page addresses are (block x pagesPerBlock + page) x sectorsPerPage).
// 1 when the page was written; 0 without a table, after a failed read, with
// no free slot or a failed write.
int StoreErrorMsgOldForm(CFlashDrive& d, uint8_t code, const char* message, uint32_t areaPage,
                         uint32_t sectorsPerPage);

}  // namespace qel

#pragma once
// What the production worker checks and writes outside the drive classes:
// whether the flash chips suit the chosen FLASH_OP mode, whether the flash
// gives the capacity class [OEM] Nickname names, and the rewrite of the CIS
// page after a successful Format (identity, clip, USB strings, serial
// number, the BACKUP copy).
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "app/run_state.h"

class CFlashDrive;

namespace qel::run {

// FLASH_OP modes.
enum : uint8_t {
  FLASH_OP_NONE = 0,
  FLASH_OP_MLC41 = 1,
  FLASH_OP_ALL123 = 2,
  FLASH_OP_MLC42TSB = 3,
  FLASH_OP_MLC43TSBID = 4,
  FLASH_OP_TSB90NM = 5,
  FLASH_OP_ALLTSBFLASH = 6,
};

// Pure forms over a 512-byte FlashIdTable reply.
bool FlashSupported(uint8_t mode, uint8_t chipCode, const uint8_t* table512);
uint32_t CapacityFromFlashIds(uint8_t chipCode, const uint8_t* table512);

// 1 supported, 0 not (reads the drive's flash IDs).
int CheckFlashSupport(DutRecord* record);
// 1 when [OEM] Nickname's capacity code equals what the flash IDs give.
int CheckCapacityCode(DutRecord* record);

// Toshiba naming of the CIS rewrite: the model word, the short word and the
// product ID for a mode, CE 0's ID bytes and the page's flash block count.
struct ToshibaName {
  const char* shortWord;  // "064M" ...; the model word is "THNU2" followed by it
  uint16_t pid;
};
bool ToshibaNaming(uint8_t mode, uint8_t chipCode, const uint8_t* table512, uint32_t flashBlocks, ToshibaName* out);

// The page edits of the rewrite that need no device (steps 3-7 without the
// serial number): identity, Toshiba block, clip, feature byte, INQUIRY
// block and the vendor and product descriptors. Returns the result code: 0,
// or 21 / 22 for a clip that does not fit (the log line in *message).
struct CisEditInputs {
  uint8_t chipCode = 0;
  uint8_t slot = 0;
  uint32_t slotPassCount = 0;
  std::tm localTime{};
  const uint8_t* flashIds = nullptr;  // 512 bytes
};
uint8_t EditCisPage(uint8_t* page2048, const CisEditInputs& in, const char** message);
// Step 7's serial descriptor after the vendor and product descriptors:
// returns the serial text written (empty in the loop test).
std::string WriteSerialDescriptor(uint8_t* page2048, uint8_t chipCode, int slot, const std::tm& localTime);

// CIS page pieces the CIS rewrites share. The INQUIRY block at 512 (vendor
// blank-padded to 8, product to 16) and its copy at 640.
void PutInquiryBlock(uint8_t* page2048, std::string_view vendor, std::string_view product);
// "USBC", the language descriptor and the vendor and product string
// descriptors from 768; returns the offset after them.
size_t PutVendorProductDescriptors(uint8_t* page2048, std::string_view vendor, std::string_view product);
// One more string descriptor at `at`, cut to the descriptor area; returns
// the offset after it.
size_t PutStringDescriptor(uint8_t* page2048, size_t at, std::string_view text);
// The copy of a written page in the BACKUP block the page names (nothing
// when it names none); a failure is logged in the record's report.
void RefreshCisBackupCopy(CFlashDrive& drive, const uint8_t* page2048, DutRecord* record);

// After every successful Format of a chip outside 0xB0-0xCF. 1 done (also
// for 0x77 and 0x78, which keep their page), 0 after a failure it has shown
// with ShowDutResult.
int RewriteCisBlock(DutRecord* record);

}  // namespace qel::run

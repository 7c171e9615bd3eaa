#pragma once
// The controllers' vendor command vocabulary: operation code 0xFF with a
// sub-command in byte 1; sub-command 0x03 reaches the flash with an
// operation in byte 2. Also the two replies that identify a drive.
#include <cstddef>
#include <cstdint>

constexpr uint8_t VENDOR_OPCODE = 0xFF;

enum VendorCommand : uint8_t {
  VC_GET_STATUS = 0x01,
  VC_GET_ASIC_INFO = 0x02,
  VC_FLASH_ACCESS = 0x03,
  VC_SET_STATUS = 0x04,
  VC_READ_ROM = 0x06,
  VC_SET_LED = 0x08,
  VC_WRITE_PAGES = 0x09,
  VC_READ_PAGES = 0x0A,
  VC_PARTITION_TOTAL = 0x0C,
  VC_PARTITION_START = 0x0E,
  VC_READ_RAM = 0x11,
  VC_WRITE_RAM = 0x12,
  VC_SET_TEST_STATE = 0x14,
  VC_WRITE_PASSWORD_TIP = 0x1A,
  VC_READ_CIS = 0x1B,
  VC_WRITE_CIS = 0x1C,
  VC_RESET = 0x1D,
  VC_SET_ACCESS_MODE = 0x1F,
  VC_WRITE_PAGE_4K = 0x22,
  VC_READ_PAGE_4K = 0x23,
  VC_WRITE_BIG_PAGE = 0x24,
  VC_READ_BIG_PAGE = 0x25,
  VC_ERASE_BIG_BLOCK = 0x26,
  VC_SCAN_ERASE_BLOCKS = 0x28,
  VC_VENDOR_MODE_OFF = 0x2B,
  VC_VENDOR_MODE_ON = 0x2C,
  VC_START_ISP = 0x2D,
  VC_WRITE_SECURE_BLOCK = 0x31,
  VC_SELECT_AREA = 0x33,
  VC_DOWNLOAD_ISP = 0x50,
  VC_PORT_TAG = 0x51,
  VC_GET_ISP_VERSION = 0x62,
  VC_PORT_TAG_ALT = 0x69,
  VC_TESTER_STATUS = 0x81,
  VC_TESTER_OUTPUT = 0x82,
  VC_TESTER_BUTTON = 0x83,
  VC_PARAM_PACKET = 0xA0,
  VC_SET_TIMING = 0xAF,
};

enum FlashAccessOp : uint8_t {
  FA_READ_SECTOR = 0x61,        // 'a'; 0x74 't' is the other variant
  FA_READ_SECTOR_T = 0x74,
  FA_WRITE_PAGE_2K = 0x62,      // 'b'; 0x63 'c' is the other variant
  FA_WRITE_PAGE_2K_C = 0x63,
  FA_ERASE_BLOCK = 0x66,
  FA_READ_FLASH_ID = 0x68,
  FA_READ_EXTENDED_ID = 0x7A,
  FA_SET_FLASH_MODE = 0x7B,
  FA_FW_SCAN_BLOCKS = 0x7C,
  FA_WRITE_SECTOR = 0x80,       // 0x81 is the other variant
  FA_WRITE_SECTOR_81 = 0x81,
  FA_READ_PAGE_PAIR = 0xD0,     // 0xD1 is the other variant
  FA_READ_PAGE_PAIR_D1 = 0xD1,
  FA_WRITE_PAGE_PAIR = 0xD2,    // 0xD3 is the other variant
  FA_WRITE_PAGE_PAIR_D3 = 0xD3,
  FA_ERASE_BLOCK_PAIR = 0xD4,
  FA_BOARD_OUTPUT = 0xE0,
  FA_BOARD_INPUT = 0xE1,
};

// Command-block byte positions of the vendor commands.
namespace cdb {
constexpr size_t kOpcode = 0;
constexpr size_t kSub = 1;
constexpr size_t kFlashOp = 2;     // VC_FLASH_ACCESS operation
constexpr size_t kFlashArg = 3;    // byte 3 of a flash operation (1 = normal, 0 for ID reads)
constexpr size_t kSector = 4;      // old-generation sector address (24 bits LE, or 32 bits LE)
constexpr size_t kSectorB = 8;     // chip B sector address of the pair commands
constexpr size_t kPageFlag = 2;    // VC_READ_PAGES / VC_WRITE_PAGES flag
constexpr size_t kPageCount = 3;   // sector count
constexpr size_t kRamHigh = 2;     // VC_READ_RAM: 1 when address >= 0x1000
constexpr size_t kRamAddress = 3;  // address low, high (LE16)
constexpr size_t kScanFirst = 3;   // FA_FW_SCAN_BLOCKS first block (LE16)
constexpr size_t kScanCount = 5;   // block count, 256 sent as 0
constexpr size_t kScanMode = 6;
}  // namespace cdb

#pragma pack(push, 1)
// Reply of VC_GET_ASIC_INFO.
struct AsicInfo {
  uint8_t chipCode;      // 0
  uint8_t options;       // 1
  uint8_t speedLow;      // 2: 'H' at high speed, chip codes up to 0x70
  uint8_t reserved3;     // 3
  uint8_t vendorId[2];   // 4-5 LE
  uint8_t productId[2];  // 6-7 LE
  uint8_t reserved8[2];  // 8-9
  uint8_t speedHigh;     // 10: 'H' at high speed, chip codes above 0x70
  uint8_t reserved11[5]; // 11-15
};

// Reply of FA_READ_FLASH_ID: 8 chip-enable entries whose layout depends on
// the chip code, and the flash bus marker at bytes 48-49.
struct FlashIdTable {
  uint8_t bytes[48];
  uint8_t busMarker[2];  // 48-49
  uint8_t rest[462];
};
#pragma pack(pop)
static_assert(sizeof(AsicInfo) == 16);
static_assert(offsetof(AsicInfo, options) == 1);
static_assert(offsetof(AsicInfo, speedLow) == 2);
static_assert(offsetof(AsicInfo, vendorId) == 4);
static_assert(offsetof(AsicInfo, productId) == 6);
static_assert(offsetof(AsicInfo, speedHigh) == 10);
static_assert(sizeof(FlashIdTable) == 512);
static_assert(offsetof(FlashIdTable, busMarker) == 48);

constexpr size_t FLASH_ID_TABLE_SIZE = 512;
constexpr size_t FLASH_ID_MARKER_OFFSET = 48;
constexpr uint8_t MARK_BYTE_MODE[2] = {0x55, 0xAA};
constexpr uint8_t MARK_PARALLEL_MODE[2] = {0xAA, 0x55};

// Sizes of the old-generation flash transfers.
constexpr uint32_t SECTOR_WITH_SPARE_SIZE = 1024;  // one sector and its spare area
constexpr uint32_t PAGE_2K_TRANSFER_SIZE = 2560;   // 2048 data + 512 spare area
constexpr uint32_t PAGE_4K_TRANSFER_SIZE = 4608;   // 8 data sectors + one spare sector
constexpr uint32_t PAGE_PAIR_TRANSFER_SIZE = 4608; // one page of each chip, interleaved
constexpr uint32_t CIS_PAGE_SIZE = 2048;

// ReadCis result when the controller keeps no CIS this way (family 0xB0):
// the buffer is zeroed and nothing was read. Not a failure.
constexpr int CIS_NOT_READ = 2;

// Bytes VC_READ_PAGES / VC_WRITE_PAGES move for n sectors: every 4 sectors
// (one 2 KB page) are followed by a 512-byte spare area.
constexpr uint32_t PageTransferSize(uint32_t sectors) { return (sectors + sectors / 4) * 512; }

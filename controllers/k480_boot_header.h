#pragma once
// The K480 system-block header: what the controller reads first from each
// boot block (16 copies at the start of the boot page), and the page map
// that places the system pages inside a block.
#include <cstddef>
#include <cstdint>

constexpr uint8_t BOOT_BLOCK_SIGNATURE[4] = {0x5A, 0xA5, 0xA5, 0x5A};
constexpr size_t BOOT_HEADER_SIZE = 64;

// Slots of the page map the system area uses.
enum K480Slot : int {
  K480_SLOT_BOOT = 0,
  K480_SLOT_BOOT_SECOND_HALF = 3,
  K480_SLOT_TABLES = 4,  // 4-19: zone-table pages 0-15
  K480_SLOT_ISP1 = 20,
  K480_SLOT_ISP2 = 21,
  K480_SLOT_ISP3 = 22,
  K480_SLOT_ISP4 = 23,
  K480_SLOT_HID = 24,
  K480_SLOT_EXTRA_ISP = 25,
  K480_SLOT_DEFECT_SIGNATURE = 30,  // or the first half of the BACKUP table
  K480_SLOT_BACKUP2 = 31,
  K480_SLOT_ERROR_MSG = 40,
};

#pragma pack(push, 1)
// The 64 bytes as stored; multi-byte values big-endian.
struct BootBlockHeaderRecord {
  uint8_t signature[4];      // 0
  uint8_t clusterAlign;      // 4
  uint8_t windowCount;       // 5
  uint8_t constant12;        // 6
  uint8_t zero7;             // 7
  uint8_t slot3Page;         // 8
  uint8_t fatHint;           // 9
  uint8_t ceMode;            // 10
  uint8_t flags;             // 11
  uint8_t thisBlock[4];      // 12
  uint8_t partnerBlock[4];   // 16
  uint8_t slot20Page;        // 20
  uint8_t maxWindows[2];     // 21
  uint8_t windowParam;       // 23
  uint8_t planeWays;         // 24
  uint8_t pagesPerBlock;     // 25
  uint8_t slot21Page;        // 26
  uint8_t slot22Page;        // 27
  uint8_t rootEntry[6];      // 28
  uint8_t featureFlags;      // 34
  uint8_t hidByte;           // 35
  uint8_t zero36;            // 36
  uint8_t id36Byte;          // 37
  uint8_t id4Mode;           // 38
  uint8_t id5;               // 39
  uint8_t power;             // 40
  uint8_t slot23Page;        // 41
  uint8_t hidPage;           // 42
  uint8_t id43Cap;           // 43
  uint8_t optionBytes[4];    // 44
  uint8_t tablePages[16];    // 48
};
#pragma pack(pop)
static_assert(sizeof(BootBlockHeaderRecord) == BOOT_HEADER_SIZE);
static_assert(offsetof(BootBlockHeaderRecord, slot3Page) == 8);
static_assert(offsetof(BootBlockHeaderRecord, thisBlock) == 12);
static_assert(offsetof(BootBlockHeaderRecord, partnerBlock) == 16);
static_assert(offsetof(BootBlockHeaderRecord, maxWindows) == 21);
static_assert(offsetof(BootBlockHeaderRecord, rootEntry) == 28);
static_assert(offsetof(BootBlockHeaderRecord, featureFlags) == 34);
static_assert(offsetof(BootBlockHeaderRecord, id4Mode) == 38);
static_assert(offsetof(BootBlockHeaderRecord, id43Cap) == 43);
static_assert(offsetof(BootBlockHeaderRecord, tablePages) == 48);

// The header as the writers fill it. The constructor is the reset: every
// field 0, both addresses 0, the table of zone-table pages 0xFF.
struct BootBlockHeader {
  uint8_t clusterAlign = 0;
  uint8_t windowCount = 0;
  uint8_t constant12 = 0;
  uint8_t fatHint = 0;
  uint8_t ceMode = 0;
  uint8_t id4Mode = 0;
  uint8_t id5 = 0;
  uint8_t power = 0;
  uint8_t slot23Page = 0;
  uint8_t flags = 0;
  uint8_t id43Cap = 0;
  uint8_t hidPage = 0;
  uint8_t extraIspPage = 0;  // slot 25: kept here, written into ISP part 1 instead
  int64_t thisBlock = -1;    // page address of this boot block; -1 until allocated
  uint32_t partnerBlock = 0;
  uint8_t slot20Page = 0;
  uint16_t maxWindows = 0;
  uint8_t windowParam = 0;
  uint8_t planeWays = 0;
  uint8_t pagesPerBlock = 0;
  uint8_t slot21Page = 0;
  uint8_t slot22Page = 0;
  uint8_t rootEntry[6] = {};
  uint8_t tablePages[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t featureFlags = 0;
  uint8_t hidByte = 0;
  uint8_t id36Byte = 0;
  uint8_t slot3Page = 0;
  uint8_t optionBytes[4] = {};  // bytes 44-47: 0 unless a class sets them

  bool HasBootBlock() const { return thisBlock >= 0; }
  // The 64 stored bytes; a header without a boot block stores address 0.
  void Serialize(uint8_t out[BOOT_HEADER_SIZE]) const;
};

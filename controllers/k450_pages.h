#pragma once
// The K450 system area's fixed rules as plain functions: the page buffer
// form, the spare marks, the sizing rules, the FF 28 parameter block, the
// boot pages, the W.Table and directory pages, the CIS pages and the ISP
// file-name rule. The drive class fills them in from its own state.
#include <cstdint>
#include <string>

namespace qel::k450 {

// A page on the wire: the 512-byte spare area first (four 16-byte slots at
// 0, 16, 32, 48), then the data.
constexpr uint32_t SPARE = 512;
constexpr uint32_t PAGE_DATA = 2048;
constexpr uint32_t PAGE_BUFFER = SPARE + PAGE_DATA;  // 2560
constexpr uint32_t PAGE4K_BUFFER = SPARE + 4096;     // 4608
constexpr uint32_t ISP_FILE_CODE = 32768;           // controller code: 8 chunks of 4 KB
constexpr uint32_t ISP_CHUNK = 4096;
constexpr uint32_t MP_ISP_OFFSET = 0x7000;
constexpr uint32_t ISP_PAGE_ENTRY = 16;   // pageTable entries 16-23 hold the code
constexpr uint32_t ERROR_MSG_ENTRY = 28;  // entries 28-31 of the BACKUP block hold the record
constexpr uint32_t SCAN_CHUNK = 256;      // blocks per FF 28 call
constexpr uint32_t CIS_BACKUP = 393;
constexpr uint32_t CIS_MAX_LBA = 385;

// Slot 0 = a (little-endian) and 0xF0; slot 1 = b and 0; slots 2-3 zero.
void FillSpare(uint8_t* spare, uint16_t a, uint16_t b);
// The smallest i (0..64) with x <= 2^i; 0 when none.
uint8_t CeLog2(uint64_t x);

// ---- sizing of the low-level format
uint32_t ReservedBlocks(uint32_t total, uint32_t extra);
uint32_t BadAllowance(bool toshibaOrHynix, uint32_t total);

// ---- FF 28 parameter block (2048 bytes)
enum class FlashKind : uint8_t { SamsungIntelMicron, HynixSt, Other };
void BuildScanBlock(uint8_t* out2048, FlashKind kind, uint8_t ce, uint16_t start, uint16_t count,
                    uint32_t sectorsPerPage, uint32_t pagesPerBlock);
void BuildEraseBlock(uint8_t* out2048, uint8_t ce, uint16_t start, uint16_t count, uint32_t pagesPerBlock,
                     const uint8_t* mapBytes, uint32_t mapByteCount);

// ---- boot pages (2048 data bytes each)
struct BootGeometry {
  uint32_t blocksPerCe = 0;
  uint32_t pagesPerBlock = 0;
  uint32_t sectorsPerPage = 0;
  uint16_t root[2] = {0xFFFF, 0xFFFF};
  uint32_t rootAddress[2] = {0, 0};  // CE-page address of page 0 of each ROOT block
};
struct BootSystem {
  char ispTag = 0;        // the character after the first '-' of the ISP path
  uint8_t version[2] = {};
  uint8_t windows = 0;
  uint8_t lastPairs = 0;
  uint16_t root[2] = {0xFFFF, 0xFFFF};
  uint16_t dirBlock = 0xFFFF, spareBlock = 0xFFFF, singleBlock = 0xFFFF, cisBlock = 0xFFFF;
  uint8_t alignment = 0;
  uint8_t ceSetting = 0;
  uint8_t id4 = 0;
  int32_t id32 = -1;
  uint8_t id5 = 0;
  bool noCacheProgram = false;
  uint32_t actl = 0;
};
void BuildPageA(uint8_t* data2048, const uint8_t* pageTable64, uint8_t firstPage);
void BuildPageB(uint8_t* data2048, const BootGeometry& g, const uint8_t* pageTable64);
void BuildPageC(uint8_t* data2048, const BootSystem& s);
// Page C bytes 3-4 from the ISP version text ("123" -> 0x01, 0x23).
void IspVersionBytes(const char* text, uint8_t* out2);
// Page C byte 70: ID0 as the setting INI gives it (not the stored code).
uint8_t CeSettingByte(int32_t id0, bool toshiba, uint32_t ceCount);
// The ID0 key's value back from the code the loader stores (0: none).
int32_t Id0FromCode(uint8_t code);

// ---- tables
void BuildDirectoryPage(uint8_t* data2048, const uint16_t* dtables, uint32_t windows, uint16_t e0, uint16_t e1);
void BuildWTablePage(uint8_t* data2048, uint32_t pagesPerBlock, const uint16_t* sparePairs34, uint32_t windows);

// ---- ISP file-name rule
struct FlashMakers {
  bool samsung = false, intelOrMicron = false, toshibaOrPsc = false, hynixOrSt = false;
};
bool IspFileNameFits(const std::string& path, const FlashMakers& m, uint32_t ceCount);

// ---- CIS pages
struct CisIdentity {
  uint16_t vid = 0, pid = 0;
  bool stringDescriptors = false;
  uint8_t maxRetry = 0;
  uint32_t maxLba = 0;
  uint8_t ledPeriod = 0, ledDuty = 0;
  uint32_t backupAddress = 0;
  uint32_t errorMsgAddress = 0;
  std::string vendor;   // 8 characters as the setting holds them
  std::string product;  // 16 characters
  std::string serial;
};
void BuildCisPage0(uint8_t* data2048, const CisIdentity& id);
void BuildCisPage1(uint8_t* data2048, const CisIdentity& id);

}  // namespace qel::k450

#pragma once
// The CIS page every old-generation controller reads at power-on: flash
// geometry, where the BACKUP block lies, option bytes and the tool text.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

class CFlashDrive;

namespace qel {

#pragma pack(push, 1)
struct CisPage {
  char signature[4];            // 0: "USBC"
  uint8_t zero4[296];           // 4
  uint8_t secureMarker[4];      // 300
  uint8_t publicSize[4];        // 304
  uint8_t pad308[8];            // 308
  uint8_t stringDesc;           // 316
  uint8_t pad317;               // 317
  uint8_t unitMarker[4];        // 318
  uint8_t firstUnitSize[4];     // 322
  uint8_t pad326;               // 326
  uint8_t one327;               // 327
  uint8_t pad328[8];            // 328
  uint8_t retryCount;           // 336
  uint8_t pad337[10];           // 337
  uint8_t hidEnable;            // 347
  uint8_t pad348[7];            // 348
  uint8_t sizeValue[4];         // 355
  uint8_t pad359[26];           // 359
  uint8_t dataValue[4];         // 385: cisDataValue LE
  uint8_t id21;                 // 389
  uint8_t highPower;            // 390
  uint8_t ledPeriod;            // 391
  uint8_t ledDuty;              // 392
  uint8_t backupBlock[4];       // 393: LE, FF FF FF FF = none
  uint8_t geometryKind;         // 397: 4 for chips 0x83/0x87
  uint8_t geometry[8];          // 398: "4602" + flashBlocks, or four BE16 words
  uint8_t pagesPerBlockA[2];    // 406
  uint8_t cdrom;                // 408
  uint8_t pad409;               // 409
  char tag[4];                  // 410: "4602"
  uint8_t flashBlocks[4];       // 414
  uint8_t systemBlock1[2];      // 418
  uint8_t systemBlock2[2];      // 420
  uint8_t pagesPerBlock[2];     // 422
  uint8_t pageSizeCode[2];      // 424
  uint8_t pad426[70];           // 426
  uint8_t customer[16];         // 496
  uint8_t text[1536];           // 512: tool text, 0xFF after it
};
#pragma pack(pop)
static_assert(sizeof(CisPage) == 2048);
static_assert(offsetof(CisPage, stringDesc) == 316);
static_assert(offsetof(CisPage, hidEnable) == 347);
static_assert(offsetof(CisPage, dataValue) == 385);
static_assert(offsetof(CisPage, backupBlock) == 393);
static_assert(offsetof(CisPage, geometryKind) == 397);
static_assert(offsetof(CisPage, pagesPerBlockA) == 406);
static_assert(offsetof(CisPage, tag) == 410);
static_assert(offsetof(CisPage, flashBlocks) == 414);
static_assert(offsetof(CisPage, pageSizeCode) == 424);
static_assert(offsetof(CisPage, customer) == 496);
static_assert(offsetof(CisPage, text) == 512);

struct CisInputs {
  uint8_t chipCode = 0;
  uint32_t cisDataValue = 0;
  int32_t backupBlock = -1;
  uint32_t flashBlocks = 0;
  uint16_t systemBlock1 = 0, systemBlock2 = 0;
  uint16_t pagesPerBlock = 0;
  uint16_t pageSizeCode = 4;
  uint16_t geometryWords[4] = {};  // chips 0x83/0x87
  bool stringDescEnable = false;
  bool hidEnable = false;
  bool id21Bit0 = false;
  uint8_t highPower = 0;
  uint8_t ledPeriod = 0, ledDuty = 0;
  std::string customerString;      // at most 16 characters used
  bool mpBuild = false;            // "QEL_MP" rather than "QEL_KLN2"
  std::tm localTime{};
};

void BuildCisPage(const CisInputs& in, uint8_t* page2048);
// The inputs of a drive from its fields and the settings.
CisInputs CisInputsOf(const CFlashDrive& d, const uint16_t* geometryWords);
// Builds and writes the page; 0 with code 25 when the write failed.
int CreateCis(CFlashDrive& d, const uint16_t* geometryWords = nullptr);

}  // namespace qel

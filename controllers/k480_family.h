#pragma once
// The layer the K480-family drive classes (chip codes 0xB0-0xB8) share: the
// 8 KB page form and its commands, vendor mode, the controller's info pages,
// the MP code download and remount, the good-block map of up to eight CEs,
// the LUN split, the error-message record, and the system-block header every
// class fills with its own values. CK480Byte (and the classes that follow
// its flow) derive from it.
#include <cstdint>
#include <cstring>

#include "controllers/k480_boot_header.h"
#include "drive/flash_drive.h"

constexpr uint32_t K480_PAGE_DATA = 8192;
constexpr uint32_t K480_PAGE_SPARE = 1024;
constexpr uint32_t K480_PAGE_WIRE = K480_PAGE_DATA + K480_PAGE_SPARE;
constexpr uint32_t K480_HALF_PAGE_DATA = 4096;
constexpr uint32_t K480_MAP_BYTES = 2 * FLASH_MAP_BYTES;  // the good-block map of all CEs
constexpr uint32_t K480_ISP_CHUNK = 4096;

// First spare bytes that tell what a system page holds.
enum : uint8_t {
  K480_MARK_BOOT = 0xFC,
  K480_MARK_DEFECT = 0x88,
  K480_MARK_ROOT = 0xF3,
  K480_MARK_CIS = 0xFA,
};

// Selectors of ReadInfoPage (controller RAM at selector x 256).
enum : uint8_t {
  K480_INFO_SCAN_RESULT = 0xA0,
  K480_INFO_BOOT = 0xC4,
};

struct K480LunSizes {
  uint32_t lun0 = 0, lun1 = 0, publicArea = 0, secureArea = 0, cdrom = 0;
};

class CK480Family : public CFlashDrive {
 public:
  // ---- geometry and state of the flow (per object; nothing is shared)
  uint8_t turboMode = 0;
  int32_t interleaveMode = 0;
  int32_t diesPerCe = 1;
  uint32_t dieRanges[4][2] = {};
  int32_t maxBadPerPlane = 0;
  int32_t planeWays = 2;
  int32_t windowBlocks = 1908;
  int32_t windowParam = 64;
  int32_t extraUnits = 3;
  BootBlockHeader bootHeader;
  uint8_t pageBuffer[K480_PAGE_DATA] = {};
  uint8_t spareBuffer[K480_PAGE_SPARE] = {};
  uint8_t ftSizeClass = 0;
  int32_t bigDie = 0;
  int32_t mapRowBytes = 1024;
  uint32_t defectTableBlock = 0;
  int32_t zonesPerDie = 1;
  int32_t largePageCmd = 0;
  int32_t firstFlashRow = -1;
  int32_t sameFlash = 1;
  int32_t turboCapable = 1;
  int32_t preformatAborted = 0;
  uint8_t savedGoodMap[FLASH_MAP_BYTES] = {};
  int32_t savedGoodCount = 0;
  int32_t superPageSectors = 32;
  uint32_t totalSectors = 0;           // capacity the low-level format decided
  // Turbo mode: the first data sector of the volume, where the worker's copy
  // and LBA tests start. This drive's own value: sixteen drives formatted at
  // once each keep theirs.
  uint32_t copyTestStartLba = 0;
  // Page writes (whole or half) the drive refused since the object was
  // built: a format that needs every page of a step written compares it
  // around the step.
  uint32_t failedPageWrites = 0;
  uint8_t ceDeviceCode[FLASH_MAX_CE] = {};
  uint32_t decodedBlocksPerCe = 0;
  // Used when the flash-ID table cannot be read: every entry absent.
  uint8_t fallbackFlashIds[512];

  explicit CK480Family(UdiskHandle handle);

  // ---- the page form
  // 9216 bytes in: data first, spare at offset 8192.
  int ReadPage(uint32_t page, uint8_t* buffer9216);
  // 8 KB data and 1 KB spare out, spare first on the wire.
  int WritePage(uint32_t page, const uint8_t* data8192, const uint8_t* spare1024);
  int WriteHalfPage(uint32_t page, const uint8_t* data4096, const uint8_t* spare1024);
  virtual int SetVendorMode(int on);
  // The configured vendor mode of the system area ([FEATURE_SETTING] ID35 bit 0).
  static int ConfiguredVendorMode();
  int ReadInfoPage(uint8_t selector, uint8_t* buffer512);
  virtual int RemountDisk();
  int DownloadMpIsp(int verbose);
  void FillSpareMarker(uint8_t marker);

  // ---- the good-block map: CE c's row starts at byte c x mapRowBytes of 32 KB
  uint8_t* MapRow(int ce);
  const uint8_t* MapRow(int ce) const;
  bool MapBlockGood(int ce, uint32_t block) const;
  void SetMapBlock(int ce, uint32_t block, bool good);
  // Good count over every CE's die ranges, with the log line per bad block
  // (the boot check and the sorting-board table report the same way).
  void RecountGoodFromMap(bool verbose);
  // Blocks per CE as the scan walks them: the die ranges of one CE.
  int DieCount() const { return diesPerCe < 1 ? 1 : (diesPerCe > 4 ? 4 : diesPerCe); }

  // ---- sizes
  K480LunSizes ComputeLunSizes();
  // R: the system blocks of the layout.
  int SystemBlockCount() const { return (asicCode == 0xB0 || asicCode == 0xB1) ? 4 : 5; }
  int DrivesSlot() const;  // 0-15 from the status item, -1 when the drive has none

  // ---- the error-message record and the result of a Format's step
  virtual int StoreErrorMsg(uint8_t code, const char* message);

  // ---- system area
  // The class's 64 page numbers of a block (slot k at physical page map[k]).
  virtual const uint8_t* PageMap() const = 0;
  uint32_t SlotPage(int slot) const { return PageMap()[slot & 63]; }
  uint32_t BootBlockAddress() const { return bootHeader.thisBlock; }
  // Pages between the addresses of two neighbouring blocks (block numbers
  // in the logs are page addresses divided by it).
  virtual uint32_t PageStride() const { return 128; }

 protected:
  // The page commands in the form the class uses (CK480Byte honours largePageCmd).
  virtual bool UsesLargePageForm() const { return largePageCmd != 0; }
};

// The split of a capacity into the CD-ROM unit, the disk, and its public
// and secure areas, by the settings in force.
K480LunSizes SplitLunSizes(uint32_t totalSectors);

// What the card-information probes and the result display read back.
int K480ReadIspFile(const char* path, uint32_t chunk, uint8_t* out4096, uint32_t* got);

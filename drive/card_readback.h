#pragma once
// What a produced K480-family drive (chip family 0xB0) keeps about itself on
// the flash, read back through the disk layer: the boot block, the stored
// area after it with the configuration page (USB IDs, INQUIRY data, USB
// strings, LUN sizes, serial number), the "MP-self" record of the
// production that made it, and the FAT volume's geometry. The partition
// builder uses the same path to rewrite the configuration page with the
// final identity and LUN sizes (udisk_UpdateBootConfig).
//
// Every routine first runs the MP code of the family's ISP file
// (udisk_DownloadIspFileMpCode), which then answers the page commands. The buffers are the caller's: several workers
// may rewrite their drives' configuration pages at the same time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "drive/partition.h"
#include "drive/scsi_types.h"

constexpr uint32_t UDISK_STORED_AREA_PAGES = 128;
constexpr uint32_t UDISK_CARD_FLASH_IDS = 8;
constexpr uint32_t UDISK_FLASH_ID_ENTRY = 18;

// Configuration page offsets (data part of the 9216-byte page).
enum : size_t {
  BOOTCFG_PID = 0,
  BOOTCFG_VID = 2,
  BOOTCFG_PUBLIC = 26,
  BOOTCFG_PUBLIC_AGAIN = 30,
  BOOTCFG_LUN0 = 38,
  BOOTCFG_SECURE = 42,
  BOOTCFG_LUN1 = 50,
  BOOTCFG_INQUIRY_LUN0 = 89,
  BOOTCFG_INQUIRY_LUN1 = 125,
  BOOTCFG_INQUIRY_SIZE = 36,
  BOOTCFG_VENDOR_TEXT = 97,
  BOOTCFG_PRODUCT_TEXT = 105,
  BOOTCFG_STRINGS = 161,
  BOOTCFG_STRINGS_SIZE = 56,
  BOOTCFG_MANUFACTURER = 165,
  BOOTCFG_PRODUCT = 183,
  BOOTCFG_SERIAL = 448,
};

// What the card-information command learns about one drive.
struct MpSelfRecord {
  uint8_t kind = 0;              // class kind; 2 searches only even-numbered blocks
  uint32_t dataAreaSectors = 0;  // the FAT volume's data area, whole clusters
  uint8_t vid[2] = {};           // as stored, high byte first
  uint8_t pid[2] = {};
  char vendorName[9] = {};
  char productName[17] = {};
  char usbSerial[31] = {};
  char volumeLabel[12] = {};
  char toolVersion[81] = {};
  char formatDate[81] = {};
  char formatTime[81] = {};
  char iniFileName[260] = {};
  uint8_t chipCode = 0;
  uint8_t ispVersion[3] = {};
  uint8_t ceCount = 0;
  uint8_t flashIds[UDISK_CARD_FLASH_IDS][UDISK_FLASH_ID_ENTRY] = {};  // first 9 bytes of each entry
  uint8_t bootPage[512] = {};
  uint8_t bootPageOffset = 0;  // page of the boot page within a block (the class's page map)
  uint8_t mpSelfOffset = 0;    // page of the MP-self record within a block
  int32_t newStyle = 0;        // the 0x31 page-read form
  int32_t eraseSkipNo = -1;    // -1: the record names none
  int32_t pagesPerBlock = 0;   // 0: the record names none
};

// The text the read-back routines write; the card-information command
// empties it per drive and shows it. UI thread only.
extern std::string g_cardInfoLog;

// The boot block found and its stored area.
struct StoredArea {
  uint32_t bootBlockPage = 0;  // first page of the boot block
  uint32_t firstPage = 0;      // first page of the stored area
  int vendorMode = 0;          // the boot page's vendor-mode bit
  uint8_t bootPage[512] = {};
  std::vector<uint8_t> pages;  // UDISK_STORED_AREA_PAGES x 9216 bytes as read
  uint8_t configMarks[UDISK_STORED_AREA_PAGES] = {};  // 1: spare begins FA 00 00 00
};

// ---- pure parts
// The stored area's first page from boot-page bytes 28-30.
uint32_t BootStoredAreaPage(const uint8_t* bootPage);
// The boot-page copy in the controller's RAM (0xC400) begins 5A A5 A5 5A.
bool IsBootInfoCopy(const uint8_t* ram512);
// A spare area marking the configuration page.
bool IsConfigPageSpare(const uint8_t* spare);
// The candidate blocks of the boot-block search, in order (kind 2: even
// blocks only).
std::vector<uint32_t> BootSearchBlocks(uint8_t kind);
// The MP-self page: the result line's "(" opens "version date time", then
// the log's "INI_File_Name:" and "Page/Block=", and "Erase_Skip_No=" from
// byte 6112. False when the line has a "(" but nothing after it.
bool ParseMpSelfPage(const uint8_t* page8192, MpSelfRecord* record);
// Identity and strings from page 0 of the stored area.
void TakeConfigIdentity(const uint8_t* page8192, MpSelfRecord* record);
// Volume label and data-area size from the boot sector of the MBR's first
// partition (its type and start sector from the MBR). 0 with the reason line
// when the boot sector gives no capacity or one below the data area's start
// (partition start + reserved + both FATs).
int TakeVolumeGeometry(const uint8_t* bootSector512, uint8_t partitionType, uint32_t partitionStart,
                       MpSelfRecord* record, std::string* error);

// What the configuration page is changed with.
struct BootConfigSettings {
  uint16_t vid = 0, pid = 0;  // the setting's, 0 = the defaults
  char vendorName[8] = {};
  char productName[16] = {};
  bool fixedDisk = false;     // [FEATURE_SETTING] ID41 = 1
  bool writesLunSizes = false;  // chip 0xB4-0xBF, or 0xB2-0xB3 with an 'A' ISP version
};
BootConfigSettings BootConfigSettingsFor(uint8_t chipCode);
void ApplyBootConfig(uint8_t* page8192, const BootConfigSettings& s, const BootConfigFigures& f);

// ---- disk layer (1 / 0)
int udisk_FindBootBlock(UdiskHandle h, MpSelfRecord* record, StoredArea* area);
int udisk_ReadBootBlock(UdiskHandle h, MpSelfRecord* record, StoredArea* area);
int udisk_ReadMpSelfInfo(UdiskHandle h, MpSelfRecord* record);
int udisk_UpdateBootConfig(UdiskHandle h, const BootConfigFigures& figures);

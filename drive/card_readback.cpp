#include "drive/card_readback.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "settings/mp_settings.h"
#include "settings/byte_order.h"
#include "drive/device_table.h"
#include "drive/disk_commands.h"
#include "drive/pump.h"
#include "drive/storage_host.h"

std::string g_cardInfoLog;

namespace {

constexpr uint8_t kBootSignature[4] = {0x5A, 0xA5, 0xA5, 0x5A};
constexpr uint8_t kBootMark = 0xFC;
constexpr uint8_t kConfigMark = 0xFA;
constexpr uint32_t kSearchPagesPerBlock = 128;
constexpr int kPumpRounds = 16;
constexpr uint32_t kMbrWaitMs = 200;

// Result line and log of the MP-self page (the drive's error-message record).
constexpr size_t kResultLineSize = 128;
constexpr size_t kLogStart = 128;
constexpr size_t kEraseSkipStart = 6112;
constexpr size_t kPage = UDISK_BIG_PAGE_DATA;

const char kNonMpedDisk[] = " ### Error: No found boot block (non-MPed disk)\r\n";

const uint8_t kInquiryTemplate[BOOTCFG_INQUIRY_SIZE] = {
    0x00, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00, 'G', 'E', 'N', 'E', 'R', 'I', 'C', ' ',
    'U',  'S',  'B',  ' ',  'M',  'A',  'S',  'S',  ' ', 'S', 'T', 'O', 'R', 'A', 'G', 'E',
    '1',  '.',  '0',  '0'};

// 04 03 09 04, 12 03 "GENERIC " and 22 03 "USB MASS STORAGE", UTF-16LE.
struct StringTemplate {
  uint8_t bytes[BOOTCFG_STRINGS_SIZE];
  constexpr StringTemplate() : bytes{} {
    const char vendor[] = "GENERIC ";
    const char product[] = "USB MASS STORAGE";
    bytes[0] = 0x04, bytes[1] = 0x03, bytes[2] = 0x09, bytes[3] = 0x04;
    bytes[4] = 0x12, bytes[5] = 0x03;
    for (int i = 0; i < 8; ++i) bytes[6 + 2 * i] = uint8_t(vendor[i]);
    bytes[22] = 0x22, bytes[23] = 0x03;
    for (int i = 0; i < 16; ++i) bytes[24 + 2 * i] = uint8_t(product[i]);
  }
};
constexpr StringTemplate kStringTemplate;

void AppendLog(const char* text) { g_cardInfoLog += text; }

template <class... A>
void AppendLogf(const char* format, A... args) {
  char line[160];
  const int n = std::snprintf(line, sizeof line, format, args...);
  if (n > 0) g_cardInfoLog.append(line, std::min<size_t>(size_t(n), sizeof line - 1));
}

void Pump() {
  for (int i = 0; i < kPumpRounds; ++i) PumpMessages();
}

void HostSleep(uint32_t ms) {
  if (IStorageHost* host = udisk_Host()) host->Sleep(ms);
}

// Where `needle` starts in [from, the first NUL or `end`), or npos.
size_t FindInText(const uint8_t* page, size_t from, size_t end, std::string_view needle) {
  if (from >= end) return std::string_view::npos;
  const char* text = reinterpret_cast<const char*>(page + from);
  const std::string_view s(text, strnlen(text, end - from));
  const size_t at = s.find(needle);
  return at == std::string_view::npos ? at : from + at;
}

// One blank-delimited word from `at`, bounded by `end` and the first NUL.
std::string_view WordAt(const uint8_t* page, size_t at, size_t end) {
  while (at < end && (page[at] == ' ' || page[at] == '\t')) ++at;
  size_t e = at;
  while (e < end && page[e] && page[e] != ' ' && page[e] != '\t' && page[e] != '\r' && page[e] != '\n') ++e;
  return {reinterpret_cast<const char*>(page + at), e - at};
}

// A decimal number as "%d" reads it, with `absent` when none follows.
int32_t NumberAt(const uint8_t* page, size_t at, size_t end, int32_t absent) {
  const std::string_view w = WordAt(page, at, end);
  char buf[16] = {};
  const size_t n = std::min(w.size(), sizeof buf - 1);
  std::memcpy(buf, w.data(), n);
  char* stop = nullptr;
  const long v = std::strtol(buf, &stop, 10);
  return stop == buf ? absent : int32_t(v);
}

template <size_t N>
void CopyText(char (&field)[N], std::string_view text) {
  const size_t n = std::min(text.size(), N - 1);
  if (n) std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

template <size_t N>
void CopyBytes(char (&field)[N], const uint8_t* src) {
  std::memcpy(field, src, N - 1);
  field[N - 1] = '\0';
}

}  // namespace

uint32_t BootStoredAreaPage(const uint8_t* b) {
  return (uint32_t(b[28] & 0x7F) << 24 | uint32_t(b[29]) << 16 | uint32_t(b[30]) << 8) + ((b[28] & 0x80) ? 0x80u : 0u);
}

bool IsBootInfoCopy(const uint8_t* ram) { return std::memcmp(ram, kBootSignature, 4) == 0; }

bool IsConfigPageSpare(const uint8_t* spare) {
  return spare[0] == kConfigMark && spare[1] == 0 && spare[2] == 0 && spare[3] == 0;
}

std::vector<uint32_t> BootSearchBlocks(uint8_t kind) {
  std::vector<uint32_t> blocks;
  uint32_t start = 0, size = 64;
  for (int window = 0; window < 5; ++window) {
    for (uint32_t b = start; b < start + 64; ++b)
      if (kind != 2 || b % 2 == 0) blocks.push_back(b);
    start += std::max<uint32_t>(128, size);
    size *= 2;
  }
  return blocks;
}

bool ParseMpSelfPage(const uint8_t* page, MpSelfRecord* r) {
  // The result line "QEL_MP(V2.173) 2024-01-02 03:04:05, ### Err:..." holds
  // its "(" near the start; a search from any later byte would take a
  // bracket of the log instead.
  const size_t open = FindInText(page, 0, kResultLineSize, "(");
  if (open == std::string_view::npos) {
    r->toolVersion[0] = r->formatDate[0] = r->formatTime[0] = r->iniFileName[0] = '\0';
    return true;
  }
  std::string_view words[3];
  size_t at = open + 1;
  int scanned = 0;
  for (; scanned < 3; ++scanned) {
    words[scanned] = WordAt(page, at, kResultLineSize);
    if (words[scanned].empty()) break;
    at = size_t(words[scanned].data() + words[scanned].size() - reinterpret_cast<const char*>(page));
  }
  if (scanned == 0) return false;
  // "V2.173)" and "03:04:05," lose their last character.
  auto cut = [](std::string_view w) { return w.empty() ? w : w.substr(0, w.size() - 1); };
  CopyText(r->toolVersion, cut(words[0]));
  CopyText(r->formatDate, words[1]);
  CopyText(r->formatTime, cut(words[2]));

  const size_t ini = FindInText(page, kLogStart, kPage, "INI_File_Name:");
  CopyText(r->iniFileName, ini == std::string_view::npos ? std::string_view() : WordAt(page, ini + 14, kPage));
  const size_t pages = FindInText(page, kLogStart, kPage, "Page/Block=");
  r->pagesPerBlock = pages == std::string_view::npos ? 0 : NumberAt(page, pages + 11, kPage, 0);
  const size_t skip = FindInText(page, kEraseSkipStart, kPage, "Erase_Skip_No=");
  r->eraseSkipNo = skip == std::string_view::npos ? -1 : NumberAt(page, skip + 14, kPage, -1);
  return true;
}

void TakeConfigIdentity(const uint8_t* page, MpSelfRecord* r) {
  r->vid[0] = page[BOOTCFG_VID];
  r->vid[1] = page[BOOTCFG_VID + 1];
  r->pid[0] = page[BOOTCFG_PID];
  r->pid[1] = page[BOOTCFG_PID + 1];
  CopyBytes(r->vendorName, page + BOOTCFG_VENDOR_TEXT);
  CopyBytes(r->productName, page + BOOTCFG_PRODUCT_TEXT);
  const unsigned length = page[BOOTCFG_SERIAL];
  size_t chars = length < 2 ? 0 : (length - 2) / 2;
  chars = std::min<size_t>(chars, sizeof r->usbSerial - 1);
  for (size_t i = 0; i < chars; ++i) r->usbSerial[i] = char(page[BOOTCFG_SERIAL + 2 + 2 * i]);
  r->usbSerial[chars] = '\0';
}

int TakeVolumeGeometry(const uint8_t* b, uint8_t partitionType, uint32_t partitionStart, MpSelfRecord* r,
                       std::string* error) {
  uint32_t fatSize, total;
  // 0x0C is FAT32 addressed by LBA, as a drive reformatted on a PC has it.
  if (partitionType == 0x0B || partitionType == 0x0C) {
    CopyBytes(r->volumeLabel, b + 71);
    fatSize = qel::GetLE32(b + 36);
    total = qel::GetLE32(b + 32);
  } else {
    CopyBytes(r->volumeLabel, b + 43);
    fatSize = qel::GetLE16(b + 22);
    total = qel::GetLE16(b + 19);
    if (total == 0) total = qel::GetLE32(b + 32);
  }
  if (total == 0) {
    *error = " ### Error: zero capacity\r\n";
    return 0;
  }
  // The data area's first sector on the drive; the figure shown is what the
  // volume's total leaves above it.
  const uint64_t dataStart = uint64_t(partitionStart) + qel::GetLE16(b + 14) + 2ull * fatSize;
  const uint32_t cluster = b[13];
  if (cluster == 0 || total < dataStart) {
    *error = " ### Error: wrong capacity\r\n";
    return 0;
  }
  const uint64_t clusters = (total - dataStart + cluster - 1) / cluster;
  r->dataAreaSectors = uint32_t(std::min<uint64_t>(clusters * cluster, 0xFFFFFFFFu));
  return 1;
}

BootConfigSettings BootConfigSettingsFor(uint8_t chipCode) {
  const MpSettings& mp = g_mpSettings;
  BootConfigSettings s;
  s.vid = mp.VID;
  s.pid = mp.PID;
  std::memcpy(s.vendorName, mp.VENDOR_NAME, sizeof s.vendorName);
  std::memcpy(s.productName, mp.PRODUCT_NAME, sizeof s.productName);
  s.fixedDisk = mp.ID41 == 1;
  const char version = mp.IspVersion[0] ? mp.IspVersion[1] : '\0';
  s.writesLunSizes = (chipCode >= 0xB4 && chipCode <= 0xBF) ||
                     ((chipCode == 0xB2 || chipCode == 0xB3) && version == 'A');
  return s;
}

void ApplyBootConfig(uint8_t* page, const BootConfigSettings& s, const BootConfigFigures& f) {
  qel::PutBE16(page + BOOTCFG_PID, s.pid ? s.pid : 5);
  qel::PutBE16(page + BOOTCFG_VID, s.vid ? s.vid : 0x1E3D);

  auto inquiry = [&](size_t at) {
    std::memcpy(page + at, kInquiryTemplate, sizeof kInquiryTemplate);
    std::memcpy(page + at + 8, s.vendorName, 8);
    std::memcpy(page + at + 16, s.productName, 16);
  };
  inquiry(BOOTCFG_INQUIRY_LUN0);
  // A fixed-disk setting keeps the removable bit clear, as the CIS writer
  // left it: the rewrite must not turn the drive back into a removable one.
  if (s.fixedDisk) page[BOOTCFG_INQUIRY_LUN0 + 1] &= 0x7F;
  if (f.lun1) inquiry(BOOTCFG_INQUIRY_LUN1);

  std::memcpy(page + BOOTCFG_STRINGS, kStringTemplate.bytes, BOOTCFG_STRINGS_SIZE);
  size_t vendorChars = 8, productChars = 16;
  if (s.vid == 0x0951) {
    while (vendorChars && s.vendorName[vendorChars - 1] == ' ') --vendorChars;
    while (productChars && s.productName[productChars - 1] == ' ') --productChars;
    page[BOOTCFG_MANUFACTURER] = uint8_t((vendorChars + 1) * 2);
    page[BOOTCFG_PRODUCT] = uint8_t((productChars + 1) * 2);
  }
  for (size_t i = 0; i < vendorChars; ++i) {
    page[BOOTCFG_MANUFACTURER + 2 + 2 * i] = uint8_t(s.vendorName[i]);
    page[BOOTCFG_MANUFACTURER + 3 + 2 * i] = 0;
  }
  for (size_t i = 0; i < productChars; ++i) {
    page[BOOTCFG_PRODUCT + 2 + 2 * i] = uint8_t(s.productName[i]);
    page[BOOTCFG_PRODUCT + 3 + 2 * i] = 0;
  }

  if (s.writesLunSizes && f.lun1) {
    udisk_PutBE32(f.publicSize, page + BOOTCFG_PUBLIC);
    if (f.secure) {
      udisk_PutBE32(f.publicSize, page + BOOTCFG_PUBLIC_AGAIN);
      udisk_PutBE32(f.secure, page + BOOTCFG_SECURE);
    }
    udisk_PutBE32(f.lun0PlusReserve, page + BOOTCFG_LUN0);
    udisk_PutBE32(f.lun1, page + BOOTCFG_LUN1);
    if (f.cdrom) page[BOOTCFG_INQUIRY_LUN1] = 5;
  }
}

// ---------------------------------------------------------------------------

int udisk_FindBootBlock(UdiskHandle h, MpSelfRecord* record, StoredArea* area) {
  udisk_SetVendorMode(h, 0);
  area->vendorMode = 0;
  const int newStyle = record && record->newStyle ? 1 : 0;
  const uint8_t kind = record ? record->kind : 0;
  const uint32_t bootOffset = record ? record->bootPageOffset : 0;
  std::vector<uint8_t> page(UDISK_BIG_PAGE_SIZE);
  for (uint32_t block : BootSearchBlocks(kind)) {
    Pump();
    const uint32_t first = block * kSearchPagesPerBlock;
    if (!udisk_ReadPage(h, first + bootOffset, page.data(), newStyle)) continue;
    if (page[UDISK_BIG_PAGE_DATA] != kBootMark) continue;

    // 1. The block's first page is the boot page.
    const int ok = newStyle ? udisk_ReadPage4K(h, first, page.data(), 1) : udisk_ReadPage(h, first, page.data(), 0);
    if (!ok || page[0] != 0x5A || page[1] != 0xA5) {
      AppendLog(kNonMpedDisk);
      return 0;
    }
    // 2.
    area->bootBlockPage = first;
    area->vendorMode = (page[11] & 0x80) ? 1 : 0;
    area->firstPage = BootStoredAreaPage(page.data());
    std::memcpy(area->bootPage, page.data(), sizeof area->bootPage);
    AppendLogf(" Found boot block at (0x%08X)\r\n", unsigned(first));
    // 3.
    if (record) {
      if (!udisk_ReadPage(h, first + record->mpSelfOffset, page.data(), newStyle) ||
          !ParseMpSelfPage(page.data(), record)) {
        AppendLog(" ### Error: Wrong MP-self message.\r\n");
        return 0;
      }
    }
    // 4.
    udisk_SetVendorMode(h, area->vendorMode);
    area->pages.assign(size_t(UDISK_STORED_AREA_PAGES) * UDISK_BIG_PAGE_SIZE, 0);
    for (uint32_t p = 0; p < UDISK_STORED_AREA_PAGES; ++p) {
      Pump();
      uint8_t* at = area->pages.data() + size_t(p) * UDISK_BIG_PAGE_SIZE;
      if (!udisk_ReadPage(h, area->firstPage + p, at, newStyle)) return 0;
      area->configMarks[p] = IsConfigPageSpare(at + UDISK_BIG_PAGE_DATA) ? 1 : 0;
    }
    udisk_SetVendorMode(h, 0);
    return 1;
  }
  AppendLog(kNonMpedDisk);
  return 0;
}

int udisk_ReadBootBlock(UdiskHandle h, MpSelfRecord* record, StoredArea* area) {
  udisk_DownloadIspFileMpCode(h);
  const int found = udisk_FindBootBlock(h, record, area);
  udisk_RemountAndReset(h);
  return found;
}

int udisk_ReadMpSelfInfo(UdiskHandle h, MpSelfRecord* r) {
  // 1.
  r->chipCode = udisk_GetAsicCode(h);
  AppendLogf(" FW version:0x%0X\r\n", unsigned(r->chipCode));
  if ((r->chipCode & 0xF0) != 0xB0) {
    AppendLog(" ### Error: No support FW version\r\n");
    return 0;
  }
  // 2.
  if (!udisk_DownloadIspFileMpCode(h)) {
    AppendLog(" ### Error: Download MP ISP fail !\r\n");
    return 0;
  }
  // 3.
  uint8_t ids[512];
  if (!udisk_GetFlashIds(h, ids)) {
    AppendLog(" ### Error: Get Flash ID fail !\r\n");
    return 0;
  }
  r->ceCount = 0;
  for (uint32_t ce = 0; ce < UDISK_CARD_FLASH_IDS; ++ce) {
    const uint8_t* e = ids + ce * UDISK_FLASH_ID_ENTRY;
    if ((e[0] == 0xAA && e[1] == 0x55) || e[1] == 0xFF) break;
    std::memcpy(r->flashIds[ce], e, 9);
    AppendLogf("  CE-%d, Flash ID=%02X-%02X-%02X-%02X-%02X-%02X-%02X\r\n", int(ce), e[1], e[2], e[3], e[4], e[5], e[6],
               e[7]);
    r->ceCount = uint8_t(ce + 1);
  }
  // 4.
  StoredArea area;
  if (!udisk_ReadBootBlock(h, r, &area)) return 0;
  std::memcpy(r->bootPage, area.bootPage, sizeof r->bootPage);
  TakeConfigIdentity(area.pages.data(), r);
  // 5.
  if (!udisk_GetIspVersion(h, r->ispVersion)) {
    AppendLog(" ### Error: Read ISP version\r\n");
    return 0;
  }
  // 6.
  uint8_t sector[512];
  if (!udisk_ReadSectors(h, 0, 1, sector) || sector[510] != 0x55 || sector[511] != 0xAA) {
    AppendLog(" ### Error: Read MBR\r\n");
    return 0;
  }
  HostSleep(kMbrWaitMs);
  const uint8_t type = sector[450];
  const uint32_t start = qel::GetLE32(sector + 454);
  if (!udisk_ReadSectors(h, start, 1, sector) || sector[510] != 0x55 || sector[511] != 0xAA) {
    AppendLog(" ### Error: Read BPB\r\n");
    return 0;
  }
  // 7, 8.
  std::string error;
  if (!TakeVolumeGeometry(sector, type, start, r, &error)) {
    g_cardInfoLog += error;
    return 0;
  }
  return 1;
}

int udisk_UpdateBootConfig(UdiskHandle h, const BootConfigFigures& figures) {
  // 1.
  const uint8_t chip = udisk_GetAsicCode(h);
  if ((chip & 0xF0) != 0xB0 || !udisk_DownloadIspFileMpCode(h)) return 0;
  uint8_t ram[UDISK_RAM_PAGE_SIZE];
  if (!udisk_ReadControllerRam(h, UDISK_RAM_BOOT_INFO, ram) || !IsBootInfoCopy(ram)) return 0;
  // 2.
  const uint32_t first = BootStoredAreaPage(ram);
  const int vendor = (ram[11] & 0x80) ? 1 : 0;
  udisk_SetVendorMode(h, vendor);
  // 3. This drive's own buffer: workers rewrite their drives side by side.
  std::vector<uint8_t> page(UDISK_BIG_PAGE_SIZE);
  bool found = false;
  for (uint32_t p = 0; p < UDISK_STORED_AREA_PAGES && !found; ++p) {
    if (!udisk_ReadPage(h, first + p, page.data(), 0)) break;
    found = IsConfigPageSpare(page.data() + UDISK_BIG_PAGE_DATA);
  }
  if (!found) return 0;
  ApplyBootConfig(page.data(), BootConfigSettingsFor(chip), figures);
  // 5.
  uint8_t spare[UDISK_BIG_PAGE_SPARE] = {};
  for (size_t at = 0; at <= 448; at += 64) spare[at] = kConfigMark;
  // 6.
  if (!udisk_EraseBlock(h, first) || !udisk_WritePage(h, first, page.data(), spare, 0)) return 0;
  udisk_SetVendorMode(h, 0);
  udisk_RemountAndReset(h);
  return 1;
}

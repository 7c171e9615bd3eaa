#include "app/card_info.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "app/run_state.h"
#include "controllers/k480_byte.h"
#include "controllers/k480b_cm.h"
#include "controllers/k480b_d3.h"
#include "controllers/k480b_im.h"
#include "drive/device_table.h"
#include "drive/disk_commands.h"

namespace qel::cardinfo {
namespace {

std::string Fmt(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
std::string Fmt(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return {};
  return std::string(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
}

const char* const kCellTypes[4] = {"SLC", "D2 MLC", "D3 MLC", "D4 MLC"};
const char* const kNodesSandisk[8] = {"130nm", "90nm", "70nm", "56nm", "43nm", "3xnm", "", ""};
const char* const kNodesHynix[8] = {"48nm", "41nm", "32nm", "", "", "", "", ""};
const char* const kNodesPsc[8] = {"50nm", "40nm", "", "", "", "", "", ""};
const char* const kNodesSamsung[8] = {"50nm", "40nm", "30nm", "20nm", "10nm", "", "", ""};

struct Maker {
  uint8_t id;
  const char* name;
  const char* const* nodes;  // null: the line names the cell type only
};
const Maker kMakers[] = {
    {0x2C, "Micron", nullptr},          {0x89, "Intel", nullptr},       {0x45, "Sandisk", kNodesSandisk},
    {0x98, "Toshiba", kNodesSandisk},   {0xAD, "Hynix", kNodesHynix},   {0xC8, "PSC", kNodesPsc},
    {0xEC, "Samsung", kNodesSamsung},
};

const char* Timing(uint8_t flags) {
  if (flags & 0x08) return "25";
  if (flags & 0x04) return "16.7";
  static const char* const kByBits[4] = {"33.3", "50", "66.7", "100"};
  return kByBits[flags & 3];
}

std::string IspVersionLine(uint8_t chip, const uint8_t (&v)[3]) {
  if (chip >= 0xB2 && chip <= 0xBF) return Fmt("  ISP Version : V%X.%02X%02X \r\n", v[0], v[1], v[2]);
  if ((v[1] & 0x0F) < 10) return Fmt("  ISP Version : V%X.%02X \r\n", v[0], v[1]);
  return Fmt("  ISP Version : V%X.%X%02X \r\n", v[0] >> 4, v[0] & 0x0F, v[1]);
}

std::string CapacityLines(uint32_t sectors) {
  std::string s = Fmt("  Capacity : %lu Sectors, %" PRIu64 " Bytes\r\n", static_cast<unsigned long>(sectors),
                      uint64_t(sectors) * 512);
  s += Fmt("                   %lu KBytes", static_cast<unsigned long>(sectors / 2));
  const double mb = double(sectors) / 2048.0;
  if (mb >= 1.0) s += Fmt(", %.2f MBytes", mb);
  // Only the GBytes part ends the line: below 1 GB the text just stops.
  if (mb / 1024.0 >= 1.0) s += Fmt(", %.2f GBytes \r\n", mb / 1024.0);
  return s;
}

void Append(int slot, const std::string& text) {
  if (slot >= 0 && slot < DUT_SLOT_COUNT) g_cardInfo[slot].Append(text);
}

// One K480-family class trying to read the drive.
struct Probe {
  std::unique_ptr<CK480Byte> drive;
  uint8_t kind;
};

template <class T>
std::unique_ptr<CK480Byte> Make(UdiskHandle h, const Display& display, int slot) {
  auto d = std::make_unique<T>(h);
  d->hwndMain = display.mainWindow;
  d->statusItemId = display.labelIdBase >= 0 ? display.labelIdBase + slot : -1;
  d->logText = &g_cardInfoLog;
  return d;
}

// Step 5: the page map of the class and its figures; false when this class
// cannot read the drive.
bool TryClass(CK480Byte& d, uint8_t kind, MpSelfRecord* record, ClassFigures* f) {
  uint8_t map[128] = {};
  int32_t total = 0, bad = 0, large = 0;
  int ok = 0;
  switch (kind) {
    case 1: {
      auto& c = static_cast<CK480B_D3&>(d);
      c.GetPageMap(map);
      ok = c.ReadCardInfo(&total, &bad, &large);
      break;
    }
    case 3: {
      auto& c = static_cast<CK480B_CM&>(d);
      c.GetPageMap(map);
      ok = c.ReadCardInfo(&total, &bad);
      large = c.largePageCmd;
      break;
    }
    case 2: {
      auto& c = static_cast<CK480B_IM&>(d);
      c.GetPageMap(map);
      ok = c.ReadCardInfo(&total, &bad, &large);
      break;
    }
    default:
      d.GetPageMap(map);
      ok = d.ReadCardInfo(&total, &bad, &large);
      break;
  }
  if (!ok) return false;
  record->kind = kind;
  record->bootPageOffset = map[K480_SLOT_BOOT];
  record->mpSelfOffset = map[K480_SLOT_ERROR_MSG];
  record->newStyle = large ? 1 : 0;
  f->totalBlocks = total;
  f->badBlocks = bad;
  f->wordMode = large != 0;
  f->pagesPerBlock = d.pagesPerBlock;
  return true;
}

void ReadOneSlot(int i, const Display& display) {
  g_cardInfo[i].Clear();
  g_cardInfoLog.clear();
  const UdiskHandle h = udisk_GetDeviceHandle(i);
  if (h == UDISK_NO_HANDLE) return;
  Append(i, Fmt("---------------- Device %d------------------ \r\n", i + 1));
  Append(i, ReadDriveCardInfo(h, i, display));
}

}  // namespace

std::string MakerLine(const uint8_t* e) {
  const uint8_t maker = e[1];
  const char* cell = kCellTypes[(e[3] >> 2) & 3];
  const char* node = "";
  for (const Maker& m : kMakers) {
    if (m.id != maker) continue;
    if (!m.nodes) return Fmt("%s %s \r\n", m.name, cell);
    node = m.nodes[e[6] & 7];
    return Fmt("%s %s %s \r\n", m.name, node, cell);
  }
  return "\r\n";
}

std::string FlashIdTableLines(const uint8_t* table) {
  std::string s;
  for (int ce = 0; ce < 8; ++ce) {
    const uint8_t* e = table + ce * UDISK_FLASH_ID_ENTRY;
    if ((e[0] == 0xAA && e[1] == 0x55) || e[0] == 0xFF) break;
    s += Fmt(" CE-%d, Flash ID=%02X-%02X-%02X-%02X-%02X-%02X-%02X\r\n", ce, e[1], e[2], e[3], e[4], e[5], e[6], e[7]);
  }
  return s;
}

std::string RecordLines(const MpSelfRecord& r, const ClassFigures& f) {
  const uint8_t* b = r.bootPage;
  const uint8_t flags = b[BOOT_FLAGS];
  std::string s;
  s += Fmt("  MP Tool Version : %s \r\n", r.toolVersion);
  s += Fmt("  INI File Name : %s \r\n", r.iniFileName);
  s += Fmt("  Format Date : %s %s\r\n", r.formatDate, r.formatTime);
  s += "  Flash Part No : " + (r.ceCount ? MakerLine(r.flashIds[0]) : std::string("\r\n"));
  for (int ce = 0; ce < r.ceCount && ce < int(UDISK_CARD_FLASH_IDS); ++ce) {
    const uint8_t* e = r.flashIds[ce];
    s += Fmt("  CE-%d, Flash ID=%02X-%02X-%02X-%02X-%02X-%02X-%02X\r\n", ce, e[1], e[2], e[3], e[4], e[5], e[6], e[7]);
  }
  s += Fmt("  VID : 0x%02X%02X \r\n", r.vid[0], r.vid[1]);
  s += Fmt("  PID : 0x%02X%02X \r\n", r.pid[0], r.pid[1]);
  s += Fmt("  Vendor Name = %s\r\n", r.vendorName);
  s += Fmt("  Product Name = %s\r\n", r.productName);
  s += Fmt("  Serial Number = %s\r\n", r.usbSerial);
  s += Fmt("  Volume Label = %s\r\n", r.volumeLabel);
  s += Fmt("  F/W Version : 0x%02X \r\n", r.chipCode);
  s += IspVersionLine(r.chipCode, r.ispVersion);
  s += std::string("  Flash R/W Timing : ") + Timing(flags) + "ns \r\n";
  s += std::string("  Channel : ") + (f.wordMode ? "Word Mode" : (flags & 1) ? "PB Mode" : "Byte Mode") + " \r\n";
  s += std::string("  Homogeneous Mode : ") + ((b[BOOT_MODE] & 0x80) ? "On" : "Off") + "\r\n";
  s += std::string("  HID Function : ") + ((b[BOOT_OPTIONS] & 0x20) ? "Enable" : "Disable") + "\r\n";
  s += Fmt("  Planes(F/W) : %u \r\n", unsigned(b[BOOT_PLANES]));
  unsigned pages = f.pagesPerBlock;
  if (!pages) pages = (r.kind == 2 && (flags & 0x08)) ? 256u : unsigned(r.pagesPerBlock);
  s += Fmt("  Pages/Block : %u pages\r\n", pages);
  s += Fmt("  Max Current : %u mA\r\n", unsigned(b[BOOT_CURRENT]) * 2);
  s += Fmt("  Total Blocks : %u \r\n", unsigned(f.totalBlocks));
  s += Fmt("  Bad Blocks : %u \r\n", unsigned(f.badBlocks));
  if ((r.ispVersion[0] & 0x0F) == 3)
    s += "  Erase Skip No : " + (r.eraseSkipNo >= 0 ? std::to_string(r.eraseSkipNo) : std::string()) + " \r\n";
  s += CapacityLines(r.dataAreaSectors);
  return s;
}

std::string ReadDriveCardInfo(UdiskHandle h, int slot, const Display& display) {
  // 3.
  const uint8_t chip = udisk_GetAsicCode(h);
  if (chip < 0xB0 || chip > 0xBF) return Fmt("  No support chip (0x%0X) ! \r\n", unsigned(chip));
  // 4.
  bool cm = false;
  uint8_t info[UDISK_RAM_PAGE_SIZE] = {};
  if (udisk_ReadControllerRam(h, UDISK_RAM_BOOT_INFO, info) && IsBootInfoCopy(info)) cm = (info[11] & 0x40) != 0;
  // 5.
  MpSelfRecord record;
  ClassFigures figures;
  bool read = false;
  const Probe probes[] = {{Make<CK480Byte>(h, display, slot), 0},
                          {Make<CK480B_D3>(h, display, slot), 1},
                          {cm ? Make<CK480B_CM>(h, display, slot) : nullptr, 3},
                          {Make<CK480B_IM>(h, display, slot), 2}};
  for (const Probe& p : probes) {
    if (p.drive && TryClass(*p.drive, p.kind, &record, &figures)) {
      read = true;
      break;
    }
  }
  // 6.
  if (!read) {
    uint8_t table[512];
    udisk_GetFlashIds(h, table);
    return FlashIdTableLines(table) +
           (g_cardInfoLog.empty() ? std::string("  Get Bad/total block error ! \r\n") : g_cardInfoLog);
  }
  // 7.
  if (!udisk_ReadMpSelfInfo(h, &record)) return (cm ? std::string("  --- CM ISP code --- \r\n") : std::string()) + g_cardInfoLog;
  return RecordLines(record, figures);
}

void ReadCardInformation(int driveCount, const Display& display) {
  for (int i = 0; i < DUT_SLOT_COUNT; ++i) g_cardInfo[i].Clear();
  const int n = std::clamp(driveCount, 0, DUT_SLOT_COUNT);
  for (int i = 0; i < n; ++i) ReadOneSlot(i, display);
}

}  // namespace qel::cardinfo

#include "controllers/k480_family.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/byte_order.h"
#include "drive/disk_commands.h"
#include "drive/storage_host.h"

namespace {

constexpr size_t kPageAddr = 3;  // page address, bytes 3-6 big-endian
constexpr uint32_t kStatusSlotBase = 1012;
constexpr uint32_t kRemountWaitMs = 200;

CommandBlock PageCommand(uint8_t sub, uint8_t mode, uint32_t page) {
  CommandBlock c = CommandBlock::Vendor(sub);
  c[2] = mode;
  qel::PutBE32(&c[kPageAddr], page);
  return c;
}

void Sleep(uint32_t ms) {
  if (IStorageHost* h = udisk_Host()) h->Sleep(ms);
}

}  // namespace

CK480Family::CK480Family(UdiskHandle handle) : CFlashDrive(handle) {
  std::memset(fallbackFlashIds, 0xFF, sizeof fallbackFlashIds);
}

int CK480Family::ReadPage(uint32_t page, uint8_t* buffer) {
  if (!buffer) return 0;
  const bool large = UsesLargePageForm();
  CommandBlock c = large ? PageCommand(0x31, 0x81, page) : PageCommand(VC_READ_BIG_PAGE, 0x01, page);
  return SendCommand(c, buffer, K480_PAGE_WIRE, DATA_IN);
}

int CK480Family::WritePage(uint32_t page, const uint8_t* data, const uint8_t* spare) {
  if (!data || !spare) return 0;
  std::unique_ptr<uint8_t[]> wire(new (std::nothrow) uint8_t[K480_PAGE_WIRE]);
  if (!wire) return 0;
  std::memcpy(wire.get(), spare, K480_PAGE_SPARE);
  std::memcpy(wire.get() + K480_PAGE_SPARE, data, K480_PAGE_DATA);
  const bool large = UsesLargePageForm();
  CommandBlock c = large ? PageCommand(0x30, 0x81, page) : PageCommand(VC_WRITE_BIG_PAGE, 0x01, page);
  const int r = SendCommand(c, wire.get(), K480_PAGE_WIRE, DATA_OUT);
  if (!r) ++failedPageWrites;
  return r;
}

int CK480Family::WriteHalfPage(uint32_t page, const uint8_t* data, const uint8_t* spare) {
  if (!data || !spare) return 0;
  uint8_t wire[K480_PAGE_SPARE + K480_HALF_PAGE_DATA];
  std::memcpy(wire, spare, K480_PAGE_SPARE);
  std::memcpy(wire + K480_PAGE_SPARE, data, K480_HALF_PAGE_DATA);
  // The half-page form keeps byte 2 at 1 in both command forms.
  const bool large = UsesLargePageForm();
  CommandBlock c = large ? PageCommand(0x30, 0x01, page) : PageCommand(VC_WRITE_BIG_PAGE, 0x01, page);
  const int r = SendCommand(c, wire, sizeof wire, DATA_OUT);
  if (!r) ++failedPageWrites;
  return r;
}

int CK480Family::SetVendorMode(int on) {
  return SendCommand(CommandBlock::Vendor(on ? VC_VENDOR_MODE_ON : VC_VENDOR_MODE_OFF), nullptr, 0, DATA_NONE);
}

int CK480Family::ConfiguredVendorMode() { return (g_preformatOptions.ID35Flags & PFO61_ID35) ? 1 : 0; }

int CK480Family::ReadInfoPage(uint8_t selector, uint8_t* buffer) {
  if (!buffer) return 0;
  CommandBlock c = CommandBlock::Vendor(VC_READ_RAM);
  c[2] = 0x01;
  c[3] = 0x00;
  c[4] = selector;
  return SendCommand(c, buffer, 512, DATA_IN);
}

int CK480Family::RemountDisk() {
  SendCommand(CommandBlock::Vendor(VC_RESET), nullptr, 0, DATA_NONE);
  Sleep(kRemountWaitMs);
  return SendCommand(CommandBlock::Vendor(VC_START_ISP), nullptr, 0, DATA_NONE);
}

int K480ReadIspFile(const char* path, uint32_t chunk, uint8_t* out, uint32_t* got) {
  *got = 0;
  if (!path || !path[0]) return 0;
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  int ok = 0;
  if (std::fseek(f, long(chunk) * long(K480_ISP_CHUNK), SEEK_SET) == 0) {
    *got = uint32_t(std::fread(out, 1, K480_ISP_CHUNK, f));
    ok = 1;
  }
  std::fclose(f);
  return ok;
}

int CK480Family::DownloadMpIsp(int verbose) {
  if (verbose) {
    ShowStatus("Download MP ISP");
    Log("\t--- Download MP ISP ---\r\n");
  }
  char path[sizeof g_mpSettings.IspCode + 1];
  std::memcpy(path, g_mpSettings.IspCode, sizeof g_mpSettings.IspCode);
  path[sizeof g_mpSettings.IspCode] = 0;
  if (!path[0]) {
    if (verbose) Log("\t### Err: ISP code is not set ###\r\n");
    return 0;
  }
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  std::unique_ptr<uint8_t[]> code(new (std::nothrow) uint8_t[K480_ISP_CHUNK]);
  if (!code) {
    std::fclose(f);
    Log("### Err: Memory Allocation ###");
    return 0;
  }
  const size_t got = std::fread(code.get(), 1, K480_ISP_CHUNK, f);
  std::fclose(f);
  if (got < K480_ISP_CHUNK) return 0;
  CommandBlock load = CommandBlock::Vendor(VC_DOWNLOAD_ISP);
  if (!SendCommand(load, code.get(), K480_ISP_CHUNK, DATA_OUT)) SendCommand(load, code.get(), K480_ISP_CHUNK, DATA_OUT);
  CommandBlock start = CommandBlock::Vendor(VC_START_ISP);
  int r = SendCommand(start, nullptr, 0, DATA_NONE);
  if (!r) r = SendCommand(start, nullptr, 0, DATA_NONE);
  return r;
}

void CK480Family::FillSpareMarker(uint8_t marker) {
  std::memset(spareBuffer, 0, sizeof spareBuffer);
  for (uint32_t i = 0; i < 512; i += 64) spareBuffer[i] = marker;
}

uint8_t* CK480Family::MapRow(int ce) {
  const uint32_t at = uint32_t(std::clamp(ce, 0, FLASH_MAX_CE - 1)) * uint32_t(mapRowBytes);
  return at < FLASH_MAP_BYTES ? goodBlockMap + at : pairMap + (at - FLASH_MAP_BYTES);
}

const uint8_t* CK480Family::MapRow(int ce) const { return const_cast<CK480Family*>(this)->MapRow(ce); }

bool CK480Family::MapBlockGood(int ce, uint32_t block) const {
  if (block >= uint32_t(mapRowBytes) * 8) return false;
  return (MapRow(ce)[block >> 3] >> (block & 7)) & 1;
}

void CK480Family::SetMapBlock(int ce, uint32_t block, bool good) {
  if (block >= uint32_t(mapRowBytes) * 8) return;
  uint8_t& byte = MapRow(ce)[block >> 3];
  byte = good ? uint8_t(byte | (1u << (block & 7))) : uint8_t(byte & ~(1u << (block & 7)));
}

void CK480Family::RecountGoodFromMap(bool verbose) {
  goodBlocks = flashBlocks;
  for (int ce = 0; ce < FLASH_MAX_CE; ++ce) {
    if (!blocksPerCe[ce]) continue;
    for (int d = 0; d < DieCount(); ++d) {
      for (uint32_t b = dieRanges[d][0]; b < dieRanges[d][1]; ++b) {
        if (MapBlockGood(ce, b)) continue;
        --goodBlocks;
        if (verbose) Log("\t\tOriginal Bad Block - %d:0x%04X\r\n", ce, b);
      }
    }
  }
}

int CK480Family::DrivesSlot() const {
  if (statusItemId < int32_t(kStatusSlotBase) || statusItemId >= int32_t(kStatusSlotBase) + 16) return -1;
  return statusItemId - int32_t(kStatusSlotBase);
}

K480LunSizes SplitLunSizes(uint32_t totalSectors) {
  K480LunSizes s;
  s.cdrom = g_mpSettings.CdromSectors;
  if (s.cdrom) {
    // A CD-ROM area as large as the drive leaves no disk; it is taken as it
    // stands only while there is room for it.
    s.lun1 = s.cdrom;
    s.lun0 = totalSectors > s.cdrom ? totalSectors - s.cdrom : 0;
  } else {
    s.lun0 = totalSectors;
  }
  s.publicArea = s.lun0;
  const int64_t pub = int64_t(g_mpSettings.PublicSizeMB) * 2048;
  const int64_t sec = int64_t(g_mpSettings.SecureSizeMB) * 2048;
  if (g_mpSettings.PublicSizeMB != 0) {
    if (pub > 0 && pub < int64_t(s.lun0)) {
      s.publicArea = uint32_t(pub);
      s.secureArea = s.lun0 - s.publicArea;
    }
  } else if (g_mpSettings.SecureSizeMB != 0) {
    if (sec > 0 && sec < int64_t(s.lun0)) {
      s.secureArea = uint32_t(sec);
      s.publicArea = s.lun0 - s.secureArea;
    }
  }
  return s;
}

K480LunSizes CK480Family::ComputeLunSizes() {
  const K480LunSizes s = SplitLunSizes(totalSectors);
  Log("\tLun0(%ld), Lun1(%ld), Public=%ld, Secure=%ld, CDROM=%ld\r\n", s.lun0, s.lun1, s.publicArea, s.secureArea,
      s.cdrom);
  return s;
}

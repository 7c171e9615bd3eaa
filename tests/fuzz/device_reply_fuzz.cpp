// libFuzzer target: what a device answers, as host code parses it. A storage
// host of its own answers every SCSI command from the input: a control byte
// (fail the call, CHECK CONDITION, or data) and then the reply bytes. The
// first byte picks a flow: identification (INQUIRY, AsicInfo, capacity, USB
// serial, CIS address), a controller class identifying its flash from the
// FlashIdTable, the sorting and HuaJing table search, the boot-block and
// stored-area read-back, or the pure page parsers (card information, CIS
// hint, BACKUP marks, boot and MP-self pages).
// options: -max_len=20000
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/card_info.h"
#include "app/run/check_workers.h"
#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/j90_6x.h"
#include "controllers/k430_byte.h"
#include "controllers/k450_byte.h"
#include "controllers/k46m.h"
#include "controllers/k470_byte.h"
#include "controllers/k480_byte.h"
#include "drive/backup_block.h"
#include "drive/card_readback.h"
#include "drive/device_table.h"
#include "drive/disk_commands.h"
#include "drive/flash_drive.h"
#include "drive/partition.h"
#include "drive/pump.h"
#include "drive/scsi_transport.h"
#include "drive/sorting_table.h"
#include "drive/storage_host.h"
#include "fuzz_support.h"

using namespace qel;
using qel::fuzz::Fill;
using qel::fuzz::Reader;
using qel::fuzz::Require;

namespace {

constexpr UdiskHandle kHandle = 7;

// Answers pass-through requests from the input; once it is used up every
// command fails, so that no flow outlives its input by much.
class ReplyHost : public IStorageHost {
 public:
  Reader* in = nullptr;
  unsigned commands = 0;

  bool GetOsVersion(OsVersionInfo* out) override {
    out->platformId = 2;
    out->major = 5;
    out->minor = 1;
    return true;
  }
  uint32_t GetLogicalDrives() override { return 0; }
  uint32_t QueryDriveType(const char*) override { return 0; }
  UdiskHandle OpenVolume(const char*) override { return UDISK_NO_HANDLE; }
  void CloseHandle(UdiskHandle) override {}
  bool DeviceIoControl(UdiskHandle h, uint32_t code, void* inBuf, uint32_t inSize, void* outBuf, uint32_t outSize,
                       uint32_t* returned) override {
    ++commands;
    if (h != kHandle || code != IOCTL_SCSI_PASS_THROUGH || !in || in->Empty() || commands > 4096) return false;
    if (inSize < sizeof(ScsiPassThroughRequest) || outSize < sizeof(ScsiPassThroughRequest)) return false;
    auto* req = static_cast<ScsiPassThroughRequest*>(outBuf);
    (void)inBuf;  // the request is read and answered in place
    const uint8_t control = in->Byte();
    if (control & 0x01) return false;
    req->ScsiStatus = (control & 0x02) ? 2 : 0;
    if (req->DataIn && req->DataTransferLength) {
      const uint32_t room = outSize > SPT_DATA_OFFSET ? outSize - SPT_DATA_OFFSET : 0;
      const uint32_t n = req->DataTransferLength < room ? req->DataTransferLength : room;
      // A short reply: the control byte's high bits cut it.
      const uint32_t given = (control & 0x04) ? n / (1u + (control >> 4)) : n;
      Fill(static_cast<uint8_t*>(outBuf) + SPT_DATA_OFFSET, given, in->Take(given));
    }
    *returned = outSize;
    return true;
  }
  void* LoadModule(const char*) override { return nullptr; }
  void* GetModuleProc(void*, const char*) override { return nullptr; }
  void ReleaseModule(void*) override {}
  void Sleep(uint32_t) override {}
};

ReplyHost& Host() {
  static ReplyHost* host = [] {
    auto* h = new ReplyHost;
    udisk_SetHost(h);
    return h;
  }();
  return *host;
}

void Identification() {
  (void)udisk_IsSupportedDisk(kHandle);
  const uint8_t chip = udisk_GetAsicCode(kHandle);
  (void)udisk_GetCapacity(kHandle, chip);
  char serial[31];
  std::memset(serial, 0x55, sizeof serial);
  (void)udisk_GetUsbSerial(kHandle, serial);
  Require(std::memchr(serial, 0, sizeof serial) != nullptr);
  (void)udisk_LegacyGetCisAddress(kHandle);
  uint8_t isp[3];
  (void)udisk_GetIspVersion(kHandle, isp);
  uint8_t state = 0;
  (void)udisk_GetTestState(kHandle, &state);
}

template <class Drive>
void IdentifyWith() {
  std::unique_ptr<Drive> d(new Drive(kHandle));
  (void)d->IdentifyFlash();
  Require(d->ceCount <= FLASH_MAX_CE);
}

void ControllerIdentify(uint8_t which) {
  switch (which % 6) {
    case 0: IdentifyWith<CK480Byte>(); break;
    case 1: IdentifyWith<CK470Byte>(); break;
    case 2: IdentifyWith<CK450Byte>(); break;
    case 3: IdentifyWith<CK430Byte>(); break;
    case 4: IdentifyWith<CK46m>(); break;
    default: IdentifyWith<CJ90_6X>(); break;
  }
}

// A small geometry of the input's choosing, then the table searches.
void SortingTables(Reader& r) {
  std::unique_ptr<CK480Byte> d(new CK480Byte(kHandle));
  const uint8_t g = r.Byte();
  d->ceCount = uint8_t(1 + (g & 1));
  d->pagesPerBlock = uint16_t(32u << ((g >> 1) & 3));
  d->blocksPerChip = uint16_t(8 + (r.Byte() & 31));
  for (int ce = 0; ce < d->ceCount; ++ce) d->blocksPerCe[ce] = d->blocksPerChip;
  d->flashBlocks = int32_t(d->blocksPerChip) * d->ceCount;
  d->FillMapAllGood();
  SortingSettings s;
  const uint8_t o = r.Byte();
  s.defectTableFormat = o & 1;
  s.id25 = uint8_t(o & 2);
  s.id33 = (o & 4) != 0;
  if (o & 8) {
    (void)ScanHuaJingTable(*d);
  } else {
    (void)CheckSortingTable(*d, s);
  }
  (void)ScanBoot(*d, (o & 16) != 0);
  Require(d->goodBlocks <= d->flashBlocks || d->goodBlocks == 0);
}

void StoredAreaFlow() {
  MpSelfRecord record;
  StoredArea area;
  (void)udisk_FindBootBlock(kHandle, &record, &area);
  MpSelfRecord self;
  (void)udisk_ReadMpSelfInfo(kHandle, &self);
  Require(self.iniFileName[sizeof self.iniFileName - 1] == '\0');
}

// The parsers of page bytes, on the input itself.
void Pages(Reader& r) {
  std::vector<uint8_t> page(9216);
  Fill(page.data(), page.size(), r.Take(page.size()));
  MpSelfRecord rec;
  (void)ParseMpSelfPage(page.data(), &rec);
  TakeConfigIdentity(page.data(), &rec);
  std::string why;
  (void)TakeVolumeGeometry(page.data(), page[600], uint32_t(page[601]) << 8 | page[602], &rec, &why);
  (void)BootStoredAreaPage(page.data());
  (void)IsBootInfoCopy(page.data());
  (void)IsConfigPageSpare(page.data() + 8192);
  Require(rec.toolVersion[sizeof rec.toolVersion - 1] == '\0' && rec.iniFileName[sizeof rec.iniFileName - 1] == '\0');
  (void)qel::run::CheckOnlyFlashTotal(page.data());
  (void)qel::cardinfo::MakerLine(page.data());
  (void)qel::cardinfo::FlashIdTableLines(page.data());
  uint8_t hint[32];
  std::memcpy(hint, page.data() + 64, sizeof hint);
  (void)DecodeCisHint(hint);
  (void)BackupAddressFromCis(page.data());
  (void)HasBackupMark(page.data() + 2048, page[2]);
  (void)ChooseBackupBlock(page.data(), uint32_t(page[3]) << 8 | page[4]);
  (void)IsSortingInfoPage(page.data());
  DescrambleSortingPage(page[5], page[6], page.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ReplyHost& host = Host();
  Reader r(data + 1, size - 1);
  host.in = &r;
  host.commands = 0;
  g_abortFlag = 0;
  ResetMpSettings(&g_mpSettings);
  std::memset(&g_preformatOptions, 0, sizeof g_preformatOptions);
  switch (data[0] % 5) {
    case 0: Identification(); break;
    case 1: ControllerIdentify(r.Byte()); break;
    case 2: SortingTables(r); break;
    case 3: StoredAreaFlow(); break;
    default: Pages(r); break;
  }
  host.in = nullptr;
  return 0;
}

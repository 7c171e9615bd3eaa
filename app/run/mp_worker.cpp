#include "app/run/mp_worker.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "app/result_display.h"
#include "app/run/chip_class_table.h"
#include "app/run/counters.h"
#include "app/run/disk_tests.h"
#include "app/run/flash_checks.h"
#include "app/run/lun_layout.h"
#include "app/run/run_clock.h"
#include "settings/mp_settings.h"
#include "settings/result_codes.h"
#include "settings/setting_loader.h"
#include "settings/byte_order.h"
#include "drive/device_table.h"
#include "drive/disk_commands.h"
#include "drive/drive.h"
#include "drive/flash_drive.h"
#include "drive/serial_number.h"

namespace qel::run {

std::string g_iniFileTitle;
std::atomic<bool> g_plainWorkerForm{false};

namespace {

constexpr const char* kVersion = "2.173";

void StatusToRunUi(void*, int32_t itemId, const char* text) {
  if (itemId <= 0) return;
  if (IRunUi* ui = GetRunUi()) ui->SetCaption(uint32_t(itemId), text);
}

bool Stop() { return g_stopRequest.load() != 0; }
bool NewGeneration(uint8_t chip) { return chip >= 0xB0 && chip <= 0xCF; }
constexpr const char* kTerminated = "\t### Error: process terminated.\r\n";

// One worker's run: every failure goes through Fail and ends it.
class Worker {
 public:
  explicit Worker(DutRecord* r) : r_(r) {}
  void Run();

 private:
  // Fail n: the message into the report, one ShowDutResult, the end.
  void Fail(const std::string& message, uint8_t code) {
    if (!message.empty()) AppendDutLog(r_, message);
    ShowDutResult(r_, 1, code);
  }
  void Log(const std::string& s) { AppendDutLog(r_, s); }
  // A drive whose worker ends at a stop was not produced: it must never
  // count or report as good.
  bool Stopped() {
    if (!Stop()) return false;
    Fail(kTerminated, RESULT_TERMINATED);
    return true;
  }
  bool RunClass();
  bool Capacity();
  bool WriteZeroSectors();
  bool Tests();
  void Finish(bool clipped);

  DutRecord* r_;
  uint8_t ids_[FLASH_ID_TABLE_SIZE] = {};
  bool haveIds_ = false;
  uint64_t start_ = 0;
  uint32_t capacity_ = 0;
  uint32_t dataStart_ = 0;  // the data-area start of this drive alone
  bool alignFlag_ = false;
  int32_t alignValue_ = 32;
};

bool Worker::RunClass() {
  const uint8_t chip = r_->chipCode;
  const MpSettings& m = g_mpSettings;
  const ChipClassChoice c = SelectChipClass(chip, haveIds_ ? ids_ : nullptr, m.IspCode);
  if (c.kind == ChipClassChoice::Unsupported || (c.kind == ChipClassChoice::Class && !c.run)) {
    // A class this build does not have is an unsupported controller here.
    Fail(RunFmt("\tError: This chip(0x%02X) is not supported.\r\n", chip), RESULT_NOT_SUPPORTED);
    return false;
  }
  if (c.kind == ChipClassChoice::WrongBus) {
    Fail("\t### Error: Something wrong on the FLASH interface.\r\n", RESULT_NO_FLASH);
    return false;
  }
  // The drive's log goes on from the slot's report: the record a K480
  // Format leaves on the flash then names the setting file as the card
  // information reads it back.
  const std::string before(r_->report ? r_->report->view() : std::string_view());
  std::string log = before;
  FormatJob job;
  job.handle = r_->handle;
  job.statusItemId = r_->labelId ? int32_t(r_->labelId) : -1;
  job.log = &log;
  job.flashIds = ids_;
  job.settingIni = qel::settings::LoadedSettingIniPath();
  FormatOutcome out;
  c.run(job, &out);
  Log(log.size() > before.size() ? log.substr(before.size()) : std::string());
  std::string line;
  r_->result = ResultOfFormat(out, c.className, &line);
  Log(line);
  r_->badBlocks = out.badBlocks;
  r_->totalBlocks = out.totalBlocks;
  if (c.k480) {
    alignValue_ = out.alignValue;
    alignFlag_ = c.alignFlag;
    dataStart_ = out.dataStart;
  }
  // 15. Erase-only mode.
  if (c.eraseOnlyCapable && (r_->result == 0 || r_->result == RESULT_ERASE_ONLY_DONE) && m.EraseAllFirst == 2) {
    Log("\tElasped Time = " + ElapsedText(RunNowMs() - start_) + "\r\n");
    DutLabelText(r_, r_->result == 0 ? "Erase Done" : "No Need Safe Erase");
    r_->result = 0;
    ShowDutResult(r_, 0, 0);
    return false;
  }
  // 16.
  if (r_->result != 0) {
    Fail("", r_->result);
    return false;
  }
  return true;
}

bool Worker::Capacity() {
  const uint8_t chip = r_->chipCode;
  DutLabelText(r_, "Boundary Check");
  if (chip == 0x77 || chip == 0x78) {
    CFlashDrive d(r_->handle);
    d.asicCode = chip;
    uint8_t cis[CIS_PAGE_SIZE] = {};
    if (d.ReadCis(cis) != 1 || std::memcmp(cis, "USBC", 4) != 0) {
      Fail("### Err: CIS Information Block is not found.\r\n", RESULT_NO_CIS);
      return false;
    }
    capacity_ = GetBE32(cis + 738);
    Log(RunFmt("\tLUN(0)=%08X(%ld)\r\n", capacity_, long(capacity_)));
  } else {
    capacity_ = udisk_GetCapacity(r_->handle, chip);
  }
  std::string message;
  if (uint8_t code = BoundaryCheck(capacity_, g_mpSettings.BOUNDARY_CHECK, g_mpSettings.BOUNDARY_CHECK_LOW, &message)) {
    Fail(message, code);
    return false;
  }
  return true;
}

bool Worker::WriteZeroSectors() {
  const uint8_t chip = r_->chipCode;
  if (chip < 0x90 || chip > 0xAF) return true;
  Log(RunFmt("\t=%02X=> ", chip));
  std::vector<uint8_t> zero(512, 0);
  for (uint32_t lba = 0; lba <= 2044; lba += 4) {
    if (!udisk_WriteSectors(r_->handle, lba, 1, zero.data())) {
      Fail(RunFmt("### LBA-%d write error ###\r\n", int(lba)), RESULT_COPY_TEST);
      return false;
    }
  }
  for (uint64_t lba = 2049; lba < capacity_; lba += 0x20000) {
    Log(".");
    if (!udisk_WriteSectors(r_->handle, uint32_t(lba), 1, zero.data())) {
      Fail(RunFmt("### LBA-%d write error 2 ###\r\n", int(lba)), RESULT_COPY_TEST);
      return false;
    }
  }
  Log("\r\n");
  return true;
}

bool Worker::Tests() {
  const MpSettings& m = g_mpSettings;
  int32_t mb = m.CopyTestMBytes;
  if (mb < 0) mb = m.VID == 0x0951 ? 10 : 0;
  if (mb > 0) {
    const DiskTestResult t = LBATest(r_, capacity_, mb, dataStart_);
    if (t == DiskTestResult::Failed) {
      Fail("### CopyTest 10M fail ###\r\n", RESULT_COPY_TEST);
      return false;
    }
    // A stopped test proved nothing: the drive shows as stopped, not good.
    if (t == DiskTestResult::Stopped) {
      Fail(kTerminated, RESULT_TERMINATED);
      return false;
    }
  }
  if (m.CopyTestPercent != 0) {
    const DiskTestResult t = CopyTest(r_, capacity_, m.CopyTestPercent, dataStart_);
    if (t == DiskTestResult::Failed) {
      Fail("### CopyTest fail ###\r\n", RESULT_COPY_TEST);
      return false;
    }
    if (t == DiskTestResult::Stopped) {
      Fail(kTerminated, RESULT_TERMINATED);
      return false;
    }
  }
  return true;
}

void Worker::Finish(bool clipped) {
  const bool plain = g_plainWorkerForm.load();
  const uint8_t chip = r_->chipCode;
  // 27.
  if (chip >= 0xB0) {
    uint8_t mbr[512] = {};
    if (udisk_ReadSectors(r_->handle, 0, 1, mbr) && MpokFitsBeforePartition(mbr)) {
      uint8_t s[512] = {};
      std::memcpy(s, "MPOK", 4);
      udisk_WriteSectors(r_->handle, 1, 1, s);
    }
  }
  // 28.
  r_->capacity = capacity_;
  Log(CapacityLine(capacity_));
  if (plain) DutLabelText(r_, PlainCapacityCaption(capacity_, (g_showPhysicalDiskSize & 1) != 0, clipped).c_str());
  Log("\tElasped Time = " + ElapsedText(RunNowMs() - start_) + "\r\n");
  // 29.
  if (g_mpSettings.LogMode >= 2) {
    r_->summary.Clear();
    r_->summary.Append(SummaryLine(LocalTimeNow(), r_->slot, capacity_, r_->badBlocks, r_->totalBlocks));
  }
  // QEL_MP shows a pass as soon as the drive is done.
  if (plain) ShowDutResult(r_, 0, 0);
  // 30.
  if (!NewGeneration(chip)) udisk_SetStatusBits(r_->handle);
}

void Worker::Run() {
  const MpSettings& m = g_mpSettings;
  // QEL_MP: slot k takes the drive of device-table slot k.
  if (g_plainWorkerForm.load()) {
    r_->handle = udisk_GetDeviceHandle(r_->slot);
    r_->chipCode = udisk_GetDeviceType(r_->slot);
  }
  // 1.
  r_->summary.Clear();
  dataStart_ = 0;
  // 2.
  if (r_->handle == UDISK_NO_HANDLE) return;
  const uint8_t chip = r_->chipCode;
  // 3.
  Log(RunFmt("Device %d:0x%02X\r\n", int(r_->slot) + 1, chip));
  Log(RunFmt("\tMP Version:%s\r\n", kVersion));
  Log("\tINI_File_Name:" + g_iniFileTitle + " \r\n");
  start_ = RunNowMs();
  // 4.
  if (!NewGeneration(chip)) udisk_SetTestState(r_->handle, 0);
  // 5.
  if (chip < 0x30) return Fail(RunFmt("\t### Error: This chip(0x%02X) is not supported.\r\n", chip), RESULT_NOT_SUPPORTED);
  // 6.
  if (m.FW_VERSION != 0 && m.FW_VERSION != chip) return Fail("\t### Err: Chip version is invalid.\r\n", RESULT_ASIC_VERSION);
  // 7.
  if (!NewGeneration(chip) && !CheckFlashSupport(r_))
    return Fail("Error: the flash chips are not supported.\r\n", RESULT_FLASH_NOT_SUPPORTED);
  // 8.
  if (m.NicknameMB != 0 && !CheckCapacityCode(r_))
    return Fail("Error: the device capacity mismatch setting.\r\n", RESULT_CAPACITY_MISMATCH);
  // 9.
  if (Stopped()) return;
  // 10.
  if (!NewGeneration(chip)) {
    CVDDrive d(r_->handle);
    d.asicCode = chip;
    haveIds_ = d.ReadFlashIdTable(ids_) != 0;
    if (!haveIds_) std::memset(ids_, 0xFF, sizeof ids_);
  }
  // 11.
  r_->badBlocks = 0;
  // 12.
  if ((m.Support_All_VD_Model == 0 && chip < 0x70) || (m.Support_PLRW2 == 0 && (chip == 0x77 || chip == 0x78)))
    return Fail("\t### Err: Not supportted.\r\n", RESULT_NOT_SUPPORTED);
  // 13.
  if (udisk_SettingMode() >= 5 && m.DelayBeforeFlashFormat != 0) {
    const int32_t delay = m.DelayBeforeFlashFormat * int32_t(r_->slot);
    Log(RunFmt("\tRandom delay %d msec\r\n", int(delay)));
    if (delay > 0) RunSleep(uint32_t(delay));
  }
  // 14-16.
  if (!RunClass()) return;
  // 17.
  if (!NewGeneration(chip) && !RewriteCisBlock(r_)) return;
  // 18.
  if (Stopped()) return;
  // 19.
  if (m.CHS_Mode) Log("\t=> Alternate-CHS mode selected !!!\r\n");
  // 20, 21.
  if (!Capacity()) return;
  // 22.
  DutLabelText(r_, "DOS Format");
  if (Stopped()) return;
  // 23.
  if (!WriteZeroSectors()) return;
  // 24, 25.
  if (!Tests()) return;
  // 26.
  LayoutInput in;
  in.record = r_;
  in.capacity = capacity_;
  in.alignFlag = alignFlag_;
  in.alignValue = alignValue_;
  const uint32_t unclipped = capacity_;
  if (uint8_t code = LayoutLogicalUnits(in, &capacity_)) return Fail("", code);
  // 27-31.
  Finish(capacity_ != unclipped);
}

}  // namespace

void InstallDriveStatusSink() { qel::SetStatusSink(&StatusToRunUi); }

std::string ElapsedText(uint64_t ms) {
  const uint64_t s = ms / 1000;
  return RunFmt("%02u:%02u:%02u", unsigned(s / 3600 % 100), unsigned(s / 60 % 60), unsigned(s % 60));
}

uint8_t ResultOfFormat(const FormatOutcome& out, const char* className, std::string* line) {
  line->clear();
  if (out.returned != 0) return 0;
  // A class that fails must say why; one that says nothing has still
  // failed, and the drive must not go on as good.
  if (out.errorCode == 0) {
    *line = RunFmt("\t### Error: %s failed without a result code.\r\n", className ? className : "Format");
    return RESULT_NOT_SUPPORTED;
  }
  return out.errorCode;
}

uint8_t BoundaryCheck(uint32_t capacity, int32_t high200, int32_t low200, std::string* message) {
  const uint32_t H = uint32_t(high200) * 200u, L = uint32_t(low200) * 200u;
  if (H && L) {
    if (capacity > H || capacity < L) {
      *message = RunFmt("### Error: Device capacity is out of Boundary (%d > %d > %d)\r\n", int(H), int(capacity), int(L));
      return RESULT_BOUNDARY_MISMATCH;
    }
  } else if (H) {
    if (capacity > H || capacity < H - std::min<uint32_t>(H, 200)) {
      *message = RunFmt("Error: Boundary Check deevice capacity High is over (%d:%d)\r\n", int(H), int(capacity));
      return RESULT_BOUNDARY_MISMATCH;
    }
  } else if (L) {
    if (capacity < L) {
      *message = RunFmt("Error: Boundary Check device capacity Low is not adequate.(%d:%d)\r\n", int(L), int(capacity));
      return RESULT_BOUNDARY_MISMATCH;
    }
  }
  return 0;
}

std::string SummaryLine(const std::tm& now, int slot, uint32_t capacity, int32_t bad, int32_t total) {
  std::string s = RunFmt("%s\tPort-%d: %6.1fMB\t%5d/%-6d\t%5d\t", Timestamp(now).c_str(), slot + 1,
                         double(capacity) / 2048.0, int(total - bad), int(total), int(bad));
  if (capacity >= 0x800000)
    s += RunFmt("%9ld sectors = %ld Kbytes", long(capacity), long(capacity / 2));
  else
    s += RunFmt("%9ld sectors = %lu bytes", long(capacity), static_cast<unsigned long>(uint64_t(capacity) * 512));
  return s;
}

std::string CapacityLine(uint32_t capacity) {
  if (capacity <= 8191)
    return RunFmt("\tTotal Capacity: %ld sectors, %lu Bytes\r\n", long(capacity), static_cast<unsigned long>(capacity * 512u));
  return RunFmt("\tTotal Capacity: %ld sectors, %lu MBytes\r\n", long(capacity), static_cast<unsigned long>(capacity / 2048));
}

std::string PlainCapacityCaption(uint32_t capacity, bool showPhysicalSize, bool clipped) {
  if (showPhysicalSize && !clipped) return RunFmt("%.1f MB", double(capacity) * 0.0005);
  return RunFmt("%d MB", int(capacity / 2048));
}

bool MpokFitsBeforePartition(const uint8_t* s) {
  if (s[510] != 0x55 || s[511] != 0xAA) return false;
  return GetLE32(s + 454) > 1;
}

int MpThreadProc(DutRecord* record) {
  if (!record) return 0;
  Worker w(record);
  w.Run();
  EndDutThread(record->slot);
  return 0;
}

}  // namespace qel::run

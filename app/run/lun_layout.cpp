#include "app/run/lun_layout.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "app/run/run_clock.h"
#include "settings/mp_settings.h"
#include "settings/result_codes.h"
#include "drive/disk_commands.h"
#include "drive/dos_format.h"
#include "drive/vd_drive.h"

namespace qel::run {
namespace {

std::atomic<ILunBuilder*> g_builder{nullptr};

constexpr uint32_t kReserve = 128;

std::string Text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

uint8_t Fail(DutRecord* r, const std::string& message, uint8_t code) {
  AppendDutLog(r, message);
  return code;
}

// The volume writers of the drive core.
class DeviceLunBuilder : public ILunBuilder {
 public:
  int DosFormat(UdiskHandle handle, uint32_t capacity, bool fat32, bool verify) override {
    DosFormatVerify where;
    return udisk_DosFormat(handle, capacity, 0, fat32 ? 1 : 0, verify ? &where : nullptr);
  }
  int CreatePartition(CVDDrive& d, const PartitionRequest& r) override {
    return d.CreatePartition(r.total, r.cdrom, r.password.c_str(), r.password.c_str(), r.hint.c_str(), r.secure,
                             r.reserve, r.publicFolder.c_str(), r.secureFolder.c_str(), r.isoPath.c_str());
  }
  int SecureConfig(CVDDrive& d, uint32_t total, uint32_t disk2) override { return d.SecureConfig(total, disk2); }
  int SetPasswordTip(CVDDrive& d, const std::string& hint) override { return d.SetPasswordTip(hint.c_str()); }
  int SetPasswordTip2(CVDDrive& d, const std::string (&hints)[4]) override {
    const char* const h[4] = {hints[0].c_str(), hints[1].c_str(), hints[2].c_str(), hints[3].c_str()};
    return d.SetPasswordTip2(h);
  }
};

DeviceLunBuilder g_deviceBuilder;

}  // namespace

void SetLunBuilder(ILunBuilder* builder) { g_builder.store(builder); }
ILunBuilder* GetLunBuilder() {
  ILunBuilder* b = g_builder.load();
  return b ? b : &g_deviceBuilder;
}


AreaSizes ComputeAreas(uint32_t capacity, uint32_t cdrom, int32_t secureMb, int32_t publicMb) {
  AreaSizes a;
  // A CD-ROM area that leaves no room for the reserve leaves no usable
  // sectors, never a count wrapped round to four thousand million.
  const uint64_t taken = uint64_t(cdrom) + kReserve;
  a.usable = capacity > taken ? uint32_t(capacity - taken) : 0;
  const uint64_t secure = secureMb > 0 ? uint64_t(secureMb) * 2048 : 0;
  a.secure = uint32_t(std::min<uint64_t>(secure, a.usable));
  if (a.secure == 0 && publicMb > 0) {
    const uint64_t pub = uint64_t(publicMb) * 2048;
    a.secure = pub < a.usable ? uint32_t(a.usable - pub) : 0;
  }
  return a;
}

uint32_t AutoDiskSizeClip(uint32_t capacity, const int32_t (&diskSize)[20]) {
  for (int32_t d : diskSize) {
    if (d == 0) break;
    if (d < 0) continue;
    const uint64_t size = uint64_t(d) * 2048 + kReserve;
    if (capacity >= size) return uint32_t(size);
  }
  return capacity;
}

uint8_t LayoutLogicalUnits(const LayoutInput& in, uint32_t* capacityOut) {
  DutRecord* r = in.record;
  const MpSettings& m = g_mpSettings;
  const uint8_t chip = r->chipCode;
  const uint32_t C = m.CdromSectors;
  uint32_t capacity = in.capacity;
  ILunBuilder* b = GetLunBuilder();

  if (chip < 0x90 && m.SecureEnable == 0 && C == 0) {
    udisk_ResetDevice(r->handle);
    if (!b->DosFormat(r->handle, capacity, m.FAT32 != 0, false))
      return Fail(r, "\t### Err: DOS format write failed.\r\n", RESULT_DOS_FORMAT);
    if (!b->DosFormat(r->handle, capacity, m.FAT32 != 0, true))
      return Fail(r, "\t### Err: DOS format check error.\r\n", RESULT_DOS_FORMAT);
    *capacityOut = capacity;
    return 0;
  }

  if (capacity < C)
    return Fail(r, RunFmt("\t### Err: CDROM file too large(%08x<%08x).\r\n", capacity, C), RESULT_CDROM_TOO_LARGE);
  if (C) AppendDutLog(r, "\tCDROM image:" + Text(m.CDROM_ISO, sizeof m.CDROM_ISO) + "\r\n");
  AreaSizes a = ComputeAreas(capacity, C, m.SecureSizeMB, m.PublicSizeMB);
  AppendDutLog(r, RunFmt("\tTotal=%ld,CDROM=%ld, PublicArea=%ld, SecureArea=%ld\r\n", long(capacity), long(C),
                         long(a.usable - a.secure), long(a.secure)));
  CVDDrive d(r->handle);
  d.asicCode = chip;
  d.partitionFlags = in.alignFlag ? 1 : 0;
  d.partitionParam = in.alignValue;
  d.statusItemId = r->labelId ? int32_t(r->labelId) : -1;
  std::string log;
  d.logText = &log;
  const uint32_t clipped = AutoDiskSizeClip(capacity, m.DiskSize);
  if (clipped != capacity) {
    // The areas follow the clipped disk: a secure area sized for the whole
    // disk would reach past the clip. The report keeps its one areas line.
    capacity = clipped;
    a = ComputeAreas(capacity, C, m.SecureSizeMB, m.PublicSizeMB);
  }
  *capacityOut = capacity;

  auto flush = [&] {
    AppendDutLog(r, log);
    log.clear();
  };
  if (m.Enable2Disks && C == 0) {
    const int ok = b->SecureConfig(d, capacity, a.secure);
    flush();
    if (!ok)
      return Fail(r, RunFmt("\t### Err: Two-LUN disk failed(%d).\r\n", int(d.partitionError)), RESULT_DOS_FORMAT_FAIL);
    return 0;
  }
  PartitionRequest p;
  p.total = capacity;
  p.cdrom = C;
  p.password = Text(m.SecurePassword, sizeof m.SecurePassword);
  p.hint = Text(m.SecurePasswordHint, sizeof m.SecurePasswordHint);
  p.secure = a.secure;
  p.reserve = kReserve;
  p.publicFolder = Text(m.PublicCopyFolder, sizeof m.PublicCopyFolder);
  p.secureFolder = Text(m.SecureCopyFolder, sizeof m.SecureCopyFolder);
  p.isoPath = Text(m.CDROM_ISO, sizeof m.CDROM_ISO);
  const int ok = b->CreatePartition(d, p);
  flush();
  if (!ok) return Fail(r, RunFmt("\t### Err: SECURE failed(%d).\r\n", int(d.partitionError)), RESULT_DOS_FORMAT_FAIL);
  udisk_ResetDevice(r->handle);
  if (chip >= 0x90 && chip <= 0x9F) {
    const std::string hints[4] = {p.hint, Text(m.UserPasswords[1].Hint, sizeof m.UserPasswords[1].Hint),
                                  Text(m.UserPasswords[2].Hint, sizeof m.UserPasswords[2].Hint),
                                  Text(m.UserPasswords[3].Hint, sizeof m.UserPasswords[3].Hint)};
    if (!b->SetPasswordTip2(d, hints))
      return Fail(r, "\t### Err: SECURE failed(SetPasswordTip2).\r\n", RESULT_DOS_FORMAT_FAIL);
  } else if (chip < 0xB0 || chip > 0xCF) {
    if (!b->SetPasswordTip(d, p.hint)) return Fail(r, "\t### Err: SECURE failed(SetPasswordTip).\r\n", RESULT_DOS_FORMAT_FAIL);
  }
  return 0;
}

}  // namespace qel::run

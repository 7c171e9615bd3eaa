/*
 * Checks an attached drive against g_mpSettings in one of two ways, each run by a thread procedure
 * for one slot's record. CheckOnly compares identity, strings, capacity, boot signatures and write
 * protection; QcCheck can first write a new identity to the drive and then judges what the drive
 * reports. Both are chains of steps in which the first failure logs its message, shows its code
 * and ends the run. The free functions below the classes hold the rules on plain bytes and
 * numbers, without touching a drive. The chip code has to be read first, since it selects how
 * pages and ID tables are read.
 */
#include "app/run/check_workers.h"

#include <algorithm>
#include <cstring>

#include "app/result_display.h"
#include "app/run/flash_checks.h"
#include "app/run/mp_worker.h"
#include "app/run/run_clock.h"
#include "settings/mp_settings.h"
#include "settings/result_codes.h"
#include "settings/byte_order.h"
#include "drive/device_table.h"
#include "drive/disk_commands.h"
#include "drive/dos_format.h"
#include "drive/flash_drive.h"
#include "drive/serial_number.h"

namespace qel::run {
namespace {

constexpr int kCeCount = 8;
constexpr size_t kIdBlock = 0x124;
constexpr uint32_t kInquiryLength = 48;
constexpr uint16_t kToshibaVid = 0x0930;

// The same range that DutTakesTestState refuses, so Run sends these chips no test state at its
// start either.
bool NewGeneration(uint8_t chip) { return chip >= 0xB0 && chip <= 0xCF; }

// Strips blanks and NULs from the end only; leading blanks count as part of the name, and a name
// of nothing but blanks becomes empty.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}
// strnlen stops at the field's width because a name that fills its field has no NUL behind it.
std::string_view Field(const char* f, size_t max) { return Trimmed({f, strnlen(f, max)}); }
// A name as the settings hold it, blank padding and all.
std::string_view Held(const char* f, size_t max) { return {f, strnlen(f, max)}; }

// A plain drive object on the record's device, for reads outside the classes.
struct PlainDrive {
  PlainDrive(UdiskHandle h, uint8_t chip) : d(h) {
    // Set by hand because the drive object is built straight from a handle; QcCheck passes 0 here
    // and fills in the real code in Run.
    d.asicCode = chip;
    d.SetClassName("CFlashDrive");
  }
  CFlashDrive d;
};

// The steps every check shares: a failure logs its message, shows its code
// once and ends the worker.
class CheckBase {
 protected:
  explicit CheckBase(DutRecord* r) : r_(r) {}
  // Returns false so that a step can end with "return Fail(...)" and its caller stops there. An
  // empty message logs nothing but still shows the code.
  bool Fail(std::string_view message, uint8_t code) {
    if (!message.empty()) AppendDutLog(r_, message);
    ShowDutResult(r_, 1, code);
    return false;
  }
  void Log(std::string_view s) { AppendDutLog(r_, s); }
  void Caption(const char* s) { DutLabelText(r_, s); }
  DutRecord* r_;
};

// ---------------------------------------------------------------------------
class CheckOnly : CheckBase {
 public:
  explicit CheckOnly(DutRecord* r) : CheckBase(r) {}
  void Run();

 private:
  bool ReadPage(uint8_t* page);
  bool Identity(const uint8_t* page);
  bool Strings();
  uint8_t chip_ = 0;
  bool pageKept_ = true;  // false: the controller keeps no 2 KB CIS page
};

// Fills page for the checks that follow, over the legacy commands for chips below 0x30 and through
// CFlashDrive for the others. False means the failure has already been shown.
bool CheckOnly::ReadPage(uint8_t* page) {
  const UdiskHandle h = r_->handle;
  if (chip_ < 0x30) {
    if (udisk_LegacyGetCisFlag(h) == 0) return Fail("Error: no flash found.\r\n", RESULT_NO_FLASH);
    const uint32_t address = udisk_LegacyGetCisAddress(h);
    // The page's first 512 bytes hold everything these checks read.
    uint8_t raw[UDISK_LEGACY_PAGE_SIZE];
    // The order matters: the address is tested first, and the drive is prepared and asked whether
    // it is ready before the page is read. The first step that fails skips the rest.
    if (address == 0xFFFFFFFFu || !udisk_LegacyPrepare(h) || !udisk_TestUnitReady(h) ||
        !udisk_LegacyReadPage(h, address, raw))
      return Fail("Error: cis Information Block is not found.\r\n", RESULT_NO_CIS);
    // What was not copied reads as 0xFF. The identity block lies at 0x124 to 0x12B, well inside
    // the 512 bytes that are copied.
    std::memset(page, 0xFF, CIS_PAGE_SIZE);
    std::memcpy(page, raw, 512);
    return true;
  }
  PlainDrive p(h, chip_);
  const int read = p.d.ReadCis(page);
  if (read == 0) return Fail("Error: cis Information Block is not found.\r\n", RESULT_NO_CIS);
  // CIS_NOT_READ is a success without page contents; it sends Identity to the drive's own device
  // information instead of the page.
  pageKept_ = read != CIS_NOT_READ;
  return true;
}

bool CheckOnly::Identity(const uint8_t* page) {
  const MpSettings& m = g_mpSettings;
  uint16_t pid = m.PID;
  // CheckOnlyExpectedPid tests mode and chip again; testing them here as well saves reading the ID
  // table when the configured PID applies anyway.
  if (m.FLASH_OP == FLASH_OP_MLC43TSBID && chip_ > 0x30) {
    uint8_t ids[FLASH_ID_TABLE_SIZE];
    PlainDrive p(r_->handle, chip_);
    p.d.ReadFlashIdTable(ids);  // a failed read leaves 0xFF: no size, the configured PID
    pid = CheckOnlyExpectedPid(m.FLASH_OP, chip_, m.PID, ids);
  }
  // A VID of 0 in the settings switches off the whole identity check, the PID included.
  if (m.VID == 0) return true;
  bool same = false;
  if (pageKept_) {
    same = CisIdentityIs(page, m.VID, pid);
  } else {
    // The K480 family keeps no such page: the IDs it reports are the ones
    // its own CIS gave it.
    uint8_t info[16] = {};
    PlainDrive p(r_->handle, chip_);
    // Bytes 4-5 hold the VID and 6-7 the PID, low byte first. A failed GetDeviceInfo counts as a
    // mismatch.
    same = p.d.GetDeviceInfo(info, sizeof info) && GetLE16(info + 4) == m.VID && GetLE16(info + 6) == pid;
  }
  if (!same) return Fail("Error: Wrong VID and PID.\r\n", RESULT_WRONG_USB_IDS);
  return true;
}

bool CheckOnly::Strings() {
  const MpSettings& m = g_mpSettings;
  const std::string_view vendor = Field(m.VENDOR_NAME, 8);
  // An empty vendor name skips the product comparison too, even when a product name is set.
  if (vendor.empty()) return true;
  uint8_t q[kInquiryLength] = {};
  // A drive that does not answer INQUIRY is not judged by its strings.
  if (!udisk_Inquiry(r_->handle, q, sizeof q)) return true;
  // In the INQUIRY answer the vendor takes 8 bytes from offset 8 and the product 16 bytes from
  // offset 16.
  if (!InquiryFieldIs(q + 8, 8, vendor)) return Fail("Error: Wrong Vendor String.\r\n", RESULT_WRONG_VENDOR);
  if (!InquiryFieldIs(q + 16, 16, Field(m.PRODUCT_NAME, 16)))
    return Fail("Error: Wrong Product String.\r\n", RESULT_WRONG_PRODUCT);
  return true;
}

void CheckOnly::Run() {
  const MpSettings& m = g_mpSettings;
  // 1. The drive the power-on thread bound to this slot; a record that
  // has none takes the device-table slot of the same number.
  if (r_->handle == UDISK_NO_HANDLE) r_->handle = udisk_GetDeviceHandle(r_->slot);
  const UdiskHandle h = r_->handle;
  // Read before any step, since ReadPage and Identity branch on chip_; the record's copy is what
  // ShowDutResult uses to decide which signals the drive takes.
  chip_ = udisk_GetAsicCode(h);
  r_->chipCode = chip_;
  if (!NewGeneration(chip_)) udisk_SetTestState(h, 0);
  // 2.
  Log(RunFmt("Device %d\r\n", int(r_->slot) + 1));
  const uint64_t start = RunNowMs();
  // 3.
  uint8_t page[CIS_PAGE_SIZE] = {};
  if (!ReadPage(page)) return;
  // 4, 5.
  if (!Identity(page)) return;
  // 6.
  if (!Strings()) return;
  // 7, 8.
  const uint32_t capacity = udisk_GetCapacity(h, 0);
  r_->capacity = capacity;
  std::string message;
  // Code 0 means within bounds; otherwise message holds the text to log.
  if (uint8_t code = CheckOnlyCapacity(capacity, m.BOUNDARY_CHECK, m.BOUNDARY_CHECK_LOW, m.BOUNDARY_CLIP, &message)) {
    Fail(message, code);
    return;
  }
  // 9.
  const bool fat = BootSignaturesPresent(capacity, [h](uint32_t lba, uint8_t* s) {
    return udisk_ReadSectors(h, lba, 1, s) != 0;
  });
  if (!fat) {
    Fail("Error: Wrong FAT\r\n", RESULT_WRONG_FAT);
    return;
  }
  // 10.
  Log("\tElasped Time = " + ElapsedText(RunNowMs() - start) + "\r\n");
  // QEL_MP shows the drive's size, and its pass, itself.
  const bool plain = g_plainWorkerForm.load();
  // Capacity is counted in sectors: 2,000,000 of them show as "1000.0 MB".
  if (plain) Caption(RunFmt("%.1f MB", double(capacity) * 0.0005).c_str());
  // 11.
  if (udisk_IsWriteProtected(h)) {
    Fail("Error: write-protected \r\n", RESULT_WRITE_PROTECT);
    // Comes after Fail, because ShowDutResult may have put its own "Error n" caption there.
    Caption("W.P\r\n");
    return;
  }
  Log("non W.P\r\n");
  if (plain) ShowDutResult(r_, 0, 0);
}

// ---------------------------------------------------------------------------
class QcCheck : CheckBase {
 public:
  // The drive object takes the record's handle here, so the handle must be bound before
  // construction; unlike CheckOnly, nothing looks it up later.
  explicit QcCheck(DutRecord* r) : CheckBase(r), p_(r->handle, 0) {}
  void Run();

 private:
  bool Configure(uint8_t* page);
  void DeviceInfo();
  bool FlashOpIds();
  bool SettingIds();
  bool Capacity();
  bool DosFormat();

  PlainDrive p_;
  uint8_t chip_ = 0;
  uint16_t vid_ = 0, pid_ = 0;
};

// Step 4: the identity of the settings into the page, the page to the
// controller and its BACKUP copy, the controller restarted on it.
bool QcCheck::Configure(uint8_t* page) {
  Caption("Update VID PID");
  // A page without the signature at its start is left as it is, and the run goes on with the
  // checks on the drive's present identity.
  if (std::memcmp(page, "USBC", 4) != 0) return true;
  RewriteQcIdentity(page, LocalTimeNow(), r_->slot);
  CFlashDrive& d = p_.d;
  // A page the controller did not take leaves the old identity: the checks
  // below would judge a drive that was never configured.
  if (!d.WriteCis(page)) return Fail("\t### Err: CIS write failed.\r\n", RESULT_PREFORMAT);
  RefreshCisBackupCopy(d, page, r_);
  d.ResetController();
  // Read again after the restart, so that a controller that did not come back with a page is
  // caught here and not by a later ID check.
  if (d.ReadCis(page) == 0) return Fail("\t### Err: Can't Get CIS Information from device.\r\n", RESULT_T2_NO_CIS);
  return true;
}

void QcCheck::DeviceInfo() {
  RunSleep(200);
  uint8_t info[16] = {};
  // Up to three tries, each failure logged. Running out of tries does not end the run: vid_ and
  // pid_ are taken from the buffer and left to the ID steps.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (p_.d.GetDeviceInfo(info, sizeof info)) break;
    Log("\tudisk_GetDeviceInfo() fail\r\n");
  }
  Caption("Get Fw version");
  Log(RunFmt("\tFW version is: 0x%02X\r\n", info[0]));
  vid_ = GetLE16(info + 4);
  pid_ = GetLE16(info + 6);
  Caption("Get Vendor ID");
  Log(RunFmt("\tVendor ID is:0x%04X\r\n", vid_));
  Caption("Get Product ID");
  Log(RunFmt("\tProduct ID is:0x%04X\r\n", pid_));
}

// Used for the two FLASH_OP modes in place of SettingIds: the expected PID follows from the flash
// found on the drive, and the settings' VID, PID and names are not consulted.
bool QcCheck::FlashOpIds() {
  const MpSettings& m = g_mpSettings;
  uint8_t ids[FLASH_ID_TABLE_SIZE];
  p_.d.ReadFlashIdTable(ids);
  const uint16_t want = QcProductId(m.FLASH_OP, QcFlashTotal(chip_, ids));
  Caption("Checking PID/VID");
  // No table row for this flash total means there is nothing to compare with, so the strings are
  // not checked either.
  if (want == 0) return true;
  if (vid_ != kToshibaVid) return Fail("Vendor ID is Wrong\r\n", RESULT_T2_VENDOR_ID);
  if (pid_ != want) return Fail("Product ID is Wrong \r\b", RESULT_T2_PRODUCT_ID);
  Caption("Check VENDOR String");
  uint8_t q[kInquiryLength] = {};
  if (!udisk_Inquiry(r_->handle, q, sizeof q)) return true;
  // Compares the beginning only; whatever follows the word in the field is accepted.
  if (!InquiryFieldBegins(q + 8, 8, "TOSHIBA")) return Fail("Vendor string is wrong. \r\n", RESULT_T2_VENDOR_WORD);
  if (!InquiryFieldBegins(q + 16, 16, "TransMemory"))
    return Fail("Product string is wrong. \r\n", RESULT_T2_PRODUCT_WORD);
  return true;
}

bool QcCheck::SettingIds() {
  const MpSettings& m = g_mpSettings;
  // With a VID of 0 both ID comparisons are skipped, but the strings below are still compared.
  if (m.VID != 0) {
    if (vid_ != m.VID) return Fail("\t### Err: Vendor ID is wrong not match with INI setting\r\n", RESULT_T2_DEVICE_VID);
    if (pid_ != m.PID)
      return Fail("\t### Err: Product ID is wrong not match with INI setting\r\n", RESULT_T2_DEVICE_PID);
  }
  uint8_t q[kInquiryLength] = {};
  if (!udisk_Inquiry(r_->handle, q, sizeof q)) return true;
  Caption("Checking Vendor Product string ");
  // Text up to the first NUL: a report with NULs in it would end there for
  // every reader.
  const auto* text = reinterpret_cast<const char*>(q);
  Log("\tVendor=" + std::string(text + 8, strnlen(text + 8, 8)) + "\r\n");
  Log("\tProduct=" + std::string(text + 16, strnlen(text + 16, 16)) + "\r\n");
  // Held keeps trailing blanks, so a setting of "ABC " needs a blank as the fourth byte and
  // refuses "ABCX". An empty name matches any field.
  if (!InquiryFieldBegins(q + 8, 8, Held(m.VENDOR_NAME, 8)))
    return Fail("\t### Err: Vendor string is not match to the SETTING\r\n", RESULT_T2_INQUIRY_VENDOR);
  if (!InquiryFieldBegins(q + 16, 16, Held(m.PRODUCT_NAME, 16)))
    return Fail("\t### Err: Product string is not match to the SETTING\r\n", RESULT_T2_INQUIRY_PRODUCT);
  return true;
}

bool QcCheck::Capacity() {
  const MpSettings& m = g_mpSettings;
  const uint32_t capacity = udisk_GetCapacity(r_->handle, chip_);
  // Logged in the settings' unit of 200 sectors, and before the test below, so the log shows the
  // capacity even when the check is off.
  Log(RunFmt("\tDevice capacity : %d > %d > %d\r\n", int(m.BOUNDARY_CHECK), int(capacity / 200),
             int(m.BOUNDARY_CHECK_LOW)));
  if (m.BOUNDARY_CHECK == 0) return true;
  Caption("Checking device capacity....");
  std::string message;
  if (uint8_t code = QcCapacity(capacity, m.BOUNDARY_CHECK, m.BOUNDARY_CHECK_LOW, &message)) return Fail(message, code);
  return true;
}

bool QcCheck::DosFormat() {
  // With CD-ROM sectors configured, neither sector 0 nor the FAT is looked at.
  if (g_mpSettings.CdromSectors != 0) return true;
  uint8_t s[512] = {};
  if (!udisk_ReadSectors(r_->handle, 0, 1, s) || s[510] != 0x55 || s[511] != 0xAA)
    return Fail("\t### Err: DOS format error (0xAA55)\r\n", RESULT_T2_DOS_FORMAT);
  // A FAT volume label has 11 characters; the twelfth byte keeps the text terminated.
  char label[12] = {};
  if (!udisk_CheckDosFormat(r_->handle, label)) return Fail("\t### Err: DOS format error (FAT)\r\n", RESULT_T2_DOS_FORMAT);
  Log(std::string("\tDOS Volume=") + label + "\r\n\tDevice is formatted.\r\n");
  return true;
}

// The chip code goes into the drive object before the first ReadCis. A drive that passes ends with
// the closing log line and no ShowDutResult call; failures go through Fail.
void QcCheck::Run() {
  const MpSettings& m = g_mpSettings;
  // 1.
  Caption("T2 Start");
  Log("\r\n\t--- T2 start ---\r\n");
  chip_ = p_.d.GetAsicCode();
  p_.d.asicCode = chip_;
  r_->chipCode = chip_;
  // 2.
  if (chip_ == 0) {
    Fail("\t### Err: No USB Device is found.", RESULT_T2_NO_DEVICE);
    return;
  }
  if (chip_ < 0x40) {
    Fail("\t### Err: Not supported ASIC", RESULT_T2_ASIC);
    return;
  }
  // 3.
  uint8_t page[CIS_PAGE_SIZE] = {};
  if (p_.d.ReadCis(page) == 0) {
    Fail("\t### Err: Can't Get CIS Information from device.\r\n", RESULT_T2_NO_CIS);
    return;
  }
  // 4.
  if (m.CONFIGURE_ONLY && !Configure(page)) return;
  // 5.
  DeviceInfo();
  // 6, 7.
  const bool flashOp = m.FLASH_OP == FLASH_OP_MLC43TSBID || m.FLASH_OP == FLASH_OP_TSB90NM;
  if (!(flashOp ? FlashOpIds() : SettingIds())) return;
  // 8.
  if (!Capacity()) return;
  // 9.
  if (m.FW_VERSION != 0) {
    Caption("Check FW version");
    // The setting is compared with the chip code, not with the byte DeviceInfo logs as the FW
    // version.
    if (chip_ != m.FW_VERSION) {
      Fail("\t### Err: ASIC FW version is not match setting file.\r\n", RESULT_T2_FW_VERSION);
      return;
    }
  }
  // 10.
  if (!DosFormat()) return;
  // 11.
  Caption("T2 Closing");
  Log("\t--- T2 is done ---\r\n\r\n");
}

}  // namespace

// ---------------------------------------------------------------------------
uint32_t CheckOnlyFlashTotal(const uint8_t* t) {
  uint32_t total = 0;
  for (int i = 0; i < kCeCount; ++i) {
    if (GetLE16(t + 4 * i) == 0xAA55) break;
    switch (t[4 * i + 3]) {
      case 0x75: total += 0x400; break;
      case 0x76: total += 0x800; break;
      case 0x79: total += 0x1000; break;
      case 0xDA: total += 0x2000; break;
      default: break;
    }
  }
  return total;
}

uint16_t CheckOnlyExpectedPid(uint8_t mode, uint8_t chip, uint16_t configuredPid, const uint8_t* t) {
  if (mode != FLASH_OP_MLC43TSBID || chip <= 0x30) return configuredPid;
  switch (CheckOnlyFlashTotal(t)) {
    case 0x1000: return 0x6506;
    case 0x2000: return 0x6507;
    case 0x4000: return 0x6508;
    // A total outside the three rows falls back to the configured PID, whereas QcProductId returns
    // 0 for "no rule".
    default: return configuredPid;
  }
}

// Same idea as CheckOnlyFlashTotal, but the layout depends on the chip, and so does the meaning of
// a code: 0xDA adds 0x2000 below chip 0x60 and 0x400 from there on. Code 0x75 is not counted here.
uint32_t QcFlashTotal(uint8_t chip, const uint8_t* t) {
  uint32_t total = 0;
  for (int i = 0; i < kCeCount; ++i) {
    if (chip < 0x60) {
      if (GetLE16(t + 4 * i) == 0xAA55) break;
      switch (t[4 * i + 3]) {
        case 0x76: total += 0x800; break;
        case 0x79: total += 0x1000; break;
        case 0xDA: total += 0x2000; break;
        default: break;
      }
    } else {
      // From chip 0x60 on, entries are 6 bytes long and start at offset 1, with the code in their
      // second byte: entry 2 starts at 13 and its code is at 14.
      const uint8_t* e = t + 1 + 6 * i;
      if (GetLE16(e) == 0xAA55) break;
      switch (e[1]) {
        case 0xF1: case 0xC1: total += 0x200; break;
        case 0xDA: case 0xCA: total += 0x400; break;
        case 0xDC: total += 0x800; break;
        case 0xD3: case 0xC3: total += 0x1000; break;
        default: break;
      }
    }
  }
  return total;
}

// Needs an exact total. 0x1000 gives 0x6506 in one mode and 0x652A in the other; a total between
// two rows, such as 0x1800, gives 0.
uint16_t QcProductId(uint8_t mode, uint32_t total) {
  struct Row {
    uint32_t total;
    uint16_t pid;
  };
  static constexpr Row kMode4[] = {{0x800, 0x6510}, {0x1000, 0x6506}, {0x2000, 0x6507}, {0x4000, 0x6508}, {0x8000, 0x6509}};
  static constexpr Row kMode5[] = {{0x200, 0x6527}, {0x400, 0x6528}, {0x800, 0x6529}, {0x1000, 0x652A}};
  auto pick = [total](const auto& rows) -> uint16_t {
    for (const Row& r : rows)
      if (r.total == total) return r.pid;
    return 0;
  };
  if (mode == FLASH_OP_MLC43TSBID) return pick(kMode4);
  if (mode == FLASH_OP_TSB90NM) return pick(kMode5);
  return 0;
}

// The whole field must match: "ABC" in a field of 8 needs five blanks after it, and NUL padding on
// the drive's side is refused. InquiryFieldBegins is the looser form that ignores the rest.
bool InquiryFieldIs(const uint8_t* field, size_t width, std::string_view name) {
  name = Trimmed(name);
  if (name.size() > width || std::memcmp(field, name.data(), name.size()) != 0) return false;
  for (size_t i = name.size(); i < width; ++i)
    if (field[i] != ' ') return false;
  return true;
}

bool InquiryFieldBegins(const uint8_t* field, size_t width, std::string_view name) {
  return name.size() <= width && std::memcmp(field, name.data(), name.size()) == 0;
}

// The block is the signature followed by VID and PID, low byte first; without the signature the
// IDs are not believed.
bool CisIdentityIs(const uint8_t* page, uint16_t vid, uint16_t pid) {
  return std::memcmp(page + kIdBlock, "USBC", 4) == 0 && GetLE16(page + kIdBlock + 4) == vid &&
         GetLE16(page + kIdBlock + 6) == pid;
}

// Bounds are set in units of 200 sectors, and 0 means not set. A high bound of 100 with no low
// bound accepts 19800 to 20000 sectors; a low bound of 90 widens that to 18000 to 20000. Both ends
// are included.
uint8_t CheckOnlyCapacity(uint32_t capacity, int32_t high200, int32_t low200, int32_t clip200, std::string* message) {
  const uint32_t H = uint32_t(high200) * 200u, L = uint32_t(low200) * 200u, C = uint32_t(clip200) * 200u;
  if (H) {
    // std::min keeps the subtraction from wrapping below zero.
    const bool tooLow = L ? capacity < L : capacity < H - std::min<uint32_t>(H, 200);
    if (capacity > H || tooLow) {
      *message = RunFmt("Error: Boundary Check is failed.(%d:%d)\r\n", int(H), int(capacity));
      return RESULT_BOUNDARY_MISMATCH;
    }
  }
  // An upper limit of its own, tested even when no high bound is set.
  if (C && capacity > C) {
    *message = RunFmt("Error: Boundary Clip is failed.(%d:%d)\r\n", int(C), int(capacity));
    return RESULT_CLIP_FAILED;
  }
  return 0;
}

// Accepts the same window as the high and low test in CheckOnlyCapacity, but knows no clip limit.
uint8_t QcCapacity(uint32_t capacity, int32_t high200, int32_t low200, std::string* message) {
  const uint32_t H = uint32_t(high200) * 200u, L = uint32_t(low200) * 200u;
  if (!H) return 0;
  // The code names the rule that was broken, not the side: with a low
  // bound every miss is 111, without one every miss is 112.
  if (L) {
    if (capacity <= H && capacity >= L) return 0;
    *message = "\t### Err: Device capacity Low not enough \r\n";
    return RESULT_T2_CAPACITY_LOW;
  }
  if (capacity <= H && capacity >= H - std::min<uint32_t>(H, 200)) return 0;
  *message = "\t### Err: Device capacity High is over\r\n";
  return RESULT_T2_CAPACITY_HIGH;
}

std::string QcSerialText(const std::tm& t, int slot) {
  // Six two-digit time fields, then the slot as one hex digit: slot 10 ends in A. That digit keeps
  // drives configured in the same second apart. std::tm counts years from 1900 and months from 0,
  // hence the additions.
  return RunFmt("%02d%02d%02d%02d%02d%02d%X", (t.tm_year + 1900) % 100, (t.tm_mon + 1) % 100, t.tm_mday % 100,
                t.tm_hour % 100, t.tm_min % 100, t.tm_sec % 100, unsigned(slot) & 0x0F);
}

void RewriteQcIdentity(uint8_t* page, const std::tm& localTime, int slot) {
  const MpSettings& m = g_mpSettings;
  uint8_t* id = page + kIdBlock;
  // Cleared first, so with a VID of 0 the block stays zero, signature included, and CisIdentityIs
  // no longer accepts it.
  std::memset(id, 0, 8);
  if (m.VID != 0) {
    std::memcpy(id, "USBC", 4);
    PutLE16(id + 4, m.VID);
    PutLE16(id + 6, m.PID);
  }
  const std::string_view vendor = Held(m.VENDOR_NAME, 8);
  const std::string_view product = Held(m.PRODUCT_NAME, 16);
  // With both names blank the inquiry block already in the page is kept.
  if (!Trimmed(vendor).empty() || !Trimmed(product).empty()) PutInquiryBlock(page, vendor, product);
  // Returns the offset behind the descriptors it wrote; the serial number goes there, so this call
  // has to come first.
  const size_t at = PutVendorProductDescriptors(page, vendor, product);
  PutStringDescriptor(page, at, QcSerialText(localTime, slot));
}

int CheckThreadProc(DutRecord* record) {
  if (!record) return 0;
  CheckOnly w(record);
  w.Run();
  // Reached after a pass and after a failure alike, because Run reports through the record and
  // returns nothing. A null record has no slot to end, hence the early return.
  EndDutThread(record->slot);
  return 0;
}

int QcThreadProc(DutRecord* record) {
  if (!record) return 0;
  // Built on the worker's own stack, so the drive object inside lasts until the procedure returns,
  // after EndQcThread.
  QcCheck w(record);
  w.Run();
  EndQcThread(record->slot);
  return 0;
}

int EndQcThread(int slot) { return EndDutThread(slot); }

}  // namespace qel::run

/*
 * Checks a drive's flash ID table against the settings and rewrites the drive's CIS page. The
 * table is read as 4-byte or 6-byte entries depending on the chip code, and FlashSupported,
 * CapacityFromFlashIds and ToshibaNaming decode it without touching the drive. RewriteCisBlock
 * reads the page, lets EditCisPage and then WriteSerialDescriptor change it in memory, and only
 * then writes it, refreshes the backup copy and resets the controller. The serial step relies on
 * the vendor and product descriptors that EditCisPage has just laid down.
 */
#include "app/run/flash_checks.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/result_display.h"
#include "app/run/counters.h"
#include "app/run/run_clock.h"
#include "settings/mp_settings.h"
#include "settings/result_codes.h"
#include "drive/backup_block.h"
#include "settings/byte_order.h"
#include "drive/cis_page.h"
#include "drive/flash_drive.h"
#include "drive/serial_number.h"

namespace qel::run {
namespace {

constexpr int kCeCount = 8;
constexpr uint16_t kEndMark = 0xAA55;

bool Bit2(uint8_t third) { return (third & 0x04) != 0; }

// Entry i of the 4-byte list: third ID byte, maker, device.
struct Entry4 {
  uint8_t third, maker, device;
};
// The two forms overlay the same bytes: t[1] is the third ID byte of CE 0 here but the maker in
// the 6-byte form. The chip code decides which reading makes sense.
Entry4 At4(const uint8_t* t, int i) { return {t[4 * i + 1], t[4 * i + 2], t[4 * i + 3]}; }
// Entry i of the 6-byte list: maker, device, third ID byte.
struct Entry6 {
  uint8_t maker, device, third;
};
// The last entry, i = 7, reaches byte 45, so a table passed to these functions needs at least 46
// bytes.
Entry6 At6(const uint8_t* t, int i) { return {t[6 * i + 1], t[6 * i + 2], t[6 * i + 3]}; }

// The mark is read little-endian, so it stands in the table as 55 followed by AA.
bool EndAt(const uint8_t* t, size_t offset) { return GetLE16(t + offset) == kEndMark; }

// A plain drive object on the record's device, for reads outside the classes.
struct PlainDrive {
  explicit PlainDrive(const DutRecord& r) : d(r.handle) {
    d.asicCode = r.chipCode;
    d.SetClassName("CFlashDrive");
  }
  CFlashDrive d;
};

bool ReadIds(DutRecord* record, uint8_t* table) {
  PlainDrive p(*record);
  return p.d.ReadFlashIdTable(table) != 0;
}

void Fail(DutRecord* record, const char* message, uint8_t code) {
  if (message) AppendDutLog(record, message);
  ShowDutResult(record, 1, code);
}

// Descriptor: length byte, type 3, the characters as UTF-16LE.
size_t PutDescriptor(uint8_t* at, size_t room, std::string_view text) {
  // room must be at least 2, or the unsigned subtraction wraps. Text that does not fit is cut: 120
  // bytes of room hold 59 characters. "USB" gives length 8, the type byte and six bytes of text.
  const size_t n = std::min(text.size(), (room - 2) / 2);
  at[0] = uint8_t(2 + 2 * n);
  at[1] = 3;
  for (size_t i = 0; i < n; ++i) {
    at[2 + 2 * i] = uint8_t(text[i]);
    at[3 + 2 * i] = 0;
  }
  return 2 + 2 * n;
}

// A setting may fill its whole field with no closing zero, so the length stops at max.
std::string_view Field(const char* f, size_t max) { return {f, strnlen(f, max)}; }

// The descriptors share the 128 bytes from 768 to 895, and writing past kDescEnd would damage the
// block that EditCisPage puts at 896.
constexpr size_t kDescStart = 768;
constexpr size_t kDescEnd = 896;  // the Toshiba block follows

}  // namespace

// The copy of the CIS in page 0 of the BACKUP block. The block is erased
// only after its map pages were read back as BACKUP pages (WriteBackup), and
// not at all when the page names no BACKUP block. The small-page form of the
// oldest controllers (chip codes below 0x60 other than 0x32) keeps its
// sectors within the block the page's geometry word gives.
void RefreshCisBackupCopy(CFlashDrive& d, const uint8_t* page, DutRecord* record) {
  const uint32_t a = BackupAddressFromCis(page);
  // backupBlock is a signed 32-bit field, so an address above 0x7FFFFFFF cannot be stored in it
  // and is treated like no BACKUP block.
  if (a == BACKUP_NONE || a > 0x7FFFFFFFu) return;
  d.backupBlock = int32_t(a);
  d.pagesPerBlock = GetLE16(page + offsetof(CisPage, pagesPerBlock));
  std::string log;
  d.logText = &log;
  WriteBackup(d);  // the drive keeps its result: the page itself was written
  // log is local while d belongs to the caller, so the pointer must be cleared before this
  // function returns.
  d.logText = nullptr;
  AppendDutLog(record, log);
}


void PutInquiryBlock(uint8_t* page, std::string_view vendor, std::string_view product) {
  static constexpr uint8_t kHead[12] = {'U', 'S', 'B', 'C', 0x00, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00};
  vendor = vendor.substr(0, 8);
  product = product.substr(0, 16);
  std::memcpy(page + 512, kHead, sizeof kHead);
  // Both names are padded with blanks and carry no closing zero: vendor at 524 to 531, product at
  // 532 to 547, then the revision at 548. That completes the 40 bytes copied to 640.
  std::memset(page + 524, ' ', 24);
  std::memcpy(page + 524, vendor.data(), vendor.size());
  std::memcpy(page + 532, product.data(), product.size());
  std::memcpy(page + 548, "1.00", 4);
  std::memcpy(page + 640, page + 512, 40);
}

// Returns the offset behind the product descriptor. With names of 8 and 16 characters the vendor
// takes 776 to 793 and the product 794 to 827, so the result is 828.
size_t PutVendorProductDescriptors(uint8_t* page, std::string_view vendor, std::string_view product) {
  std::memcpy(page + kDescStart, "USBC", 4);
  static constexpr uint8_t kLang[4] = {0x04, 0x03, 0x09, 0x04};
  std::memcpy(page + kDescStart + 4, kLang, 4);
  size_t at = kDescStart + 8;
  at += PutDescriptor(page + at, kDescEnd - at, vendor);
  at += PutDescriptor(page + at, kDescEnd - at, product);
  return at;
}

size_t PutStringDescriptor(uint8_t* page, size_t at, std::string_view text) {
  // With fewer than two bytes left not even an empty descriptor fits. The offset comes back
  // unchanged, which also keeps the room passed on from going below 2.
  if (at + 2 > kDescEnd) return at;
  return at + PutDescriptor(page + at, kDescEnd - at, text);
}

// Collects four flags over all CEs and tests them against the mode at the end, so a single CE can
// rule a mode out. A table without a known chip sets none of them, which refuses modes 3, 4 and 5
// but no other.
bool FlashSupported(uint8_t mode, uint8_t chip, const uint8_t* t) {
  if ((mode == 1 || mode == 3 || mode == 4 || mode == 5) && chip < 0x40) return false;
  bool S = false, M = false, T = false, N = false;
  if (chip >= 0x32) {
    // Chip codes below 0x60 use the 4-byte form, except in mode 5. Mode 6 tries that form for
    // every chip code from 0x32 up, so with 0x61 or with 0x70 and above both tests run on each
    // entry.
    const bool test4 = mode == 6 || (mode != 5 && chip < 0x60);
    const bool test6 = chip == 0x61 || chip >= 0x70;
    for (int i = 0; i < kCeCount; ++i) {
      if (EndAt(t, size_t(4 * i))) break;
      const Entry4 e4 = At4(t, i);
      const Entry6 e6 = At6(t, i);
      // The maker is looked for in both forms, whichever device test applies to this chip code.
      if (e4.maker == 0x98 || e6.maker == 0x98) T = true;
      if (test4) {
        const bool b2 = Bit2(e4.third);
        switch (e4.device) {
          case 0x75:
            // Only the exact third byte 24 sets M here. Another value with bit 2 set, such as 04,
            // sets neither flag.
            if (e4.third == 0x24) M = true;
            else if (!b2) S = true;
            break;
          case 0x73:
            if (!b2) S = true;
            break;
          case 0x76:
          case 0x79:
            (b2 ? M : S) = true;
            break;
          case 0xDA:
            if (b2) M = true;
            break;
          default:
            break;
        }
      }
      if (test6) {
        const bool b2 = Bit2(e6.third);
        switch (e6.device) {
          case 0xF1:
          case 0xDA:
          case 0xDC:
          case 0xD3:
            // For these four device codes M is set whatever the third byte says; in the next group
            // bit 2 chooses between M and S.
            M = N = true;
            break;
          case 0xC1:
          case 0xCA:
          case 0xCC:
            (b2 ? M : S) = true;
            N = true;
            break;
          case 0xC3:
            if (b2) M = N = true;
            break;
          default:
            break;
        }
      }
      // Chip code 0x60 is covered by neither test6 nor, outside mode 6, test4, so its one device
      // code is handled here.
      if (chip == 0x60 && e6.device == 0xDC) {
        (Bit2(e6.third) ? M : S) = true;
        N = true;
      }
    }
  }
  // S rules out modes 1, 3 and 4, and M rules out mode 0. Modes 3 and 4 also need T, and mode 5
  // needs N.
  if (S && (mode == 1 || mode == 3 || mode == 4)) return false;
  if (M && mode == 0) return false;
  if (!T && (mode == 3 || mode == 4)) return false;
  if (!N && mode == 5) return false;
  return true;
}

// Returns the capacity in MB, or 0 when no CE is known. Unknown CEs are passed over without ending
// the loop. B and P keep the values of the last known CE and are multiplied by the count, so the
// result is right only when the known CEs are alike.
uint32_t CapacityFromFlashIds(uint8_t chip, const uint8_t* t) {
  uint32_t n = 0, B = 0, P = 0;
  bool small = false;
  for (int i = 0; i < kCeCount; ++i) {
    uint32_t b = 0, p = 0;
    bool sm = false;
    if (chip < 0x40) {
      if (EndAt(t, size_t(6 * i))) break;
      switch (At6(t, i).device) {
        case 0xF1: b = 0x400; break;
        case 0xDA: b = 0x800; break;
        case 0xDC: b = 0x1000; break;
        case 0xD3: b = 0x2000; break;
        default: break;
      }
      p = b ? 64 : 0;
    } else if (chip < 0x60) {
      if (EndAt(t, size_t(4 * i))) break;
      const Entry4 e = At4(t, i);
      const bool b2 = Bit2(e.third);
      sm = true;
      // The third byte must be exactly 0 here, and for device 75 either 24 or 0. Other values
      // leave b at 0, so the CE is not counted.
      if ((e.maker == 0x20 || e.maker == 0xAD) && e.device == 0x73 && e.third == 0) {
        b = 0x400, p = 32;
      } else if (e.device == 0x75 && e.third == 0x24) {
        b = 0x400, p = 64;
      } else if (e.device == 0x75 && e.third == 0) {
        b = 0x800, p = 32;
      } else if (e.device == 0x76) {
        b2 ? (b = 0x800, p = 64) : (b = 0x1000, p = 32);
      } else if (e.device == 0x79) {
        b2 ? (b = 0x1000, p = 64) : (b = 0x2000, p = 32);
      } else if (e.device == 0xDA && b2) {
        b = 0x2000, p = 64;
      } else if (e.device == 0xDC && b2) {
        b = 0x4000, p = 64;
      }
    } else if (chip == 0x60) {
      if (EndAt(t, size_t(6 * i))) break;
      const Entry6 e = At6(t, i);
      if (e.device == 0xDC) Bit2(e.third) ? (b = 0x800, p = 128) : (b = 0x1000, p = 64);
    } else {
      if (EndAt(t, size_t(4 * i))) break;
      const Entry6 e = At6(t, i);
      const bool b2 = Bit2(e.third);
      switch (e.device) {
        case 0xF1:
        case 0xC1: b2 ? (b = 0x200, p = 128) : (b = 0x400, p = 64); break;
        case 0xDA:
        case 0xCA: b2 ? (b = 0x400, p = 128) : (b = 0x800, p = 64); break;
        case 0xDC:
        case 0xCC: b2 ? (b = 0x800, p = 128) : (b = 0x1000, p = 64); break;
        case 0xD3:
        case 0xC3:
          // Bits 0 and 2 must both be set: a third byte of 25 is accepted, while 24 leaves the CE
          // uncounted.
          if ((e.third & 0x05) == 0x05) b = 0x1000, p = 128;
          break;
        default: break;
      }
    }
    if (b) {
      ++n;
      B = b;
      P = p;
      small = sm;
    }
  }
  if (n == 0) return 0;
  // Small pages count as half a KB. One CE with device 76 and bit 2 clear has 0x1000 blocks of 32
  // pages: 131072 / 2 / 1024 = 64 MB. The product is formed in 64 bits so that it cannot overflow
  // before the division.
  if (small) return uint32_t(uint64_t(P) * B / 2 * n / 1024);
  // Pages count as 2 KB here. Two CEs of 0x1000 blocks with 64 pages give 2 * 64 * 4096 * 2 / 1024
  // = 1024 MB.
  return uint32_t(uint64_t(n) * P * B * 2 / 1024);
}

int CheckFlashSupport(DutRecord* record) {
  const uint8_t mode = g_mpSettings.FLASH_OP;
  const uint8_t chip = record->chipCode;
  // FlashSupported begins with the same test; making it here spares the drive a table read that
  // could not change the answer.
  if ((mode == 1 || mode == 3 || mode == 4 || mode == 5) && chip < 0x40) return 0;
  uint8_t table[FLASH_ID_TABLE_SIZE];
  ReadIds(record, table);  // a failed read leaves 0xFF: no chip is known
  return FlashSupported(mode, chip, table) ? 1 : 0;
}

int CheckCapacityCode(DutRecord* record) {
  uint8_t table[FLASH_ID_TABLE_SIZE];
  ReadIds(record, table);
  // The match must be exact. An unknown table yields 0 and so fails against any nonzero
  // NicknameMB.
  return CapacityFromFlashIds(record->chipCode, table) == g_mpSettings.NicknameMB ? 1 : 0;
}

// Picks a name and product ID by block count from the row set that the mode and CE 0 select. Mode
// 4 with 0x2000 blocks gives "256M" and 0x6507. With no matching row, or a mode other than 4, 5 or
// 6, it returns false and leaves *out unset, so the caller must not read it then.
bool ToshibaNaming(uint8_t mode, uint8_t chip, const uint8_t* t, uint32_t blocks, ToshibaName* out) {
  struct Row {
    uint32_t blocks;
    const char* word;
    uint16_t pid;
  };
  static constexpr Row kBit2[] = {{0x800, "064M", 0x6510},
                                  {0x1000, "128M", 0x6506},
                                  {0x2000, "256M", 0x6507},
                                  {0x4000, "512M", 0x6508},
                                  {0x8000, "01GM", 0x6509}};
  static constexpr Row kBigDevice[] = {{0x200, "064M", 0x6510},
                                       {0x400, "128M", 0x6506},
                                       {0x800, "256M", 0x6507},
                                       {0x1000, "512M", 0x6508},
                                       {0x2000, "01GM", 0x6509}};
  static constexpr Row kOther[] = {{0x400, "016M", 0},         {0x800, "032M", 0},         {0x1000, "064M", 0x6510},
                                   {0x2000, "128M", 0x6506},   {0x4000, "256M", 0x6507},   {0x8000, "512M", 0x6508},
                                   {0x10000, "01GM", 0x6509}};
  static constexpr Row k90Bit2[] = {{0x200, "128M", 0x6527}, {0x400, "256M", 0x6528}, {0x800, "512M", 0x6529},
                                    {0x1000, "01GM", 0x652A}};
  static constexpr Row k90[] = {{0x400, "128M", 0x6527}, {0x800, "256M", 0x6528}, {0x1000, "512M", 0x6529},
                                {0x2000, "01GM", 0x652A}};
  // CE 0's third ID byte in the entry form of the chip code.
  const bool bit2 = Bit2(chip < 0x60 ? t[1] : t[3]);
  auto pick = [&](const Row* rows, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (rows[i].blocks == blocks) {
        *out = {rows[i].word, rows[i].pid};
        return true;
      }
    return false;
  };
  if (mode == 4 || (mode == 6 && bit2)) return pick(kBit2, std::size(kBit2));
  if (mode == 6) {
    auto big = [](uint8_t d) { return d == 0xF1 || d == 0xDA || d == 0xDC || d == 0xD3; };
    // CE 0's device byte is t[2] in the 6-byte form and t[3] in the 4-byte form; a match in either
    // place selects the table.
    if (big(t[2]) || big(t[3])) return pick(kBigDevice, std::size(kBigDevice));
    return pick(kOther, std::size(kOther));
  }
  if (mode == 5) {
    if (Bit2(t[3])) return pick(k90Bit2, std::size(k90Bit2));
    return pick(k90, std::size(k90));
  }
  return false;
}

// Edits the page in memory only and returns 0 or a result code. After a nonzero code the page may
// already hold the new identity and name, so the caller has to drop it.
uint8_t EditCisPage(uint8_t* page, const CisEditInputs& in, const char** message) {
  const MpSettings& m = g_mpSettings;
  *message = nullptr;
  // 3. Identity.
  if (m.VID) {
    std::memcpy(page + 292, "USBC", 4);
    PutLE16(page + 296, m.VID);
    PutLE16(page + 298, m.PID);
  }
  // 4. Toshiba naming.
  ToshibaName name;
  // This comes after the identity from the settings because it writes the same bytes 292 to 299,
  // so a matching Toshiba name wins over VID and PID. A null flashIds skips the step.
  if (in.flashIds && ToshibaNaming(m.FLASH_OP, in.chipCode, in.flashIds, GetLE32(page + 414), &name)) {
    // Eight bytes take the closing zero along.
    std::memcpy(page + 896, "TOSHIBA", 8);
    char model[10];
    // "THNU2" and a four-character word fill the buffer exactly, with one byte for the zero. The
    // copy of the word below also counts on four characters.
    std::snprintf(model, sizeof model, "THNU2%s", name.shortWord);
    std::memcpy(page + 904, model, std::strlen(model) + 1);
    uint8_t* b = page + 920;
    std::memcpy(b, "TSBU", 4);
    std::memcpy(b + 4, name.shortWord, 4);
    const std::string date =
        m.TESTER_LOOP_TEST ? std::string("000000")
                           : RunFmt("%02u%02u%02u", unsigned(in.localTime.tm_year + 1900) % 100,
                                    unsigned(in.localTime.tm_mon + 1) % 100, unsigned(in.localTime.tm_mday) % 100);
    // Both forms of the date have six characters, year, month and day with two digits each, so the
    // fields behind it keep their fixed places up to the zero at b[27].
    std::memcpy(b + 8, date.data(), 6);
    std::memcpy(b + 14, m.COMPUTER_NAME, 4);
    // Slot numbers 10 to 15 go on through the ASCII characters after '9', so slot 10 is written as
    // ':'.
    b[18] = uint8_t('0' + (in.slot & 0x0F));
    char count[8];
    // The mask holds the count to four hex digits: 300 becomes "012c", and 65536 starts again at
    // "0000".
    std::snprintf(count, sizeof count, "%04x", unsigned(in.slotPassCount & 0xFFFF));
    std::memcpy(b + 19, count, 4);
    std::memcpy(b + 23, m.PRODUCTION_PLACE, 4);
    b[27] = 0;
    std::memcpy(page + 292, "USBC", 4);
    PutLE16(page + 296, 0x0930);
    PutLE16(page + 298, name.pid);
  }
  // 5. Clip.
  if (m.BOUNDARY_CLIP > 0) {
    // The clip must lie below the stored value k but not more than a fifth below it. With k =
    // 10000 a setting of 50 gives 10000 and is too large, 49 and 40 are accepted, and 39 gives
    // 7800 and is out of range. 64 bits keep a large setting from wrapping into the valid range.
    const uint64_t c = uint64_t(m.BOUNDARY_CLIP) * 200;
    const uint32_t k = GetLE32(page + 385);
    if (c >= k) {
      *message = "Error:Device capacity not adequate to CLIP!\r\n";
      return RESULT_CLIP_TOO_SMALL;
    }
    if (c < uint64_t(k) - k / 5) {
      *message = "Error:The CLIP value is over range!\r\n";
      return RESULT_CLIP_OUT_OF_RANGE;
    }
    PutLE32(page + 385, uint32_t(c));
  }
  // 6. Feature byte, INQUIRY block and its copy.
  page[354] = m.FEATURE;
  const std::string_view vendor = Field(m.VENDOR_NAME, 8);
  const std::string_view product = Field(m.PRODUCT_NAME, 16);
  // With both names empty the page keeps the INQUIRY block it had. If only one is empty, its field
  // becomes blanks.
  if (!vendor.empty() || !product.empty()) PutInquiryBlock(page, vendor, product);
  // 7, first half: the language and the vendor and product descriptors.
  PutVendorProductDescriptors(page, vendor, product);
  return 0;
}

// Places the serial behind the vendor and product descriptors and returns it without the location
// prefix, for the log. An empty result means that no serial was written.
std::string WriteSerialDescriptor(uint8_t* page, uint8_t chip, int slot, const std::tm& localTime) {
  const MpSettings& m = g_mpSettings;
  size_t at = kDescStart + 8;
  // The length bytes lead over the vendor and then the product. The caps are the longest forms, 2
  // + 2 * 8 and 2 + 2 * 16, so a bad length byte cannot carry the offset past 828.
  at += std::min<size_t>(page[at], 18);
  at += std::min<size_t>(page[at], 34);
  // The descriptor has a fixed size, 50 bytes for 24 characters or 28 bytes for 13. Its length
  // byte states that size even for a shorter text, and the rest stays zero.
  const size_t length = (m.SN_Format == 2 || m.VID == 0x0951) ? 0x32 : 0x1C;
  if (at + length > kDescEnd) return {};
  uint8_t* d = page + at;
  std::memset(d, 0, length);
  d[0] = uint8_t(length);
  d[1] = 3;
  // The loop test leaves before TakeSerialNumber is called, so it asks for no serial number.
  if (m.TESTER_LOOP_TEST) {
    std::memset(d + 2, 0x30, std::min<size_t>(26, length - 2));
    return {};
  }
  std::string text;
  const std::string_view location = Field(m.Location, sizeof m.Location);
  // Up to three location characters go in front and use the same space: of 13 characters, 10
  // remain for the serial.
  if (chip >= 0x70 && location.size() >= 2) text.assign(location.substr(0, 3));
  SerialRequest r;
  r.writer = SerialWriter::CisRewrite;
  r.slot = slot;
  r.localTime = localTime;
  const std::string serial = TakeSerialNumber(r);
  text += serial;
  // Text that is too long loses its end in the descriptor, while the returned serial stays whole.
  const size_t chars = std::min(text.size(), (length - 2) / 2);
  for (size_t i = 0; i < chars; ++i) d[2 + 2 * i] = uint8_t(text[i]);
  return serial;
}

int RewriteCisBlock(DutRecord* record) {
  const uint8_t chip = record->chipCode;
  // These chip codes keep their page as it is, and the step counts as passed.
  if (chip == 0x77 || chip == 0x78) return 1;
  PlainDrive p(*record);
  CFlashDrive& d = p.d;
  uint8_t page[CIS_PAGE_SIZE] = {};
  uint8_t ids[FLASH_ID_TABLE_SIZE];
  const bool cisRead = d.ReadCis(page) == 1;
  d.ReadFlashIdTable(ids);
  if (!cisRead || std::memcmp(page, "USBC", 4) != 0) {
    Fail(record, "\t### Error:CIS block is not found.!\r\n", RESULT_NO_CIS);
    return 0;
  }
  CisEditInputs in;
  in.chipCode = chip;
  in.slot = record->slot;
  // A slot outside the counter array gets a pass count of 0 instead of a read past its end.
  in.slotPassCount = record->slot < DUT_SLOT_COUNT ? g_slotPassCount[record->slot].load() : 0;
  // The time is taken once, so the date in the Toshiba block and the time given to the serial
  // request agree even around midnight.
  in.localTime = LocalTimeNow();
  in.flashIds = ids;
  const char* message = nullptr;
  // Leaving here means that the drive still holds its old page, since all edits so far were made
  // in memory.
  if (uint8_t code = EditCisPage(page, in, &message)) {
    Fail(record, message, code);
    return 0;
  }
  // The serial is requested and logged before the write, so a drive whose write fails still has
  // its SN line in the log.
  const std::string serial = WriteSerialDescriptor(page, chip, record->slot, in.localTime);
  if (!g_mpSettings.TESTER_LOOP_TEST) {
    AppendDutLog(record, "\tSN=");
    AppendDutLog(record, serial);
    AppendDutLog(record, "\r\n");
  }
  // 8. A page the controller did not take leaves the drive with the old
  // identity (or none): that is no good drive.
  if (!d.WriteCis(page)) {
    Fail(record, "\t### Err: CIS write failed.\r\n", RESULT_PREFORMAT);
    return 0;
  }
  // 9. The BACKUP block keeps a copy of the page.
  RefreshCisBackupCopy(d, page, record);
  // 10.
  d.ResetController();
  return 1;
}

}  // namespace qel::run

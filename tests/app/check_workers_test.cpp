/*
 * Tests the decision functions behind the check-only and QC passes directly, with plain values and
 * hand-built buffers in place of a running rig. Each table row gives the inputs and the expected
 * code, ID or flag, and the loops attach the row to a failure through SCOPED_TRACE. Flash ID
 * tables, a sparse disk and a 2048-byte page are built in memory and handed to the functions as
 * raw bytes. Only the page rewrite test changes the global settings, so it alone holds a guard
 * that puts them back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/run/check_workers.h"
#include "settings/mp_settings.h"
#include "settings/result_codes.h"
#include "settings/byte_order.h"

namespace {

using namespace qel::run;

// Bounds and clip are given in units of 200 sectors, so 630 stands for 126000. Both ends are
// inclusive: 126000 passes and 126001 fails. A high bound or a clip of 0 switches that check off,
// as in the first row, where all three settings are 0.
TEST(CheckWorkers, CheckOnlyCapacity) {
  struct Case {
    uint32_t capacity;
    int32_t high, low, clip;
    uint8_t code;
  };
  const Case cases[] = {
      {126000, 0, 0, 0, 0},
      {126000, 630, 0, 0, 0},
      {125800, 630, 0, 0, 0},
      {125799, 630, 0, 0, RESULT_BOUNDARY_MISMATCH},  // more than 200 below H
      {126001, 630, 0, 0, RESULT_BOUNDARY_MISMATCH},
      {100000, 630, 500, 0, 0},                       // a low bound replaces the 200-sector window
      {99999, 630, 500, 0, RESULT_BOUNDARY_MISMATCH},
      {126001, 630, 500, 0, RESULT_BOUNDARY_MISMATCH},
      {100, 1, 0, 0, 0},                              // H of 200 sectors: the window starts at 0
      {126000, 630, 0, 620, RESULT_CLIP_FAILED},      // the clip fails though the boundary passed
      {124000, 630, 500, 620, 0},
      {124001, 0, 0, 620, RESULT_CLIP_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " H=" << c.high << " L=" << c.low << " C=" << c.clip);
    std::string message;
    EXPECT_EQ(CheckOnlyCapacity(c.capacity, c.high, c.low, c.clip, &message), c.code);
    // The message names the high bound even when the low one was missed: capacity 99999 with
    // bounds 630 and 500 reports 126000:99999.
    if (c.code == RESULT_BOUNDARY_MISMATCH) {
      EXPECT_EQ(message, "Error: Boundary Check is failed.(" + std::to_string(c.high * 200) + ":" +
                             std::to_string(c.capacity) + ")\r\n");
    }
    // A clip of 620 allows up to 124000 sectors, so 124000 passes and 124001 fails even with no
    // boundary set.
    if (c.code == RESULT_CLIP_FAILED) {
      EXPECT_EQ(message, "Error: Boundary Clip is failed.(" + std::to_string(c.clip * 200) + ":" +
                             std::to_string(c.capacity) + ")\r\n");
    }
  }
}

// The QC code follows the bounds that are set, not the side the capacity is
// off on: with a low bound 111 ("Low not enough") either way, without one
// 112 ("High is over") either way.
TEST(CheckWorkers, QcCapacityCodeFollowsTheBoundsSet) {
  struct Case {
    uint32_t capacity;
    int32_t high, low;
    uint8_t code;
  };
  // A low bound of 500 is 100000 sectors and is inclusive too, which is why the last row sits one
  // sector under it.
  const Case cases[] = {
      {50, 0, 0, 0},
      {5000000, 0, 100, 0},  // no check without BOUNDARY_CHECK
      {126000, 630, 0, 0},
      {125800, 630, 0, 0},
      {126001, 630, 0, RESULT_T2_CAPACITY_HIGH},
      {125799, 630, 0, RESULT_T2_CAPACITY_HIGH},  // more than 200 below H, no low bound
      {100000, 630, 500, 0},
      {126000, 630, 500, 0},
      {126001, 630, 500, RESULT_T2_CAPACITY_LOW},  // above H with a low bound
      {99999, 630, 500, RESULT_T2_CAPACITY_LOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " H=" << c.high << " L=" << c.low);
    std::string message;
    EXPECT_EQ(QcCapacity(c.capacity, c.high, c.low, &message), c.code);
    if (c.code == RESULT_T2_CAPACITY_HIGH) {
      EXPECT_EQ(message, "\t### Err: Device capacity High is over\r\n");
    }
    // The blank before the line end belongs to the expected text; the comparison is exact.
    if (c.code == RESULT_T2_CAPACITY_LOW) {
      EXPECT_EQ(message, "\t### Err: Device capacity Low not enough \r\n");
    }
  }
}

// InquiryFieldIs wants the name followed by nothing but blanks up to the field length, while
// InquiryFieldBegins compares just the characters of the name. Blanks inside the name count as
// characters for both.
TEST(CheckWorkers, InquiryFields) {
  struct Case {
    const char* field;
    const char* name;
    bool exact, begins;
  };
  const Case cases[] = {
      {"ABC     ", "ABC", true, true},
      {"ABCD    ", "ABC", false, true},       // a fourth letter follows
      {"ABC     ", "ABC     ", true, true},   // the setting's blank padding
      {"ABCD    ", "ABC     ", false, false}, // the padding is part of the name
      {"AB      ", "ABC", false, false},
      {"XABC    ", "ABC", false, false},
      {"ABC\0    ", "ABC", false, true},      // a NUL is no blank
      {"        ", "", true, true},
      {"TOSHIBA ", "TOSHIBA", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.field << "\" / \"" << c.name << '"');
    // The length 8 is passed separately, so the field with an embedded NUL is compared over its
    // full width; the trace text for that row stops at the NUL.
    const auto* f = reinterpret_cast<const uint8_t*>(c.field);
    EXPECT_EQ(InquiryFieldIs(f, 8, c.name), c.exact);
    EXPECT_EQ(InquiryFieldBegins(f, 8, c.name), c.begins);
  }
}

// Builds a 512-byte ID table with four bytes per chip, the device code last: the second chip's
// code lands at offset 7. Unused bytes stay 0xFF. Keep the list under twelve chips, because the
// fixed mark at offset 48 would overwrite later entries or the end mark.
std::vector<uint8_t> FourByteIds(std::initializer_list<uint8_t> devices, bool endMark) {
  std::vector<uint8_t> t(512, 0xFF);
  size_t i = 0;
  for (uint8_t d : devices) {
    t[4 * i] = 0;
    t[4 * i + 1] = 0x04;  // third ID byte
    t[4 * i + 2] = 0x98;
    t[4 * i + 3] = d;
    ++i;
  }
  // The mark directly follows the last entry, at offset 8 for two chips. Without it the 0xFF fill
  // follows, and the row with four 0xDA chips expects that fill to add nothing to 0x8000.
  if (endMark) {
    t[4 * i] = 0x55;
    t[4 * i + 1] = 0xAA;
  }
  t[48] = 0x55;
  t[49] = 0xAA;
  return t;
}

// The other table layout: six bytes per chip, starting at offset 1, so the first device code is at
// 2 and the second at 8.
std::vector<uint8_t> SixByteIds(std::initializer_list<uint8_t> devices) {
  std::vector<uint8_t> t(512, 0xFF);
  size_t i = 0;
  for (uint8_t d : devices) {
    t[1 + 6 * i] = 0x98;
    t[2 + 6 * i] = d;
    t[3 + 6 * i] = 0x95;
    ++i;
  }
  t[48] = 0x55;
  t[49] = 0xAA;
  return t;
}

// The chip code decides how the table is read and what a device code is worth: one 0xDA gives
// 0x2000 under chip 0x45, yet 0xDA and 0xCA together give 0x800 under chip 0x70. The mode then
// maps the total to an ID, so 0x800 is 0x6510 in mode 4 and 0x6529 in mode 5.
TEST(CheckWorkers, ProductIdsFromTheFlashSize) {
  // The QC pass.
  struct QcCase {
    uint8_t mode, chip;
    std::vector<uint8_t> ids;
    uint32_t total;
    uint16_t pid;
  };
  const QcCase qc[] = {
      {4, 0x45, FourByteIds({0xDA}, true), 0x2000, 0x6507},
      {4, 0x45, FourByteIds({0x79, 0x79}, true), 0x2000, 0x6507},
      {4, 0x45, FourByteIds({0x76}, true), 0x800, 0x6510},
      {4, 0x45, FourByteIds({0x75}, true), 0, 0},               // 0x75 counts nothing here
      {4, 0x45, FourByteIds({0xDA, 0xDA, 0xDA, 0xDA}, false), 0x8000, 0x6509},
      {4, 0x45, FourByteIds({0xDA, 0xDA, 0xDA}, true), 0x6000, 0},  // no ID for this total
      {5, 0x70, SixByteIds({0xF1}), 0x200, 0x6527},
      {5, 0x70, SixByteIds({0xC1, 0xCA}), 0x600, 0},
      {5, 0x70, SixByteIds({0xDC}), 0x800, 0x6529},
      {5, 0x70, SixByteIds({0xD3}), 0x1000, 0x652A},
      {5, 0x70, SixByteIds({0xDA, 0xCA}), 0x800, 0x6529},
      {4, 0x70, SixByteIds({0xDC}), 0x800, 0x6510},
      {2, 0x70, SixByteIds({0xDC}), 0x800, 0},                 // other modes derive nothing
  };
  for (const QcCase& c : qc) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " chip " << std::hex << int(c.chip));
    EXPECT_EQ(QcFlashTotal(c.chip, c.ids.data()), c.total);
    // Uses the total from the table, not the one just computed, so a wrong sum does not also show
    // up as a wrong ID.
    EXPECT_EQ(QcProductId(c.mode, c.total), c.pid);
  }
  // The check-only pass: mode 4 only, configured PID otherwise.
  struct CheckCase {
    uint8_t mode, chip;
    std::vector<uint8_t> ids;
    uint16_t pid;
  };
  // The two passes count differently. Four 0x75 chips give an ID here though QC counts 0x75 as
  // nothing, and 0x76 falls back to the configured 0x1234 where QC derives 0x6510. Do not merge
  // the two mappings without changing these rows.
  const CheckCase check[] = {
      {4, 0x45, FourByteIds({0xDA}, true), 0x6507},
      {4, 0x45, FourByteIds({0x75, 0x75, 0x75, 0x75}, true), 0x6506},
      {4, 0x45, FourByteIds({0xDA, 0xDA}, true), 0x6508},
      {4, 0x45, FourByteIds({0x76}, true), 0x1234},  // 0x800 names no ID
      {4, 0x30, FourByteIds({0xDA}, true), 0x1234},  // chip code 0x30 keeps the setting
      {5, 0x45, FourByteIds({0xDA}, true), 0x1234},
  };
  for (const CheckCase& c : check) {
    SCOPED_TRACE(testing::Message() << "check-only mode " << int(c.mode) << " chip " << std::hex << int(c.chip));
    EXPECT_EQ(CheckOnlyExpectedPid(c.mode, c.chip, 0x1234, c.ids.data()), c.pid);
  }
}

// A small disk of sectors: only the sectors set exist; a read of another fails.
struct Disk {
  std::map<uint32_t, std::vector<uint8_t>> sectors;
  std::vector<uint32_t> reads;
  void Put(uint32_t lba, bool signature, uint32_t partitionStart = 0) {
    std::vector<uint8_t> s(512, 0);
    if (signature) s[510] = 0x55, s[511] = 0xAA;
    // Offset 454 is the 32-bit start sector in the first MBR partition entry; a boot sector gets 0
    // there.
    qel::PutLE32(s.data() + 454, partitionStart);
    sectors[lba] = s;
  }
  bool Read(uint32_t lba, uint8_t* out) {
    // Logged before the lookup, so a failed read is also seen by the check on which sectors were
    // touched.
    reads.push_back(lba);
    auto it = sectors.find(lba);
    if (it == sectors.end()) return false;
    std::memcpy(out, it->second.data(), 512);
    return true;
  }
};

TEST(CheckWorkers, BootSignatures) {
  struct Case {
    const char* what;
    uint32_t start;
    bool mbrSignature, bootSignature;
    uint32_t capacity;
    bool ok;
  };
  const Case cases[] = {
      {"MBR and boot sector", 63, true, true, 1000000, true},
      {"no MBR signature", 63, false, true, 1000000, false},
      {"no boot-sector signature", 63, true, false, 1000000, false},
      // A partition from sector 65,600 on: the whole start, not its low half.
      {"start above 16 bits", 65600, true, true, 4000000, true},
      {"start beyond the disk", 65600, true, true, 65600, false},
  };
  // In the last case the boot sector exists and is signed, so only the capacity can reject it: a
  // disk of 65600 sectors ends at sector 65599.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Disk d;
    d.Put(0, c.mbrSignature, c.start);
    d.Put(c.start, c.bootSignature);
    // For 65600 this puts a signed decoy at sector 64. For a start of 63 both values are equal and
    // the condition skips it; otherwise the decoy would replace the boot sector under test and
    // give the unsigned one a signature.
    if ((c.start & 0xFFFF) != c.start) d.Put(c.start & 0xFFFF, true);  // what a 16-bit start would find
    const bool ok = BootSignaturesPresent(c.capacity, [&d](uint32_t lba, uint8_t* s) { return d.Read(lba, s); });
    EXPECT_EQ(ok, c.ok);
    for (uint32_t lba : d.reads) EXPECT_TRUE(lba == 0 || lba == c.start) << lba;
  }
}

// Two digits each for year, month, day, hour, minute and second make twelve characters, and the
// slot adds one more, with 11 written as B. The slot keeps serials made in the same second apart.
TEST(CheckWorkers, QcSerialIsThirteenCharactersAndNamesTheSlot) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  // Months in std::tm count from 0, so 11 appears as 12 in the serial.
  t.tm_mon = 11;
  t.tm_mday = 12;
  t.tm_hour = 21;
  t.tm_min = 5;
  t.tm_sec = 9;
  EXPECT_EQ(QcSerialText(t, 0), "2612122105090");
  EXPECT_EQ(QcSerialText(t, 11), "261212210509B");
  EXPECT_NE(QcSerialText(t, 3), QcSerialText(t, 4));
}

// Copies the global settings when constructed and restores them on scope exit, which also covers
// the early return of a failed ASSERT.
struct SettingsGuard {
  MpSettings saved = g_mpSettings;
  ~SettingsGuard() { g_mpSettings = saved; }
};

TEST(CheckWorkers, QcRewriteOfThePage) {
  SettingsGuard guard;
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  struct Case {
    uint16_t vid;
    const char* vendor;
    const char* product;
  };
  const Case cases[] = {{0x13FE, "QEL     ", "RUN DRIVE       "}, {0, "", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vid);
    g_mpSettings.VID = c.vid;
    g_mpSettings.PID = 0x1F00;
    std::snprintf(g_mpSettings.VENDOR_NAME, sizeof g_mpSettings.VENDOR_NAME, "%s", c.vendor);
    std::snprintf(g_mpSettings.PRODUCT_NAME, sizeof g_mpSettings.PRODUCT_NAME, "%s", c.product);
    // The fill value differs from zero, so bytes left alone can be told from bytes that were
    // cleared.
    std::vector<uint8_t> page(2048, 0xA5);
    std::memcpy(page.data(), "USBC", 4);
    RewriteQcIdentity(page.data(), t, 2);
    if (c.vid) {
      EXPECT_TRUE(CisIdentityIs(page.data(), 0x13FE, 0x1F00));
      EXPECT_EQ(0, std::memcmp(page.data() + 512, "USBC\x00\x80\x02\x02\x1F\x00\x00\x00", 12));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.data()) + 524, 24), "QEL     RUN DRIVE       ");
      EXPECT_EQ(0, std::memcmp(page.data() + 548, "1.00", 4));
      // The INQUIRY block is 12 + 24 + 4 = 40 bytes, from 512 to 551, and is repeated at 640.
      EXPECT_EQ(0, std::memcmp(page.data() + 640, page.data() + 512, 40));
    } else {
      // No VID: the identity block is cleared; no names: the INQUIRY block stays.
      EXPECT_EQ(std::vector<uint8_t>(page.begin() + 0x124, page.begin() + 0x12C), std::vector<uint8_t>(8, 0));
      EXPECT_EQ(page[512], 0xA5);
    }
    // The string area is written in both cases, even without names. After the four letters comes
    // the USB language descriptor, four bytes long, so the first text starts at 776.
    EXPECT_EQ(0, std::memcmp(page.data() + 768, "USBC\x04\x03\x09\x04", 8));
    size_t at = 776;
    const std::string vendor = c.vendor, product = c.product;
    for (const std::string& text : {vendor, product, std::string("2601020304052")}) {
      // A USB string descriptor holds its own length, type 3, then two bytes per character. The
      // 8-character vendor gives 18, and an empty name still leaves a 2-byte descriptor. The
      // length must be right before going on, since it locates the next string.
      ASSERT_EQ(page[at], 2 + 2 * text.size()) << text;
      EXPECT_EQ(page[at + 1], 3);
      for (size_t i = 0; i < text.size(); ++i) {
        EXPECT_EQ(page[at + 2 + 2 * i], uint8_t(text[i]));
        EXPECT_EQ(page[at + 3 + 2 * i], 0);
      }
      // With names set the strings start at 776, 794 and 828; with empty names at 776, 778 and
      // 780.
      at += page[at];
    }
  }
}

}  // namespace

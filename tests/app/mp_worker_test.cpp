/*
 * Table-driven unit tests for the calculations and decisions behind a production run: which chip
 * class handles a drive, which result a format leaves, whether a capacity is in bounds, how the
 * log lines read and how a disk is divided. The functions under test are called directly with
 * plain values, so no drive or run has to be set up. Most tests loop over rows that pair inputs
 * with expected outputs, and the values sit on both sides of each limit. The tests share no
 * changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/run/chip_class_table.h"
#include "app/run/lun_layout.h"
#include "app/run/mp_worker.h"
#include "settings/result_codes.h"
#include "drive/vendor_commands.h"

namespace {

using qel::run::ChipClassChoice;

// Stands in for the 512-byte ID table that the class choice reads. The 0xFF fill means no bus
// mark; the two bytes at offset 48 are all that a mark changes.
struct IdTable {
  uint8_t bytes[512];
  explicit IdTable(int mark) {
    std::memset(bytes, 0xFF, sizeof bytes);
    if (mark == 1) std::memcpy(bytes + 48, MARK_BYTE_MODE, 2);
    if (mark == 2) std::memcpy(bytes + 48, MARK_PARALLEL_MODE, 2);
  }
};

// The bus mark is tested apart from the chip code: 0x81 without a mark gives WrongBus, while 0x89
// gives Unsupported although its byte mark is present. From 0xB0 up the rows need no mark, and for
// 0xB3 the ISP file name decides the class.
TEST(ChipClassTable, ChoosesTheClassOrTheCodeForEveryKindOfRow) {
  struct Case {
    uint8_t chip;
    int mark;  // 0 none, 1 byte, 2 parallel
    const char* isp;
    ChipClassChoice::Kind kind;
    // A null name means the row makes no claim about className.
    const char* className;
    bool built;
    // Compared for Class rows only; the other kinds have no class to place.
    bool heap;
  };
  const Case cases[] = {
      {0x81, 1, "", ChipClassChoice::Class, "CK420Byte", true, false},
      {0x81, 2, "", ChipClassChoice::Class, "CK420ParallelByte", true, false},
      {0x81, 0, "", ChipClassChoice::WrongBus, nullptr, false, false},
      {0x82, 1, "", ChipClassChoice::Class, "CK464Byte", true, false},
      {0x8A, 1, "", ChipClassChoice::Class, "CK464Byte", true, false},
      {0x89, 1, "", ChipClassChoice::Unsupported, nullptr, false, false},
      {0x70, 2, "", ChipClassChoice::WrongBus, nullptr, false, false},  // parallel needs 0x71 or above
      {0x71, 2, "", ChipClassChoice::Class, "CK46mParallelByte", true, false},
      {0x77, 1, "", ChipClassChoice::Class, "CK46m", true, false},
      {0x76, 2, "", ChipClassChoice::Class, "CK462Bp", true, false},
      {0x75, 2, "", ChipClassChoice::Class, "CK410AP", true, false},
      {0x73, 1, "", ChipClassChoice::Unsupported, nullptr, false, false},
      {0x92, 1, "", ChipClassChoice::Class, "CK430Byte", true, false},
      {0x90, 2, "", ChipClassChoice::Class, "CK430ParallelByte", true, false},
      {0x95, 0, "", ChipClassChoice::WrongBus, nullptr, false, false},
      {0x96, 1, "", ChipClassChoice::Unsupported, nullptr, false, false},
      {0xA5, 2, "", ChipClassChoice::WrongBus, nullptr, false, false},
      {0xA5, 1, "", ChipClassChoice::Class, "CK470Byte", true, false},
      {0xB3, 0, "C:\\MP\\ISP_CODE\\K480-D_1234.BIN", ChipClassChoice::Class, "CK480B_IM", true, true},
      {0xB3, 0, "C:\\MP\\ISP_CODE\\K480-B_1234.BIN", ChipClassChoice::Class, "CK480B_D3", true, true},
      {0xB3, 0, "C:\\MP\\ISP_CODE\\K480-C_1234.BIN", ChipClassChoice::Class, "CK480B_CM", true, true},
      {0xB8, 0, "C:\\MP\\ISP_CODE\\K480_1234.BIN", ChipClassChoice::Class, "CK480Byte", true, true},
      {0xB9, 0, "", ChipClassChoice::Unsupported, nullptr, false, false},
      {0xC1, 0, "", ChipClassChoice::Class, "CK450Byte", true, true},
      {0xC2, 0, "", ChipClassChoice::Unsupported, nullptr, false, false},
      {0x31, 0, "", ChipClassChoice::Unsupported, nullptr, false, false},
      {0x33, 0, "", ChipClassChoice::Class, "CJ90_3X", true, false},
      {0x75, 1, "", ChipClassChoice::Class, "CK410A", true, false},
      {0x74, 1, "", ChipClassChoice::Class, "CK462B", true, false},
      {0x52, 0, "", ChipClassChoice::Unsupported, nullptr, false, false},
      {0x61, 2, "", ChipClassChoice::Class, "CJ90_6X", true, false},  // no mark needed
  };
  for (const Case& c : cases) {
    // The cast to int matters: a uint8_t would be streamed as a character instead of a hex number.
    SCOPED_TRACE(testing::Message() << std::hex << int(c.chip) << " mark " << c.mark << " " << c.isp);
    IdTable ids(c.mark);
    ChipClassChoice got = qel::run::SelectChipClass(c.chip, ids.bytes, c.isp);
    EXPECT_EQ(got.kind, c.kind);
    if (c.className) {
      EXPECT_STREQ(got.className, c.className);
    }
    EXPECT_EQ(got.run != nullptr, c.built);
    if (got.kind == ChipClassChoice::Class) {
      EXPECT_EQ(got.heap, c.heap);
    }
  }
  // The alignment flag: set after CK480Byte, CK480B_D3 and CK480B_IM only.
  IdTable none(0);
  // These four calls share one chip code and one unmarked table, so only the file name can change
  // the flag.
  EXPECT_TRUE(qel::run::SelectChipClass(0xB0, none.bytes, "x-IM_y").alignFlag);
  EXPECT_TRUE(qel::run::SelectChipClass(0xB0, none.bytes, "x-D3_y").alignFlag);
  EXPECT_TRUE(qel::run::SelectChipClass(0xB0, none.bytes, "plain").alignFlag);
  EXPECT_FALSE(qel::run::SelectChipClass(0xB0, none.bytes, "x-CM_y").alignFlag);
}

TEST(MpWorker, FormatOutcomeBecomesTheSlotResult) {
  struct Case {
    // Nonzero is a pass, and then the error code is ignored.
    int returned;
    uint8_t code;
    uint8_t want;
    bool logged;
  };
  const Case cases[] = {
      {1, 0, 0, false},
      {1, 7, 0, false},  // a pass with a stray code stays a pass
      {0, 7, 7, false},
      {0, 0, RESULT_NOT_SUPPORTED, true},  // a failure without a code is still a failure
  };
  for (const Case& c : cases) {
    qel::run::FormatOutcome out;
    out.returned = c.returned;
    out.errorCode = c.code;
    // Starts empty for each row, so any text found afterwards was written by this call.
    std::string line;
    EXPECT_EQ(qel::run::ResultOfFormat(out, "CK420Byte", &line), c.want);
    EXPECT_EQ(!line.empty(), c.logged) << line;
  }
}

// Bounds count in units of 200 sectors: high 630 is 126000 and low 400 is 80000. With low 0 the
// capacity may fall at most one unit short of high, so 125800 passes and 125799 fails. With both
// set, anything between them passes; with high 0 only the lower limit counts. The 4000000000 row
// exceeds a signed 32-bit value, so it fails if the comparison is signed.
TEST(MpWorker, BoundaryCheck) {
  struct Case {
    uint32_t capacity;
    int32_t high, low;
    uint8_t want;
    const char* message;
  };
  const Case cases[] = {
      {125800, 630, 0, 0, ""},
      {126000, 630, 0, 0, ""},
      {125799, 630, 0, RESULT_BOUNDARY_MISMATCH, "Error: Boundary Check deevice capacity High is over (126000:125799)\r\n"},
      {126001, 630, 0, RESULT_BOUNDARY_MISMATCH, "Error: Boundary Check deevice capacity High is over (126000:126001)\r\n"},
      {100000, 630, 400, 0, ""},
      {79999, 630, 400, RESULT_BOUNDARY_MISMATCH, "### Error: Device capacity is out of Boundary (126000 > 79999 > 80000)\r\n"},
      {79999, 0, 400, RESULT_BOUNDARY_MISMATCH, "Error: Boundary Check device capacity Low is not adequate.(80000:79999)\r\n"},
      {4000000000u, 0, 400, 0, ""},
      {0, 0, 0, 0, ""},
      {100, 1, 0, 0, ""},  // a window that reaches below sector 0
  };
  for (const Case& c : cases) {
    std::string message;
    EXPECT_EQ(qel::run::BoundaryCheck(c.capacity, c.high, c.low, &message), c.want) << c.capacity;
    // The whole text is compared, and a passing row must leave it empty.
    EXPECT_EQ(message, c.message);
  }
}

TEST(MpWorker, CapacityAndSummaryLines) {
  // 8191 * 512 = 4193792 bytes, just under 4 MB, so bytes are printed; one more sector switches
  // the line to MBytes.
  EXPECT_EQ(qel::run::CapacityLine(8191), "\tTotal Capacity: 8191 sectors, 4193792 Bytes\r\n");
  EXPECT_EQ(qel::run::CapacityLine(8192), "\tTotal Capacity: 8192 sectors, 4 MBytes\r\n");
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so this is January 2024.
  t.tm_year = 124;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  // Slot 2 prints as Port-3, 1000000 / 2048 gives 488.3 MB, and 3 bad out of 1024 leaves 1021.
  EXPECT_EQ(qel::run::SummaryLine(t, 2, 1000000, 3, 1024),
            "2024-01-02 03:04:05\tPort-3:  488.3MB\t 1021/1024  \t    3\t  1000000 sectors = 512000000 bytes");
  // 0x800000 sectors are 2^32 bytes, one more than 32 bits can hold; here the line gives Kbytes
  // instead.
  EXPECT_EQ(qel::run::SummaryLine(t, 15, 0x800000, 0, 4096),
            "2024-01-02 03:04:05\tPort-16: 4096.0MB\t 4096/4096  \t    0\t  8388608 sectors = 4194304 Kbytes");
  // The argument is in milliseconds: 3723 s = 3600 + 120 + 3.
  EXPECT_EQ(qel::run::ElapsedText(3723000), "01:02:03");
}

// Sector 0 holds the partition table, so a first partition at sector 2 leaves sector 1 free, while
// a start of 1 or 0 leaves no gap.
TEST(MpWorker, MpokOnlyInTheGapBeforeTheFirstPartition) {
  struct Case {
    bool signature;
    uint32_t start;
    bool want;
  };
  const Case cases[] = {{true, 63, true}, {true, 2, true}, {true, 1, false}, {true, 0, false}, {false, 63, false}};
  for (const Case& c : cases) {
    uint8_t s[512] = {};
    if (c.signature) s[510] = 0x55, s[511] = 0xAA;
    // Low byte of the first partition entry's start sector; the other three stay 0, which is
    // enough for starts below 256.
    s[454] = uint8_t(c.start);
    EXPECT_EQ(qel::run::MpokFitsBeforePartition(s), c.want) << c.start;
  }
}

// Usable is capacity minus CD-ROM minus 128 sectors, and sizes in MB are multiplied by 2048. A
// public size of 100 MB leaves 999872 - 204800 = 795072 sectors secure. The subtractions are
// unsigned, so each must stop at 0 instead of turning into a huge area; negative sizes count as 0.
TEST(LunLayout, AreasNeverWrapRound) {
  struct Case {
    uint32_t capacity, cdrom;
    int32_t secureMb, publicMb;
    uint32_t usable, secure;
  };
  const Case cases[] = {
      {1000000, 0, 100, 0, 1000000 - 128, 204800},
      {1000000, 0, 0, 100, 1000000 - 128, 1000000 - 128 - 204800},
      {1000000, 0, 1000, 0, 1000000 - 128, 1000000 - 128},        // secure at most usable
      {1000000, 0, 0, 1000, 1000000 - 128, 0},                     // public above usable
      {1000100, 1000000, 0, 0, 0, 0},                              // CD-ROM <= capacity < CD-ROM + 128
      {1000128, 1000000, 5, 0, 0, 0},
      {1000129, 1000000, 5, 0, 1, 1},
      {1000000, 0, -5, -5, 1000000 - 128, 0},
  };
  for (const Case& c : cases) {
    qel::run::AreaSizes a = qel::run::ComputeAreas(c.capacity, c.cdrom, c.secureMb, c.publicMb);
    EXPECT_EQ(a.usable, c.usable) << c.capacity << "/" << c.cdrom;
    EXPECT_EQ(a.secure, c.secure) << c.capacity << "/" << c.cdrom;
  }
}

TEST(LunLayout, AutoDiskSizeClipTakesTheFirstEntryThatFits) {
  // Sizes are in MB, and the entries not listed are 0. A 0 ends the list, so the 500 behind it is
  // never reached.
  int32_t sizes[20] = {4000, 2000, 1000, 0, 500};
  EXPECT_EQ(qel::run::AutoDiskSizeClip(10000000, sizes), 4000u * 2048 + 128);
  // 3000 MB is too small for the 4000 entry, so the next one applies: 2000 * 2048 + 128 = 4096128
  // sectors. When no entry fits, the capacity comes back unchanged.
  EXPECT_EQ(qel::run::AutoDiskSizeClip(3000 * 2048, sizes), 2000u * 2048 + 128);
  EXPECT_EQ(qel::run::AutoDiskSizeClip(1000 * 2048 + 127, sizes), 1000u * 2048 + 127);  // 1000 MB + 128 does not fit
  EXPECT_EQ(qel::run::AutoDiskSizeClip(600 * 2048, sizes), 600u * 2048);                 // the walk stops at the 0
}

}  // namespace

// The Relink and Win classes (CK410A, CK46m, CJ90_6X, CK462B) through their
// whole Format on the simulated byte-bus controller.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "settings/result_codes.h"
#include "bytebus_rig.h"
#include "refusal_rig.h"

namespace {

using namespace bytebus_test;

class RelinkFormat : public ::testing::Test {
 protected:
  void SetUp() override { DefaultSettings(); }
  void TearDown() override { DefaultSettings(); }
};

std::string FormatLog(qel::COldGenByteDrive& d, int* result) {
  std::string log;
  d.logText = &log;
  *result = d.Format();
  d.logText = nullptr;
  return log;
}

// 4096 blocks of which 100 are bad, FAT blocks on, ID14 0xFF: 3890 data
// blocks, and the firmware serves exactly them.
TEST_F(RelinkFormat, Ck46mWorkedExampleEndToEnd) {
  Geometry g = {"K46m 0x77", 0x77, 1, 4096, 0xDC, {}};
  for (uint32_t i = 0; i < 100; ++i) g.bad.push_back(7 + i * 40);
  ByteBusRig r(g);
  CK46m d(r.handle);
  int result = 0;
  const std::string log = FormatLog(d, &result);
  ASSERT_EQ(result, 1) << log << " code " << int(d.errorCode);
  EXPECT_NE(log.find("\tTotal good blocks after scan test: 3996/4096\r\n"), std::string::npos) << log;
  EXPECT_EQ(d.Layout().dataBlocks, 3890u);
  EXPECT_EQ(d.Layout().tableBlocks.size(), 8u);
  EXPECT_EQ(d.cisDataValue, 3890 * 256);
  EXPECT_EQ(d.badBlocks, 100);
  EXPECT_EQ(d.totalBlocks, 4096);
  ExpectProducedDrive(r, d, g);
}

// Every failure gives its code and a Format of 0; failed page writes of the
// system area included (CJ90_6X too).
TEST_F(RelinkFormat, FailuresGiveTheirCodesAndFormatReturnsZero) {
  enum Setup { WriteProtect, WrongFlash, TooManyBad, Stop, RomFault, RamFault, CisFails, SysbootFails, FixedTooLarge,
               CeShort };
  struct Case {
    const char* name;
    uint8_t chip;
    Setup setup;
    uint8_t code;
    const char* logged;
  } cases[] = {
      {"write-protected", 0x75, WriteProtect, RESULT_WRITE_PROTECT, "Error: write-protected \r\n"},
      {"chip 0x60 with another flash", 0x60, WrongFlash, RESULT_NO_FLASH,
       "Error: No supported Flash.\r\nJ90M Only support 90nm LB MLC/SLC 4Bbit Flash"},
      {"too many bad (CK410A)", 0x75, TooManyBad, RESULT_TOO_MANY_BAD_BLOCKS, "\nError: too many bad blocks found.\r\n"},
      {"too many bad (CK46m)", 0x71, TooManyBad, RESULT_TOO_MANY_BAD_BLOCKS, "\t### Error: too many bad blocks found.\r\n"},
      {"too many bad (CJ90_6X)", 0x61, TooManyBad, RESULT_TOO_MANY_BAD_BLOCKS, "\nError: too many bad blocks found.\r\n"},
      {"too many bad (CK462B)", 0x76, TooManyBad, RESULT_TOO_MANY_BAD_BLOCKS, "\t### Err: too many bad blocks found.\r\n"},
      {"stop request", 0x74, Stop, RESULT_TERMINATED, "Error: process terminated.\r\n"},
      {"ROM sum", 0x72, RomFault, RESULT_ASIC_TEST_1, "ROM test failed"},
      {"RAM fault", 0x62, RamFault, RESULT_ASIC_TEST_2, "RAM test is failed"},
      {"CIS write fails", 0x78, CisFails, RESULT_PREFORMAT, ""},
      {"SYSBOOT write fails (CK410A)", 0x75, SysbootFails, RESULT_PREFORMAT, "SysBoot-block write failed"},
      {"SYSBOOT write fails (CK46m)", 0x70, SysbootFails, RESULT_PREFORMAT, "Boot-block(page-2) write failed"},
      {"SYSBOOT write fails (CJ90_6X), no line", 0x61, SysbootFails, RESULT_PREFORMAT, nullptr},
      {"SYSBOOT write fails (CK462B)", 0x74, SysbootFails, RESULT_PREFORMAT, "Boot-block write failed"},
      {"ID19 too large (CK410A)", 0x75, FixedTooLarge, RESULT_BOUNDARY_MISMATCH, "ID19 setting too large"},
      {"ID19 too large (CK46m)", 0x77, FixedTooLarge, RESULT_BOUNDARY_MISMATCH, "\t### Error: Too many bad block.\r\n"},
      {"ID19 too large (CK462B)", 0x76, FixedTooLarge, RESULT_BOUNDARY_MISMATCH, "ID19 setting too large"},
      {"CEs shorted", 0x71, CeShort, RESULT_CE_SHORTED, "Error: some CEs are shorted together.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    Geometry g = {"", c.chip, c.setup == CeShort ? 2u : 1u, 1024, 0xF1, {}};
    if (c.chip == 0x60) {
      g.blocks = 4096;
      g.device = 0xDC;
    }
    if (c.setup == WrongFlash) {
      g.blocks = 1024;
      g.device = 0xF1;
    }
    if (c.setup == TooManyBad) {
      // 257 of 1024: below three quarters good, whatever ID25 says.
      for (uint32_t b = 0; b < 257; ++b) g.bad.push_back(100 + b);
      g_preformatOptions.ID25Flags = 0;
    }
    uint16_t sysboot = 0xFFFF;
    if (c.setup == SysbootFails) {
      ByteBusRig probe(g);
      auto p = MakeDrive(c.chip, probe.handle);
      ASSERT_EQ(p->Format(), 1);
      sysboot = p->Layout().sysbootBlock;
    }
    ByteBusRig r(g, c.setup == RamFault, c.setup == RomFault, c.setup == WriteProtect);
    if (c.setup == Stop) g_abortFlag = 1;
    if (c.setup == CisFails) r.fw->SetCisWriteFails(true);
    if (c.setup == SysbootFails) r.fw->Flash().Nand().InjectProgramFail(0, sysboot, 0);
    if (c.setup == FixedTooLarge) g_preformatOptions.ID19 = 1020;
    if (c.setup == CeShort) r.fw->Flash().Nand().InjectCeShort(1, 0);
    auto d = MakeDrive(c.chip, r.handle);
    int result = -1;
    const std::string log = FormatLog(*d, &result);
    EXPECT_EQ(result, 0) << log;
    EXPECT_EQ(d->errorCode, c.code) << log;
    if (c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("write failed"), std::string::npos) << log;
    }
    g_abortFlag = 0;
    if (c.setup == SysbootFails) {
      EXPECT_FALSE(r.fw->Booted());
    }
  }
}

// The 3/4 rule holds for these classes whatever ID25 says: exactly three
// quarters good passes, one block fewer fails.
TEST_F(RelinkFormat, GoodBlockRuleAlwaysAtThreeQuarters) {
  for (uint8_t chip : {0x75, 0x70, 0x62, 0x74}) {
    for (uint32_t bad : {256u, 257u}) {
      SCOPED_TRACE(std::to_string(chip) + " " + std::to_string(bad));
      DefaultSettings();
      g_preformatOptions.ID25Flags = 0;
      Geometry g = {"", chip, 1, 1024, 0xF1, {}};
      for (uint32_t b = 0; b < bad; ++b) g.bad.push_back(100 + b);
      ByteBusRig r(g);
      auto d = MakeDrive(chip, r.handle);
      int result = -1;
      const std::string log = FormatLog(*d, &result);
      if (bad == 256) {
        ASSERT_EQ(result, 1) << log << " code " << int(d->errorCode);
        ExpectProducedDrive(r, *d, g);
      } else {
        EXPECT_EQ(result, 0) << log;
        EXPECT_EQ(d->errorCode, RESULT_TOO_MANY_BAD_BLOCKS);
      }
    }
  }
}

// CJ90_6X sizes its drive by its zones, not by ID19: the setting changes
// nothing; its log shows the counts in hex.
TEST_F(RelinkFormat, Cj90IgnoresTheFixedCardSize) {
  const Geometry g = {"", 0x62, 1, 2048, 0xDA, {3, 900}};
  uint32_t sizes[2] = {};
  for (int fixed = 0; fixed < 2; ++fixed) {
    DefaultSettings();
    g_preformatOptions.ID19 = fixed ? 100 : 0;
    ByteBusRig r(g);
    CJ90_6X d(r.handle);
    int result = -1;
    const std::string log = FormatLog(d, &result);
    ASSERT_EQ(result, 1) << log;
    EXPECT_NE(log.find("\tTotal good blocks after scan test : 0x0007fe/0x000800\r\n"), std::string::npos) << log;
    sizes[fixed] = uint32_t(d.cisDataValue);
    ExpectProducedDrive(r, d, g);
  }
  // Mode 2: Z = 2 x 978, F = 2048 - 1956 - 28 - 23 > 2 bad.
  EXPECT_EQ(sizes[0], 1956u * 256);
  EXPECT_EQ(sizes[1], sizes[0]);
}

// The flash type tables of the classes: CK46m and CJ90_6X know fewer types
// and fixed plane sizes; CJ90_6X's type 10 is always 512 x 128; CK462B
// counts the extended blocks in flash mode.
TEST_F(RelinkFormat, IdentifyFlashByClass) {
  struct Case {
    const char* name;
    uint8_t chip;
    uint32_t ce;
    uint8_t fifth;
    uint8_t type;
    bool abl1Gb, flashMode;
    int result;
    uint32_t perChip, unit, pages, total;
  } cases[] = {
      {"CK46m type 12 is unknown", 0x71, 1, 0x44, 12, false, false, 0, 0, 0, 64, 1024},
      {"CK46m type 15 is unknown", 0x71, 1, 0x44, 15, false, false, 0, 0, 0, 64, 1024},
      {"CK46m type 13 ignores the flash ID", 0x71, 1, 0x68, 13, false, false, 1, 4096, 2048, 128, 4096},
      {"CK46m type 9", 0x77, 2, 0x48, 9, false, false, 1, 2048, 2048, 128, 4096},
      {"CJ90_6X type 11", 0x61, 1, 0x58, 11, false, false, 1, 1024, 1024, 128, 1024},
      {"CJ90_6X type 10 with 1 Gb ABL flash", 0x61, 1, 0x44, 10, true, false, 1, 512, 512, 128, 512},
      {"CK410A type 10 with 1 Gb ABL flash", 0x75, 1, 0x44, 10, true, false, 1, 1024, 1024, 64, 1024},
      {"CK410A type 9 plane size from the ID", 0x75, 1, 0x68, 9, false, false, 1, 2048, 4096, 128, 2048},
      {"CK410A type 12", 0x75, 1, 0x44, 12, false, false, 1, 8192, 4096, 64, 8192},
      {"CK462B type 13 in flash mode", 0x76, 2, 0x44, 13, false, true, 1, 4096, 1024, 128, 8320},
      {"CK462B type 13", 0x76, 2, 0x44, 13, false, false, 1, 4096, 1024, 128, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    g_preformatOptions.ID16 = c.flashMode ? 0xC0 : 0;
    Geometry g = {"", c.chip, c.ce, 1024, 0xF1, {}};
    g.fifth = c.fifth;
    ByteBusRig r(g);
    auto d = MakeDrive(c.chip, r.handle);
    std::string log;
    d->logText = &log;
    ASSERT_EQ(d->CheckFlash(), 1) << log;
    d->abl1GbFlash = c.abl1Gb;
    d->flashMode = c.flashMode;
    r.dut->Ram(0x3000)[402] = c.type;
    EXPECT_EQ(d->IdentifyFlash(), c.result) << log;
    EXPECT_EQ(d->pagesPerBlock, c.pages);
    EXPECT_EQ(uint32_t(d->flashBlocks), c.total);
    if (c.result == 1) {
      EXPECT_EQ(d->blocksPerChip, c.perChip);
      EXPECT_EQ(d->planeUnitBlocks, c.unit);
    } else {
      EXPECT_NE(log.find("Unknown flash type \r\n"), std::string::npos) << log;
    }
    d->logText = nullptr;
  }
}

// An unknown flash type does not stop the Format: the geometry of the flash
// IDs stands and the drive is produced.
TEST_F(RelinkFormat, UnknownFlashTypeStillProduces) {
  // 8192 blocks of 64 pages: type 12, which CK46m does not list.
  const Geometry g = {"", 0x71, 1, 8192, 0xD3, {40, 8000}};
  ByteBusRig r(g);
  CK46m d(r.handle);
  int result = -1;
  const std::string log = FormatLog(d, &result);
  ASSERT_EQ(result, 1) << log << " code " << int(d.errorCode);
  EXPECT_NE(log.find("Unknown flash type \r\n"), std::string::npos) << log;
  EXPECT_EQ(d.totalBlocks, 8192);
  ExpectProducedDrive(r, d, g);
}

}  // namespace

namespace {

// The Relink and Win forms: each written block of a clean area refusing
// every program, against the same block bad from the start. A data-block
// mark that does not take fails the drive as a system page does (CJ90_6X
// silently, as for all its pages); before, the drive was passed with the
// block among its data.
TEST_F(RelinkFormat, RelinkAndWinAreaBlockThatRefusesItsPageFailsTheDrive) {
  using namespace refusal_test;
  struct Case {
    const char* name;
    uint8_t chip;
    Lines lines;
  } cases[] = {
      {"CK410A", 0x75,
       {"\t### Error: SysBoot-block write failed.\r\n", "\t### Error: Info-block write failed.\r\n",
        "\t### Error: Relink-block write failed.\r\n", "\t### Error: FAT-block write failed.\r\n",
        "\t### Error: FAT-Table write failed.\r\n", "\t### Error: Init WinInfo-block write failed.(Addr=", kDataLine}},
      {"CK46m", 0x70,
       {"### Error: Boot-block(page-2) write failed.\r\n", "\t### Error: Info-block write failed.\r\n",
        "\t### Error: Relink-block write failed.\r\n", "\t### Error: FAT-block write failed.\r\n",
        "\t### Error: FAT-Table write failed.\r\n", "\t### Error: Init WinInfo-block write failed.\r\n", kDataLine}},
      {"CJ90_6X", 0x61, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
      {"CK462B (Win form)", 0x74,
       {"### Error: Boot-block write failed.\r\n", "\t### Error: Info-block write failed.\r\n",
        "\t### Error: Relink-block write failed.\r\n", "\t### Error: FAT-block write failed.\r\n",
        "\t### Error: FAT-Table write failed.\r\n", "\t### Error: Init WinInfo-block write failed.\r\n", kDataLine}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefusals(FormRows(c.lines, 510), ByteBusRun(c.chip));
  }
}

}  // namespace

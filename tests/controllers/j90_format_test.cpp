// CJ90_3X, CJ90_4X and CJ90_5X through their whole Format on the simulated
// J90 controller, which boots from the zone directory and tables written.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "settings/result_codes.h"
#include "j90_rig.h"
#include "sim/firmware_registry.h"

namespace {

using namespace j90_test;

class J90Format : public ::testing::Test {
 protected:
  void SetUp() override { DefaultSettings(); }
  void TearDown() override { DefaultSettings(); }
};

std::vector<uint32_t> Every(uint32_t from, uint32_t step, uint32_t below) {
  std::vector<uint32_t> v;
  for (uint32_t b = from; b < below; b += step) v.push_back(b);
  return v;
}

bool Maps(const sim::J90BootMap& m, uint32_t block) {
  return std::find(m.logicalBlocks.begin(), m.logicalBlocks.end(), block) != m.logicalBlocks.end();
}

TEST_F(J90Format, ProducedDrivesBootOnTheirGeometries) {
  const Geometry cases[] = {
      {"3X 0x32, 1024 blocks", 0x32, 1, 1024, 64, 0xEC, 0xF1, 0x00, {}},
      {"3X 0x33, two CEs of 2048, bad", 0x33, 2, 2048, 64, 0xEC, 0xDA, 0x00, {5, 77, 1023, 2048, 3000, 4094}},
      {"4X 0x41, 4096 of 32, bad", 0x41, 1, 4096, 32, 0xEC, 0x76, 0x20, Every(3, 37, 4096)},
      {"4X 0x42, 8192 of 64, bad", 0x42, 1, 8192, 64, 0xEC, 0xDA, '$', {0, 1, 2, 9, 400, 401, 8191}},
      {"4X 0x43, two CEs of 8192 of 32", 0x43, 2, 8192, 32, 0xEC, 0x79, 0x20, Every(11, 101, 16384)},
      {"4X 0x41, 1024 of 64", 0x41, 1, 1024, 64, 0xEC, 0x75, '$', {500, 501, 502}},
      {"5X 0x51, 1024 of 32", 0x51, 1, 1024, 32, 0xEC, 0x73, 0x00, {}},
      {"5X 0x53, 8192 of 64, bad", 0x53, 1, 8192, 64, 0xEC, 0xDA, '$', Every(3, 37, 8192)},
      {"5X 0x54, 16384 of 64", 0x54, 1, 16384, 64, 0xEC, 0xDC, '$', {17, 18, 19, 20, 9000}},
      {"5X 0x51, ST 512 Mb", 0x51, 1, 4096, 32, 0x20, 0x76, 0x20, {12}},
      {"5X 0x53, two CEs of 2048 of 64", 0x53, 2, 2048, 64, 0xEC, 0x76, '$', Every(7, 211, 4096)},
  };
  for (const Geometry& g : cases) {
    SCOPED_TRACE(g.name);
    DefaultSettings();
    // 0x54 carries a ROM whose sum nobody published: its check always fails.
    if (g.chip == 0x54) g_mpSettings.Check_ROM = 0;
    J90Rig r(g);
    auto d = MakeDrive(g.chip, r.handle);
    int result = -1;
    const std::string log = FormatLog(*d, &result);
    ASSERT_EQ(result, 1) << log << " code " << int(d->errorCode);
    EXPECT_EQ(d->errorCode, 0);
    EXPECT_EQ(d->totalBlocks, int32_t(g.ce * g.blocks));
    EXPECT_GE(d->badBlocks, int32_t(g.bad.size()));
    ExpectProducedDrive(r, *d, g);
    if (g.maker == 0x20) {
      EXPECT_NE(log.find("\tFound Hynix/ST 512Mb Flash!!"), std::string::npos);
    }
  }
}

// 0x32 with one chip of size code 6: 256 pages (sectors) per block, 1024
// blocks; 20 factory-bad blocks and the BACKUP block leave 1003 good, 13
// over the allowance of 8: 987 logical blocks.
TEST_F(J90Format, Chip32WorkedExample) {
  Geometry g = {"", 0x32, 1, 1024, 64, 0xEC, 0xF1, 0x00, Every(40, 50, 1024)};
  ASSERT_EQ(g.bad.size(), 20u);
  J90Rig r(g);
  CJ90_3X d(r.handle);
  int result = -1;
  const std::string log = FormatLog(d, &result);
  ASSERT_EQ(result, 1) << log;
  EXPECT_EQ(d.pagesPerBlock, 256);
  EXPECT_EQ(d.blocksPerChip, 1024);
  EXPECT_EQ(d.flashBlocks, 1024);
  EXPECT_NE(log.find("\tTotal good blocks after scan test : 0x0003ec/0x000400\r\n"), std::string::npos) << log;
  EXPECT_EQ(d.Area().logicalBlocks, 987);
  EXPECT_EQ(d.Area().zones, 2);
  EXPECT_EQ(d.cisDataValue, 987 * 256);
  EXPECT_EQ(d.badBlocks, 20);
  EXPECT_EQ(d.backupBlock, 1023 * 256);
  ExpectProducedDrive(r, d, g);
}

// Exactly three quarters good passes the rule, one block fewer fails it,
// for every member whatever ID25 says.
TEST_F(J90Format, GoodBlockRuleAtThreeQuarters) {
  struct Member {
    uint8_t chip;
    uint32_t pages;
    uint8_t device, third;
    const char* logged;
  } members[] = {
      {0x32, 64, 0xF1, 0x00, "\nError: too many bad blocks found.\r\n"},
      {0x42, 64, 0x75, '$', nullptr},
      {0x51, 32, 0x73, 0x00, nullptr},
  };
  for (const Member& m : members) {
    for (uint32_t bad : {256u, 257u}) {
      SCOPED_TRACE(std::to_string(m.chip) + " " + std::to_string(bad));
      DefaultSettings();
      g_preformatOptions.ID25Flags = 0;
      Geometry g = {"", m.chip, 1, 1024, m.pages, 0xEC, m.device, m.third, Every(100, 1, 100 + bad)};
      J90Rig r(g);
      auto d = MakeDrive(m.chip, r.handle);
      int result = -1;
      const std::string log = FormatLog(*d, &result);
      if (bad == 256) {
        EXPECT_NE(d->errorCode, RESULT_TOO_MANY_BAD_BLOCKS) << log;
        if (m.chip == 0x32) {
          ASSERT_EQ(result, 1) << log;
          ExpectProducedDrive(r, *d, g);
        }
      } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(d->errorCode, RESULT_TOO_MANY_BAD_BLOCKS);
        if (m.logged) {
          EXPECT_NE(log.find(m.logged), std::string::npos) << log;
        } else {
          EXPECT_EQ(log.find("too many bad"), std::string::npos) << log;
        }
      }
    }
  }
}

// Every failure gives its code and a Format of 0, with each member's own
// log line or none.
TEST_F(J90Format, FailuresGiveTheirCodes) {
  enum Setup { WriteProtect, NoFlash, Stop, RomFault, RamFault, CisFails, InfoFails, CeShort, TooManyCes, UnknownSize,
               UnclassifiedFlash, FreeListFails };
  struct Case {
    const char* name;
    uint8_t chip;
    Setup setup;
    uint8_t code;
    const char* logged;   // expected in the log
    const char* absent;   // never in the log
  } cases[] = {
      {"write-protected 3X", 0x32, WriteProtect, RESULT_WRITE_PROTECT, "", "write-protected"},
      {"write-protected 4X", 0x41, WriteProtect, RESULT_WRITE_PROTECT, "Error: write-protected \r\n", nullptr},
      {"write-protected 5X", 0x53, WriteProtect, RESULT_WRITE_PROTECT, "", "write-protected"},
      {"no flash 3X", 0x32, NoFlash, RESULT_NO_FLASH, "Error: No supported Flash(0x32).\r\n", nullptr},
      {"no flash 4X", 0x42, NoFlash, RESULT_NO_FLASH,
       "Error: No supported Flash.\r\nError: No supported Flash(0x42).\r\n", nullptr},
      {"no flash 5X", 0x51, NoFlash, RESULT_NO_FLASH, "Error: No supported Flash.\r\n", "(0x51)"},
      {"stop 3X", 0x33, Stop, RESULT_TERMINATED, "Error: process terminated.\r\n", nullptr},
      {"stop 4X", 0x43, Stop, RESULT_TERMINATED, "", "terminated"},
      {"stop 5X", 0x54, Stop, RESULT_TERMINATED, "", "terminated"},
      // The 3X's ROM sum is fatal whatever Check_ROM says.
      {"ROM 3X", 0x32, RomFault, RESULT_ASIC_TEST_1, "ROM checksum", nullptr},
      {"ROM 4X", 0x41, RomFault, RESULT_ASIC_TEST_1, "ROM test failed", nullptr},
      {"RAM 3X", 0x33, RamFault, RESULT_ASIC_TEST_2, "", nullptr},
      {"RAM 5X", 0x51, RamFault, RESULT_ASIC_TEST_2, "RAM test is failed", nullptr},
      // A CIS that did not take is a failed drive, not a produced one.
      {"CIS 3X", 0x32, CisFails, RESULT_PREFORMAT, "", nullptr},
      {"CIS 5X", 0x53, CisFails, RESULT_PREFORMAT, "", nullptr},
      {"info write 3X", 0x32, InfoFails, RESULT_PREFORMAT, "Info-block write failed", nullptr},
      {"info write 4X", 0x41, InfoFails, RESULT_PREFORMAT, "Info-block write failed", nullptr},
      {"info write 5X", 0x51, InfoFails, RESULT_PREFORMAT, "Info-block write failed", nullptr},
      // The controller would take its free blocks from a page that holds
      // none of them (it reads erased, block 0xFFFF): no drive.
      {"free-list write 3X", 0x32, FreeListFails, RESULT_PREFORMAT, "\t### Error: Free-list write failed.\r\n", nullptr},
      {"CEs shorted 3X", 0x32, CeShort, RESULT_CE_SHORTED, "Error: some CEs are shorted together.\r\n", nullptr},
      {"CEs shorted 4X", 0x41, CeShort, RESULT_CE_SHORTED, "", "shorted"},
      {"parameter page CEs", 0x41, TooManyCes, RESULT_NO_FLASH, "reports 2 CEs, 1 found", nullptr},
      {"size code unknown", 0x42, UnknownSize, RESULT_NO_FLASH, "size code 2 unknown", nullptr},
      {"flash kind not classified", 0x41, UnclassifiedFlash, RESULT_PREFORMAT, "Not enough good block", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    if (c.setup == RomFault) g_mpSettings.Check_ROM = c.chip == 0x32 ? 0 : 1;
    if (c.chip == 0x54) g_mpSettings.Check_ROM = 0;
    const bool threeX = c.chip < 0x40;
    Geometry g = threeX ? Geometry{"", c.chip, 1, 1024, 64, 0xEC, 0xF1, 0x00, {}}
                        : Geometry{"", c.chip, 1, 1024, 32, 0xEC, 0x73, 0x00, {}};
    if (c.chip == 0x41 || c.chip == 0x42 || c.chip == 0x43) g = {"", c.chip, 1, 1024, 64, 0xEC, 0x75, '$', {}};
    if (c.setup == NoFlash) g.device = 0x99;
    if (c.setup == CeShort) g.ce = 2;
    if (c.setup == UnclassifiedFlash) g = {"", c.chip, 1, 2048, 32, 0xEC, 0x75, 0x00, {}};
    int64_t info = -1;
    if (c.setup == InfoFails || c.setup == FreeListFails) {
      J90Rig probe(g);
      auto p = MakeDrive(c.chip, probe.handle);
      ASSERT_EQ(p->Format(), 1);
      if (auto* x = dynamic_cast<CJ90_3X*>(p.get())) info = x->Area().systemBlocks[0];
      if (auto* x = dynamic_cast<CJ90_4X*>(p.get())) info = x->Area().i0;
      if (auto* x = dynamic_cast<CJ90_5X*>(p.get())) info = x->Area().i0;
      ASSERT_GE(info, 0);
    }
    sim::J90Config cfg = ConfigFor(g);
    cfg.romFault = c.setup == RomFault;
    cfg.ramFault = c.setup == RamFault;
    cfg.cisWriteFails = c.setup == CisFails;
    if (c.setup == UnknownSize) cfg.sizeCode = 2;
    if (c.setup == TooManyCes) cfg.reportedCes = 2;  // where the flash-ID table has one
    J90Rig r(cfg, c.setup == WriteProtect);
    if (c.setup == Stop) g_abortFlag = 1;
    if (c.setup == InfoFails) r.Nand().InjectProgramFail(0, uint32_t(info));
    if (c.setup == FreeListFails) r.Nand().InjectProgramFail(0, uint32_t(info), 2);  // sector 8: page 2
    if (c.setup == CeShort) r.Nand().InjectCeShort(1, 0);
    auto d = MakeDrive(c.chip, r.handle);
    int result = -1;
    const std::string log = FormatLog(*d, &result);
    g_abortFlag = 0;
    EXPECT_EQ(result, 0) << log;
    EXPECT_EQ(d->errorCode, c.code) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    if (c.absent) {
      EXPECT_EQ(log.find(c.absent), std::string::npos) << log;
    }
    if (c.setup == InfoFails) {
      EXPECT_FALSE(r.fw->Booted());
    }
  }
}

// With [OEM] TEST every good block is written and read back with the J90
// pattern; a block that does not hold it is taken out. The 3X addresses its
// blocks by pagesPerBlock sectors in these walks too: a block near the top
// is tested where it is. The 4X compares sector by sector with the spare
// bytes, the 3X and 5X 32 sectors at once.
TEST_F(J90Format, TestWalksFindBlocksThatDoNotHoldThePattern) {
  struct Case {
    const char* name;
    Geometry g;
    uint32_t block;
    uint32_t page;
    uint32_t offset;  // byte of the page (data, then spare) read back wrong
  } cases[] = {
      {"3X data", {"", 0x32, 1, 1024, 64, 0xEC, 0xF1, 0x00, {}}, 900, 9, 100},
      {"4X spare", {"", 0x41, 1, 1024, 64, 0xEC, 0x75, '$', {}}, 700, 33, 512 + 3},
      {"5X spare", {"", 0x51, 1, 1024, 32, 0xEC, 0x73, 0x00, {}}, 600, 31, 512 + 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    g_preformatOptions.TEST = 1;
    J90Rig r(c.g);
    r.Nand().InjectBitFlip(0, c.block, c.page, c.offset, 0x10);
    auto d = MakeDrive(c.g.chip, r.handle);
    int result = -1;
    const std::string log = FormatLog(*d, &result);
    ASSERT_EQ(result, 1) << log;
    EXPECT_FALSE(CFlashDrive::MapBit(c.block, d->goodBlockMap));
    EXPECT_EQ(d->badBlocks, 1);
    ExpectProducedDrive(r, *d, c.g);
    EXPECT_FALSE(Maps(r.fw->BootMap(), c.block));
  }
}

// A second production loads the map from the BACKUP block (a block that
// failed its erase stays out although the fault is gone); with TEST and
// TEST_ALLBLOCK the stored map is ignored and every block erased and tested.
TEST_F(J90Format, ReproductionFromTheBackupBlock) {
  const Geometry cases[] = {
      {"3X", 0x33, 1, 1024, 64, 0xEC, 0xF1, 0x00, {3}},
      {"4X", 0x43, 1, 1024, 64, 0xEC, 0x75, '$', {3}},
      {"5X", 0x53, 1, 1024, 32, 0xEC, 0x73, 0x00, {3}},
  };
  for (const Geometry& g : cases) {
    SCOPED_TRACE(g.name);
    DefaultSettings();
    J90Rig r(g);
    const uint32_t grown = 300;
    int32_t backup = -1;
    ASSERT_NO_FATAL_FAILURE(ProduceWithAGrownBadBlock(r, g, grown, &backup));
    {
      auto d = MakeDrive(g.chip, r.handle);
      int result = -1;
      const std::string log = FormatLog(*d, &result);
      ASSERT_EQ(result, 1) << log;
      EXPECT_EQ(d->backupBlock, backup);
      EXPECT_EQ(d->badBlocks, 2);  // the grown-bad block came from the stored map
      EXPECT_FALSE(CFlashDrive::MapBit(grown, d->goodBlockMap));
      ExpectProducedDrive(r, *d, g);
      EXPECT_FALSE(Maps(r.fw->BootMap(), grown));
    }
    {
      DefaultSettings();
      g_preformatOptions.TEST = 1;
      g_preformatOptions.TEST_ALLBLOCK = 1;
      auto d = MakeDrive(g.chip, r.handle);
      int result = -1;
      const std::string log = FormatLog(*d, &result);
      ASSERT_EQ(result, 1) << log;
      EXPECT_NE(log.find("\t--> Erase All Block Activated.\r\n"), std::string::npos);
      EXPECT_EQ(d->badBlocks, 1);  // only the factory-bad block
      ExpectProducedDrive(r, *d, g);
    }
  }
}

// [FLASH] ForceChip leaves the second CE out: the parameter page, which
// counts both, agrees with what the flash reported before the limit.
TEST_F(J90Format, ForceChipLimitIsNoContradictionOfTheParameterPage) {
  const Geometry g = {"5X two CEs", 0x53, 2, 2048, 64, 0xEC, 0x76, '$', {}};
  g_mpSettings.ForceFlashIdEnable = 1;
  const uint8_t forced[3] = {0xEC, 0x76, '$'};
  std::memcpy(g_mpSettings.ForceFlashIdBytes, forced, 3);
  g_mpSettings.ForceChip = 2;
  J90Rig r(g);
  auto d = MakeDrive(g.chip, r.handle);
  std::string log;
  d->logText = &log;
  ASSERT_EQ(d->CheckFlash(), 1);
  EXPECT_EQ(d->ceCount, 1);
  EXPECT_EQ(d->IdentifyFlash(), 1) << log;
  EXPECT_EQ(log.find("flash parameter page reports"), std::string::npos) << log;
}

// The BACKUP block (the highest usable block) does not take its pages: the
// drive is still produced and its CIS names no BACKUP block.
TEST_F(J90Format, BackupBlockThatDoesNotTakeLeavesAGoodDriveWithoutOne) {
  const Geometry cases[] = {
      {"3X", 0x33, 1, 1024, 64, 0xEC, 0xF1, 0x00, {}},
      {"4X", 0x43, 1, 1024, 64, 0xEC, 0x75, '$', {}},
      {"5X", 0x53, 1, 1024, 32, 0xEC, 0x73, 0x00, {}},
  };
  for (const Geometry& g : cases) {
    SCOPED_TRACE(g.name);
    DefaultSettings();
    J90Rig r(g);
    r.Nand().InjectProgramFail(0, 1023);
    auto d = MakeDrive(g.chip, r.handle);
    int result = -1;
    const std::string log = FormatLog(*d, &result);
    ASSERT_EQ(result, 1) << log;
    EXPECT_EQ(d->errorCode, 0);
    EXPECT_EQ(d->backupBlock, -1);
    EXPECT_FALSE(CFlashDrive::MapBit(1023, d->goodBlockMap));
    EXPECT_EQ(qel::GetLE32(r.fw->Cis().data() + 393), 0xFFFFFFFFu);
    ExpectProducedDrive(r, *d, g);
    EXPECT_FALSE(Maps(r.fw->BootMap(), 1023));
  }
}

// The controller refuses an area that would make it serve wrong data: a
// data block without its mark, or a unit that two table entries name.
TEST_F(J90Format, FirmwareRefusesABrokenArea) {
  enum Break { Unmark, Duplicate };
  struct Case {
    const char* name;
    Geometry g;
    Break how;
    const char* why;
  } cases[] = {
      {"3X unmarked", {"", 0x32, 1, 1024, 64, 0xEC, 0xF1, 0x00, {}}, Unmark, "not marked"},
      {"4X unmarked", {"", 0x41, 1, 4096, 32, 0xEC, 0x76, 0x20, {}}, Unmark, "not marked"},
      {"5X twice", {"", 0x53, 1, 2048, 64, 0xEC, 0x76, '$', {}}, Duplicate, "mapped twice"},
      // The 3X marks every data block with its own index: a second entry
      // naming a block finds the other index there.
      {"3X twice", {"", 0x33, 1, 1024, 64, 0xEC, 0xF1, 0x00, {}}, Duplicate, "block 0 not marked for zone 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    J90Rig r(c.g);
    auto d = MakeDrive(c.g.chip, r.handle);
    ASSERT_EQ(d->Format(), 1);
    ASSERT_TRUE(r.fw->Booted());
    const sim::J90BootMap m = r.fw->BootMap();
    const uint32_t spp = c.g.chip < 0x40 ? 4 : 1;
    sim::NandArray& nand = r.Nand();
    std::vector<uint8_t> data(4096), spare(128);
    if (c.how == Unmark) {
      // The second unit's first block loses its page 0 (data never written).
      const uint32_t block = m.logicalBlocks[c.g.chip < 0x40 ? 1 : 4];
      ASSERT_EQ(nand.EraseBlock(0, block), sim::NandResult::Ok);
    } else {
      // Zone table 0, first sector: entry 1 made equal to entry 0.
      const uint32_t t = c.g.chip < 0x40 ? dynamic_cast<CJ90_3X&>(*d).Area().zoneTables[0]
                                         : dynamic_cast<CJ90_5X&>(*d).Area().zoneTables[0];
      const uint32_t pages = c.g.pages;
      std::vector<std::vector<uint8_t>> keep;
      for (uint32_t p = 0; p < pages; ++p) {
        ASSERT_EQ(nand.ReadPage({0, t, p}, data.data(), spare.data()), sim::NandResult::Ok);
        std::vector<uint8_t> page(data.begin(), data.begin() + 512 * spp);
        page.insert(page.end(), spare.begin(), spare.begin() + 16 * spp);
        keep.push_back(page);
      }
      keep[0][2] = keep[0][0];
      keep[0][3] = keep[0][1];
      ASSERT_EQ(nand.EraseBlock(0, t), sim::NandResult::Ok);
      for (uint32_t p = 0; p < pages; ++p) {
        if (std::all_of(keep[p].begin(), keep[p].end(), [](uint8_t b) { return b == 0xFF; })) continue;
        ASSERT_EQ(nand.ProgramSectors({0, t, p}, 0, spp, keep[p].data(), keep[p].data() + 512 * spp),
                  sim::NandResult::Ok);
      }
    }
    d->ResetController();
    EXPECT_FALSE(r.fw->Booted());
    EXPECT_NE(r.fw->BootFailure().find(c.why), std::string::npos) << r.fw->BootFailure();
    uint8_t cap[8];
    EXPECT_EQ(d->SendCommand(CommandBlock::Op(SCSI_READ_CAPACITY10), cap, 8, DATA_IN), 0);
  }
}

// Registered for its chip codes, the J90 firmware makes a rig's drives of
// those codes producible by their classes, sized from the drive's capacity.
TEST_F(J90Format, RegisteredFirmwareServesTheRigsDrives) {
  const int reg = sim::RegisterJ90Firmware();
  struct Drive {
    uint8_t chip;
    uint32_t sectors;
  } drives[] = {{0x32, 262144}, {0x42, 131072}, {0x43, 524288}, {0x54, 131072}};
  for (const Drive& x : drives) {
    SCOPED_TRACE(int(x.chip));
    DefaultSettings();
    g_mpSettings.Check_ROM = 0;
    sim::Rig rig;
    sim::DriveConfig c;
    c.name = "dut";
    c.letter = 'E';
    c.chip = x.chip;
    c.capacitySectors = x.sectors;
    rig.AddDrive(c);
    udisk_SetHost(&rig);
    UdiskHandle h = rig.OpenVolume("\\\\.\\E:");
    {
      auto d = MakeDrive(x.chip, h);
      int result = -1;
      const std::string log = FormatLog(*d, &result);
      EXPECT_EQ(result, 1) << log;
      uint8_t cap[8] = {};
      ASSERT_EQ(d->SendCommand(CommandBlock::Op(SCSI_READ_CAPACITY10), cap, 8, DATA_IN), 1);
      EXPECT_EQ(qel::GetBE32(cap) + 1, uint32_t(d->cisDataValue));
      EXPECT_LE(qel::GetBE32(cap) + 1, x.sectors);
    }
    rig.CloseHandle(h);
    udisk_SetHost(nullptr);
  }
  sim::UnregisterFirmware(reg);
}

}  // namespace

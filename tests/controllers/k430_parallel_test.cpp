#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "settings/result_codes.h"
#include "controllers/k430_parallel.h"
#include "parallel_rig.h"
#include "refusal_rig.h"

namespace {

using namespace parallel_test;
using bytebus_test::DefaultSettings;
using bytebus_test::StopDuring;

class K430Parallel : public ::testing::Test {
 protected:
  void SetUp() override { DefaultSettings(); }
  void TearDown() override { DefaultSettings(); }
};

// Two chips per chip-enable pair: chip A is CE 2k, chip B CE 2k + 1, and
// block j of chip A pairs with block j of chip B.
const PairGeometry kGeometries[] = {
    {"0x92 one pair of 1024", 0x92, 1, 1024, 0xF1, {}},
    {"0x90 two pairs of 2048, bad on both chips", 0x90, 2, 2048, 0xDA, {5, 77, 2048 + 77, 4095, 4096 + 3, 8000}},
    {"0x94 chip-B partners bad", 0x94, 1, 1024, 0xF1, {1024 + 10, 1024 + 11, 1024 + 12, 1023}},
    {"0x93 one pair of 4096", 0x93, 1, 4096, 0xDC, {100, 4096 + 100, 4095}},
};

TEST_F(K430Parallel, ProducesBootablePairDrives) {
  for (const PairGeometry& g : kGeometries) {
    SCOPED_TRACE(g.name);
    DefaultSettings();
    ParallelRig r(g);
    ASSERT_NE(r.fw, nullptr);
    CK430ParallelByte d(r.handle);
    std::string log;
    d.logText = &log;
    ASSERT_EQ(d.Format(), 1) << log << " code " << int(d.errorCode);
    EXPECT_EQ(d.chipCount, 2 * g.ce);
    EXPECT_EQ(d.totalBlocks, int32_t(2 * g.ce * g.blocks));
    EXPECT_EQ(d.badBlocks, int32_t(g.bad.size()));
    EXPECT_NE(log.find(":ParallelByte Mode Scan Block (8-BCH) ..."), std::string::npos) << log;
    ExpectProducedPairDrive(r, d, g);
    // The system blocks the SYSBOOT names are chip-A blocks of same-index
    // pairs (the firmware refuses others); the password block among them.
    const uint16_t pb = d.K430Area().passwordBlock;
    EXPECT_EQ(pb / g.blocks % 2, 0u);

    // The BACKUP block ("BAK" on chip A) gives the map to the next run.
    CK430ParallelByte again(r.handle);
    std::string log2;
    again.logText = &log2;
    ASSERT_EQ(again.Format(), 1) << log2;
    EXPECT_EQ(again.backupBlock, d.backupBlock);
    ExpectProducedPairDrive(r, again, g);
  }
}

// A first scan (no BACKUP block to start from) that meets the pages an
// earlier format wrote: data pairs carry 0xF0 at pair byte 4098 and are
// erased and kept; nothing good is lost.
TEST_F(K430Parallel, RescanWithoutBackupKeepsFormattedPairs) {
  const PairGeometry g = {"", 0x92, 1, 1024, 0xF1, {7}};
  ParallelRig r(g);
  CK430ParallelByte d(r.handle);
  std::string log;
  d.logText = &log;
  ASSERT_EQ(d.Format(), 1) << log;
  // The controller forgets its CIS: no BACKUP address to load from.
  std::vector<uint8_t> blank(2048, 0xFF);
  CommandBlock w = CommandBlock::Vendor(VC_WRITE_CIS);
  ASSERT_EQ(d.SendCommand(w, blank.data(), 2048, DATA_OUT), 1);
  CK430ParallelByte again(r.handle);
  std::string log2;
  again.logText = &log2;
  ASSERT_EQ(again.Format(), 1) << log2;
  ExpectProducedPairDrive(r, again, g);
  // The data pairs of the first format were kept (their mark read 0xF0);
  // what the scan still calls bad is the bad block and the system pages the
  // first format wrote on chip A alone.
  EXPECT_LE(again.badBlocks, 30) << log2;
  EXPECT_GE(again.badBlocks, 1);
}

// The family's scan: a first scan checks every pair blank (a blank first
// page too: a factory mark may sit on page 1 or the last page), names each
// finding with the blocks' sector addresses whatever the verbose setting,
// and takes a page that looks like some BACKUP block for a written one. A
// map with a cleared bit is a rescan, whose pairs already out are named in
// the table line.
TEST_F(K430Parallel, ScanNamesEveryFindingBySectorAddress) {
  const PairGeometry g = {"", 0x92, 1, 1024, 0xF1, {}};
  ParallelRig r(g);
  sim::NandArray& n = r.Nand();
  std::vector<uint8_t> data(2048, 0xFF), marked(64, 0xFF), backup(64, 0xFF);
  marked[0] = 0x00;
  std::memcpy(backup.data(), "USBC\0\0", 6);
  ASSERT_EQ(n.ProgramSectors({0, 5, 1}, 0, 4, data.data(), marked.data()), sim::NandResult::Ok);   // chip A, page 1
  ASSERT_EQ(n.ProgramSectors({1, 9, 63}, 0, 4, data.data(), marked.data()), sim::NandResult::Ok);  // chip B, last page
  ASSERT_EQ(n.ProgramSectors({0, 20, 0}, 0, 4, data.data(), backup.data()), sim::NandResult::Ok);
  n.InjectReadFail(0, 12, 0);
  CK430ParallelByte d(r.handle);
  std::string log;
  d.logText = &log;
  ASSERT_EQ(d.CheckFlash(), 1);
  ASSERT_EQ(d.IdentifyFlash(), 1);
  d.FillMapAllGood();
  d.goodBlocks = d.flashBlocks;
  ASSERT_EQ(d.ScanAllBlock(), 1) << log;
  const char* const lines[] = {
      "\t92:ParallelByte Mode Scan Block (8-BCH) ...\r\n",
      "\t### Bad Block: Found-1 at 00000500\r\n",               // block 5 x 256 sectors
      "\t### Bad Block: Found-2 at 00040900\r\n",               // block 1024 + 9
      "\t### Err: Read fail at 00000C00 00040C00\r\n",          // pair 12
      "\t### Bad Block: Found-1 at 00001400\r\n",               // pair 20, chip A
  };
  for (const char* l : lines) EXPECT_NE(log.find(l), std::string::npos) << l << log;
  EXPECT_EQ(log.find("found BACKUP"), std::string::npos) << log;
  for (uint32_t b : {5u, 1024u + 9, 12u, 1024u + 12, 20u}) EXPECT_FALSE(CFlashDrive::MapBit(b, d.goodBlockMap)) << b;
  EXPECT_EQ(d.goodBlocks, 2048 - 5);
  n.ClearFaults();

  // A rescan: pair 30 is out on both chips, pair 31 on chip B only.
  CK430ParallelByte again(r.handle);
  std::string log2;
  again.logText = &log2;
  ASSERT_EQ(again.CheckFlash(), 1);
  ASSERT_EQ(again.IdentifyFlash(), 1);
  again.FillMapAllGood();
  for (uint32_t b : {30u, 1024u + 30, 1024u + 31}) CFlashDrive::ClearMapBit(b, again.goodBlockMap);
  again.goodBlocks = again.flashBlocks;
  ASSERT_EQ(again.ScanAllBlock(), 1) << log2;
  EXPECT_NE(log2.find("\t### Bad block: Found in table at 00001E00 00041E00(3,83)\r\n"), std::string::npos) << log2;
  EXPECT_NE(log2.find("\t### Bad Block: Found-2 at 00041F00\r\n"), std::string::npos) << log2;
  EXPECT_EQ(again.goodBlocks, 2048 - 3);
  EXPECT_TRUE(CFlashDrive::MapBit(5, again.goodBlockMap));  // erased by the first scan: blank now
}

// The block of chip A chosen for the BACKUP block does not take its pages:
// the drive is still produced, without a BACKUP block (its CIS names none),
// and neither block of that pair is handed out for the area or the data.
TEST_F(K430Parallel, BackupBlockThatDoesNotTakeLeavesAGoodDriveWithoutOne) {
  const PairGeometry g = {"", 0x92, 1, 1024, 0xF1, {}};
  ParallelRig r(g);
  ASSERT_NE(r.fw, nullptr);
  r.Nand().InjectProgramFail(0, 1023);  // chip A's highest block; its partner is 2047
  CK430ParallelByte d(r.handle);
  std::string log;
  d.logText = &log;
  ASSERT_EQ(d.Format(), 1) << log << " code " << int(d.errorCode);
  EXPECT_EQ(d.errorCode, 0);
  EXPECT_EQ(d.backupBlock, -1);
  EXPECT_NE(log.find("\t### Err: BACKUP block write failed.\r\n"), std::string::npos) << log;
  ASSERT_TRUE(r.fw->Booted()) << r.fw->BootFailure();
  EXPECT_EQ(qel::GetLE32(r.fw->CisCopy().data() + 393), 0xFFFFFFFFu);
  const sim::SysAreaMap m = r.fw->BootMap();
  for (uint16_t b : m.logicalToPhysical) {
    EXPECT_NE(b, 1023);
    EXPECT_NE(b, 2047);
  }
  for (uint16_t b : m.systemBlocks) {
    EXPECT_NE(b, 1023);
    EXPECT_NE(b, 2047);
  }
}

TEST_F(K430Parallel, FailuresGiveTheirCodes) {
  struct Case {
    const char* name;
    int setup;
    int result;
    uint8_t code;
    const char* line;
  } cases[] = {
      {"write protected", 0, 0, RESULT_WRITE_PROTECT, "\t### Error: write-protected \r\n"},
      {"4 KB pages", 1, 0, RESULT_NO_FLASH, "\t### Error: No supported Flash with 4 K/Page.\r\n"},
      {"stop request", 2, 0, RESULT_TERMINATED, "Error: process terminated.\r\n"},
      {"exactly half good passes", 3, 1, 0, nullptr},
      {"one block fewer fails", 4, 0, RESULT_TOO_MANY_BAD_BLOCKS, "\t### Err: too many bad blocks found.\r\n"},
      {"ID19 too large: 8 stays", 5, 0, RESULT_BOUNDARY_MISMATCH, "\t### Error: ID19 setting too large.\r\n"},
      {"password block write fails", 6, 0, RESULT_PREFORMAT, "### Error: Password block write failed.\r\n"},
      {"CIS write fails", 7, 0, RESULT_PREFORMAT, nullptr},
      {"stop during the system area finishes the drive", 8, 1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    PairGeometry g = {"", 0x91, 1, 1024, 0xF1, {}};
    // Half of 2048: 1024 bad blocks, both chips of 512 pairs.
    if (c.setup == 3 || c.setup == 4) {
      for (uint32_t b = 0; b < 512; ++b) {
        g.bad.push_back(100 + b);
        g.bad.push_back(1024 + 100 + b);
      }
      if (c.setup == 4) g.bad.push_back(50);
      g_preformatOptions.ID20 = 0;
      g_preformatOptions.ID13 = 0;
    }
    std::string extra;
    if (c.setup == 0) extra = "write_protect = 1\n";
    if (c.setup == 7) extra = "cis_write_fails = 1\n";
    if (c.setup == 1) extra = "flash_id = EC F1 10 96 44 00\n";
    ParallelRig r(g, extra);
    ASSERT_NE(r.fw, nullptr);
    if (c.setup == 2) g_abortFlag = 1;
    if (c.setup == 5) g_preformatOptions.ID19 = 4000;
    if (c.setup == 6) {
      sim::FaultRule f;
      f.opcode = 0xFF;
      f.sub = 0x31;
      f.kind = sim::FaultKind::CheckCondition;
      r.dut->AddFault(f);
    }
    CK430ParallelByte d(r.handle);
    std::string log;
    d.logText = &log;
    int result = -1;
    if (c.setup == 8) {
      // The stop comes with the password block, the last page of the area.
      sim::FaultRule f;
      f.opcode = 0xFF;
      f.sub = 0x31;
      StopDuring stop(*r.dut, f);
      result = d.Format();
      EXPECT_EQ(g_abortFlag.load(), 1);
    } else {
      result = d.Format();
    }
    EXPECT_EQ(result, c.result) << log;
    EXPECT_EQ(d.errorCode, c.code) << log;
    if (c.line) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    if (c.result == 1) {
      EXPECT_EQ(log.find("terminated"), std::string::npos) << log;
      ExpectProducedPairDrive(r, d, g);
    }
    g_abortFlag = 0;
  }
}

// The K430 form on the two-chip bus: each written block of a clean area
// refusing every program, against the same block bad from the start. A data
// pair's mark that does not take, on either chip, fails the drive as a
// system page does; before, the drive was passed with the pair among its
// data.
TEST_F(K430Parallel, AreaBlockThatRefusesItsPageFailsTheDrive) {
  using namespace refusal_test;
  Lines lines = {"### Error: Boot-block write failed.\r\n",
                       "### Error: Info-block write failed.\r\n",
                       "\t### Error: Spare block(%04X) write failed.\r\n",
                       "### Error: FAT block write failed.\r\n",
                       "### Error: FAT Table write failed.\r\n",
                       "\t### Error: Init WinInfo-block write failed.\r\n",
                 kDataLine};
  lines.block0Code = 25;
  lines.block0 = lines.fat;
  ExpectRefusals(FormRows(lines, 511), ParallelRun(0x92));
}

}  // namespace

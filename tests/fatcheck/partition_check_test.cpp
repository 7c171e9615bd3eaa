// CreatePartition over the placement matrix on simulated drives: every area
// it writes is cut out of the drive and judged by sfdisk, fsck.fat, minfo and
// an mcopy round trip; the CIS page and the guards are checked beside.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "settings/byte_order.h"
#include "drive/partition.h"
#include "drive/secure_fixture.h"
#include "drive/vd_drive.h"
#include "fat_tools.h"

namespace {

namespace fs = std::filesystem;

// Builds source folders and an ISO image, has CVDDrive lay them out on a simulated drive, and then
// checks the sectors that were written. The partition matrix takes its expected positions from
// PlanPartition, called with the same sizes as CreatePartition, so it compares the drive with the
// plan rather than judging the plan itself. Each combination gets a fresh rig, while g_mpSettings
// and the scratch folder are shared by the whole test. CheckFatArea serves both tests: it copies
// an area out, finds its partition, cuts out the volume and runs the tools on it.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A folder of long and short names, nested folders, a 13- and a 14-character
// name and an empty file.
void MakeFolder(const fs::path& root, const std::string& tag) {
  // Leftovers must go first, since the folder is later compared with what comes back from the
  // volume.
  fs::remove_all(root);
  // The tag makes the public and secure folders differ in content, so one written in place of the
  // other can be noticed.
  WriteFile(root / "README.TXT", "short name " + tag);
  WriteFile(root / "A long file name.document", std::string(5000, 'L') + tag);
  // One long-name directory entry holds 13 characters: this name fills it exactly, the next one
  // needs a second entry.
  WriteFile(root / "abcdefghi.txt", "thirteen");
  WriteFile(root / "abcdefghij.txt", "fourteen");
  WriteFile(root / "Nested Folder" / "deeper" / "leaf.c", "int main() {}\n");
  WriteFile(root / "Nested Folder" / "empty", "");
  // Above 65536 bytes, so the file takes at least two clusters even with 64 KB clusters.
  std::string big(70000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 + 7);
  WriteFile(root / "Nested Folder" / "binary.bin", big);
}

class PartitionMatrix : public qeltest::SecureTest {
 protected:
  fs::path scratch = qeltest::ScratchDir("partition_matrix");
  void TearDown() override {
    qeltest::SecureTest::TearDown();
    fs::remove_all(scratch);
  }

  // Judges one FAT area of the drive; `folder` empty: no content expected.
  void CheckFatArea(sim::DutDevice& dut, uint32_t lba, uint32_t sectors, const fs::path& folder,
                    const std::string& what) {
    SCOPED_TRACE(what);
    const std::string area = (scratch / "area.img").string(), vol = (scratch / "vol.img").string();
    ASSERT_TRUE(dut.DumpSectors(lba, sectors, area));
    std::vector<qeltest::MbrPartition> parts;
    ASSERT_TRUE(qeltest::SfdiskPartitions(area, &parts));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].start, 63u);
    // Start plus size is the first sector after the partition. For an area of 80000 sectors the
    // highest end allowed is 39 * 2016 = 78624, so up to 1376 sectors stay unused.
    EXPECT_EQ((parts[0].start + parts[0].size) % 2016, 0u) << "ends on a cylinder";
    EXPECT_LE(parts[0].start + parts[0].size, sectors);
    // The type is the hexadecimal text sfdisk prints: 1 is FAT12, 6 is FAT16, b is FAT32.
    EXPECT_TRUE(parts[0].type == "1" || parts[0].type == "6" || parts[0].type == "b") << parts[0].type;
    // fsck.fat and minfo expect the boot sector at the start of the image, so the 63 sectors
    // before the volume are cut off.
    ASSERT_TRUE(qeltest::CutSectors(area, parts[0].start, parts[0].size, vol));
    EXPECT_EQ(qeltest::FsckProblems(vol), "");
    EXPECT_TRUE(qeltest::MinfoReads(vol));
    if (!folder.empty()) {
      EXPECT_EQ(qeltest::RoundTripDifferences(vol, folder.string(), scratch / "back"), "");
    }
  }
};

TEST_F(PartitionMatrix, EveryAreaPassesTheToolsAndTheGuardsHold) {
  const fs::path publicFolder = scratch / "public", secureFolder = scratch / "secure";
  MakeFolder(publicFolder, "public");
  MakeFolder(secureFolder, "secure");
  const fs::path iso = scratch / "image.iso";
  std::string isoBytes(1000000, '\0');
  // The i / 2048 term shifts the pattern by one per 2048-byte block: block 0 starts with 0, block
  // 1 with 1. Without it all blocks would be equal and a misplaced one would go unnoticed.
  for (size_t i = 0; i < isoBytes.size(); ++i) isoBytes[i] = char(i * 7 + i / 2048);
  WriteFile(iso, isoBytes);
  std::strcpy(g_mpSettings.DOS_Volume, "PUBLIC");
  std::strcpy(g_mpSettings.SecureDosVolume, "SECURE");
  g_mpSettings.SetMaxRetryCount = 5;

  constexpr uint32_t kTotal = 120128, kCdrom = 2048;
  // 0x61 takes the plain CIS branch below, 0x90 and 0x92 the secure-chip branch, and 0xB3 the one
  // without a CIS.
  for (uint8_t chip : {uint8_t(0x61), uint8_t(0x90), uint8_t(0x92), uint8_t(0xB3)}) {
    for (bool withIso : {false, true}) {
      for (uint32_t secure : {0u, 50000u, 1000u}) {
        SCOPED_TRACE(testing::Message() << std::hex << "chip " << int(chip) << std::dec << " iso " << withIso
                                        << " secure " << secure);
        const bool b0 = (chip & 0xF0) == 0xB0;
        qeltest::SecureRigOptions o;
        o.chip = chip;
        o.cis = !b0;
        // The unit the handle reaches is the CD-ROM one when it is LUN 0.
        o.deviceType = withIso && !b0 ? 5 : 0;
        qeltest::SecureRig r(o);
        CVDDrive d(r.handle);
        std::string log;
        d.logText = &log;
        const uint32_t cdrom = withIso ? kCdrom : 0;
        const int ok = d.CreatePartition(kTotal, cdrom, "pass", "pass", "hint", secure, 128,
                                         publicFolder.string().c_str(), secureFolder.string().c_str(),
                                         withIso ? iso.string().c_str() : "");
        const PartitionPlan plan = PlanPartition(chip, kTotal, cdrom, secure, 128);
        if (secure == 1000) {
          // No volume with a partition table fits 1000 sectors: refused
          // (the table would never have been finished), not looped on.
          EXPECT_EQ(ok, 0);
          EXPECT_EQ(d.partitionError, PARTITION_ERR_SIZE);
          continue;
        }
        ASSERT_EQ(ok, 1) << log;
        if (plan.publicSize) CheckFatArea(*r.dut, plan.publicLba, plan.publicSize, publicFolder, "public");
        if (plan.secure) CheckFatArea(*r.dut, plan.secureLba, plan.secure, secureFolder, "secure");
        if (withIso) {
          // Reads go by whole sectors: 1000000 bytes round up to 1954 sectors, within the 2048
          // given to the CD-ROM. The padding after the image is not compared.
          std::vector<uint8_t> sectors(((isoBytes.size() + 511) / 512) * 512);
          ASSERT_TRUE(r.dut->Sectors().Read(plan.cdromLba, uint32_t(sectors.size() / 512), sectors.data()));
          EXPECT_EQ(std::string(sectors.begin(), sectors.begin() + std::ptrdiff_t(isoBytes.size())), isoBytes);
        }
        if (b0) {
          EXPECT_EQ(r.fw->CisWrites(), 0);
          continue;
        }
        const std::vector<uint8_t> cis = r.fw->Cis();
        // An absent mark is four zero bytes; the explicit length is needed because an empty
        // literal would compare as a string of length 0.
        EXPECT_EQ(std::string(cis.begin() + 300, cis.begin() + 304), secure ? "USBC" : std::string(4, '\0'));
        // The LUN flag shares one little-endian word with the public size; without a secure area
        // the whole word is 0.
        const uint32_t position = secure ? plan.publicSize | (plan.secureOnLun1 ? CIS_SECURE_ON_LUN1 : 0) : 0;
        EXPECT_EQ(qel::GetLE32(&cis[304]), position);
        EXPECT_EQ(std::string(cis.begin() + 318, cis.begin() + 322), withIso ? "USBC" : std::string(4, '\0'));
        EXPECT_EQ(qel::GetLE32(&cis[322]), withIso ? kCdrom : 0u);
        EXPECT_EQ(cis[327], 1);
        EXPECT_EQ(cis[336], 85);
        EXPECT_EQ(qel::GetLE32(&cis[355]), kTotal - 128);
        EXPECT_EQ(cis[408], withIso ? 200 : 0);
        EXPECT_EQ(cis[516], withIso ? 5 : 0);
        EXPECT_EQ(cis[517], 0x80);
        EXPECT_EQ(std::string(cis.begin() + 1024, cis.begin() + 1028), "USBC");
        // The password flag moves with the ISO: with a secure area it is at 1028 without an image
        // and at 1029 with one, and the other byte stays 0.
        EXPECT_EQ(cis[1028], secure && !withIso ? CIS_SECURITY_PASSWORD : 0);
        EXPECT_EQ(cis[1029], secure && withIso ? CIS_SECURITY_PASSWORD : 0);
        const bool secureChip = chip >= 0x90 && chip <= 0x9F;
        // These two expectations do not depend on the secure size: even with 0, chip 0x61 holds
        // the hint in upper case, while 0x90 and 0x92 leave 0xFF there and have one secure block.
        EXPECT_EQ(std::string(cis.begin() + 680, cis.begin() + 684), secureChip ? std::string(4, '\xFF') : "HINT");
        EXPECT_EQ(r.fw->SecureBlocks().size(), secureChip ? 1u : 0u);
      }
    }
  }
}

TEST_F(PartitionMatrix, TwoPlainUnitsPassTheTools) {
  std::strcpy(g_mpSettings.DOS_Volume, "DISK1");
  std::strcpy(g_mpSettings.SecureDosVolume, "DISK2");
  qeltest::SecureRigOptions o;
  o.chip = 0x61;
  qeltest::SecureRig r(o);
  CVDDrive d(r.handle);
  // Of the 120000 sectors the second unit takes the last 40000, so the first is checked at 0 with
  // 80000. Both are only formatted, hence the empty folder paths.
  ASSERT_EQ(d.SecureConfig(120000, 40000), 1);
  CheckFatArea(*r.dut, 0, 80000, {}, "disk 1");
  CheckFatArea(*r.dut, 80000, 40000, {}, "disk 2");
}

}  // namespace

// The quick format on a simulated drive, judged by sfdisk, fsck.fat and
// minfo, then read back by its own verify mode and check.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>
#include <memory>

#include "settings/mp_settings.h"
#include "drive/dos_format.h"
#include "drive/storage_host.h"
#include "fat_tools.h"
#include "sim/rig.h"

namespace {

struct QuickFormatTools : ::testing::Test {
  std::unique_ptr<sim::Rig> rig;
  sim::DutDevice* dut = nullptr;
  UdiskHandle h = UDISK_NO_HANDLE;
  std::filesystem::path scratch = qeltest::ScratchDir("quickformat");

  void Build(uint32_t capacity) {
    Drop();
    rig = std::make_unique<sim::Rig>();
    sim::DriveConfig c;
    c.name = "dut";
    c.letter = 'E';
    c.chip = 0x85;
    c.capacitySectors = capacity;
    dut = &rig->AddDrive(c);
    udisk_SetHost(rig.get());
    h = rig->OpenVolume("\\\\.\\E:");
    ASSERT_NE(h, UDISK_NO_HANDLE);
  }
  void Drop() {
    if (rig) rig->CloseHandle(h);
    udisk_SetHost(nullptr);
    rig.reset();
  }
  void SetUp() override { ResetMpSettings(&g_mpSettings); }
  void TearDown() override {
    Drop();
    ResetMpSettings(&g_mpSettings);
    std::filesystem::remove_all(scratch);
  }
};

TEST_F(QuickFormatTools, VolumesTheToolsAcceptAndThatVerifyAndCheck) {
  struct Case {
    uint32_t capacity;
    bool fat32Preference;
    int chs;
  };
  // FAT12, the FAT16-by-size range that must be FAT12, FAT16, FAT32 by
  // preference, and the alternate CHS geometry.
  const Case cases[] = {{20000, false, 0}, {0x8000, false, 0}, {100000, false, 0}, {150000, true, 0}, {300000, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    g_mpSettings.CHS_Mode = c.chs;
    Build(c.capacity);
    ASSERT_EQ(udisk_DosFormat(h, 0, 0, c.fat32Preference, nullptr), 1);
    const QuickFormatLayout l = ComputeQuickFormatLayout(c.capacity, c.fat32Preference, c.chs != 0);
    const std::string disk = (scratch / "disk.img").string(), vol = (scratch / "vol.img").string();
    ASSERT_TRUE(dut->DumpSectors(0, c.capacity, disk));
    std::vector<qeltest::MbrPartition> parts;
    ASSERT_TRUE(qeltest::SfdiskPartitions(disk, &parts));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].start, l.sectorsPerTrack);
    EXPECT_EQ(parts[0].size, l.volumeSectors);
    ASSERT_TRUE(qeltest::CutSectors(disk, l.sectorsPerTrack, l.volumeSectors, vol));
    EXPECT_EQ(qeltest::FsckProblems(vol), "");
    EXPECT_TRUE(qeltest::MinfoReads(vol));

    // Verify mode passes although it draws another serial number.
    DosFormatVerify v;
    EXPECT_EQ(udisk_DosFormat(h, 0, 0, c.fat32Preference, &v), 1) << v.lba << ":" << v.offset;
    char label[12];
    EXPECT_EQ(udisk_CheckDosFormat(h, label), 1);
    EXPECT_STREQ(label, "");
  }
}

// Just above 128 MB, with the FAT32 preference, the layout rules give FAT32
// with four-sector clusters but fewer than the 65,525 clusters that make a
// volume FAT32 to the drivers that go by the count: fsck.fat only warns,
// while mtools (which, like Windows, goes by the count) cannot read the FAT
// and finds no directory slot to write into. No drive is given such a volume:
// the format refuses it (the worker's code 19) over the whole window, and the
// first capacity above it gets a volume every tool uses.
TEST_F(QuickFormatTools, FatThirtyTwoBelowItsClusterMinimumIsRefused) {
  const std::string vol = (scratch / "vol.img").string(), file = (scratch / "f.bin").string();
  {
    std::ofstream f(file, std::ios::binary);
    for (int i = 0; i < 300000; ++i) f.put(char(i * 7));
  }
  struct Case {
    uint32_t capacity;
    uint32_t clusters;  // of the layout the rules give
    bool accepted;
  };
  const Case cases[] = {{262457, 130030, true}, {262458, 65302, false}, {262961, 65397, false},
                        {263465, 65522, false}, {263466, 65553, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    QuickFormatLayout l = ComputeQuickFormatLayout(c.capacity, true, false);
    ASSERT_EQ(l.kind, QUICK_FAT32);
    EXPECT_EQ(l.clusters, c.clusters);
    EXPECT_EQ(l.valid, c.accepted);
    Build(c.capacity);
    EXPECT_EQ(udisk_DosFormat(h, 0, 0, 1, nullptr), c.accepted ? 1 : 0);
    // The volume the rules describe, whether or not the format writes it.
    std::filesystem::remove(vol);
    {
      std::ofstream out(vol, std::ios::binary);
      std::vector<uint8_t> image(size_t(l.volumeSectors) * 512, 0);
      uint8_t* at = image.data();
      l.valid = true;
      BuildQuickFormatBoot(l, 0x1234, at, at + 512, at + 1024);
      std::memcpy(at + 6 * 512, at, 3 * 512);
      const uint8_t media[12] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
      for (int fat = 0; fat < 2; ++fat) std::memcpy(at + size_t(l.reserved + fat * l.fatSectors) * 512, media, 12);
      out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    }
    const qeltest::ToolRun fsck = qeltest::RunTool("fsck.fat -n " + qeltest::Quote(vol));
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    EXPECT_EQ(fsck.output.find("less than the required minimum of 65525") == std::string::npos, c.accepted)
        << fsck.output;
    const qeltest::ToolRun dir = qeltest::RunTool("mdir -i " + qeltest::Quote(vol) + " ::");
    EXPECT_EQ(dir.status == 0, c.accepted) << dir.output;
    if (!c.accepted) {
      EXPECT_NE(dir.output.find("Error reading FAT"), std::string::npos) << dir.output;
    }
    const qeltest::ToolRun copy =
        qeltest::RunTool("MTOOLS_SKIP_CHECK=1 mcopy -i " + qeltest::Quote(vol) + " " + qeltest::Quote(file) + " ::/F.BIN");
    EXPECT_EQ(copy.status == 0, c.accepted) << copy.output;
  }
}

}  // namespace

// The quick format on a simulated drive, judged by sfdisk, fsck.fat and
// minfo, then read back by its own verify mode and check.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/settings/mp_settings.h"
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

}  // namespace

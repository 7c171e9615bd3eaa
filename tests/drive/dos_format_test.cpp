// The quick format on a simulated drive, judged by the FAT tools, its check,
// and the FAT32 capacity classes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/byte_order.h"
#include "drive/disk_commands.h"
#include "drive/dos_format.h"
#include "drive/storage_host.h"
#include "sim/rig.h"

namespace {

struct QuickFormatRig : ::testing::Test {
  std::unique_ptr<sim::Rig> rig;
  sim::DutDevice* dut = nullptr;
  UdiskHandle h = UDISK_NO_HANDLE;

  void Build(uint32_t capacity, std::vector<sim::FaultRule> faults = {}) {
    Drop();
    rig = std::make_unique<sim::Rig>();
    sim::DriveConfig c;
    c.name = "dut";
    c.letter = 'E';
    c.chip = 0x85;
    c.capacitySectors = capacity;
    c.faults = std::move(faults);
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
  }
  std::vector<uint8_t> Sector(uint32_t lba) {
    std::vector<uint8_t> s(512);
    EXPECT_TRUE(dut->Sectors().Read(lba, 1, s.data()));
    return s;
  }
};

TEST(QuickFormatLayoutTest, TypeGeometryAndSizes) {
  struct Case {
    uint32_t capacity;
    bool fat32Preference, chs;
    QuickFatKind kind;
    uint8_t type;
    uint32_t spt, heads, lastCylinder, spc;
  };
  const Case cases[] = {
      {0x7FFF, false, false, QUICK_FAT12, 0x01, 32, 2, 509, 8},
      // 32,768 to 32,895 sectors leave a FAT16 layout fewer than 4085
      // clusters, which every driver reads as FAT12: such a volume is FAT12.
      {0x8000, false, false, QUICK_FAT12, 0x01, 32, 2, 510, 8},
      {32895, false, false, QUICK_FAT12, 0x01, 32, 2, 511, 8},
      {32896, false, false, QUICK_FAT16, 0x04, 32, 2, 512, 8},
      {0x10000, false, false, QUICK_FAT16, 0x06, 32, 2, 1022, 8},
      {133119, true, false, QUICK_FAT16, 0x06, 32, 2, 2077, 4},
      {133120, true, false, QUICK_FAT32, 0x0B, 63, 2, 1054, 2},
      {1000000, false, true, QUICK_FAT16, 0x06, 63, 32, 495, 16},
      {4194303, false, false, QUICK_FAT16, 0x06, 32, 16, 8189, 64},
      {4194304, false, false, QUICK_FAT32, 0x0B, 63, 16, 4159, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    QuickFormatLayout l = ComputeQuickFormatLayout(c.capacity, c.fat32Preference, c.chs);
    ASSERT_TRUE(l.valid);
    EXPECT_EQ(l.kind, c.kind);
    EXPECT_EQ(l.partitionType, c.type);
    EXPECT_EQ(l.sectorsPerTrack, c.spt);
    EXPECT_EQ(l.heads, c.heads);
    EXPECT_EQ(l.lastCylinder, c.lastCylinder);
    EXPECT_EQ(l.volumeSectors, c.spt * (c.heads * (c.lastCylinder + 1) - 1));
    EXPECT_EQ(l.sectorsPerCluster, c.spc);
    // The FAT holds an entry for every cluster, and the clusters fit.
    const uint64_t entries = l.clusters + 2ull;
    const uint64_t need = l.kind == QUICK_FAT32 ? entries * 4 : l.kind == QUICK_FAT16 ? entries * 2 : (entries * 3 + 1) / 2;
    EXPECT_GE(uint64_t(l.fatSectors) * 512, need);
    const uint64_t root = l.kind == QUICK_FAT32 ? 0 : 32;
    EXPECT_LE(l.reserved + 2ull * l.fatSectors + root + uint64_t(l.clusters) * l.sectorsPerCluster, l.volumeSectors);
    if (l.kind == QUICK_FAT16) {
      EXPECT_GE(l.clusters, 4085u);
      EXPECT_LE(l.clusters, 65524u);
    }
    if (l.kind == QUICK_FAT12) {
      EXPECT_LE(l.clusters, 4084u);
    }
  }
  // Too small for one cylinder: refused instead of wrapping.
  EXPECT_FALSE(ComputeQuickFormatLayout(100, false, false).valid);
  EXPECT_FALSE(ComputeQuickFormatLayout(2000, false, true).valid);
}

TEST(QuickFormatLayoutTest, MbrEntryCarriesCylinderBits) {
  QuickFormatLayout l = ComputeQuickFormatLayout(4194303, false, false);
  uint8_t mbr[512];
  BuildQuickFormatMbr(l, mbr);
  const uint8_t* e = mbr + 446;
  EXPECT_EQ(e[4], 0x06);
  EXPECT_EQ(e[5], 15 + (((8189 >> 10) & 3) << 4));
  EXPECT_EQ(e[6], 32 + (((8189 >> 8) & 3) << 6));
  EXPECT_EQ(e[7], 8189 & 0xFF);
  EXPECT_EQ(qel::GetLE32(e + 8), 32u);
  EXPECT_EQ(qel::GetLE32(e + 12), l.volumeSectors);
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
}

TEST_F(QuickFormatRig, VerifyFindsTheFirstDifference) {
  Build(100000);
  ASSERT_EQ(udisk_DosFormat(h, 0, 0, 0, nullptr), 1);
  const QuickFormatLayout l = ComputeQuickFormatLayout(100000, false, false);
  const uint32_t fat2 = l.sectorsPerTrack + l.reserved + l.fatSectors;
  std::vector<uint8_t> s = Sector(fat2 + 3);
  s[100] = 0x42;
  ASSERT_TRUE(dut->Sectors().Write(fat2 + 3, 1, s.data()));
  DosFormatVerify v;
  EXPECT_EQ(udisk_DosFormat(h, 0, 0, 0, &v), 0);
  EXPECT_EQ(v.lba, fat2 + 3);
  EXPECT_EQ(v.offset, 100u);
  EXPECT_EQ(v.expected, 0);
  EXPECT_EQ(v.found, 0x42);
}

TEST_F(QuickFormatRig, WriteFailuresAfterTheMbrFailTheFormat) {
  struct Case {
    uint32_t skip;  // WRITE(10) commands that pass before the failing one
    int result;
  };
  // The MBR is tried twice; a later write failing is a failed format.
  const Case cases[] = {{0, 1}, {1, 0}, {3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip);
    sim::FaultRule f;
    f.opcode = SCSI_WRITE10;
    f.kind = sim::FaultKind::CheckCondition;
    f.skip = c.skip;
    Build(100000, {f});
    EXPECT_EQ(udisk_DosFormat(h, 0, 0, 0, nullptr), c.result);
  }
  Build(100000, {sim::FaultRule{SCSI_WRITE10, -1, -1, sim::FaultKind::CheckCondition, false, 0}});
  EXPECT_EQ(udisk_DosFormat(h, 0, 0, 0, nullptr), 0) << "no MBR at all";
}

TEST_F(QuickFormatRig, CapacityRulesAndStartSector) {
  Build(100000, {sim::FaultRule{SCSI_READ_CAPACITY10, -1, -1, sim::FaultKind::CheckCondition, true, 0}});
  EXPECT_EQ(udisk_DosFormat(h, 0, 0, 0, nullptr), 0) << "capacity unknown";
  EXPECT_EQ(udisk_DosFormat(h, 0xFFFFFFFF, 0, 0, nullptr), 0);
  EXPECT_EQ(udisk_DosFormat(h, 100, 0, 0, nullptr), 0) << "no room for a volume";
  // A start sector moves the whole layout.
  Build(120000);
  ASSERT_EQ(udisk_DosFormat(h, 100000, 2048, 0, nullptr), 1);
  const QuickFormatLayout l = ComputeQuickFormatLayout(100000, false, false);
  EXPECT_EQ(Sector(2048)[510], 0x55);
  EXPECT_EQ(std::memcmp(Sector(2048 + l.sectorsPerTrack).data() + 54, "FAT16", 5), 0);
}

TEST_F(QuickFormatRig, CheckRules) {
  Build(150000);
  ASSERT_EQ(udisk_DosFormat(h, 0, 0, 1, nullptr), 1);  // FAT32
  const QuickFormatLayout l = ComputeQuickFormatLayout(150000, true, false);
  const uint32_t fat1 = l.sectorsPerTrack + l.reserved;
  const uint32_t root = fat1 + 2 * l.fatSectors;
  char label[12];

  // The FAT32 media entry with byte 3 as FF passes.
  std::vector<uint8_t> s = Sector(fat1);
  s[3] = 0xFF;
  ASSERT_TRUE(dut->Sectors().Write(fat1, 1, s.data()));
  EXPECT_EQ(udisk_CheckDosFormat(h, label), 1);

  // A label entry must begin with the configured label.
  std::strcpy(g_mpSettings.DOS_Volume, "QEL");
  std::vector<uint8_t> dir = Sector(root);
  std::memcpy(dir.data(), "QELDISK    ", 11);
  dir[11] = 0x08;
  ASSERT_TRUE(dut->Sectors().Write(root, 1, dir.data()));
  EXPECT_EQ(udisk_CheckDosFormat(h, label), 1);
  EXPECT_STREQ(label, "QELDISK    ");
  std::strcpy(g_mpSettings.DOS_Volume, "OTHER");
  EXPECT_EQ(udisk_CheckDosFormat(h, label), 0);

  // A file in the root is not a fresh volume...
  std::strcpy(g_mpSettings.DOS_Volume, "QEL");
  std::memcpy(dir.data() + 32, "FILE    TXT", 11);
  dir[32 + 11] = 0x20;
  ASSERT_TRUE(dut->Sectors().Write(root, 1, dir.data()));
  EXPECT_EQ(udisk_CheckDosFormat(h, label), 0);
  // ... unless a public copy folder was configured, which ends the check at the FATs.
  std::strcpy(g_mpSettings.PublicCopyFolder, "C:\\copy");
  EXPECT_EQ(udisk_CheckDosFormat(h, label), 1);
  g_mpSettings.PublicCopyFolder[0] = 0;

  // A used cluster in the FAT fails; so does an unknown boot sector.
  s = Sector(fat1 + l.fatSectors);
  s[12] = 0x03;
  ASSERT_TRUE(dut->Sectors().Write(fat1 + l.fatSectors, 1, s.data()));
  EXPECT_EQ(udisk_CheckDosFormat(h, label), 0);
  std::vector<uint8_t> boot = Sector(l.sectorsPerTrack);
  std::memcpy(boot.data() + 82, "NTFS ", 5);
  ASSERT_TRUE(dut->Sectors().Write(l.sectorsPerTrack, 1, boot.data()));
  EXPECT_EQ(udisk_CheckDosFormat(h, label), 0);

  // A boot sector whose FAT size reaches past 32-bit sectors is refused.
  Build(40000);
  ASSERT_EQ(udisk_DosFormat(h, 0, 0, 0, nullptr), 1);
  const QuickFormatLayout small = ComputeQuickFormatLayout(40000, false, false);
  EXPECT_EQ(udisk_CheckDosFormat(h, label), 1);
  std::vector<uint8_t> mbr = Sector(0);
  qel::PutLE32(mbr.data() + 454, 0xFFFFFF00u);
  ASSERT_TRUE(dut->Sectors().Write(0, 1, mbr.data()));
  EXPECT_EQ(udisk_CheckDosFormat(h, label), 0);
  (void)small;
}

TEST(Fat32ClassesTest, LayoutLookup) {
  ResetMpSettings(&g_mpSettings);
  struct Case {
    uint32_t capacity, alignment;
    int fat32, id47, id48;
    int result;
    uint32_t clipped, fatSectors;
    uint16_t reserved;
  };
  const Case cases[] = {
      {7950000, 0, 0, 0, 0, 1, 7896064, 7695, 34},
      {8000000, 0, 0, 0, 0, 0, 8000000, 0, 0},
      {0x3FFFFF, 0, 0, 0, 0, 1, 0x3FFFFF, 0, 0},      // below 2 GB: nothing to do
      {4030000, 0, 1, 0, 0, 1, 4022272, 3920, 32},     // [OEM] FAT32 asks below 2 GB too
      {4060000, 128, 1, 0, 0, 1, 4055040, 3952, 32},   // the alignment-128 variant
      {126700000, 128, 0, 0, 0, 1, 126623744, 7728, 32},
      {9000000, 0, 0, 40, 9000, 1, 9000000, 9000, 40}, // ID47 and ID48 override
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    g_mpSettings.FAT32 = c.fat32;
    g_mpSettings.ID47 = uint16_t(c.id47);
    g_mpSettings.ID48 = c.id48;
    uint32_t cap = c.capacity, fat = 0;
    uint16_t res = 0;
    EXPECT_EQ(udisk_GetFat32Layout(&cap, &fat, &res, c.alignment), c.result);
    EXPECT_EQ(cap, c.clipped);
    EXPECT_EQ(fat, c.fatSectors);
    EXPECT_EQ(res, c.reserved);
  }
  ResetMpSettings(&g_mpSettings);
}

TEST(Fat32ClassesTest, ClipCapacityNeverGrows) {
  ResetMpSettings(&g_mpSettings);
  struct Case {
    uint32_t capacity;
    int id53, fat32, id47, id48;
    uint32_t alignment;
    int result;
    uint32_t clipped;
  };
  const uint32_t gb = 0x200000;
  const Case cases[] = {
      // A 5 GB drive names the 8 GB class, whose row-2 capacity (15,644,912)
      // it cannot hold: it takes the largest class of the row it can.
      {5 * gb, 1, 0, 0, 0, 0, 0, 7831552},
      {8 * gb, 1, 0, 0, 0, 0, 0, 15644912},
      {8 * gb, 3, 0, 0, 0, 0, 0, 16006128},
      {8 * gb, 2, 0, 0, 0, 128, 0, 15743216},
      {7 * gb + 100, 3, 0, 0, 0, 0, 0, 8059904},
      {65 * gb, 1, 0, 0, 0, 0, 1, 65 * gb},  // above the largest class
      {0x5FFFFF, 1, 0, 0, 0, 0, 2, 0x5FFFFF},
      {8 * gb, 1, 0, 10, 20, 0, 2, 8 * gb},  // ID47/ID48 override
      {8 * gb, 0, 0, 0, 0, 0, 1, 8 * gb},    // ID53 outside 1..3 is refused
      {8 * gb, 4, 0, 0, 0, 0, 1, 8 * gb},
      {8 * gb, 200, 0, 0, 0, 0, 1, 8 * gb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " ID53=" << c.id53);
    g_mpSettings.ID53 = uint8_t(c.id53);
    g_mpSettings.FAT32 = c.fat32;
    g_mpSettings.ID47 = uint16_t(c.id47);
    g_mpSettings.ID48 = c.id48;
    uint32_t cap = c.capacity;
    EXPECT_EQ(udisk_GetClipCapacity(&cap, c.alignment), c.result);
    EXPECT_EQ(cap, c.clipped);
    EXPECT_LE(cap, c.capacity);
  }
  ResetMpSettings(&g_mpSettings);
}

}  // namespace

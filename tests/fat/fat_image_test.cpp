// The volume image: sector store, layout and boot records, FAT entries.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "settings/byte_order.h"
#include "drive/fat/fat_boot.h"
#include "drive/fat/fat_image.h"

namespace {

using qel::GetLE16;
using qel::GetLE32;

FatBuildOptions Options() {
  FatBuildOptions o;
  o.randomSeed = 7;
  o.now = FatTimestamp{2024, 2, 29, 12, 34, 56};
  return o;
}

FatImageArgs Args(uint32_t sectors, uint32_t type, bool mbr = false, const std::string& label = "") {
  FatImageArgs a;
  a.totalSectors = sectors;
  a.fatType = type;
  a.withMbr = mbr;
  a.label = label;
  return a;
}

std::vector<uint8_t> Sector(CFatImage& img, uint64_t s) {
  std::vector<uint8_t> b(512);
  img.ReadImageSectors(s, 1, b.data());
  return b;
}

TEST(SectorImageTest, GrowthZerosAndSixtyFourBitSectors) {
  CSectorImage s;
  uint8_t buf[512];
  std::memset(buf, 0xAB, sizeof buf);
  s.ReadSectors(9000, 1, buf);
  EXPECT_EQ(buf[0], 0) << "beyond the capacity reads as zeros";
  std::memset(buf, 0x5A, sizeof buf);
  ASSERT_TRUE(s.WriteSectors(8189, 1, buf));
  EXPECT_EQ(s.Capacity(), 16384u);
  EXPECT_EQ(s.HighWater(), 8190u);
  EXPECT_EQ(s.GetByteSize(), 8192u * 512);
  // Far beyond 32-bit sectors, without allocating what lies between.
  const uint64_t far = 5000000000ull;
  ASSERT_TRUE(s.WriteSectors(far, 1, buf));
  EXPECT_EQ(s.HighWater(), far + 1);
  EXPECT_LT(s.AllocatedBytes(), 1u << 20);
  uint8_t back[512];
  s.ReadSectors(far, 1, back);
  EXPECT_EQ(std::memcmp(back, buf, 512), 0);
  s.ReadSectors(far - 1, 1, back);
  EXPECT_EQ(back[0], 0);
}

// File runs: sectors that read a host file's bytes through the store's
// reader, the last one padded with zeros; a sector written directly is no
// longer the file's.
TEST(SectorImageTest, FileRunsReadTheirFileAndGiveWayToWrites) {
  std::vector<uint8_t> file(1300);
  for (size_t i = 0; i < file.size(); ++i) file[i] = uint8_t(i * 7 + 1);
  uint32_t reads = 0;
  CSectorImage s;
  s.SetFileReader([&](uint32_t f, uint64_t offset, uint32_t bytes, uint8_t* out) {
    ++reads;
    if (f != 3 || offset + bytes > file.size()) return false;
    std::memcpy(out, file.data() + offset, bytes);
    return true;
  });
  // 1300 bytes at sector 100 in two pieces (as two clusters of one chain
  // would put them): one run of three sectors.
  ASSERT_TRUE(s.AddFileRun(100, 3, 0, 1024));
  ASSERT_TRUE(s.AddFileRun(102, 3, 1024, 276));
  EXPECT_EQ(s.FileRunCount(), 1u);
  EXPECT_EQ(s.HighWater(), 103u);
  EXPECT_EQ(s.AllocatedBytes(), 0u) << "a file's bytes are not held";

  std::vector<uint8_t> want(5 * 512, 0);  // sectors 99..103
  std::memcpy(want.data() + 512, file.data(), file.size());
  std::vector<uint8_t> got(want.size(), 0xEE);
  ASSERT_TRUE(s.ReadSectors(99, 5, got.data()));
  EXPECT_EQ(got, want);

  // Sector 101 written over: 100 and 102 stay the file's.
  uint8_t mine[512];
  std::memset(mine, 0x5A, sizeof mine);
  ASSERT_TRUE(s.WriteSectors(101, 1, mine));
  EXPECT_EQ(s.FileRunCount(), 2u);
  std::memcpy(want.data() + 1024, mine, 512);
  ASSERT_TRUE(s.ReadSectors(99, 5, got.data()));
  EXPECT_EQ(got, want);
  // Zeroing the tail sector takes it from the file too.
  ASSERT_TRUE(s.ZeroSectors(102, 1));
  std::memset(want.data() + 1536, 0, 512);
  ASSERT_TRUE(s.ReadSectors(99, 5, got.data()));
  EXPECT_EQ(got, want);
  EXPECT_EQ(s.FileRunCount(), 1u);

  // A reader that cannot give the bytes fails the read; without a reader a
  // run cannot be read at all.
  ASSERT_TRUE(s.AddFileRun(200, 9, 0, 10));
  EXPECT_FALSE(s.ReadSectors(200, 1, got.data()));
  reads = 0;
  EXPECT_TRUE(s.ReadSectors(150, 5, got.data()));
  EXPECT_EQ(reads, 0u) << "sectors outside every run never reach the reader";
  CSectorImage bare;
  ASSERT_TRUE(bare.AddFileRun(0, 0, 0, 1));
  EXPECT_FALSE(bare.ReadSectors(0, 1, got.data()));
}

TEST(FatImageTest, ChooseFatTypeAndUnknownType) {
  EXPECT_EQ(CFatImage::ChooseFatType(32767), FAT_TYPE_12);
  EXPECT_EQ(CFatImage::ChooseFatType(32768), FAT_TYPE_16);
  EXPECT_EQ(CFatImage::ChooseFatType(4194303), FAT_TYPE_16);
  EXPECT_EQ(CFatImage::ChooseFatType(4194304), FAT_TYPE_32);
  for (uint32_t type : {4u, 99u}) {
    CFatImage img(Args(100000, type), Options());
    EXPECT_FALSE(img.IsValid());
    EXPECT_EQ(img.GetImageSize(), 0u);
  }
}

TEST(FatImageTest, NoMbrNoLabel) {
  CFatImage img(Args(40000, FAT_TYPE_16), Options());
  ASSERT_TRUE(img.IsValid());
  auto boot = Sector(img, 0);
  EXPECT_EQ(boot[0], 0xEB);
  EXPECT_EQ(std::memcmp(boot.data() + 3, "VEXDRO  ", 8), 0);
  EXPECT_EQ(GetLE32(boot.data() + 0x1C), 0u);
  EXPECT_EQ(std::memcmp(boot.data() + 0x2B, "           ", 11), 0) << "empty label: 11 blanks";
  EXPECT_EQ(boot[0x3E], 0xCD) << "not active: INT 18h";
  EXPECT_EQ(boot[0x3F], 0x18);
  const uint32_t root = img.Volume()->RootStart();
  std::vector<uint8_t> dir(32 * 512);
  img.ReadImageSectors(root, 32, dir.data());
  EXPECT_TRUE(std::all_of(dir.begin(), dir.end(), [](uint8_t v) { return v == 0; }));
}

TEST(FatImageTest, MbrOfAMillionSectors) {
  uint8_t mbr[512];
  FatRandom r(1);
  EXPECT_EQ(BuildMbr(mbr, false, 999937, 63, 32, r), 999873u);
  const uint8_t* e = mbr + 0x1BE;
  EXPECT_EQ(e[0], 0x00);
  EXPECT_EQ(e[1], 1);
  EXPECT_EQ(e[2], 1);
  EXPECT_EQ(e[5], 31);
  EXPECT_EQ(e[6], 0x7F);
  EXPECT_EQ(e[7], 0xEF);
  EXPECT_EQ(GetLE32(e + 8), 63u);
  EXPECT_EQ(GetLE32(e + 12), 999873u);
  EXPECT_EQ(mbr[0x1FE], 0x55);
  EXPECT_EQ(BuildMbr(mbr, true, 999937, 63, 32, r), 999873u);
  EXPECT_EQ(mbr[0x1BE], 0x80);
  EXPECT_EQ(BuildMbr(mbr, false, 0xFFFFFFFF, 63, 32, r), 0xFFFFFFFFu);
  // Not one cylinder: 0, where the count-down would never end.
  EXPECT_EQ(BuildMbr(mbr, false, 1952, 63, 32, r), 0u);
  EXPECT_EQ(BuildMbr(mbr, false, 1953, 63, 32, r), 1953u);
  EXPECT_EQ(ChsToLba(495, 31, 63, 32, 63), 999935u);
}

TEST(FatImageTest, MbrImagesBelowOneCylinderAreRefused) {
  EXPECT_FALSE(CFatImage(Args(2015, FAT_TYPE_12, true), Options()).IsValid());
  CFatImage img(Args(2016, FAT_TYPE_12, true), Options());
  ASSERT_TRUE(img.IsValid());
  EXPECT_EQ(Sector(img, 0)[0x1C2], 0x01);
  EXPECT_EQ(GetLE32(Sector(img, 0).data() + 0x1CA), 1953u);
}

TEST(FatImageTest, BootSectorSizeFields) {
  struct Case {
    uint32_t sectors, type;
    uint16_t small;
    uint32_t large, spc;
  };
  const Case cases[] = {
      {65535, FAT_TYPE_16, 65535, 65535, 4},
      {65536, FAT_TYPE_16, 0, 65536, 4},
      {4095, FAT_TYPE_12, 4095, 4095, 2},
      {4096, FAT_TYPE_12, 4096, 4096, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    CFatImage img(Args(c.sectors, c.type), Options());
    ASSERT_TRUE(img.IsValid());
    auto b = Sector(img, 0);
    EXPECT_EQ(GetLE16(b.data() + 0x13), c.small);
    EXPECT_EQ(GetLE32(b.data() + 0x20), c.large);
    EXPECT_EQ(b[0x0D], c.spc);
  }
}

TEST(FatImageTest, Fat16OfTwoMillionSectors) {
  CFatImage img(Args(2000000, FAT_TYPE_16), Options());
  ASSERT_TRUE(img.IsValid());
  const CFatVolume* v = img.Volume();
  EXPECT_EQ(v->SectorsPerCluster(), 32u);
  // The estimate (62,484) ignores the 32-sector root directory; one cluster
  // of it would lie past the volume.
  EXPECT_EQ(EstimateClusterCount(2000000, 1, 16, 32), 62484u);
  EXPECT_EQ(v->ClusterCount(), 62483u);
  EXPECT_EQ(v->FatSectors(), 245u);
}

// The FAT keeps the size of its formula, floor(floor((k N + 1022) / 512) / 2),
// wherever that covers the clusters that fit; only where it falls short is
// it widened. Worked out by hand:
// - FAT12, 2,057 sectors: spc 2, N = (2056 x 512 - 2046) / 1027 = 1023,
//   FAT = floor(floor(4091 / 512) / 2) = 3 (1024 entries); the data area
//   2057 - 1 - 6 - 32 holds 1009 clusters: FAT 3, root at 7.
// - A 110,880-sector area behind an MBR: volume 55 x 2016 - 63 = 110,817,
//   54 MB, spc 4, N = (110,816 x 512 - 2046) / 2052 = 27,648, FAT =
//   floor(floor(111,614 / 512) / 2) = 108 (27,648 entries); data 110,817 -
//   1 - 216 - 32 holds 27,642 clusters: FAT 108, root at 63 + 1 + 216 = 280.
// - FAT16, 532,760 sectors: spc 16, N = (532,759 x 512 - 2046) / 8196 =
//   33,280, FAT = floor(floor(134,142 / 512) / 2) = 130 (33,280 entries),
//   but 532,760 - 1 - 260 - 32 holds 33,279 clusters, which need 33,281
//   entries: the FAT becomes 131 and 33,279 clusters still fit.
// With reserved-sector alignment the rule sees the formula's FAT, N and the
// FAT being worked out again from each new reserved count:
// - 524,566 sectors: spc 16; reserved 1: N = 32,769, FAT 129, 1 + 258 = 259
//   is 3 past a multiple of 8; reserved 6: N = 32,768, FAT 128, 6 + 256 =
//   262; reserved 8: N = 32,768, FAT 128, 264. Root at 264, 524,566 - 264
//   - 32 holds 32,766 clusters, which 128 sectors (32,768 entries) cover.
// - 532,760 sectors: spc 16; reserved 1: N = 33,280, FAT 130, 261;
//   reserved 4: N = 33,280, FAT 130, 264. Root at 264, 532,760 - 264 - 32
//   holds 33,279 clusters, which need 33,281 entries: the FAT becomes 131
//   and its two sectors come out of the reserved ones, so reserved 2 and the
//   root stays at 264 with its 33,279 clusters.
// - 536,856 sectors: spc 16; reserved 1: N = 33,536, FAT 131, 263;
//   reserved 2: N = 33,536, FAT 131, 264. Root at 264, 536,856 - 264 - 32
//   holds 33,535 clusters, one entry more than 131 sectors hold: the FAT
//   becomes 132, and with no reserved sectors to spare 2 + 264 = 266 grows
//   to reserved 8; root at 272, 33,534 clusters.
TEST(FatImageTest, Fat1216FatSizeFromItsFormulaWhereItCovers) {
  struct Case {
    uint32_t sectors, type;
    bool mbr, align;
    uint32_t spc, reserved, fat, rootStart, clusters;
  };
  const Case cases[] = {
      {2057, FAT_TYPE_12, false, false, 2, 1, 3, 7, 1009},
      {110880, FAT_TYPE_16, true, false, 4, 1, 108, 280, 27642},
      {532760, FAT_TYPE_16, false, false, 16, 1, 131, 263, 33279},
      {524566, FAT_TYPE_16, false, true, 16, 8, 128, 264, 32766},
      {532760, FAT_TYPE_16, false, true, 16, 2, 131, 264, 33279},
      {536856, FAT_TYPE_16, false, true, 16, 8, 132, 272, 33534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sectors << " align " << c.align);
    FatBuildOptions o = Options();
    o.alignReserved = c.align;
    CFatImage img(Args(c.sectors, c.type, c.mbr), o);
    ASSERT_TRUE(img.IsValid());
    const CFatVolume* v = img.Volume();
    const auto boot = Sector(img, c.mbr ? 63 : 0);
    EXPECT_EQ(boot[0x0D], c.spc);
    EXPECT_EQ(GetLE16(boot.data() + 0x0E), c.reserved);
    EXPECT_EQ(GetLE16(boot.data() + 0x16), c.fat);
    EXPECT_EQ(v->RootStart(), c.rootStart);
    EXPECT_EQ(v->ClusterCount(), c.clusters);
  }
}

// Every layout: FAT entries for N + 2 clusters, no cluster past the volume,
// a cluster count that names the FAT type the boot sector says.
TEST(FatImageTest, LayoutsFitAndNameTheirType) {
  struct Case {
    uint32_t sectors, type;
    bool align;
  };
  std::vector<Case> cases;
  for (uint32_t s : {2016u, 4031u, 20000u, 32767u}) cases.push_back({s, FAT_TYPE_12, false});
  for (uint32_t s : {32768u, 65598u, 745920u, 2000000u, 4194303u}) {
    cases.push_back({s, FAT_TYPE_16, false});
    cases.push_back({s, FAT_TYPE_16, true});
  }
  // FAT16 sizes where the formula's FAT would hold fewer than N + 2 entries.
  for (uint32_t s : {532760u, 549153u, 881087u, 913873u}) cases.push_back({s, FAT_TYPE_16, false});
  for (uint32_t s : {4194304u, 16006128u, 63926144u, 70000000u}) {
    cases.push_back({s, FAT_TYPE_32, false});
    cases.push_back({s, FAT_TYPE_32, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sectors << " align " << c.align);
    FatBuildOptions o = Options();
    o.alignReserved = c.align;
    CFatImage img(Args(c.sectors, c.type), o);
    ASSERT_TRUE(img.IsValid());
    const CFatVolume* v = img.Volume();
    const uint64_t entries = v->ClusterCount() + 2ull;
    const uint64_t bits = c.type == FAT_TYPE_12 ? 12 : c.type == FAT_TYPE_16 ? 16 : 32;
    EXPECT_GE(uint64_t(v->FatSectors()) * 512 * 8, entries * bits);
    const uint64_t rootDir = c.type == FAT_TYPE_32 ? 0 : 32;
    EXPECT_LE(v->FatStart() + 2ull * v->FatSectors() + rootDir + uint64_t(v->ClusterCount()) * v->SectorsPerCluster(),
              c.sectors);
    if (c.type == FAT_TYPE_12) {
      EXPECT_LT(v->ClusterCount(), 4085u);
    } else if (c.type == FAT_TYPE_16) {
      EXPECT_GE(v->ClusterCount(), 4085u);
      EXPECT_LT(v->ClusterCount(), 65525u);
    } else {
      EXPECT_GE(v->ClusterCount(), 65525u);
    }
    if (c.align && c.type == FAT_TYPE_16) {
      EXPECT_EQ((v->FatStart() + 2 * v->FatSectors()) % 8, 0u);
    }
    EXPECT_NE(v->SectorsPerCluster(), 256u);
  }
}

TEST(FatImageTest, Fat32ClassLayoutOnlyWhenItsFatCovers) {
  FatBuildOptions o = Options();
  o.alignReserved = true;
  // Row 0 class 4 (63,926,272 sectors, FAT 15600): its FAT covers this volume.
  CFatImage fits(Args(63926144, FAT_TYPE_32), o);
  ASSERT_TRUE(fits.IsValid());
  EXPECT_EQ(fits.Volume()->FatSectors(), 15600u);
  EXPECT_EQ(fits.Volume()->FatStart(), 32u);
  // Row 1 class 1 (FAT 7695, 34 reserved) holds fewer entries than this
  // volume has clusters: the plain layout instead.
  CFatImage shortFat(Args(7895936, FAT_TYPE_32), o);
  ASSERT_TRUE(shortFat.IsValid());
  EXPECT_EQ(shortFat.Volume()->LayoutFatLength(), 7695u);
  EXPECT_EQ(shortFat.Volume()->FatStart(), 32u);
  EXPECT_GE(uint64_t(shortFat.Volume()->FatSectors()) * 128, shortFat.Volume()->ClusterCount() + 2ull);
}

TEST(FatImageTest, Fat32ClusterSizeRule) {
  EXPECT_EQ(GetFat32SectorsPerCluster(0xFFFFFF, false, 0), 8u);
  EXPECT_EQ(GetFat32SectorsPerCluster(0x1000000, false, 0), 16u);
  EXPECT_EQ(GetFat32SectorsPerCluster(0x4000000, false, 128), 128u);
  EXPECT_EQ(GetFat32SectorsPerCluster(0x4000000, false, 127), 64u);
  EXPECT_EQ(GetFat32SectorsPerCluster(0x800000, true, 0, false, "X-IM_V17_A.bin"), 32u);
  EXPECT_EQ(GetFat32SectorsPerCluster(0x800000, true, 0, false, "X-IM_V12_A.bin"), 16u);
  EXPECT_EQ(GetFat32SectorsPerCluster(0x800000, true, 0, false, "PLAIN.bin"), 32u);
  // 256 sectors per cluster is no FAT volume: refused.
  FatImageArgs a = Args(0x4000000, FAT_TYPE_32);
  a.userClusterSize = 256;
  EXPECT_FALSE(CFatImage(a, Options()).IsValid());
  a.userClusterSize = 128;
  EXPECT_TRUE(CFatImage(a, Options()).IsValid());
}

TEST(FatImageTest, LabelsAndTheSecondBootView) {
  CFatImage img(Args(100000, FAT_TYPE_16, true, "A label of twenty ch"), Options());
  FatImageArgs a = Args(100000, FAT_TYPE_16, true, "A label of twenty ch");
  a.active = true;
  CFatImage active(a, Options());
  auto boot = Sector(img, 63);
  EXPECT_EQ(std::string(boot.begin() + 0x2B, boot.begin() + 0x36), "A label of ");
  auto root = Sector(img, img.Volume()->RootStart());
  EXPECT_EQ(std::string(root.begin(), root.begin() + 11), "A label of ");
  EXPECT_EQ(root[11], 0x08);
  EXPECT_EQ(GetLE16(root.data() + 24), (2024 - 1980) * 512 + 2 * 32 + 29);
  EXPECT_EQ(GetLE16(root.data() + 22), 12 * 2048 + 34 * 32 + 28);
  const auto noView = Sector(img, 32);
  EXPECT_TRUE(std::all_of(noView.begin(), noView.end(), [](uint8_t v) { return v == 0; })) << "no view unless active";
  auto view = Sector(active, 32);
  auto activeBoot = Sector(active, 63);
  EXPECT_EQ(GetLE16(view.data() + 0x0E), GetLE16(activeBoot.data() + 0x0E) + 31);
  EXPECT_EQ(GetLE16(view.data() + 0x18), 32);
  EXPECT_EQ(GetLE32(view.data() + 0x1C), 32u);
  EXPECT_EQ(Sector(active, 0)[0x1BE], 0x80);
}

TEST(FatImageTest, Fat32SystemAreaAndSizes) {
  FatImageArgs a = Args(4194304, FAT_TYPE_32, true, "VOL");
  a.verifySystemAreaOnly = true;
  CFatImage img(a, Options());
  ASSERT_TRUE(img.IsValid());
  const CFatVolume* v = img.Volume();
  auto boot = Sector(img, 63);
  auto fs = Sector(img, 64);
  EXPECT_EQ(std::memcmp(fs.data(), "RRaA", 4), 0);
  EXPECT_EQ(std::memcmp(fs.data() + 484, "rrAa", 4), 0);
  EXPECT_EQ(GetLE32(fs.data() + 488), 0xFFFFFFFFu);
  EXPECT_EQ(GetLE32(fs.data() + 492), 2u);
  EXPECT_EQ(Sector(img, 65)[510], 0x55);
  EXPECT_EQ(Sector(img, 69), boot) << "backup boot sector at +6";
  EXPECT_EQ(Sector(img, 70), fs);
  auto fat = Sector(img, v->FatStart());
  EXPECT_EQ(GetLE32(fat.data()), 0xFFFFFFF8u);
  EXPECT_EQ(GetLE32(fat.data() + 4), 0x0FFFFFFFu);
  EXPECT_EQ(GetLE32(fat.data() + 8), 0x0FFFFFFFu);
  EXPECT_EQ(Sector(img, v->FatStart() + v->FatSectors()), fat);
  EXPECT_GE(img.GetImageSize(), (uint64_t(v->RootStart()) + v->SectorsPerCluster() + 32) * 512);
  EXPECT_EQ(img.GetImageSize() % 2048, 0u);
  // No extent yet: the used size is the written extent.
  EXPECT_EQ(img.GetUsedSize(), img.GetImageSize());
}

TEST(FatImageTest, FatEntryFormats) {
  CFatImage f12(Args(20000, FAT_TYPE_12), Options());
  CFatVolume* v = f12.Volume();
  v->SetFatEntry(10, 0xABC);
  v->SetFatEntry(11, 0x123);
  EXPECT_EQ(v->GetFatEntry(10), 0xABCu);
  EXPECT_EQ(v->GetFatEntry(11), 0x123u);
  v->SetFatEntry(10, 0x456);
  EXPECT_EQ(v->GetFatEntry(11), 0x123u);
  v->SetFatEntry(12, FAT_END_OF_CHAIN);
  EXPECT_EQ(v->GetFatEntry(12), 0xFFFu);
  EXPECT_TRUE(v->IsEndOfChain(v->GetFatEntry(12)));

  CFatImage f32(Args(4194304, FAT_TYPE_32), Options());
  CFatVolume* w = f32.Volume();
  EXPECT_TRUE(w->IsEndOfChain(0x0FFFFFFF));
  EXPECT_TRUE(w->IsEndOfChain(0xFFFFFFFF));
  EXPECT_FALSE(w->IsEndOfChain(0x0FFFFFF7));
  EXPECT_EQ(w->ClusterToSector(0), w->ClusterToSector(2));
  EXPECT_EQ(w->ClusterToSector(3), w->ClusterToSector(2) + w->SectorsPerCluster());
  CFatImage f16(Args(100000, FAT_TYPE_16), Options());
  EXPECT_EQ(f16.Volume()->ClusterToSector(2), uint64_t(f16.Volume()->RootStart()) + 32);
}

}  // namespace

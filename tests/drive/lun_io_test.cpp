// Images and files to a logical unit and back: command sizes on disk and
// CD-ROM units, captions, read retries, comparison, and the secure CIS page.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "settings/byte_order.h"
#include "drive/partition.h"
#include "drive/vd_drive.h"
#include "secure_fixture.h"

namespace {

using qeltest::Captions;
using qeltest::SecureRig;
using qeltest::SecureRigOptions;

class LunIoTest : public qeltest::SecureTest {};

// The term i / 512 keeps neighbouring sectors apart. i * 7 alone repeats in each sector, since 7 *
// 512 is 14 * 256, and a sector written to the wrong place would then compare equal. With it,
// sector k starts at seed + k, so only sectors a multiple of 256 apart are alike.
std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = uint8_t(seed + i * 7 + i / 512);
  return v;
}

// Takes the transfer length, big-endian in CDB bytes 7 and 8, from each WRITE(10) in the order
// sent. The length is in the unit's own sectors: 16 means 32 KB on a CD-ROM unit but 8 KB on a
// disk.
std::vector<uint32_t> WriteCounts(const SecureRig& r) {
  std::vector<uint32_t> n;
  for (const sim::TraceEntry& t : r.Commands(SCSI_WRITE10)) n.push_back(qel::GetBE16(&t.cdb.b[7]));
  return n;
}

// The unnamed stream closes at the end of its statement, so the bytes are on disk before the path
// is returned. The caller removes the file.
std::string TempFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  auto p = std::filesystem::temp_directory_path() / name;
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return p.string();
}

TEST_F(LunIoTest, DiskAndCdromUnitsTakeTheImageInTheirOwnSectors) {
  const std::vector<uint8_t> image = Pattern(1000 * 512, 3);
  struct Case {
    uint8_t deviceType;
    std::vector<uint32_t> counts;
    size_t captions;
  };
  // 1000 sectors are 7 commands of 128 and one of 104.
  std::vector<uint32_t> disk(7, 128);
  disk.push_back(104);
  // 1000 sectors of 512 bytes are 250 of 2048: 15 commands of 16 and one of 10.
  std::vector<uint32_t> cd(15, 16);
  cd.push_back(10);
  // A disk unit: 128 sectors a command, no caption below 16 commands; a
  // CD-ROM unit: 250 sectors of 2048 bytes, 16 a command, a caption each.
  const Case cases[] = {{0, disk, 0}, {5, cd, 16}};
  for (const Case& c : cases) {
    SecureRigOptions o;
    o.deviceType = c.deviceType;
    SecureRig r(o);
    CVDDrive d(r.handle);
    d.statusItemId = 7;
    ASSERT_EQ(d.WriteLunImage(0, 1000, image.data()), 1);
    EXPECT_EQ(WriteCounts(r), c.counts);
    EXPECT_EQ(Captions().size(), c.captions);
    if (c.captions) {
      EXPECT_EQ(Captions().front(), "Build CDROM (00000000)");
      // A caption carries the start of its command in CD-ROM sectors: the sixteenth starts at 15 *
      // 16 = 240, 0xF0.
      EXPECT_EQ(Captions().back(), "Build CDROM (000000F0)");
    }
    EXPECT_EQ(r.Sectors(0, 1000), image);
    EXPECT_EQ(d.VerifyLunImage(0, 1000, image.data()), 1);
  }
}

// Only a reply byte 0 of 5 makes a unit a CD-ROM: a unit that reports the
// CD-ROM type with a peripheral qualifier (none connected) is written in
// disk sectors, and the ISO writer takes it for a disk as well.
TEST_F(LunIoTest, OnlyByteZeroOfFiveIsACdromUnit) {
  struct Case {
    uint8_t qualifier, type;
    uint32_t firstCount;  // sectors in the first WRITE(10)
  };
  // INQUIRY byte 0 holds the qualifier in its top three bits and the type in the low five, so
  // qualifiers 1 and 3 with type 5 reply 0x25 and 0x65. Comparing the type bits alone would take
  // both for CD-ROM units.
  const Case cases[] = {{0, 5, 16}, {1, 5, 128}, {3, 5, 128}, {0, 0, 128}};
  const std::vector<uint8_t> image = Pattern(1000 * 512, 9);
  const std::string iso = TempFile("qel_lun_qualifier.iso", image);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "qualifier " << int(c.qualifier) << " type " << int(c.type));
    // The image writer and the file writer must agree on the unit's kind, so both run on each
    // reply with a new rig and an empty trace.
    for (bool file : {false, true}) {
      SecureRigOptions o;
      o.deviceType = c.type;
      o.peripheralQualifier = c.qualifier;
      SecureRig r(o);
      CVDDrive d(r.handle);
      if (file) {
        d.WriteFileToLun(0, iso.c_str());
      } else {
        d.WriteLunImage(0, 1000, image.data());
      }
      const std::vector<uint32_t> counts = WriteCounts(r);
      ASSERT_FALSE(counts.empty());
      EXPECT_EQ(counts.front(), c.firstCount);
    }
  }
  std::filesystem::remove(iso);
}

TEST_F(LunIoTest, CdromUnitRefusesAPositionInsideItsSectorAndPadsATail) {
  SecureRigOptions o;
  o.deviceType = 5;
  SecureRig r(o);
  CVDDrive d(r.handle);
  std::string log;
  d.logText = &log;
  const std::vector<uint8_t> image = Pattern(6 * 512, 9);
  // Positions are in 512-byte sectors even on a CD-ROM unit and must be multiples of 4 there. 1001
  // / 4 rounds down to CD-ROM sector 250, which begins at 1000. The refusal has to come before any
  // write is sent.
  EXPECT_EQ(d.WriteLunImage(1001, 6, image.data()), 0) << "would land 1 sector early";
  EXPECT_TRUE(r.Commands(SCSI_WRITE10).empty());
  EXPECT_EQ(d.VerifyLunImage(1001, 6, image.data()), 0);
  EXPECT_NE(log.find("not on a CD-ROM sector"), std::string::npos);

  // 6 sectors: one whole CD-ROM sector and one padded with zeros.
  ASSERT_EQ(d.WriteLunImage(1000, 6, image.data()), 1);
  // The padded tail goes in a command of its own, after the whole sectors.
  EXPECT_EQ(WriteCounts(r), (std::vector<uint32_t>{1, 1}));
  std::vector<uint8_t> back = r.Sectors(1000, 8);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), back.begin()));
  EXPECT_TRUE(std::all_of(back.begin() + 6 * 512, back.end(), [](uint8_t v) { return v == 0; }));
  EXPECT_EQ(d.VerifyLunImage(1000, 6, image.data()), 1);
}

TEST_F(LunIoTest, VerifyRetriesReadsAndReportsTheFirstDifference) {
  const std::vector<uint8_t> image = Pattern(300 * 512, 1);
  {
    // One failed read: the second attempt goes on without a log line.
    SecureRigOptions o;
    // The 300 sectors take three reads, of 128, 128 and 44. The failed one is sent again, which
    // makes the four commands counted below.
    o.faults = {sim::FaultRule{SCSI_READ10, -1, -1, sim::FaultKind::CheckCondition, true, 1}};
    SecureRig r(o);
    CVDDrive d(r.handle);
    std::string log;
    d.logText = &log;
    ASSERT_EQ(d.WriteLunImage(0, 300, image.data()), 1);
    EXPECT_EQ(d.VerifyLunImage(0, 300, image.data()), 1);
    EXPECT_EQ(log, "");
    EXPECT_EQ(r.Commands(SCSI_READ10).size(), 4u);
  }
  {
    // Four failures in a row end the check.
    SecureRigOptions o;
    o.faults = {sim::FaultRule{SCSI_READ10, -1, -1, sim::FaultKind::Fail, false, 0}};
    SecureRig r(o);
    CVDDrive d(r.handle);
    std::string log;
    d.logText = &log;
    ASSERT_EQ(d.WriteLunImage(0, 300, image.data()), 1);
    EXPECT_EQ(d.VerifyLunImage(0, 300, image.data()), 0);
    EXPECT_EQ(log, "\tSend [read data] command timeout 3 times !\r\n");
    // All four are attempts at the first 128 sectors: the check gives up there and does not go on
    // to the next part.
    EXPECT_EQ(r.Commands(SCSI_READ10).size(), 4u);
  }
  {
    SecureRig r;
    CVDDrive d(r.handle);
    std::string log;
    d.logText = &log;
    ASSERT_EQ(d.WriteLunImage(0, 300, image.data()), 1);
    std::vector<uint8_t> s = r.Sectors(200, 1);
    // Inverting the byte guarantees a difference whatever the pattern holds. Sector 200 lies in
    // the second read, 72 sectors in, so the log line is right only if the start of that read is
    // added to the offset. The image's byte is printed first, then the unit's.
    s[0x1F3] ^= 0xFF;
    r.dut->Sectors().Write(200, 1, s.data());
    EXPECT_EQ(d.VerifyLunImage(0, 300, image.data()), 0);
    char want[96];
    std::snprintf(want, sizeof want, "\tDOS check fail- LBA(0x000000C8): 01F3=%02X,%02X\r\n", image[200 * 512 + 0x1F3],
                  s[0x1F3]);
    EXPECT_EQ(log, want);
  }
}

TEST_F(LunIoTest, WriteFailureIsLoggedWithItsCommand) {
  SecureRigOptions o;
  o.faults = {sim::FaultRule{SCSI_WRITE10, -1, -1, sim::FaultKind::CheckCondition, true, 2}};
  SecureRig r(o);
  CVDDrive d(r.handle);
  std::string log;
  d.logText = &log;
  const std::vector<uint8_t> image = Pattern(1000 * 512, 2);
  EXPECT_EQ(d.WriteLunImage(0, 1000, image.data()), 0);
  // LBA 0x100 is 256: two commands of 128 sectors went through and the third failed.
  EXPECT_EQ(log, "\t  Write LBA(0x00000100,128) Fail !\r\n");
  EXPECT_EQ(d.WriteDiskSectors(0, 0, nullptr), 1) << "nothing to write";
}

TEST_F(LunIoTest, IsoFileOnACdromUnitIsWrittenAndComparedWhole) {
  SecureRigOptions o;
  o.deviceType = 5;
  SecureRig r(o);
  CVDDrive d(r.handle);
  const std::vector<uint8_t> iso = Pattern(3000, 5);
  const std::string path = TempFile("qel_lun_iso.bin", iso);
  // The file methods return 0 for success and a PARTITION_ERR code otherwise, while the image
  // methods return 1 for success and 0 for failure.
  ASSERT_EQ(d.WriteFileToLun(0, path.c_str()), 0);
  // 3000 bytes fill one CD-ROM sector and 952 bytes of a second. Unlike the image writer, the file
  // writer sends the padded sector in the same command as the whole one.
  ASSERT_EQ(WriteCounts(r), (std::vector<uint32_t>{2}));
  std::vector<uint8_t> back = r.Sectors(0, 8);
  EXPECT_TRUE(std::equal(iso.begin(), iso.end(), back.begin()));
  EXPECT_TRUE(std::all_of(back.begin() + 3000, back.end(), [](uint8_t v) { return v == 0; }));
  EXPECT_EQ(d.VerifyLunWithFile(0, path.c_str()), 0);
  // A byte of the last, partly filled CD-ROM sector is compared too.
  std::vector<uint8_t> s = r.Sectors(4, 1);
  // Disk sector 4 starts at byte 2048, so this changes byte 2500 of the file. It is below 3000 and
  // so file data, not padding.
  s[2500 - 2048] ^= 0x55;
  r.dut->Sectors().Write(4, 1, s.data());
  EXPECT_EQ(d.VerifyLunWithFile(0, path.c_str()), PARTITION_ERR_VERIFY);
  std::filesystem::remove(path);
}

TEST_F(LunIoTest, FileErrors) {
  const std::string path = TempFile("qel_lun_small.bin", Pattern(700, 1));
  {
    SecureRigOptions o;
    o.faults = {sim::FaultRule{SCSI_INQUIRY, -1, -1, sim::FaultKind::CheckCondition, false, 0}};
    SecureRig r(o);
    CVDDrive d(r.handle);
    EXPECT_EQ(d.WriteFileToLun(0, path.c_str()), PARTITION_ERR_INQUIRY);
    // The code is kept in partitionError as well as returned.
    EXPECT_EQ(d.partitionError, PARTITION_ERR_INQUIRY);
  }
  SecureRig r;
  CVDDrive d(r.handle);
  EXPECT_EQ(d.WriteFileToLun(0, "/no/such/file.iso"), PARTITION_ERR_OPEN);
  EXPECT_EQ(d.VerifyLunWithFile(0, "/no/such/file.iso"), PARTITION_ERR_OPEN);
  // On a disk unit the file goes in 512-byte sectors: 700 bytes are 2.
  ASSERT_EQ(d.WriteFileToLun(64, path.c_str()), 0);
  EXPECT_EQ(WriteCounts(r), (std::vector<uint32_t>{2}));
  EXPECT_EQ(d.VerifyLunWithFile(64, path.c_str()), 0);
  std::filesystem::remove(path);
}

TEST_F(LunIoTest, SecureCisReadAndWriteByFamily) {
  {
    SecureRigOptions o;
    o.chip = 0x61;
    SecureRig r(o);
    CVDDrive d(r.handle);
    std::vector<uint8_t> page(2048);
    ASSERT_EQ(d.ReadSecureCis(page.data()), 1);
    EXPECT_EQ(page, qeltest::FreshCis());
    // Byte 300 is outside the first four bytes, which the read checks further down, so the page
    // stays acceptable.
    page[300] = 0x42;
    EXPECT_EQ(d.WriteSecureCis(page.data()), 1);
    EXPECT_EQ(r.Commands(0xFF, VC_WRITE_CIS).size(), 2u) << "chip 0x61 takes the page twice";
    EXPECT_EQ(r.fw->Cis(), page);
    // Putting the page straight into the firmware bypasses WriteSecureCis, so the refusal tested
    // here is that of the read.
    std::memcpy(page.data(), "ABCD", 4);
    r.fw->SetCis(page);
    EXPECT_EQ(d.ReadSecureCis(page.data()), 0);
    EXPECT_EQ(d.partitionError, PARTITION_ERR_CIS);
  }
  for (uint8_t chip : {uint8_t(0xB3), uint8_t(0xC1)}) {
    SecureRigOptions o;
    o.chip = chip;
    // On these chips both calls succeed without sending a CIS command, even though the rig has no
    // CIS page. A result of 1 from ReadSecureCis therefore does not mean that a page was read.
    o.cis = false;
    SecureRig r(o);
    CVDDrive d(r.handle);
    std::vector<uint8_t> page(2048, 0);
    EXPECT_EQ(d.ReadSecureCis(page.data()), 1);
    EXPECT_EQ(d.WriteSecureCis(page.data()), 1);
    EXPECT_TRUE(r.Commands(0xFF, VC_READ_CIS).empty());
    EXPECT_TRUE(r.Commands(0xFF, VC_WRITE_CIS).empty());
  }
}

}  // namespace

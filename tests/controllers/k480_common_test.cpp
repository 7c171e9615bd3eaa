// The K480 family's shared routines and records: the worked examples of the
// family's texts as golden cases.
#include <gtest/gtest.h>

#include <functional>

#include "controllers/k480_allocator.h"
#include "controllers/k480_bits.h"
#include "controllers/k480_cis.h"
#include "controllers/k480_error_msg.h"
#include "settings/byte_order.h"
#include "settings/result_codes.h"
#include "drive/device_table.h"
#include "drive/serial_number.h"
#include "tests/controllers/k480_fixture.h"

namespace {
using namespace k480test;

class K480Common : public ::testing::Test {
 protected:
  void SetUp() override { DefaultSettings(); }
  void TearDown() override { DefaultSettings(); }
};

TEST(K480Bits, BlockReferencesAndFlashIdNormalising) {
  struct RefRow {
    uint32_t offset;
    uint8_t b0, b1;
  } refs[] = {{0x123, 0xB5, 0x23}, {0, 0xB4, 0x00}, {0x2FE, 0xB6, 0xFE}, {0x4BFF, 0xFF, 0xFF}};
  for (const RefRow& r : refs) {
    uint8_t out[2];
    qel::k480::EncodeBlockRef(r.offset, out);
    EXPECT_EQ(out[0], r.b0) << r.offset;
    EXPECT_EQ(out[1], r.b1) << r.offset;
  }
  struct IdRow {
    uint8_t in[5], out[5];
  } ids[] = {
      {{0x2C, 0x48, 0x24, 0x46, 0x85}, {0x2C, 0x48, 0x04, 0x46, 0x85}},
      {{0x89, 0x48, 0x24, 0x46, 0x85}, {0x89, 0x48, 0x04, 0x46, 0xA5}},
      {{0x89, 0x68, 0x24, 0x46, 0xA9}, {0x89, 0x68, 0x04, 0x46, 0xA9}},
      {{0x2C, 0x68, 0x24, 0x46, 0x89}, {0x2C, 0x68, 0x04, 0x46, 0x89}},
      {{0x89, 0x88, 0x04, 0x4B, 0x89}, {0x89, 0x88, 0x24, 0x4B, 0xA9}},
      {{0x2C, 0x68, 0x04, 0x4A, 0xA9}, {0x2C, 0x68, 0x24, 0x4A, 0xA9}},
      {{0x98, 0x48, 0x24, 0x46, 0x85}, {0x98, 0x48, 0x24, 0x46, 0x85}},  // another maker: unchanged
      {{0x89, 0x48, 0x24, 0x47, 0x85}, {0x89, 0x48, 0x24, 0x47, 0x85}},  // no row: unchanged
  };
  for (const IdRow& r : ids) {
    uint8_t id[8] = {};
    std::memcpy(id, r.in, 5);
    qel::k480::NormalizeFlashId(id);
    EXPECT_EQ(0, std::memcmp(id, r.out, 5)) << std::hex << int(r.in[0]) << " " << int(r.in[1]);
  }
}

TEST(K480Bits, BitSettersThrowTheirTexts) {
  auto thrown = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  uint16_t w = 0;
  uint8_t b = 0;
  EXPECT_EQ(thrown([&] { qel::k480::SetBitInByte(b, 8, 1); }), "Setting Bit function out of range");
  EXPECT_EQ(thrown([&] { qel::k480::SetBitInWord(w, 3, 2); }),
            "[Setting Bit function]Value Parameter Error: It Should be 0 or 1");
  EXPECT_EQ(thrown([&] { qel::k480::SetBitInWord(w, 16, 1); }), "[Setting Bit function]numberOfbit Parameter out of range");
  EXPECT_EQ(thrown([&] { qel::k480::IntToBool(2); }), "Converting Int to Bool Error,Parameter Out Of Range");
  qel::k480::SetBitInWord(w, 15, 1);
  qel::k480::SetBitInByte(b, 7, 1);
  EXPECT_EQ(w, 0x8000);
  EXPECT_EQ(b, 0x80);
  qel::k480::SetBitInWord(w, 15, 0);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(qel::k480::CeilDiv(2049, 2048), 2u);
  EXPECT_EQ(qel::k480::CeilDiv(2048, 2048), 1u);
}

TEST(K480Bits, FixedCardSizesInSectors) {
  // Below 2 GB without FAT32: 2050 sectors a megabyte and 64 more.
  EXPECT_EQ(qel::k480::SizeToSectors(1000, 1, 0, 0, 32), 2050u * 1000 + 64);
  // 4 GB: 32-sector clusters (the tag rule), 2048 FAT sectors, a reserve of
  // 2048 sectors (one megabyte more).
  EXPECT_EQ(qel::k480::SizeToSectors(4096, 1, 0, 0, 32), 4097u * 2048 + 2 * 2048 + 192);
  // ID45 switches the tag rule off: 8-sector clusters, four times the FAT.
  EXPECT_EQ(qel::k480::SizeToSectors(4096, 1, 0, 1, 32), 4097u * 2048 + 2 * 8192 + 192);
}

TEST_F(K480Common, KnownFlashTableDecodesTheGeometry) {
  struct Row {
    uint8_t id[6];
    int capacity;
    uint32_t blocks, dies;
    int bigDie, mapRow, largePage;
    uint32_t r2start, r3start, r4end;
  } rows[] = {
      {{0x98, 0xD5, 0x94, 0x32, 0x76, 0x54}, 16, 2084, 1, 0, 1024, 0, 0, 0, 0},
      {{0x98, 0xD7, 0x95, 0x32, 0x7A, 0x54}, 32, 4168, 2, 0, 1024, 0, 4096, 0, 0},
      {{0x98, 0xDE, 0x95, 0x32, 0x7A, 0x54}, 64, 8296, 2, 1, 2048, 0, 8192, 0, 0},
      {{0x98, 0x4A, 0x96, 0x32, 0x7E, 0x54}, 128, 16592, 4, 1, 4096, 1, 8192, 16384, 28724},
      {{0x98, 0xC7, 0x94, 0x32, 0x76, 0x54}, 32, 4148, 1, 1, 1024, 1, 0, 0, 0},
      {{0x45, 0xD7, 0x94, 0x32, 0x76, 0x54}, 32, 4148, 2, 0, 1024, 0, 2074, 0, 0},
      {{0xEC, 0xDE, 0xD5, 0x7A, 0x58, 0x43}, 64, 8304, 2, 1, 2048, 0, 8192, 0, 0},
      {{0x98, 0xD7, 0x94, 0x32, 0x76, 0x56}, 0, 0, 0, 0, 1024, 0, 0, 0, 0},  // no row
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 0, 0, 0, 1024, 0, 0, 0, 0},  // absent chip
  };
  Drive d(0xB3, "TH58-2G", 1);
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>(r.id, r.id + 6)));
    auto drive = d.Make();
    uint8_t id[8] = {};
    std::memcpy(id, r.id, 6);
    uint32_t blocks = 0, pages = 0;
    EXPECT_EQ(drive->DecodeFlashId(id, &blocks, &pages), r.capacity);
    if (!r.capacity) continue;
    EXPECT_EQ(blocks, r.blocks);
    EXPECT_EQ(pages, 128u);
    EXPECT_EQ(uint32_t(drive->diesPerCe), r.dies);
    EXPECT_EQ(drive->bigDie, r.bigDie);
    EXPECT_EQ(drive->mapRowBytes, r.mapRow);
    EXPECT_EQ(drive->largePageCmd, r.largePage);
    EXPECT_EQ(drive->dieRanges[1][0], r.r2start);
    EXPECT_EQ(drive->dieRanges[2][0], r.r3start);
    EXPECT_EQ(drive->dieRanges[3][1], r.r4end);
  }
  // The alternate IDs of rows 0-3 count only with ID38.
  const uint8_t alt[8] = {0x98, 0xD5, 0x95, 0x32, 0x7A, 0x54, 0, 0};
  uint32_t blocks = 0, pages = 0;
  EXPECT_EQ(d.Make()->DecodeFlashId(alt, &blocks, &pages), 0);
  g_preformatOptions.ID38 = 1;
  auto drive = d.Make();
  EXPECT_EQ(drive->DecodeFlashId(alt, &blocks, &pages), 32);
  EXPECT_EQ(blocks, 4168u);
  EXPECT_EQ(drive->diesPerCe, 2);
  // Two different rows on one drive: not the same flash.
  const uint8_t row2[8] = {0x98, 0xD7, 0x94, 0x32, 0x76, 0x54, 0, 0}, row4[8] = {0x98, 0xC7, 0x94, 0x32, 0x76, 0x54, 0, 0};
  auto mixed = d.Make();
  mixed->firstFlashRow = -1;
  mixed->DecodeFlashId(row2, &blocks, &pages);
  mixed->DecodeFlashId(row4, &blocks, &pages);
  EXPECT_EQ(mixed->sameFlash, 0);
}

TEST_F(K480Common, FlashCheckAgainstTheSetting) {
  IspFile isp;
  struct Row {
    uint8_t maker;
    int32_t size, count;
    int result;
    const char* log;
  } rows[] = {
      {0, 0, 0, 1, "\tCE-1, Flash ID=98-D7-94-32-"},
      {0x98, 4096, 2, 1, nullptr},
      {0xEC, 0, 0, 0, "\t### Error: Wrong flash mfr (0xEC,0x98)\r\n"},
      {0, 2048, 0, 0, "\t### Error: Wrong flash size (2048MB,4096MB)\r\n"},
      {0, 0, 4, 0, "\t### Error: Wrong flash count (4,2)\r\n"},
  };
  Drive d(0xB3, "TH58-4G", 2);
  for (const Row& r : rows) {
    g_settingFlashMaker = r.maker;
    g_settingFlashSize = r.size;
    g_settingFlashCount = r.count;
    d.log.clear();
    auto drive = d.Make();
    ASSERT_TRUE(drive->DownloadMpIsp(0));
    EXPECT_EQ(drive->CheckFlash(1), r.result) << d.log;
    if (r.log) {
      EXPECT_NE(d.log.find(r.log), std::string::npos) << d.log;
    }
    if (r.result) {
      EXPECT_EQ(drive->ceCount, 2);
      EXPECT_EQ(drive->flashBlocks, 8296);
      EXPECT_EQ(drive->ceDeviceCode[1], 0xD7);
    }
  }
}

TEST_F(K480Common, PageCommandsOnTheWire) {
  IspFile isp;
  Drive d(0xB4, "TH58-4G-L", 1);
  auto drive = d.Make();
  ASSERT_TRUE(drive->DownloadMpIsp(0));
  drive->largePageCmd = 1;
  drive->FillSpareMarker(0xFC);
  uint8_t data[8192];
  std::memset(data, 0x3C, sizeof data);
  d.dut->ClearTrace();
  ASSERT_EQ(drive->WritePage(0x00000380, data, drive->spareBuffer), 1);
  ASSERT_EQ(drive->WriteHalfPage(0x00000381, data, drive->spareBuffer), 1);
  std::vector<uint8_t> page(9216);
  ASSERT_EQ(drive->ReadPage(0x00000380, page.data()), 1);
  uint8_t info[512];
  ASSERT_EQ(drive->ReadInfoPage(0xC4, info), 1);
  const std::vector<sim::TraceEntry> t = d.dut->Trace();
  ASSERT_EQ(t.size(), 4u);
  const uint8_t want[4][7] = {{0xFF, 0x30, 0x81, 0, 0, 3, 0x80},
                              {0xFF, 0x30, 0x01, 0, 0, 3, 0x81},
                              {0xFF, 0x31, 0x81, 0, 0, 3, 0x80},
                              {0xFF, 0x11, 0x01, 0x00, 0xC4, 0, 0}};
  const uint32_t lengths[4] = {9216, 5120, 9216, 512};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(0, std::memcmp(t[size_t(i)].cdb.b, want[i], 7)) << i;
    EXPECT_EQ(t[size_t(i)].length, lengths[i]) << i;
  }
  // Data first on reads, the marker at 8192.
  EXPECT_EQ(page[0], 0x3C);
  EXPECT_EQ(page[8192], 0xFC);
  EXPECT_EQ(page[8193], 0x00);
  EXPECT_EQ(page[8192 + 64], 0xFC);
}

TEST_F(K480Common, SplitSurplusAndTheWindowExample) {
  Drive d(0xB3, "TH58-2G", 1);
  auto drive = d.Make();
  struct Row {
    int32_t available, needed, units, extra;
  } rows[] = {{990, 957, 8, 23}, {10, 10, 3, 0}, {12, 10, 3, 2}, {13, 10, 4, 1}, {20, 10, 7, 2}, {5, 9, 3, 0}};
  for (const Row& r : rows) {
    int32_t units = 3;
    EXPECT_EQ(drive->SplitSurplusBlocks(r.available, r.needed, &units), r.extra) << r.available;
    EXPECT_EQ(units, r.units) << r.available;
  }
  drive->interleaveMode = 2;
  int32_t units = 3;
  EXPECT_THROW(drive->SplitSurplusBlocks(10, 5, &units), std::runtime_error);
}

TEST_F(K480Common, LunSplitAndTheCisPage) {
  Drive d(0xB4, "TH58-2G", 1);
  auto drive = d.Make();
  drive->totalSectors = 1000000;
  g_mpSettings.PublicSizeMB = 100;
  K480LunSizes l = drive->ComputeLunSizes();
  EXPECT_EQ(l.publicArea, 204800u);
  EXPECT_EQ(l.secureArea, 1000000u - 204800);
  g_mpSettings.PublicSizeMB = 1000;  // at or above LUN 0: everything public
  l = drive->ComputeLunSizes();
  EXPECT_EQ(l.publicArea, 1000000u);
  EXPECT_EQ(l.secureArea, 0u);
  g_mpSettings.PublicSizeMB = 0;
  g_mpSettings.CdromSectors = 2000000;  // larger than the drive: no wrapped LUN 0
  l = drive->ComputeLunSizes();
  EXPECT_EQ(l.lun0, 0u);

  // CIS: defaults, the 64 K boundary, removable bit, CD-ROM rule by chip.
  g_mpSettings.CdromSectors = 40960;
  struct Row {
    uint8_t chip;
    uint8_t id41;
    uint32_t total, stored, lun0, lun1;
    uint8_t removable;
  } rows[] = {
      {0xB4, 0, 2097152, 2097151, 2097151, 0, 0x80},
      {0xB1, 1, 2097151, 2097151, 2097151 - 40960, 40960, 0x00},
  };
  for (const Row& r : rows) {
    Drive dr(r.chip, "TH58-2G", 1);
    auto x = dr.Make();
    g_mpSettings.ID41 = r.id41;
    x->totalSectors = r.total;
    uint8_t page[8192];
    x->CreateCis(page);
    EXPECT_EQ(qel::GetBE32(page), 0x00051E3Du);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(qel::GetBE32(page + 6 + 4 * k), r.stored);
    EXPECT_EQ(x->totalSectors, r.stored);
    EXPECT_EQ(qel::GetBE32(page + 38), r.lun0);
    EXPECT_EQ(qel::GetBE32(page + 42), r.lun1);
    EXPECT_EQ(page[90], r.removable);
    EXPECT_EQ(0, std::memcmp(page + 97, "VEXAL   FLASH DISK      1.00", 28));
    EXPECT_EQ(page[448], 2 + 2 * 13);  // the date-and-slot serial: 13 characters
    EXPECT_EQ(page[449], 3);
  }
}

// The serial-number descriptor at CIS byte 448 and the log line a log
// reader takes the serial from. A drive's own USB serial (format 5) is kept
// whole: 30 characters make a 62-byte descriptor that runs past the 50-byte
// field.
TEST_F(K480Common, SerialDescriptorAndItsLogLine) {
  const std::string name30 = "QEL-DRIVE-SERIAL-0123456789ABC";
  ASSERT_EQ(name30.size(), 30u);
  struct Row {
    const char* what;
    int32_t format;
    const char* deviceName;
    std::string text;
    uint8_t length;      // byte 448
    uint32_t firstFree;  // first byte after the descriptor's characters
  } rows[] = {
      {"format 4: 13 characters", 4, "", "0000000000042", 28, 476},
      {"format 5: the drive's own 30 characters", 5, name30.c_str(), name30, 62, 510},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    DefaultSettings();
    qel::ClearSerialRecord();
    g_mpSettings.SN_Format = r.format;
    g_mpSettings.CurrentSN = 42;
    Drive d(0xB3, "TH58-2G", 1);
    g_udiskSlots[0].handle = d.handle;
    std::strcpy(g_udiskSlots[0].name, r.deviceName);
    auto x = d.Make();
    x->totalSectors = 2000000;
    uint8_t page[8192];
    x->CreateCis(page);
    g_udiskSlots[0].handle = UDISK_NO_HANDLE;
    std::memset(g_udiskSlots[0].name, 0, sizeof g_udiskSlots[0].name);
    EXPECT_EQ(page[448], r.length);
    EXPECT_EQ(page[449], 3);
    for (size_t i = 0; i < r.text.size(); ++i) {
      EXPECT_EQ(page[450 + 2 * i], uint8_t(r.text[i])) << i;
      EXPECT_EQ(page[451 + 2 * i], 0) << i;
    }
    for (uint32_t at = r.firstFree; at < 498; ++at) EXPECT_EQ(page[at], 0) << at;
    EXPECT_EQ(page[std::max<uint32_t>(r.firstFree, 498)], 0xFF) << "the page's fill after the descriptor";
    EXPECT_NE(d.log.find("\tSN=" + r.text + "\r\n"), std::string::npos) << d.log;
    EXPECT_EQ(qel::LastSerial(), r.text);
  }
  qel::ClearSerialRecord();
}

TEST_F(K480Common, ClusterAlignment) {
  Drive d(0xB3, "TH58-2G", 1);
  auto drive = d.Make();
  drive->superPageSectors = 32;
  g_preformatOptions.ID12 = 40;
  EXPECT_EQ(drive->GetClusterAlignment(4000000), 8);
  g_preformatOptions.ID12 = 0;
  // A 1 GB volume without FAT32: root sector + 32 + cluster to a super page.
  const uint8_t a = drive->GetClusterAlignment(2097152);
  EXPECT_NE(d.log.find("---> Alignment=" + std::to_string(a)), std::string::npos);
  EXPECT_LT(a, 32);
  EXPECT_GT(a, 0);
}

// 2000000 sectors without FAT32: a FAT16 volume of 1999872 sectors, 976 MB,
// 32 sectors a cluster; 62480 clusters, so 245 sectors a FAT and the root
// at 1 + 2 x 245 = 491 (0x1EB). Below 2048 MB the root counts 32 more: 523,
// the first data sector 523 + 32 = 555, alignment 32 - 555 mod 32 = 21. The
// copy and LBA tests of a turbo-mode drive start at that data sector.
TEST_F(K480Common, ClusterAlignmentAndTheCopyTestStart) {
  struct Row {
    uint8_t turbo;
    uint32_t start;
  } rows[] = {{1, 555}, {0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(int(r.turbo));
    Drive d(0xB3, "TH58-2G", 1);
    auto drive = d.Make();
    drive->superPageSectors = 32;
    drive->turboMode = r.turbo;
    EXPECT_EQ(drive->GetClusterAlignment(2000000), 21);
    EXPECT_NE(d.log.find("\tRootSector=0x1EB,Sec/Cluster=32, SuperPage=32 ---> Alignment=21\r\n"),
              std::string::npos)
        << d.log;
    EXPECT_EQ(drive->copyTestStartLba, r.start);
  }
}

TEST_F(K480Common, FilterMasksSparseBytes) {
  Drive d(0xB3, "TH58-2G", 1);
  struct Row {
    int32_t mode;
    uint8_t in, out;
  } rows[] = {{1, 0x80, 0x00}, {1, 0xFF, 0xFF}, {1, 0x81, 0x00}, {1, 0x8F, 0x0F}, {2, 0x81, 0x00}, {1, 0xF1, 0xF0},
              {2, 0x07, 0x07}};
  for (const Row& r : rows) {
    auto drive = d.Make();
    drive->flashBlocks = 16;
    drive->goodBlocks = 9;
    drive->goodBlockMap[0] = r.in;
    drive->goodBlockMap[1] = 0xFF;
    drive->FilterDefectTable(r.mode);
    EXPECT_EQ(drive->goodBlockMap[0], r.out) << r.mode << " " << int(r.in);
    EXPECT_EQ(drive->goodBlockMap[1], 0xFF);
    EXPECT_EQ(drive->goodBlocks, 9) << "the filter leaves the count";
  }
}

TEST_F(K480Common, ErrorRecord) {
  std::vector<uint8_t> page(8192, 0xEE);
  const std::string log(7000, 'L');
  qel::k480::BuildErrorMsgPage(page.data(), 0, "Low Level Format DONE", log, "");
  const std::string first(reinterpret_cast<const char*>(page.data()));
  EXPECT_EQ(first.rfind("QEL_MP(V2.173) ", 0), 0u);
  EXPECT_NE(first.find(", ### Err:0 Low Level Format DONE ###"), std::string::npos);
  EXPECT_EQ(page[128], 'L');
  EXPECT_EQ(page[128 + 5999], 'L');
  for (int i = 6128; i < 8192; ++i) ASSERT_EQ(page[size_t(i)], 0) << i;

  // Before the boot blocks exist nothing reaches the flash.
  IspFile isp;
  Drive d(0xB3, "TH58-2G", 1);
  auto drive = d.Make();
  ASSERT_TRUE(drive->DownloadMpIsp(0));
  const uint64_t programs = d.fw->Nand().Counters().sectorPrograms;
  EXPECT_EQ(drive->StoreErrorMsg(3, "Not supported Flash"), 1);
  EXPECT_EQ(drive->errorCode, 3);
  EXPECT_EQ(d.log, "\t### Error: Not supported Flash ###\r\n");
  EXPECT_EQ(d.fw->Nand().Counters().sectorPrograms, programs);
}

TEST_F(K480Common, ProducedSystemAreaAsTheFirmwareReadsIt) {
  IspFile isp;
  g_mpSettings.HID_Enable = 1;
  Drive d(0xB4, "TH58-2G", 1);
  auto drive = d.Make();
  ASSERT_EQ(drive->Format(), 1) << d.log;
  const sim::K480BootResult b = d.fw->BootResult();
  ASSERT_TRUE(b.booted) << b.failure;
  std::vector<uint8_t> data, spare;
  // The partner's boot page names itself in both address fields.
  ASSERT_TRUE(d.fw->RawPage(0, b.partnerBlock / 128, 0, &data, &spare));
  EXPECT_EQ(qel::GetBE32(data.data() + 12), b.partnerBlock);
  EXPECT_EQ(qel::GetBE32(data.data() + 16), b.partnerBlock);
  const uint8_t* h = b.header.data();
  EXPECT_EQ(qel::GetBE32(h + 12), b.bootBlock);
  EXPECT_EQ(h[6], 0x12);
  EXPECT_EQ(h[20], 39);  // slot 20
  EXPECT_EQ(h[26], 41);
  EXPECT_EQ(h[27], 43);
  EXPECT_EQ(h[41], 45);
  EXPECT_EQ(h[42], 47) << "HID page named with HID_Enable";
  EXPECT_EQ(h[35], 0x2B);
  EXPECT_EQ(h[40], 50);
  EXPECT_EQ(h[43], 20);
  EXPECT_EQ(h[48], 7);  // zone-table page 0 = slot 4
  // Chip 0xB4: byte 4095 of ISP part 1 names the extra part's page (slot 25 = 49).
  ASSERT_TRUE(d.fw->RawPage(0, b.bootBlock / 128, 39, &data, &spare));
  EXPECT_EQ(data[4095], 49);
  // The extra ISP part and the HID part are in both blocks.
  for (uint32_t blk : {b.bootBlock / 128, b.partnerBlock / 128}) {
    ASSERT_TRUE(d.fw->RawPage(0, blk, 49, &data, &spare));
    EXPECT_EQ(spare[0], 0xFC);
    ASSERT_TRUE(d.fw->RawPage(0, blk, 47, &data, &spare));
    EXPECT_EQ(spare[0], 0xFC);
  }
  // The defect signature carries the Defect Table's page address.
  ASSERT_TRUE(d.fw->RawPage(0, b.bootBlock / 128, 59, &data, &spare));
  EXPECT_EQ(0, std::memcmp(data.data(), "VD T291 DEFECT!!", 16));
  EXPECT_EQ(qel::GetBE32(data.data() + 16), drive->defectTableBlock);
  EXPECT_EQ(0, std::memcmp(data.data() + 64, data.data(), 64));
  // The error record at slot 40 of the first boot block.
  ASSERT_TRUE(d.fw->RawPage(0, b.bootBlock / 128, 79, &data, &spare));
  EXPECT_NE(std::string(reinterpret_cast<const char*>(data.data())).find("### Err:0 Low Level Format DONE ###"),
            std::string::npos);
}

// Header byte 35 and the HID page byte 42 in both HID modes, and the log
// line that shows them (feature flags 0x54: bits 2 and 6, and the string
// descriptors).
TEST_F(K480Common, BootHeaderHidBytes) {
  struct Row {
    int32_t hid;
    uint8_t byte35, byte42;
    const char* line;
  } rows[] = {
      {0, 0x0B, 0, "\tSpecial FE Config = 54-0B-00\r\n"},
      {1, 0x2B, 47, "\tSpecial FE Config = 54-2B-00\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hid);
    DefaultSettings();
    IspFile isp;
    g_mpSettings.HID_Enable = r.hid;
    Drive d(0xB4, "TH58-2G", 1);
    ASSERT_EQ(d.Make()->Format(), 1) << d.log;
    const sim::K480BootResult b = d.fw->BootResult();
    ASSERT_TRUE(b.booted) << b.failure;
    EXPECT_EQ(b.header[35], r.byte35);
    EXPECT_EQ(b.header[42], r.byte42);
    EXPECT_NE(d.log.find(r.line), std::string::npos) << d.log;
  }
}

// Header byte 10, the CE mode the controller boots with: ID0 code 0 takes it
// from the CE count (8 below four, 0 for four to seven, 1 for eight); the
// other codes name it.
TEST_F(K480Common, BootHeaderCeModeByte) {
  struct Row {
    uint8_t id0;
    uint32_t ce;
    uint8_t byte10;
  } rows[] = {
      {0, 3, 8}, {0, 4, 0}, {0, 7, 0}, {0, 8, 1}, {3, 1, 3}, {4, 1, 0}, {5, 1, 8}, {6, 1, 4}, {7, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "ID0 " << int(r.id0) << ", " << r.ce << " CEs");
    DefaultSettings();
    IspFile isp;
    g_preformatOptions.ID0 = r.id0;
    Drive d(0xB3, "TH58-2G", r.ce);
    auto drive = d.Make();
    ASSERT_TRUE(drive->DownloadMpIsp(0));
    ASSERT_EQ(drive->CheckFlash(0), 1) << d.log;
    ASSERT_EQ(drive->ceCount, r.ce);
    CBlockAllocator a(0, drive->dieRanges[0][0], drive->dieRanges[0][1], drive->dieRanges[1][0],
                      drive->dieRanges[1][1], uint32_t(drive->mapRowBytes), 0);
    for (uint32_t c = 0; c < r.ce; ++c) {
      std::memset(drive->MapRow(int(c)), 0xFF, size_t(drive->mapRowBytes));
      a.LoadZone(int(c), drive->MapRow(int(c)));
    }
    a.MarkBlockUsed(0, 0);
    ASSERT_EQ(drive->AllocateBootBlocks(a), 1) << d.log;
    uint8_t record[BOOT_HEADER_SIZE];
    drive->bootHeader.Serialize(record);
    EXPECT_EQ(record[10], r.byte10);
  }
}

TEST_F(K480Common, BootCheckFindsTheEarlierProduction) {
  IspFile isp;
  Drive blank(0xB3, "TH58-2G", 1);
  auto b = blank.Make();
  ASSERT_TRUE(b->DownloadMpIsp(0));
  ASSERT_TRUE(b->CheckFlash(0));
  EXPECT_EQ(b->CheckBoot(1), 0);
  EXPECT_NE(blank.log.find("\t--> ROOT is not found\r\n"), std::string::npos);
  blank.log.clear();
  EXPECT_EQ(b->CheckBoot(0), 0);
  EXPECT_EQ(blank.log, "") << "the card-information probe logs nothing";
}

TEST_F(K480Common, ScanKeepsEachBlocksOwnVerdictWhereADieStartsOffAByte) {
  IspFile isp;
  // SD-4G: the second die starts at block 2074, inside map byte 259.
  Drive d(0xB3, "SD-4G", 1, {{0, 2073}, {0, 2075}, {0, 2077}, {0, 100}});
  auto drive = d.Make();
  ASSERT_TRUE(drive->DownloadMpIsp(0));
  ASSERT_TRUE(drive->CheckFlash(0));
  ASSERT_TRUE(drive->ScanAll());
  for (uint32_t blk : {2072u, 2074u, 2076u, 2078u, 99u, 101u}) EXPECT_TRUE(drive->MapBlockGood(0, blk)) << blk;
  for (uint32_t blk : {2073u, 2075u, 2077u, 100u}) EXPECT_FALSE(drive->MapBlockGood(0, blk)) << blk;
  EXPECT_EQ(drive->goodBlocks, 4148 - 4);
  EXPECT_EQ(drive->maxBadPerPlane, 2);  // die 2: blocks 2075 and 2077 on the odd plane
  EXPECT_NE(d.log.find("\t\tOriginal Defect Block - 0:1:0x081B\r\n"), std::string::npos);
}

// The block lists of the batch scan and erase on a CE of 2084 blocks: its
// last run is blocks 2048-2083 (n = 36). A scan names every block of a run
// in ceil(n/8) bytes of 0xFF; an erase names the good blocks in floor(n/8)
// bytes of the map (block 2050 is factory-bad).
TEST_F(K480Common, ScanAndEraseBlockListsOfARun) {
  IspFile isp;
  std::vector<std::vector<uint8_t>> sent;
  auto tap = std::make_shared<CommandTap>([&](const sim::Command& cmd) {
    if (cmd.cdb[0] == 0xFF && cmd.cdb[1] == 0x28 && cmd.data && cmd.length == 2048)
      sent.emplace_back(cmd.data, cmd.data + 2048);
  });
  Drive d(0xB3, "TH58-2G", 1, {{0, 2050}}, 0, tap);
  auto drive = d.Make();
  ASSERT_TRUE(drive->DownloadMpIsp(0));
  ASSERT_TRUE(drive->CheckFlash(0));
  ASSERT_TRUE(drive->ScanAll()) << d.log;
  ASSERT_TRUE(drive->SafeErase()) << d.log;
  EXPECT_FALSE(drive->MapBlockGood(0, 2050));
  struct Row {
    const char* what;
    uint8_t op;  // byte 0: 1 scan, 0 erase
    uint16_t first, n;
    std::vector<uint8_t> list;  // from byte 1024; every later byte is 0
  } rows[] = {
      {"scan of a whole run", 1, 0, 256, std::vector<uint8_t>(32, 0xFF)},
      {"scan of the last run", 1, 2048, 36, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"erase of a whole run", 0, 0, 256, std::vector<uint8_t>(32, 0xFF)},
      {"erase of the last run", 0, 2048, 36, {0xFB, 0xFF, 0xFF, 0xFF}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::vector<uint8_t>* block = nullptr;
    for (const auto& s : sent)
      if (s[0] == r.op && qel::GetBE16(s.data() + 4) == r.first) block = &s;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(qel::GetBE16(block->data() + 2), r.n);
    const std::vector<uint8_t> list(block->begin() + 1024, block->begin() + 1024 + long(r.list.size()));
    EXPECT_EQ(list, r.list);
    for (size_t at = 1024 + r.list.size(); at < 2048; ++at) ASSERT_EQ((*block)[at], 0) << at;
  }
}

TEST_F(K480Common, BigDieCountsPlanesInPairs) {
  IspFile isp;
  Drive d(0xB3, "TH58-4G", 1, {{0, 1300}, {0, 1302}, {0, 1304}});
  auto drive = d.Make();
  ASSERT_TRUE(drive->DownloadMpIsp(0));
  ASSERT_TRUE(drive->CheckFlash(0));
  ASSERT_TRUE(drive->ScanAll());
  EXPECT_NE(d.log.find("\t\t---> Max Bad of Plane (2,0)\r\n"), std::string::npos) << d.log;
}

TEST_F(K480Common, SortingBoardTableReplacesTheScan) {
  IspFile isp;
  Drive d(0xB3, "TH58-2G", 2);
  // The grading equipment's table on each CE: page 1 of block 130.
  for (uint32_t ce = 0; ce < 2; ++ce) {
    std::vector<uint8_t> data(8192, 0xFF), spare(1024, 0xFF);
    std::memcpy(data.data() + 64 * 3, "VD T290 SORTING ", 16);
    data[18] = 3;
    std::memset(data.data() + 2048, 0xFF, 1024);
    data[2048 + 500 / 8] = uint8_t(~(1u << (500 % 8)));  // block 500 downgraded
    ASSERT_EQ(d.fw->Nand().ProgramSectors({ce, 130, 1}, 0, 16, data.data(), spare.data()), sim::NandResult::Ok);
  }
  g_preformatOptions.ID44 = 1;
  auto drive = d.Make();
  ASSERT_TRUE(drive->DownloadMpIsp(0));
  ASSERT_TRUE(drive->CheckFlash(0));
  ASSERT_EQ(drive->SearchSortingBoardTable(), 1) << d.log;
  EXPECT_NE(d.log.find("\t--> Found at CE0-(0082-1:3)\r\n"), std::string::npos) << d.log;
  EXPECT_NE(d.log.find("\t--> Found at CE1-(0082-1:3)\r\n"), std::string::npos);
  for (int ce = 0; ce < 2; ++ce) {
    EXPECT_FALSE(drive->MapBlockGood(ce, 500));
    EXPECT_FALSE(drive->MapBlockGood(ce, 130)) << "the table's own block is not used";
  }
  EXPECT_EQ(drive->goodBlocks, 4168 - 4);
  // Eight sorted packages on two CEs leave no group: no division by zero.
  auto wrong = d.Make();
  ASSERT_TRUE(wrong->CheckFlash(0));
  g_mpSettings.SortFlash = 0;
  {
    std::vector<uint8_t> data(8192, 0xFF), spare(1024, 0xFF);
    std::memcpy(data.data(), "VD T290 SORTING ", 16);
    data[18] = 0;
    ASSERT_EQ(d.fw->Nand().ProgramSectors({0, 2, 0}, 0, 16, data.data(), spare.data()), sim::NandResult::Ok);
  }
  d.log.clear();
  EXPECT_EQ(wrong->SearchSortingBoardTable(), 0);
  EXPECT_NE(d.log.find("\tWrong # of sorted flash - 0\r\n"), std::string::npos) << d.log;
}

// The relink and interleave builds of the MP code run the batch scan and
// erase with the bytes of the flash's row only: the block as the row gives
// it is taken, and any one of bytes 0, 6, 9, 11, 13 and 14 changed is not.
TEST_F(K480Common, BatchParametersOfTheRelinkAndInterleaveCode) {
  struct Row {
    const char* name;
    sim::K480CodeForm form;
    const char* part;
    uint8_t bytes[16];  // bytes 0-15 of the block; 1-5 are set below
  };
  const Row rows[] = {
      // Toshiba flash, 8 KB pages, 128 pages a block.
      {"relink form, scan", sim::K480CodeForm::Relink, "TH58-2G",
       {1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0xFF, 0, 127, 128}},
      {"relink form, re-scan", sim::K480CodeForm::Relink, "TH58-2G",
       {2, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0xFF, 8, 127, 128}},
      {"relink form, erase", sim::K480CodeForm::Relink, "TH58-2G",
       {0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0xFF, 0, 127, 128}},
      // Micron flash, 4 KB pages: wired by FF 71 with interleave byte 8.
      {"interleave form, scan", sim::K480CodeForm::Interleave, "MT-2G-128",
       {2, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0xFF, 0xFF, 4, 0xFF, 128}},
      {"interleave form, erase", sim::K480CodeForm::Interleave, "MT-2G-128",
       {0, 0, 0, 0, 0, 0, 8, 0, 0, 16, 0, 1, 0xFF, 0, 127, 128}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::K480IspFileOptions o;
    o.form = row.form;
    IspFile isp(o);
    Drive d(0xB3, row.part, 1);
    auto drive = d.Make();
    ASSERT_TRUE(drive->DownloadMpIsp(0));
    if (row.form == sim::K480CodeForm::Interleave) {
      CommandBlock wiring = CommandBlock::Vendor(0x71);
      wiring[2] = 8;
      wiring[3] = 64;
      wiring[4] = 1;
      ASSERT_EQ(drive->SendCommand(wiring, nullptr, 0, DATA_NONE), 1);
    }
    auto send = [&](const uint8_t* bytes) {
      std::vector<uint8_t> block(2048, 0);
      std::memcpy(block.data(), bytes, 16);
      block[3] = 8;    // eight blocks
      block[5] = 100;  // from block 100
      block[1024] = 0xFF;
      return drive->SendCommand(CommandBlock::Vendor(0x28), block.data(), 2048, DATA_OUT);
    };
    EXPECT_EQ(send(row.bytes), 1);
    for (int at : {0, 6, 9, 11, 13, 14}) {
      uint8_t changed[16];
      std::memcpy(changed, row.bytes, 16);
      changed[at] ^= 1;
      EXPECT_EQ(send(changed), 0) << "byte " << at;
    }
  }
}

// The block list of a batch scan or erase, as the controller takes it: a
// scan names every block of its run in ceil(n/8) bytes of 0xFF, an erase
// the good blocks in floor(n/8) bytes of the map, so that the blocks of a
// last partial byte are in no erase list. A run of 36 blocks from 100.
TEST_F(K480Common, BlockListsOfABatchRunTheControllerTakes) {
  struct Row {
    const char* name;
    uint8_t op;                 // byte 0: 1 scan, 0 erase
    std::vector<uint8_t> list;  // from byte 1024
    int taken;
  } rows[] = {
      {"scan of the whole run", 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1},
      {"scan that leaves out the last blocks", 1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0},
      {"scan that leaves out a block", 1, {0xFB, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {"erase of the good blocks of the whole bytes", 0, {0xFB, 0xFF, 0xFF, 0xFF}, 1},
      {"erase that names a block of the partial byte", 0, {0xFF, 0xFF, 0xFF, 0xFF, 0x08}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IspFile isp;
    Drive d(0xB3, "TH58-2G", 1);
    auto drive = d.Make();
    ASSERT_TRUE(drive->DownloadMpIsp(0));
    std::vector<uint8_t> block(2048, 0);
    const uint8_t scan[16] = {1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0xFF, 0, 127, 128};
    const uint8_t erase[16] = {0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0xFF, 0, 127, 128};
    std::memcpy(block.data(), row.op ? scan : erase, 16);
    qel::PutBE16(block.data() + 2, 36);
    qel::PutBE16(block.data() + 4, 100);
    std::copy(row.list.begin(), row.list.end(), block.begin() + 1024);
    EXPECT_EQ(drive->SendCommand(CommandBlock::Vendor(0x28), block.data(), 2048, DATA_OUT), row.taken);
  }
}

// Tables that cover groups of CEs: four CEs, two sorted packages (byte 18
// below 3 on CE 0's table): a group is two CEs, and the tables on CEs 0 and
// 2 fill two rows each; a group without its table is not found.
TEST_F(K480Common, SortingBoardTablesOfCeGroups) {
  for (bool secondTable : {true, false}) {
    SCOPED_TRACE(secondTable ? "both groups" : "no table for CEs 2 and 3");
    DefaultSettings();
    IspFile isp;
    Drive d(0xB3, "TH58-2G", 4);
    for (uint32_t ce : {0u, 2u}) {
      if (ce == 2 && !secondTable) continue;
      std::vector<uint8_t> data(8192, 0xFF), spare(1024, 0xFF);
      std::memcpy(data.data(), "VD T290 SORTING ", 16);
      data[18] = 0;
      // Rows of 1024 bytes: the group's first CE loses block 600, its
      // second CE block 601 + ce.
      uint8_t* first = data.data() + 2048;
      uint8_t* second = first + 1024;
      first[600 / 8] = uint8_t(~(1u << (600 % 8)));
      second[(601 + ce) / 8] = uint8_t(~(1u << ((601 + ce) % 8)));
      ASSERT_EQ(d.fw->Nand().ProgramSectors({ce, 150, 0}, 0, 16, data.data(), spare.data()), sim::NandResult::Ok);
    }
    g_mpSettings.SortFlash = 2;
    auto drive = d.Make();
    ASSERT_TRUE(drive->DownloadMpIsp(0));
    ASSERT_TRUE(drive->CheckFlash(0));
    if (!secondTable) {
      EXPECT_EQ(drive->SearchSortingBoardTable(), 0);
      EXPECT_NE(d.log.find("\t--> Found at CE0-(0096-0:0)\r\n"), std::string::npos) << d.log;
      EXPECT_NE(d.log.find("\t--> Not Found\r\n"), std::string::npos) << d.log;
      continue;
    }
    ASSERT_EQ(drive->SearchSortingBoardTable(), 1) << d.log;
    EXPECT_NE(d.log.find("\t--> Found at CE0-(0096-0:0)\r\n"), std::string::npos) << d.log;
    EXPECT_NE(d.log.find("\t--> Found at CE2-(0096-0:0)\r\n"), std::string::npos) << d.log;
    EXPECT_EQ(d.log.find("Found at CE1"), std::string::npos);
    EXPECT_FALSE(drive->MapBlockGood(0, 600));
    EXPECT_FALSE(drive->MapBlockGood(1, 601));
    EXPECT_FALSE(drive->MapBlockGood(2, 600));
    EXPECT_FALSE(drive->MapBlockGood(3, 603));
    EXPECT_TRUE(drive->MapBlockGood(1, 600));
    EXPECT_TRUE(drive->MapBlockGood(3, 601));
    EXPECT_FALSE(drive->MapBlockGood(0, 150)) << "the table's own block";
    EXPECT_FALSE(drive->MapBlockGood(2, 150));
    EXPECT_TRUE(drive->MapBlockGood(1, 150)) << "a CE whose rows came from another CE's table";
    // Four map blocks and two table blocks.
    EXPECT_EQ(drive->goodBlocks, 4 * 2084 - 6);
    EXPECT_NE(d.log.find("\tDefect Table shows 8330 Good blocks, 6 Bad blocks\r\n"), std::string::npos) << d.log;
  }
}

// One sorted package for all CEs: the table on CE 0 carries a row for each
// of them from byte 2048 on. Six rows of 1024 bytes fill the page to its
// end; eight do not fit, and the table is not taken (the Format stops with
// 70 rather than produce CEs 6 and 7 without a map).
TEST_F(K480Common, SortingBoardTableHoldsTheRowsOfItsGroup) {
  struct Row {
    uint32_t ces;
    int found;
  } rows[] = {{6, 1}, {8, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ces);
    DefaultSettings();
    IspFile isp;
    Drive d(0xB3, "TH58-2G", r.ces);
    std::vector<uint8_t> data(8192, 0xFF), spare(1024, 0xFF);
    std::memcpy(data.data(), "VD T290 SORTING ", 16);
    data[18] = 0;
    for (uint32_t ce = 0; ce < 6; ++ce) {
      const uint32_t b = 600 + ce;
      data[2048 + 1024 * ce + b / 8] = uint8_t(~(1u << (b % 8)));
    }
    ASSERT_EQ(d.fw->Nand().ProgramSectors({0, 150, 0}, 0, 16, data.data(), spare.data()), sim::NandResult::Ok);
    g_preformatOptions.ID44 = 1;
    auto drive = d.Make();
    if (r.found) {
      ASSERT_TRUE(drive->DownloadMpIsp(0));
      ASSERT_TRUE(drive->CheckFlash(0));
      ASSERT_EQ(drive->SearchSortingBoardTable(), 1) << d.log;
      for (uint32_t ce = 0; ce < 6; ++ce) {
        EXPECT_FALSE(drive->MapBlockGood(int(ce), 600 + ce)) << ce;
        EXPECT_TRUE(drive->MapBlockGood(int(ce), 599)) << ce;
      }
      EXPECT_EQ(drive->goodBlocks, 6 * 2084 - 7);
      continue;
    }
    EXPECT_EQ(drive->Format(), 0);
    EXPECT_EQ(drive->errorCode, RESULT_NO_DOWNGRADE_TABLE);
    EXPECT_NE(d.log.find("\tWrong # of sorted flash - 1\r\n\t--> Not Found\r\n"), std::string::npos) << d.log;
    EXPECT_NE(d.log.find("\t### Error: Downgrade Defect Table not found ###\r\n"), std::string::npos) << d.log;
    EXPECT_EQ(d.log.find("Found at CE0"), std::string::npos);
  }
}

}  // namespace

namespace {
using namespace k480test;

TEST(K480Turbo, VersionTextAndOptionBitsDecideTheTurboMode) {
  DefaultSettings();
  struct Row {
    uint8_t chip, options;
    const char* version;
    int result, turbo, capable;
  } rows[] = {
      {0xB0, 0, "1A1C", 1, 1, 1},    // 0x1A1 inside 0x172..0x1C9
      {0xB0, 0, "1C9", 1, 1, 1},
      {0xB0, 0, "1CA", 1, 0, 1},
      {0xB0, 0, "171", 1, 0, 1},
      {0xB0, 0, "12", 1, 0, 1},      // too short: no turbo, no failure
      {0xB4, 0x10, "21AB1", 0, 0, 1},  // code text 1AB1: option bit 4 refuses
      {0xB4, 0x00, "21AB1", 1, 1, 1},
      {0xB3, 0x20, "21AB2", 0, 0, 1},  // fourth character 2: option bit 5
      {0xB3, 0x10, "21AB2", 1, 1, 1},
      {0xB3, 0x00, "22AB1", 1, 0, 1},  // code text not starting with 1
      {0xB3, 0x00, "1234", 1, 0, 1},   // shorter than five for this chip
      {0xB3, 0x00, "12348", 1, 0, 0},  // fifth character 8: not turbo-capable
      {0xB1, 0x00, "12348", 1, 0, 1},  // 0xB0 and 0xB1 always are
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.version) + " chip " + std::to_string(r.chip));
    CopyText(g_mpSettings.IspVersion, sizeof g_mpSettings.IspVersion, r.version);
    Drive d(r.chip, "TH58-2G", 1);
    auto drive = d.Make();
    drive->asicOptions = r.options;
    uint8_t turbo = 9;
    EXPECT_EQ(drive->CheckTurboMode(&turbo), r.result);
    EXPECT_EQ(turbo, r.turbo);
    EXPECT_EQ(drive->IsTurboCapable(), r.capable);
  }
  DefaultSettings();
}

}  // namespace

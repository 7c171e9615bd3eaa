// The card-information read-back and the configuration-page rewrite against
// simulated K480-family drives: what a production wrote must come back, a
// rewritten page must be what the controller boots with, and drives that
// were never produced (or are of another family) must say so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "controllers/k480_boot_header.h"
#include "settings/byte_order.h"
#include "drive/card_readback.h"
#include "drive/device_table.h"
#include "drive/disk_commands.h"
#include "drive/partition.h"
#include "drive/vd_drive.h"
#include "tests/controllers/k480_fixture.h"

namespace {
using namespace k480test;

class K480CardReadback : public ::testing::Test {
 protected:
  void SetUp() override {
    DefaultSettings();
    g_cardInfoLog.clear();
  }
  void TearDown() override {
    DefaultSettings();
    SetBootConfigUpdater(nullptr);
  }

  // A produced drive with its logical unit laid out the way the worker lays
  // it out (the boot configuration included).
  void Produce(Drive& d, uint8_t chip) {
    d.log = "\tINI_File_Name:SETTING_A.INI \r\n";
    auto drive = d.Make();
    ASSERT_EQ(drive->Format(), 1) << d.log;
    const uint32_t total = udisk_GetCapacity(d.handle, chip);
    ASSERT_GT(total, 100000u);
    std::strcpy(g_mpSettings.DOS_Volume, "CARDDISK");
    CVDDrive v(d.handle);
    v.asicCode = chip;
    std::string log;
    v.logText = &log;
    ASSERT_EQ(v.CreatePartition(total, 0, "", "", "", 0, 128, "", "", ""), 1) << log << " error " << v.partitionError;
  }

  static MpSelfRecord PlainClassRecord() {
    MpSelfRecord r;
    r.kind = 0;
    r.bootPageOffset = CK480Byte::kPageMap[K480_SLOT_BOOT];
    r.mpSelfOffset = CK480Byte::kPageMap[K480_SLOT_ERROR_MSG];
    return r;
  }
};

TEST_F(K480CardReadback, ProducedDriveComesBackWhole) {
  for (uint8_t chip : {uint8_t(0xB3), uint8_t(0xB4)}) {
    SCOPED_TRACE(int(chip));
    DefaultSettings();
    g_mpSettings.VID = 0x13FE;
    g_mpSettings.PID = 0x1F00;
    IspFile isp;
    Drive d(chip, "TH58-2G", 1);
    Produce(d, chip);
    ASSERT_TRUE(d.fw->Booted()) << d.fw->BootResult().failure;

    g_cardInfoLog.clear();
    MpSelfRecord r = PlainClassRecord();
    ASSERT_EQ(udisk_ReadMpSelfInfo(d.handle, &r), 1) << g_cardInfoLog;
    EXPECT_EQ(r.chipCode, chip);
    EXPECT_STREQ(r.toolVersion, "V2.173");
    EXPECT_EQ(std::strlen(r.formatDate), 10u) << r.formatDate;
    EXPECT_EQ(std::strlen(r.formatTime), 8u) << r.formatTime;
    EXPECT_STREQ(r.iniFileName, "SETTING_A.INI");
    EXPECT_EQ(r.vid[0], 0x13);
    EXPECT_EQ(r.vid[1], 0xFE);
    EXPECT_EQ(r.pid[0], 0x1F);
    EXPECT_EQ(r.pid[1], 0x00);
    EXPECT_STREQ(r.vendorName, "VEXAL   ");
    EXPECT_STREQ(r.productName, "FLASH DISK      ");
    char serial[31];
    ASSERT_EQ(udisk_GetUsbSerial(d.handle, serial), 1);
    EXPECT_STREQ(r.usbSerial, serial);
    EXPECT_GT(std::strlen(r.usbSerial), 0u);
    EXPECT_EQ(std::string(r.volumeLabel, 8), "CARDDISK");
    EXPECT_EQ(r.ceCount, 1);
    EXPECT_EQ(r.flashIds[0][1], 0x98);
    EXPECT_EQ(std::memcmp(r.bootPage, "\x5A\xA5\xA5\x5A", 4), 0);
    // The data area of the volume, in whole clusters, inside the drive.
    const uint32_t capacity = udisk_GetCapacity(d.handle, chip);
    EXPECT_GT(r.dataAreaSectors, capacity - capacity / 50);
    EXPECT_LE(r.dataAreaSectors, capacity);
    EXPECT_NE(g_cardInfoLog.find(" Found boot block at (0x"), std::string::npos) << g_cardInfoLog;
    EXPECT_NE(g_cardInfoLog.find("  CE-0, Flash ID=98-D5-94-32-76-54-0A\r\n"), std::string::npos) << g_cardInfoLog;
    // The read-back leaves the drive serving its disk.
    EXPECT_TRUE(d.fw->Booted());
    EXPECT_EQ(udisk_GetCapacity(d.handle, chip), capacity);
  }
}

// Chip codes 0xB4 and up get their configuration page rewritten after the
// units are laid out: a drive passes only when the controller boots with
// the new page.
TEST_F(K480CardReadback, RewrittenConfigurationPageIsWhatTheControllerBootsWith) {
  IspFile isp;
  Drive d(0xB4, "TH58-2G", 1);
  auto drive = d.Make();
  ASSERT_EQ(drive->Format(), 1) << d.log;
  const uint32_t total = udisk_GetCapacity(d.handle, 0xB4);
  // The setting's identity now differs from what the low-level format wrote.
  std::memcpy(g_mpSettings.VENDOR_NAME, "NEWVEND ", 8);
  g_mpSettings.VID = 0x0951;
  g_mpSettings.PID = 0x1643;
  CVDDrive v(d.handle);
  v.asicCode = 0xB4;
  ASSERT_EQ(v.CreatePartition(total, 0, "", "", "", 0, 128, "", "", ""), 1) << v.partitionError;
  ASSERT_TRUE(d.fw->Booted()) << d.fw->BootResult().failure;
  const std::vector<uint8_t> cis = d.fw->BootResult().cis;
  EXPECT_EQ(qel::GetBE16(cis.data() + BOOTCFG_VID), 0x0951);
  EXPECT_EQ(qel::GetBE16(cis.data() + BOOTCFG_PID), 0x1643);
  EXPECT_EQ(cis[BOOTCFG_MANUFACTURER], 16) << "NEWVEND: 7 characters";
  uint8_t inquiry[36] = {};
  ASSERT_EQ(udisk_Inquiry(d.handle, inquiry, sizeof inquiry), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry) + 8, 8), "NEWVEND ");
  EXPECT_EQ(udisk_GetCapacity(d.handle, 0xB4), total) << "one unit: the sizes stay";
  // The serial number the format wrote survives the rewrite.
  char serial[31];
  ASSERT_EQ(udisk_GetUsbSerial(d.handle, serial), 1);
  EXPECT_GT(std::strlen(serial), 0u);
}

TEST_F(K480CardReadback, DrivesThatCannotBeRead) {
  struct Case {
    const char* name;
    uint8_t chip;
    bool produced;
    bool format;  // a FAT volume on the produced drive
    const char* lines;
  };
  const Case cases[] = {
      {"another family", 0xA0, false, false, " FW version:0xA0\r\n ### Error: No support FW version\r\n"},
      {"never produced", 0xB3, false, false,
       " FW version:0xB3\r\n  CE-0, Flash ID=98-D5-94-32-76-54-0A\r\n ### Error: No found boot block (non-MPed disk)\r\n"},
      {"produced without a volume", 0xB3, true, false, " ### Error: Read MBR\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    IspFile isp;
    Drive d(c.chip, "TH58-2G", 1);
    if (c.produced) {
      auto drive = d.Make();
      ASSERT_EQ(drive->Format(), 1) << d.log;
    }
    g_cardInfoLog.clear();
    MpSelfRecord r = PlainClassRecord();
    EXPECT_EQ(udisk_ReadMpSelfInfo(d.handle, &r), 0);
    if (c.produced) {
      EXPECT_NE(g_cardInfoLog.find(c.lines), std::string::npos) << g_cardInfoLog;
    } else {
      EXPECT_EQ(g_cardInfoLog, c.lines);
    }
  }
}

// A failed page command ends the read-back or the rewrite with 0 at once:
// no vendor-mode-off command follows it.
TEST_F(K480CardReadback, AFailedPageCommandEndsWithoutAnotherCommandToVendorMode) {
  struct Case {
    const char* name;
    uint8_t sub;  // FF xx of the failing command
    bool rewrite;
  };
  const Case cases[] = {
      {"stored-area read of the rewrite", 0x25, true},
      {"block erase of the rewrite", 0x26, true},
      {"page write of the rewrite", 0x24, true},
      {"stored-area read of the read-back", 0x25, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSettings();
    IspFile isp;
    Drive d(0xB4, "TH58-2G", 1);
    {
      auto drive = d.Make();
      ASSERT_EQ(drive->Format(), 1) << d.log;
    }
    sim::FaultRule fault;
    fault.opcode = 0xFF;
    fault.sub = c.sub;
    MpSelfRecord r = PlainClassRecord();
    if (!c.rewrite) {
      // The stored area's 128 pages are the last page reads of a clean
      // read-back; the fourth of them fails.
      d.dut->ClearTrace();
      udisk_ReadMpSelfInfo(d.handle, &r);
      uint32_t reads = 0;
      for (const sim::TraceEntry& t : d.dut->Trace()) reads += t.cdb[0] == 0xFF && t.cdb[1] == 0x25;
      ASSERT_GT(reads, 128u);
      fault.skip = reads - 128 + 3;
    }
    d.dut->ClearTrace();
    d.dut->AddFault(fault);
    BootConfigFigures f;
    f.lun0PlusReserve = 100000;
    EXPECT_EQ(c.rewrite ? udisk_UpdateBootConfig(d.handle, f) : udisk_ReadMpSelfInfo(d.handle, &r), 0);
    const std::vector<sim::TraceEntry> trace = d.dut->Trace();
    const auto failed = std::find_if(trace.begin(), trace.end(), [](const sim::TraceEntry& t) { return t.faulted; });
    ASSERT_NE(failed, trace.end());
    EXPECT_TRUE(std::none_of(failed, trace.end(), [](const sim::TraceEntry& t) {
      return t.cdb[0] == 0xFF && t.cdb[1] == 0x2B;
    }));
  }
}

TEST_F(K480CardReadback, UpdateRefusesDrivesWithoutABootedSystemArea) {
  IspFile isp;
  Drive d(0xB4, "TH58-2G", 1);
  BootConfigFigures f;
  f.lun0PlusReserve = 100000;
  EXPECT_EQ(udisk_UpdateBootConfig(d.handle, f), 0);
  // Without the MP code nothing answers the page commands.
  Drive produced(0xB5, "TH58-2G", 1);
  {
    auto drive = produced.Make();
    ASSERT_EQ(drive->Format(), 1) << produced.log;
  }
  g_mpSettings.IspCode[0] = '\0';
  EXPECT_EQ(udisk_UpdateBootConfig(produced.handle, f), 0);
}

}  // namespace

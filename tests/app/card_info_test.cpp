// The card-information command: the lines of a drive read back, and the
// command over a production line's drives after a run (K480-family drives
// of chip codes 0xB4 and up among them, which need their configuration page
// rewritten to pass at all).
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/card_info.h"
#include "app/run/counters.h"
#include "sim/firmware_registry.h"
#include "sim/k480_firmware.h"
#include "sim/k480_isp_image.h"
#include "support/run_rig.h"

namespace {

using qeltest::ByteBusDrive;
using qeltest::RigText;
using qeltest::RunRig;
using qel::cardinfo::ClassFigures;

MpSelfRecord Record() {
  MpSelfRecord r;
  r.chipCode = 0xB4;
  std::strcpy(r.toolVersion, "V2.173");
  std::strcpy(r.iniFileName, "SET.INI");
  std::strcpy(r.formatDate, "2024-01-02");
  std::strcpy(r.formatTime, "03:04:05");
  const uint8_t id[9] = {0x00, 0x98, 0xD7, 0x98, 0xB2, 0x76, 0x55, 0x09, 0x04};
  std::memcpy(r.flashIds[0], id, 9);
  std::memcpy(r.flashIds[1], id, 9);
  r.ceCount = 2;
  r.vid[0] = 0x13, r.vid[1] = 0xFE, r.pid[0] = 0x1F, r.pid[1] = 0x00;
  std::strcpy(r.vendorName, "QELTEST ");
  std::strcpy(r.productName, "RUN DRIVE       ");
  std::strcpy(r.usbSerial, "0000000101");
  std::strcpy(r.volumeLabel, "DISK       ");
  r.ispVersion[0] = 0x12, r.ispVersion[1] = 0x34, r.ispVersion[2] = 0x56;
  r.bootPage[11] = 0x00;
  r.bootPage[24] = 2;
  r.bootPage[25] = 128;
  r.bootPage[35] = 0x2B;
  r.bootPage[37] = 0x80;
  r.bootPage[40] = 100;
  r.dataAreaSectors = 8388608;  // 4 GB
  return r;
}

TEST(CardInfoLines, WholeRecordInOrder) {
  ClassFigures f;
  f.totalBlocks = 4148;
  f.badBlocks = 12;
  f.pagesPerBlock = 192;
  const std::string expected =
      "  MP Tool Version : V2.173 \r\n"
      "  INI File Name : SET.INI \r\n"
      "  Format Date : 2024-01-02 03:04:05\r\n"
      "  Flash Part No : Toshiba 3xnm D3 MLC \r\n"
      "  CE-0, Flash ID=98-D7-98-B2-76-55-09\r\n"
      "  CE-1, Flash ID=98-D7-98-B2-76-55-09\r\n"
      "  VID : 0x13FE \r\n"
      "  PID : 0x1F00 \r\n"
      "  Vendor Name = QELTEST \r\n"
      "  Product Name = RUN DRIVE       \r\n"
      "  Serial Number = 0000000101\r\n"
      "  Volume Label = DISK       \r\n"
      "  F/W Version : 0xB4 \r\n"
      "  ISP Version : V12.3456 \r\n"
      "  Flash R/W Timing : 33.3ns \r\n"
      "  Channel : Byte Mode \r\n"
      "  Homogeneous Mode : On\r\n"
      "  HID Function : Enable\r\n"
      "  Planes(F/W) : 2 \r\n"
      "  Pages/Block : 192 pages\r\n"
      "  Max Current : 200 mA\r\n"
      "  Total Blocks : 4148 \r\n"
      "  Bad Blocks : 12 \r\n"
      "  Capacity : 8388608 Sectors, 4294967296 Bytes\r\n"
      "                   4194304 KBytes, 4096.00 MBytes, 4.00 GBytes \r\n";
  EXPECT_EQ(qel::cardinfo::RecordLines(Record(), f), expected);
}

TEST(CardInfoLines, FieldsThatVaryByDrive) {
  struct Case {
    const char* name;
    void (*change)(MpSelfRecord&, ClassFigures&);
    const char* line;     // must be present
    const char* absent;   // must not be present (may be null)
  };
  const Case cases[] = {
      {"ISP version of an old chip", [](MpSelfRecord& r, ClassFigures&) { r.chipCode = 0xB1; },
       "  ISP Version : V12.34 \r\n", nullptr},
      {"ISP version with a letter nibble",
       [](MpSelfRecord& r, ClassFigures&) { r.chipCode = 0xB0, r.ispVersion[1] = 0x3A; }, "  ISP Version : V1.23A \r\n",
       nullptr},
      {"timing bit 3", [](MpSelfRecord& r, ClassFigures&) { r.bootPage[11] = 0x0C; }, "Timing : 25ns", nullptr},
      {"timing bit 2", [](MpSelfRecord& r, ClassFigures&) { r.bootPage[11] = 0x04; }, "Timing : 16.7ns", nullptr},
      {"timing bits 0-1", [](MpSelfRecord& r, ClassFigures&) { r.bootPage[11] = 0x03; }, "Timing : 100ns", nullptr},
      {"PB mode", [](MpSelfRecord& r, ClassFigures&) { r.bootPage[11] = 0x01; }, "  Channel : PB Mode \r\n", nullptr},
      {"word mode wins", [](MpSelfRecord& r, ClassFigures& f) { r.bootPage[11] = 0x01, f.wordMode = true; },
       "  Channel : Word Mode \r\n", nullptr},
      {"HID off, homogeneous off", [](MpSelfRecord& r, ClassFigures&) { r.bootPage[35] = 0x0B, r.bootPage[37] = 0x40; },
       "  Homogeneous Mode : Off\r\n  HID Function : Disable\r\n", nullptr},
      {"pages without the class's count",
       [](MpSelfRecord& r, ClassFigures& f) { f.pagesPerBlock = 0, r.pagesPerBlock = 128; },
       "  Pages/Block : 128 pages\r\n", nullptr},
      {"pages of kind 2 with flag bit 3",
       [](MpSelfRecord& r, ClassFigures& f) { f.pagesPerBlock = 0, r.kind = 2, r.bootPage[11] = 0x08; },
       "  Pages/Block : 256 pages\r\n", nullptr},
      {"erase skip of a version ending in 3",
       [](MpSelfRecord& r, ClassFigures&) { r.ispVersion[0] = 0x13, r.eraseSkipNo = 6; }, "  Erase Skip No : 6 \r\n",
       nullptr},
      {"erase skip absent", [](MpSelfRecord& r, ClassFigures&) { r.ispVersion[0] = 0x13, r.eraseSkipNo = -1; },
       "  Erase Skip No :  \r\n", nullptr},
      {"no erase skip line otherwise", [](MpSelfRecord& r, ClassFigures&) { r.eraseSkipNo = 6; }, "Bad Blocks",
       "Erase Skip"},
      {"a 512 KB drive", [](MpSelfRecord& r, ClassFigures&) { r.dataAreaSectors = 1024; },
       "  Capacity : 1024 Sectors, 524288 Bytes\r\n                   512 KBytes", "MBytes"},
      {"a 100 MB drive", [](MpSelfRecord& r, ClassFigures&) { r.dataAreaSectors = 204800; },
       "                   102400 KBytes, 100.00 MBytes", "GBytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MpSelfRecord r = Record();
    ClassFigures f;
    f.pagesPerBlock = 192;
    c.change(r, f);
    const std::string text = qel::cardinfo::RecordLines(r, f);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    if (c.absent) {
      EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
    }
  }
}

// The capacity is the record's last line; only its GBytes part ends it.
TEST(CardInfoLines, CapacityLineEndsWithItsGBytesPart) {
  const std::pair<uint32_t, const char*> cases[] = {
      {1024, "  Capacity : 1024 Sectors, 524288 Bytes\r\n                   512 KBytes"},
      {204800, "  Capacity : 204800 Sectors, 104857600 Bytes\r\n                   102400 KBytes, 100.00 MBytes"},
      {2097152,
       "  Capacity : 2097152 Sectors, 1073741824 Bytes\r\n                   1048576 KBytes, 1024.00 MBytes, "
       "1.00 GBytes \r\n"},
  };
  for (const auto& [sectors, tail] : cases) {
    MpSelfRecord r = Record();
    r.dataAreaSectors = sectors;
    const std::string text = qel::cardinfo::RecordLines(r, ClassFigures{});
    ASSERT_GE(text.size(), std::strlen(tail));
    EXPECT_EQ(text.substr(text.size() - std::strlen(tail)), tail) << sectors;
  }
}

TEST(CardInfoLines, MakerLines) {
  struct Case {
    uint8_t id[9];
    const char* line;
  };
  const Case cases[] = {
      {{0, 0x2C, 0x88, 0x24, 0x4B, 0xA9, 0x00, 0, 0}, "Micron D2 MLC \r\n"},
      {{0, 0x89, 0xD7, 0x90, 0x4B, 0xA9, 0x00, 0, 0}, "Intel SLC \r\n"},
      {{0, 0x45, 0xC7, 0x94, 0x32, 0x76, 0x54, 0, 0}, "Sandisk 43nm D2 MLC \r\n"},
      {{0, 0xAD, 0xD7, 0x94, 0x9A, 0x74, 0x42, 0, 0}, "Hynix 32nm D2 MLC \r\n"},
      {{0, 0xAD, 0xD7, 0x94, 0x9A, 0x74, 0x47, 0, 0}, "Hynix  D2 MLC \r\n"},
      {{0, 0xC8, 0xD5, 0x9C, 0x29, 0x34, 0x01, 0, 0}, "PSC 40nm D4 MLC \r\n"},
      {{0, 0xEC, 0xD7, 0x98, 0xCA, 0x54, 0x42, 0, 0}, "Samsung 30nm D3 MLC \r\n"},
      {{0, 0x01, 0xD7, 0x98, 0xCA, 0x54, 0x42, 0, 0}, "\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(qel::cardinfo::MakerLine(c.id), c.line) << int(c.id[1]);

  uint8_t table[512];
  std::memset(table, 0xFF, sizeof table);
  for (int ce = 0; ce < 2; ++ce) std::memcpy(table + 18 * ce, cases[0].id, 9);
  EXPECT_EQ(qel::cardinfo::FlashIdTableLines(table),
            " CE-0, Flash ID=2C-88-24-4B-A9-00-00\r\n CE-1, Flash ID=2C-88-24-4B-A9-00-00\r\n");
  table[36] = 0xAA, table[37] = 0x55;
  std::memset(table + 18, 0, 18);
  EXPECT_EQ(qel::cardinfo::FlashIdTableLines(table),
            " CE-0, Flash ID=2C-88-24-4B-A9-00-00\r\n CE-1, Flash ID=00-00-00-00-00-00-00\r\n");
}

// A production line with K480 drives of chip codes 0xB3, 0xB4 and 0xB5 and
// a byte-bus drive: every drive passes, and the card information read after
// the run shows what the run wrote.
TEST(CardInfoCommand, AfterARunOnTheLine) {
  const int reg = sim::RegisterK480Firmware();
  std::vector<std::string> slots = {"chip = 0xB4\ncapacity = 2G\n", ByteBusDrive(0x81), "chip = 0xB5\ncapacity = 2G\n",
                                    "chip = 0xB3\ncapacity = 2G\n"};
  RunRig r(RigText(slots), "[OPERATOR]\nDUTs=4\n[OEM]\nSN_Format=0\nDOS_Volume=LINEDISK\n");
  sim::UnregisterFirmware(reg);
  const std::string isp = (r.Folder() / "K480_V12345_.BIN").string();
  ASSERT_TRUE(sim::WriteK480IspFile(isp, {}));
  std::snprintf(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, "%s", isp.c_str());
  std::snprintf(g_mpSettings.IspVersion, sizeof g_mpSettings.IspVersion, "12345");
  qel::run::StartRequest req;
  req.settingIniTitle = "KLN2.INI";
  ASSERT_EQ(r.RunToIdle(req), 1);
  for (int s = 0; s < 4; ++s) EXPECT_EQ(g_dutRecords[s].result, 0) << s << "\n" << g_runReport[s].view();
  EXPECT_EQ(r.host.CounterText(), "Test=4, Pass=4, Fail=0");

  // The ports are off after the pass: power them as the Enable button does.
  r.host.SetTesterPortsPower(1, false);
  qel::run::RunSleep(3000);
  const int found = UdiskDutCount(udisk_ScanDevices());
  ASSERT_EQ(found, 4);
  qel::cardinfo::ReadCardInformation(found, {});
  int k480 = 0, unsupported = 0;
  for (int s = 0; s < DUT_SLOT_COUNT; ++s) {
    const std::string text(g_cardInfo[s].view());
    if (s >= found) {
      EXPECT_TRUE(text.empty()) << s;
      continue;
    }
    SCOPED_TRACE(text);
    char header[64];
    std::snprintf(header, sizeof header, "---------------- Device %d------------------ \r\n", s + 1);
    EXPECT_EQ(text.rfind(header, 0), 0u);
    if (text.find("  No support chip (0x81) ! \r\n") != std::string::npos) {
      ++unsupported;
      continue;
    }
    ++k480;
    EXPECT_NE(text.find("  MP Tool Version : V2.173 \r\n"), std::string::npos);
    EXPECT_NE(text.find("  INI File Name : KLN2.INI \r\n"), std::string::npos);
    EXPECT_NE(text.find("  VID : 0x13FE \r\n  PID : 0x1F00 \r\n"), std::string::npos);
    EXPECT_NE(text.find("  Vendor Name = QELTEST \r\n"), std::string::npos);
    EXPECT_NE(text.find("  Volume Label = LINEDISK   \r\n"), std::string::npos);
    EXPECT_NE(text.find("  Flash Part No : Toshiba 43nm D2 MLC \r\n"), std::string::npos);
    EXPECT_NE(text.find("  Channel : Byte Mode \r\n"), std::string::npos);
    EXPECT_NE(text.find("  Capacity : "), std::string::npos);
    EXPECT_NE(text.find(" GBytes \r\n"), std::string::npos);
  }
  EXPECT_EQ(k480, 3);
  EXPECT_EQ(unsupported, 1);
}

// Drives of chip codes 0xB4 and up produced side by side each get their own
// configuration page back: every drive keeps the serial number it was given.
TEST(CardInfoCommand, LaterChipsProducedAtOnceKeepTheirOwnPages) {
  const int reg = sim::RegisterK480Firmware();
  std::vector<std::string> slots;
  for (int s = 0; s < 8; ++s) slots.push_back(s % 2 ? "chip = 0xB5\ncapacity = 2G\n" : "chip = 0xB4\ncapacity = 2G\n");
  RunRig r(RigText(slots), "[OPERATOR]\nDUTs=8\n[OEM]\nSN_Format=0\n");
  sim::UnregisterFirmware(reg);
  const std::string isp = (r.Folder() / "K480_V12345_.BIN").string();
  ASSERT_TRUE(sim::WriteK480IspFile(isp, {}));
  std::snprintf(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, "%s", isp.c_str());
  std::snprintf(g_mpSettings.IspVersion, sizeof g_mpSettings.IspVersion, "12345");
  ASSERT_EQ(r.RunToIdle(), 1);
  for (int s = 0; s < 8; ++s) EXPECT_EQ(g_dutRecords[s].result, 0) << s << "\n" << g_runReport[s].view();
  r.host.SetTesterPortsPower(1, false);
  qel::run::RunSleep(3000);
  const int found = UdiskDutCount(udisk_ScanDevices());
  ASSERT_EQ(found, 8);
  qel::cardinfo::ReadCardInformation(found, {});
  std::set<std::string> serials;
  for (int s = 0; s < found; ++s) {
    const std::string text(g_cardInfo[s].view());
    const size_t at = text.find("  Serial Number = ");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string serial = text.substr(at + 18, text.find("\r\n", at) - at - 18);
    EXPECT_FALSE(serial.empty());
    serials.insert(serial);
    char usb[31];
    ASSERT_EQ(udisk_GetUsbSerial(udisk_GetDeviceHandle(s), usb), 1);
    EXPECT_EQ(serial, usb) << "the controller booted with the page read back";
  }
  EXPECT_EQ(serials.size(), 8u);
}

}  // namespace

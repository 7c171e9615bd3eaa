// The disk layer's one-command wrappers, checked on the wire: the command
// block each builds, what moves, and the edge cases of their results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/byte_order.h"
#include "drive/device_table.h"
#include "drive/disk_commands.h"
#include "drive/scsi_transport.h"
#include "drive/storage_host.h"
#include "sim/rig.h"

namespace {

// Records what the host sent and answers flash-page commands.
struct PageFirmware : sim::CommandHandler {
  // Payload of the latest page command that carried data out. A command without data leaves it
  // alone, so read it straight after the write under test.
  std::vector<uint8_t> lastOut;
  // True claims the command; false declines it, which leaves FF 13, FF 11 and the standard SCSI
  // commands to be answered elsewhere in the rig.
  bool Handle(const sim::Command& cmd, sim::Reply&) override {
    const uint8_t sub = cmd.cdb[1];
    if (cmd.cdb[0] != 0xFF) return false;
    if (sub == 0x24 || sub == 0x30 || sub == 0x26) {
      // The direction check matters for FF 26, the erase: it moves no data, so it must not replace
      // the payload kept from a page write.
      if (cmd.direction == DATA_OUT) lastOut.assign(cmd.data, cmd.data + cmd.length);
      return true;
    }
    if (sub == 0x25 || sub == 0x31) {
      // The pattern is the byte's own offset and wraps every 256 bytes: offset 300 reads as 44.
      for (uint32_t i = 0; i < cmd.length; ++i) cmd.data[i] = uint8_t(i);
      return true;
    }
    if (sub == 0x03 && cmd.cdb[2] == 0x68) {
      // CE 0 present (18-byte entries of the 0xB0 family), the rest absent.
      std::memset(cmd.data, 0xFF, cmd.length);
      const uint8_t id[] = {0, 0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x4A};
      // Runs after the fill, so only bytes 0 to 6 differ from 0xFF. The ID proper starts at byte
      // 1, and the next CE's entry starts at byte 18.
      std::memcpy(cmd.data, id, sizeof id);
      return true;
    }
    return false;
  }
};

// Each Load builds a rig with one drive, E:, and points the disk layer at it. Tests that loop call
// Load and TearDown once per case, so nothing set on a drive carries over to the next case, while
// fw lives for the whole test.
struct WrapperFixture : ::testing::Test {
  std::unique_ptr<sim::Rig> rig;
  std::shared_ptr<PageFirmware> fw = std::make_shared<PageFirmware>();
  UdiskHandle h = UDISK_NO_HANDLE;

  // driveKeys are lines of the drive's section, separated by newlines, and go in unchecked. The
  // function has to return void because the ASSERT_ macros return from it.
  void Load(const std::string& driveKeys) {
    std::string err;
    rig = sim::Rig::FromText("[rig]\nos=xp\n[d]\ntype=drive\nletter=E\n" + driveKeys + "\n", &err);
    ASSERT_TRUE(rig) << err;
    rig->Drive("d")->AddHandler(fw);
    // The wrappers reach the drive through this host, so it must be set before the first wrapper
    // call on h.
    udisk_SetHost(rig.get());
    h = rig->OpenVolume("\\\\.\\E:");
    ASSERT_NE(h, UDISK_NO_HANDLE);
  }
  void SetUp() override { ResetMpSettings(&g_mpSettings); }
  // Also called by hand between cases. It resets the global settings too, so a test that needs
  // IspCode or another setting must fill it in again afterwards. The rig object itself stays until
  // the next Load replaces it.
  void TearDown() override {
    if (rig) rig->CloseHandle(h);
    udisk_SetHost(nullptr);
    ResetMpSettings(&g_mpSettings);
  }
  // The reference belongs to the current rig; do not keep it across a Load.
  sim::DutDevice& Dev() { return *rig->Drive("d"); }
  std::vector<sim::TraceEntry> Trace() { return Dev().Trace(); }
  // Returns a value, so it cannot use ASSERT_. An empty trace is recorded as a failure and a blank
  // entry is returned, which spares the caller a back() on an empty vector.
  sim::TraceEntry Last() {
    auto t = Trace();
    EXPECT_FALSE(t.empty());
    return t.empty() ? sim::TraceEntry{} : t.back();
  }
  // The first n bytes of the command block. Tests pass a smaller n when only the leading bytes are
  // of interest.
  static std::vector<uint8_t> Cdb(const sim::TraceEntry& e, size_t n = 12) { return {e.cdb.b, e.cdb.b + n}; }
};

TEST_F(WrapperFixture, ReadAndWriteSectorsLayoutAndLimit) {
  Load("capacity=100000");
  std::vector<uint8_t> buf(128 * 512);
  ASSERT_EQ(udisk_ReadSectors(h, 0x01020304, 128, buf.data()), 0) << "past the medium";
  ASSERT_EQ(udisk_ReadSectors(h, 1000, 128, buf.data()), 1);
  auto e = Last();
  // The start sector is big-endian in bytes 2 to 5 (1000 is 0x03E8) and the count in bytes 7 and 8
  // (128 is 0x0080). 128 sectors of 512 bytes give the 65536 checked next.
  EXPECT_EQ(Cdb(e, 10), (std::vector<uint8_t>{0x28, 0, 0, 0, 0x03, 0xE8, 0, 0x00, 0x80, 0}));
  EXPECT_EQ(e.length, 65536u);
  EXPECT_EQ(e.direction, DATA_IN);

  std::vector<uint8_t> out(512, 0xA5);
  ASSERT_EQ(udisk_WriteSectors(h, 7, 1, out.data()), 1);
  EXPECT_EQ(Cdb(Last(), 10), (std::vector<uint8_t>{0x2A, 0, 0, 0, 0, 7, 0, 0, 1, 0}));
  std::vector<uint8_t> back(512);
  ASSERT_EQ(udisk_ReadSectors(h, 7, 1, back.data()), 1);
  EXPECT_EQ(back, out);

  // 129 is one above the largest accepted count and 0 is below the smallest. Both must be refused
  // before a command goes out, so the trace length may not change.
  size_t before = Trace().size();
  EXPECT_EQ(udisk_ReadSectors(h, 0, 129, buf.data()), 0);
  EXPECT_EQ(udisk_WriteSectors(h, 0, 0, buf.data()), 0);
  EXPECT_EQ(Trace().size(), before) << "refused counts send nothing";
}

TEST_F(WrapperFixture, CapacityByFamily) {
  struct Case {
    // Must start with chip=0xNN: the loop cuts the chip code out of characters 5 to 8.
    const char* keys;
    uint32_t ramCapacity;  // 0: leave the page as the drive built it
    uint32_t expect;
  };
  const Case cases[] = {
      {"chip=0x85\ncapacity=5000", 0, 5000},
      {"chip=0x85\ncapacity=5000\nfault=25 check once", 0, 0},
      {"chip=0xB3\ncapacity=5000", 123456, 123456},             // family 0xB0 reads the RAM figure, no + 1
      {"chip=0xB3\ncapacity=5000\nfault=FF:11 check once", 0, 0},  // READ CAPACITY fine, RAM read fails
      {"chip=0xB3\ncapacity=5000\nfault=25 fail once", 0, 0},
      {"chip=0xC1\ncapacity=5000", 123456, 5000},
  };
  for (const Case& c : cases) {
    Load(c.keys);
    // Stored big-endian, and only after Load, since Load builds a new drive with a new RAM page.
    if (c.ramCapacity) qel::PutBE32(Dev().Ram(0xC606), c.ramCapacity);
    uint8_t chip = uint8_t(std::stoul(std::string(c.keys).substr(5, 4), nullptr, 16));
    EXPECT_EQ(udisk_GetCapacity(h, chip), c.expect) << c.keys;
    // Holds for the failing cases as well: the unit is polled before the capacity is asked for.
    EXPECT_EQ(Trace().front().cdb[0], SCSI_TEST_UNIT_READY) << c.keys;
    TearDown();
  }
}

// The length byte counts a 2-byte header plus two bytes per character, so the text has (length -
// 2) / 2 characters, at most 30. 62 gives 30, 82 would give 40 and is cut to 30, 4 gives 1, 3
// rounds down to 0, and lengths below 2 give none instead of wrapping.
TEST_F(WrapperFixture, UsbSerialLengthRules) {
  struct Case {
    const char* keys;
    int result;
    const char* text;
  };
  const std::string s40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
  // These strings are named locals because the table keeps only their c_str() pointers, which must
  // stay valid through the loop.
  const std::string k62 = "chip=0xB2\nserial=" + s40 + "\nserial_len=62";
  const std::string kLong = "chip=0xB2\nserial=" + s40;  // length byte 82
  const std::string k255 = "chip=0xB2\nserial=" + s40 + "\nserial_len=255";
  const Case cases[] = {
      {"chip=0xB2\nserial=SN0001", 1, "SN0001"},
      {k62.c_str(), 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"},
      {kLong.c_str(), 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"},
      {k255.c_str(), 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"},
      {"chip=0xB2\nserial=SN0001\nserial_len=1", 1, ""},  // below 2: no characters
      {"chip=0xB2\nserial=SN0001\nserial_len=0", 1, ""},
      {"chip=0xB2\nserial=SN0001\nserial_len=3", 1, ""},
      {"chip=0xB2\nserial=SN0001\nserial_len=4", 1, "S"},
      {"chip=0xC1\nserial=SN0001", 0, ""},
      {"chip=0xB2\nserial=SN0001\nfault=FF:11 check once", 0, ""},
  };
  for (const Case& c : cases) {
    Load(c.keys);
    // 30 characters and the terminator. The fill with 'x' exposes a result that was left
    // unterminated, including on the failing cases, which must still hand back an empty string.
    char text[31];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(udisk_GetUsbSerial(h, text), c.result) << c.keys;
    EXPECT_STREQ(text, c.text) << c.keys;
    TearDown();
  }
}

TEST_F(WrapperFixture, MpIspMustBeExactly4096Bytes) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(::testing::TempDir()) / "mpisp_test";
  fs::create_directories(dir);
  for (size_t size : {4095u, 4097u, 0u, 4096u}) {
    Load("chip=0xB3");
    fs::path p = dir / ("isp" + std::to_string(size) + ".bin");
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = char(i * 3);
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(size));
    // Set on every pass, because TearDown at the end of the pass clears the settings.
    std::snprintf(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, "%s", p.string().c_str());
    int r = udisk_DownloadMpIsp(h);
    if (size != 4096) {
      EXPECT_EQ(r, 0) << size;
      EXPECT_TRUE(Trace().empty()) << size << ": nothing is sent";
    } else {
      EXPECT_EQ(r, 1);
      auto t = Trace();
      ASSERT_EQ(t.size(), 2u);
      // The code goes out in one FF 50 transfer, and FF 2D follows it. The order is part of the
      // check.
      EXPECT_EQ(Cdb(t[0], 3), (std::vector<uint8_t>{0xFF, 0x50, 0x00}));
      EXPECT_EQ(t[0].length, 4096u);
      EXPECT_EQ(Dev().LastRamCode(0), std::vector<uint8_t>(bytes.begin(), bytes.end()));
      EXPECT_EQ(Cdb(t[1], 2), (std::vector<uint8_t>{0xFF, 0x2D}));
    }
    TearDown();
  }
  // An empty path and a file that does not exist are both refused before anything is sent, like a
  // wrong size.
  Load("chip=0xB3");
  g_mpSettings.IspCode[0] = '\0';
  EXPECT_EQ(udisk_DownloadMpIsp(h), 0);
  std::snprintf(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, "%s", (dir / "missing.bin").string().c_str());
  EXPECT_EQ(udisk_DownloadMpIsp(h), 0);
  EXPECT_TRUE(Trace().empty());
}

// The family's ISP file carries the MP code as its first chunk, the
// firmware parts after it: the read-back sends that chunk alone.
TEST_F(WrapperFixture, IspFileMpCodeIsItsFirstChunk) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(::testing::TempDir()) / "ispfile_test";
  fs::create_directories(dir);
  for (size_t size : {4095u, 4096u, 16384u}) {
    Load("chip=0xB4");
    fs::path p = dir / ("isp" + std::to_string(size) + ".bin");
    std::vector<char> bytes(size);
    // i * 5 alone repeats every 256 bytes and would make all 4096-byte chunks identical. Adding i
    // / 4096 shifts each chunk by one: byte 0 is 0 and byte 4096 is 1, so sending the wrong chunk
    // shows up.
    for (size_t i = 0; i < size; ++i) bytes[i] = char(i * 5 + i / 4096);
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(size));
    std::snprintf(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, "%s", p.string().c_str());
    const int r = udisk_DownloadIspFileMpCode(h);
    if (size < 4096) {
      EXPECT_EQ(r, 0);
      EXPECT_TRUE(Trace().empty()) << "nothing is sent";
    } else {
      EXPECT_EQ(r, 1) << size;
      EXPECT_EQ(Dev().LastRamCode(0), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4096)) << size;
      EXPECT_EQ(Dev().CountCommands(0xFF, 0x2D), 1u);
    }
    TearDown();
  }
}

TEST_F(WrapperFixture, MpIspRetriesEachStepOnce) {
  namespace fs = std::filesystem;
  fs::path p = fs::path(::testing::TempDir()) / "mpisp_retry.bin";
  std::ofstream(p, std::ios::binary).write(std::string(4096, 'x').data(), 4096);
  std::snprintf(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, "%s", p.string().c_str());
  // Each step fails once and passes on its second try, hence two of each command below.
  Load("chip=0xB3\nfault=FF:50 check once\nfault=FF:2D check once");
  EXPECT_EQ(udisk_DownloadMpIsp(h), 1) << "the second FF 2D decides";
  EXPECT_EQ(Dev().CountCommands(0xFF, 0x50), 2u);
  EXPECT_EQ(Dev().CountCommands(0xFF, 0x2D), 2u);
  TearDown();
  std::snprintf(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, "%s", p.string().c_str());
  // With FF 2D failing for good, the wrapper gives up after the second try and returns 0.
  Load("chip=0xB3\nfault=FF:2D check always");
  EXPECT_EQ(udisk_DownloadMpIsp(h), 0);
  EXPECT_EQ(Dev().CountCommands(0xFF, 0x2D), 2u);
}

TEST_F(WrapperFixture, VendorCommandBlocks) {
  Load("chip=0x85");
  struct Case {
    const char* what;
    std::function<int()> call;
    std::vector<uint8_t> cdb;
    uint32_t length;
    int direction;
  };
  uint8_t buf[9216];
  // Row order matters: the checks after the loop rely on the passed state following the failed one
  // and on vendor mode off following on. The state byte is 0x80 or 0x40 with the slot in the low
  // bits, so slot 5 failed is 0x85. FF commands carry page numbers high byte first, while E8
  // carries them low byte first.
  const Case cases[] = {
      {"test state, slot 5 failed", [&] { return udisk_SetTestState(h, udisk_TestStateFailed(5)); }, {0xFF, 0x14, 0x85}, 0, DATA_NONE},
      {"test state, slot 3 passed", [&] { return udisk_SetTestState(h, udisk_TestStatePassed(3)); }, {0xFF, 0x14, 0x43}, 0, DATA_NONE},
      {"LED", [&] { return udisk_SetLed(h, 1, 0xFF); }, {0xFF, 0x08, 0xFF, 0x01}, 0, DATA_NONE},
      {"test state read (one byte travels as two)", [&] { return udisk_GetTestState(h, buf); }, {0xFF, 0x13}, 2, DATA_IN},
      {"RAM boot page", [&] { return udisk_ReadControllerRam(h, 0xC4, buf); }, {0xFF, 0x11, 0x01, 0x00, 0xC4}, 512, DATA_IN},
      {"USB info", [&] { return udisk_ReadUsbInfo(h, buf); }, {0xFF, 0x11, 0x01, 0x00, 0xC6}, 512, DATA_IN},
      {"erase", [&] { return udisk_EraseBlock(h, 0x0A0B0C0D); }, {0xFF, 0x26, 0, 0x0A, 0x0B, 0x0C, 0x0D}, 0, DATA_NONE},
      {"vendor mode on", [&] { return udisk_SetVendorMode(h, 1); }, {0xFF, 0x2C}, 0, DATA_NONE},
      {"vendor mode off", [&] { return udisk_SetVendorMode(h, 0); }, {0xFF, 0x2B}, 0, DATA_NONE},
      {"4K page, new", [&] { return udisk_ReadPage4K(h, 0x10203, buf, 1); }, {0xFF, 0x31, 0x01, 0, 0x01, 0x02, 0x03}, 5120, DATA_IN},
      {"4K page, old", [&] { return udisk_ReadPage4K(h, 5, buf, 0); }, {0xFF, 0x25, 0x01, 0, 0, 0, 5}, 5120, DATA_IN},
      {"page, new", [&] { return udisk_ReadPage(h, 0x10203, buf, 1); }, {0xFF, 0x31, 0x81, 0, 0x01, 0x02, 0x03}, 9216, DATA_IN},
      {"page, old", [&] { return udisk_ReadPage(h, 5, buf, 0); }, {0xFF, 0x25, 0x01, 0, 0, 0, 5}, 9216, DATA_IN},
      {"ISP version", [&] { return udisk_GetIspVersion(h, buf); }, {0xFF, 0x62}, 3, DATA_IN},
      {"legacy flag (one byte travels as two)", [&] { udisk_LegacyGetCisFlag(h); return 1; }, {0xC2}, 2, DATA_IN},
      {"legacy address", [&] { return int(udisk_LegacyGetCisAddress(h) == 0xFFFFFFFFu); }, {0xC3}, 4, DATA_IN},
      {"legacy prepare", [&] { return udisk_LegacyPrepare(h); }, {0xC4}, 0, DATA_NONE},
      {"legacy page", [&] { return udisk_LegacyReadPage(h, 0x123456, buf); }, {0xE8, 0x01, 0x56, 0x34, 0x12, 0x01}, 528, DATA_IN},
      {"request sense", [&] { return udisk_RequestSense(h); }, {0x03, 0, 0, 0, 18}, 18, DATA_IN},
      {"test unit ready", [&] { return udisk_TestUnitReady(h); }, {0x00}, 0, DATA_NONE},
  };
  for (const Case& c : cases) {
    Dev().ClearTrace();
    EXPECT_EQ(c.call(), 1) << c.what;
    auto e = Last();
    std::vector<uint8_t> want = c.cdb;
    // Pads with zeros to 12 bytes, so a stray value in an unused byte of the block fails the case
    // too.
    want.resize(12, 0);
    EXPECT_EQ(Cdb(e), want) << c.what;
    EXPECT_EQ(e.length, c.length) << c.what;
    EXPECT_EQ(e.direction, c.direction) << c.what;
  }
  EXPECT_EQ(Dev().TestState(), 0x43);
  // A single byte on purpose: two bytes travel on the wire, but the wrapper may store only the
  // first here.
  uint8_t state = 0;
  EXPECT_EQ(udisk_GetTestState(h, &state), 1);
  EXPECT_EQ(state, 0x43);  // what the last FF 14 stored
  EXPECT_TRUE(Dev().VendorMode() == false);
}

TEST_F(WrapperFixture, WritePageSendsSpareFirst) {
  Load("chip=0xB3");
  std::vector<uint8_t> data(8192, 0x11), spare(1024, 0x22);
  spare[0] = 0xFC;
  ASSERT_EQ(udisk_WritePage(h, 0x00ABCDEF, data.data(), spare.data(), 1), 1);
  auto e = Last();
  EXPECT_EQ(Cdb(e, 7), (std::vector<uint8_t>{0xFF, 0x30, 0x81, 0x00, 0xAB, 0xCD, 0xEF}));
  // 1024 spare bytes, then 8192 data bytes. The three offsets below are the first and last spare
  // byte and the first data byte.
  ASSERT_EQ(fw->lastOut.size(), 9216u);
  EXPECT_EQ(fw->lastOut[0], 0xFC);
  EXPECT_EQ(fw->lastOut[1023], 0x22);
  EXPECT_EQ(fw->lastOut[1024], 0x11);
  // The last argument selects the command: 1 gives FF 30 with 0x81, 0 gives FF 24 with 0x01.
  ASSERT_EQ(udisk_WritePage(h, 1, data.data(), spare.data(), 0), 1);
  EXPECT_EQ(Cdb(Last(), 3), (std::vector<uint8_t>{0xFF, 0x24, 0x01}));
  EXPECT_EQ(udisk_LiveAllocations(), 0) << "the wire buffer is freed";
}

TEST_F(WrapperFixture, ResetWaitsAndRemountReportsTheReset) {
  Load("chip=0x85\nfault=FF:2D check once");
  uint64_t t0 = rig->NowMs();
  EXPECT_EQ(udisk_RemountAndReset(h), 1) << "the FF 1D result, not FF 2D's";
  // Measured on the rig's clock: the call must let at least 200 ms pass.
  EXPECT_GE(rig->NowMs() - t0, 200u);
  EXPECT_EQ(Dev().ResetCount(), 1);
  TearDown();
  Load("chip=0x85\nfault=FF:1D check once");
  EXPECT_EQ(udisk_ResetDevice(h), 0);
}

TEST_F(WrapperFixture, StatusBitsWriteProtectAndInquiry) {
  Load("chip=0x25\nwrite_protect=1");
  ASSERT_EQ(udisk_SetStatusBits(h), 1);
  auto t = Trace();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(Cdb(t[0], 2), (std::vector<uint8_t>{0xFF, 0x01}));
  // The status is read with FF 01 first, then written back with FE, with 0x08 set: 0x08 | 3 is
  // 0x0B.
  EXPECT_EQ(Cdb(t[1], 3), (std::vector<uint8_t>{0xFE, 0x00, 0x08 | 3}));
  EXPECT_EQ(Dev().StatusByte(), 0x0B);
  EXPECT_EQ(udisk_IsWriteProtected(h), 1);
  EXPECT_EQ(Cdb(Last(), 5), (std::vector<uint8_t>{0x1A, 0x00, 0x3F, 0x00, 0x08}));
  uint8_t q[60];
  std::memset(q, 0xCC, sizeof q);
  ASSERT_EQ(udisk_Inquiry(h, q, 60), 1);
  // 60 bytes are asked for, but the request is capped at 0x38, which is 56. The 0xCC fill shows
  // that byte 56 stays untouched.
  EXPECT_EQ(Cdb(Last(), 5), (std::vector<uint8_t>{0x12, 0, 0, 0, 0x38}));
  EXPECT_EQ(q[56], 0xCC) << "at most 56 bytes copied";
  // A failed INQUIRY hands back zeros, not an earlier reply or stack bytes.
  Dev().AddFault({SCSI_INQUIRY, -1, -1, sim::FaultKind::CheckCondition, true, 0});
  std::memset(q, 0xCC, sizeof q);
  EXPECT_EQ(udisk_Inquiry(h, q, 60), 0);
  EXPECT_TRUE(std::all_of(q, q + 56, [](uint8_t v) { return v == 0; }));
  EXPECT_EQ(q[56], 0xCC);
  TearDown();
  Load("chip=0x25\nfault=FF:01 check once");
  EXPECT_EQ(udisk_SetStatusBits(h), 0);
  EXPECT_EQ(Dev().CountCommands(0xFE), 0u) << "no status, nothing written";
}

TEST_F(WrapperFixture, FlashIdsWithForcedIds) {
  Load("chip=0xB3");
  uint8_t t[512];
  ASSERT_EQ(udisk_GetFlashIds(h, t), 1);
  EXPECT_EQ(Cdb(Last(), 3), (std::vector<uint8_t>{0xFF, 0x03, 0x68}));
  EXPECT_EQ(t[1], 0xAD);
  EXPECT_EQ(Dev().CountCommands(0xFF, 0x02), 0u) << "no chip-code read without ForceFlashID";

  g_mpSettings.ForceFlashIdEnable = 1;
  const uint8_t forced[] = {0xEC, 0xD7, 0x94, 0x76, 0x54, 0x68};
  std::memcpy(g_mpSettings.ForceFlashIdBytes, forced, sizeof forced);
  ASSERT_EQ(udisk_GetFlashIds(h, t), 1);
  // The forced bytes replace the six ID bytes of the present CE, starting at offset 1. Entries are
  // 18 bytes long, so offset 19 is the same position in the next CE, which is absent and must keep
  // its 0xFF.
  EXPECT_EQ(std::vector<uint8_t>(t + 1, t + 7), std::vector<uint8_t>(forced, forced + 6));
  EXPECT_EQ(t[18 + 1], 0xFF) << "absent CEs stay absent";
  EXPECT_EQ(Dev().CountCommands(0xFF, 0x02), 1u);
}

TEST(DiskLayerAlloc, LiveCountIsExactAcrossThreads) {
  // Later checks compare with this base and not with zero, so blocks still held from before the
  // test do not matter.
  const uint16_t base = udisk_LiveAllocations();
  auto work = [] {
    for (int i = 0; i < 20000; ++i) {
      void* p = udisk_Alloc(64);
      ASSERT_NE(p, nullptr);
      udisk_Free(p);
    }
  };
  // Three threads make 120,000 count changes that cancel out. A count updated without
  // synchronization could lose some of them and end away from base.
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(udisk_LiveAllocations(), base);
  void* p = udisk_Alloc(10);
  EXPECT_EQ(udisk_LiveAllocations(), base + 1);
  udisk_Free(p);
  // Freeing null must not lower the count.
  udisk_Free(nullptr);
  EXPECT_EQ(udisk_LiveAllocations(), base);
  uint8_t be[4];
  udisk_PutBE32(0x11223344, be);
  EXPECT_EQ(std::vector<uint8_t>(be, be + 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
}

}  // namespace

// Drive identity firmware, plug-in handlers, per-chip firmware, port tags
// and re-enumeration, rig files.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "settings/byte_order.h"
#include "rig_test_util.h"
#include "sim/firmware_registry.h"
#include "sim/rig_file.h"

namespace {

// Builds simulated drives from rig text and checks their identity, status, write protect,
// plugged-in handlers and port tags, then the reading of rig files itself. The drive tests make a
// rig, put it in force with HostScope, open the volume by its letter, send command blocks, and
// compare the reply bytes or the drive's own state. Firmware registrations and environment
// variables outlive a single rig, so the tests that set them take them back. A null value given to
// SetEnv clears the variable.
void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) setenv(name, value, 1);
  else unsetenv(name);
#endif
}

// One write-protected drive with known identity values. gtest calls TearDown before the members
// are destroyed, so the handle is closed while the rig and its scope still exist.
struct DutFixture : ::testing::Test {
  std::unique_ptr<sim::Rig> rig = simtest::MakeRig(R"(
[d0]
type = drive
letter = E
chip = 0x85
vendor = PELLOSAN
tag = WRDSK
capacity = 2048
serial = ABC123
vid = 0x1234
pid = 0x5678
write_protect = 1
)");
  simtest::HostScope scope{rig.get()};
  UdiskHandle h = rig->OpenVolume("\\\\.\\E:");
  void TearDown() override { rig->CloseHandle(h); }
  // The command is taken by value so that a temporary such as CommandBlock::Vendor(0x01) can be
  // passed and still have an address for udisk_SendScsi.
  int Send(CommandBlock c, void* buf = nullptr, uint32_t len = 0, int dir = DATA_NONE) {
    return udisk_SendScsi(h, &c, buf, len, dir);
  }
};

TEST_F(DutFixture, InquiryAndAsicInfo) {
  CommandBlock q = CommandBlock::Op(SCSI_INQUIRY);
  // Standard INQUIRY data takes 36 bytes; asking for 56 brings in the drive's tag, which starts at
  // byte 36.
  q[4] = 56;
  uint8_t r[56] = {};
  ASSERT_EQ(Send(q, r, 56, DATA_IN), 1);
  EXPECT_EQ(0, std::memcmp(r + 8, "PELLOSAN", 8));
  EXPECT_EQ(0, std::memcmp(r + 36, "WRDSK", 5));
  uint8_t a[16] = {};
  ASSERT_EQ(Send(CommandBlock::Vendor(0x02), a, 16, DATA_IN), 1);
  EXPECT_EQ(a[0], 0x85);
  EXPECT_EQ(a[10], 'H') << "speed byte at 10 above chip code 0x70";
  // The ids are stored low byte first, unlike the capacity in the RAM page, which is stored high
  // byte first.
  EXPECT_EQ(qel::GetLE16(a + 4), 0x1234);
  EXPECT_EQ(qel::GetLE16(a + 6), 0x5678);
}

TEST_F(DutFixture, RamPagesHoldCapacityAndSerialDescriptor) {
  CommandBlock c = CommandBlock::Vendor(0x11);
  c[2] = 1;
  c[4] = 0xC6;
  uint8_t page[512];
  ASSERT_EQ(Send(c, page, 512, DATA_IN), 1);
  EXPECT_EQ(qel::GetBE32(page + 6), 2048u);
  // A USB string descriptor: a length byte, type 3, then two bytes per character. "ABC123" has six
  // characters, so the length is 2 + 12 = 14. Character i stands at 163 + 2 * i, which puts the
  // last one, '3', at 173.
  EXPECT_EQ(page[161], 2 + 2 * 6);
  EXPECT_EQ(page[162], 3);
  EXPECT_EQ(page[163], 'A');
  EXPECT_EQ(page[164], 0);
  EXPECT_EQ(page[173], '3');
}

TEST_F(DutFixture, StatusAndTestState) {
  uint8_t st = 0;
  ASSERT_EQ(Send(CommandBlock::Vendor(0x01), &st, 1, DATA_IN), 1);
  // The rig's write_protect = 1 shows as bit 3 of the status byte.
  EXPECT_EQ(st & 0x08, 0x08);
  CommandBlock fe = CommandBlock::Op(0xFE);
  fe[2] = 0x0B;
  ASSERT_EQ(Send(fe), 1);
  // 0x0B has bit 3 set already, so the write-protect switch makes no difference to this
  // comparison.
  EXPECT_EQ(rig->Drive("d0")->StatusByte(), 0x0B);
  CommandBlock ts = CommandBlock::Vendor(0x14);
  ts[2] = 0x85;
  ASSERT_EQ(Send(ts), 1);
  EXPECT_EQ(rig->Drive("d0")->TestState(), 0x85);
}

// Bit 3 of the status byte is the software write protect, which FF 04 and
// FE 00 store like any other bit; the hardware switch shows in the same bit
// and no command changes it. MODE SENSE and WRITE(10) follow either.
TEST(RigWriteProtect, SoftwareBitIsStoredTheSwitchIsNot) {
  struct Case {
    const char* keys;
    uint8_t op;        // 0xFF: FF 04 <value>, 0xFE: FE 00 <value>
    uint8_t value;
    // True when the switch is on or the stored value has bit 3. With the switch off, 0x03 leaves
    // the drive writable and 0x0B protects it.
    bool protectedAfter;
  };
  const Case cases[] = {
      {"soft_write_protect=1", 0xFF, 0x00, false},
      {"soft_write_protect=1", 0xFE, 0x03, false},
      {"write_protect=1", 0xFF, 0x00, true},
      {"write_protect=1", 0xFE, 0x03, true},
      {"write_protect=1\nsoft_write_protect=1", 0xFF, 0x00, true},
      {"", 0xFF, 0x08, true},  // the host may set the software bit too
      {"", 0xFE, 0x0B, true},
  };
  for (const Case& c : cases) {
    // A new rig for each case, so no status byte carries over from the one before.
    auto rig = simtest::MakeRig(std::string("[d]\ntype=drive\nletter=E\nchip=0x25\n") + c.keys + "\n");
    simtest::HostScope scope(rig.get());
    UdiskHandle h = rig->OpenVolume("\\\\.\\E:");
    auto send = [&](CommandBlock cb, void* buf = nullptr, uint32_t len = 0, int dir = DATA_NONE) {
      return udisk_SendScsi(h, &cb, buf, len, dir);
    };
    // The two commands differ in their first bytes, but both carry the new status value in byte 2.
    CommandBlock set = c.op == 0xFF ? CommandBlock::Vendor(0x04) : CommandBlock::Op(0xFE);
    set[2] = c.value;
    ASSERT_EQ(send(set), 1) << c.keys;
    uint8_t st = 0;
    ASSERT_EQ(send(CommandBlock::Vendor(0x01), &st, 1, DATA_IN), 1);
    EXPECT_EQ((st & 0x08) != 0, c.protectedAfter) << c.keys << " " << int(c.op);
    CommandBlock ms = CommandBlock::Op(SCSI_MODE_SENSE6);
    // Page code 0x3F asks for all pages. Only the four-byte header matters here: bit 7 of its byte
    // 2 is the write-protect flag.
    ms[2] = 0x3F;
    ms[4] = 8;
    uint8_t m[8] = {};
    ASSERT_EQ(send(ms, m, 8, DATA_IN), 1);
    EXPECT_EQ((m[2] & 0x80) != 0, c.protectedAfter) << c.keys;
    std::vector<uint8_t> w(512, 1);
    CommandBlock wr = CommandBlock::Op(SCSI_WRITE10);
    // WRITE(10) holds its block count in bytes 7 and 8, high byte first; one block matches the 512
    // bytes sent.
    qel::PutBE16(&wr.b[7], 1);
    EXPECT_EQ(send(wr, w.data(), 512, DATA_OUT), c.protectedAfter ? 0 : 1) << c.keys;
    rig->CloseHandle(h);
  }
}

// A handler plugged in is asked before the drive's own firmware.
struct EchoFlashIds : sim::CommandHandler {
  int calls = 0;
  bool Handle(const sim::Command& cmd, sim::Reply&) override {
    // Returning false leaves the command to the drive's own firmware. Commands declined here are
    // not counted in calls.
    if (cmd.cdb[0] != 0xFF || cmd.cdb[1] != 0x03 || cmd.cdb[2] != 0x68) return false;
    ++calls;
    std::memset(cmd.data, 0xEC, cmd.length);
    return true;
  }
};

TEST_F(DutFixture, AddedHandlerTakesItsCommandsOnly) {
  // Ownership is shared with the drive, so the test can still read calls after handing the handler
  // over.
  auto h2 = std::make_shared<EchoFlashIds>();
  rig->Drive("d0")->AddHandler(h2);
  CommandBlock ids = CommandBlock::Vendor(0x03);
  ids[2] = 0x68;
  uint8_t t[512] = {};
  ASSERT_EQ(Send(ids, t, 512, DATA_IN), 1);
  EXPECT_EQ(t[100], 0xEC);
  EXPECT_EQ(h2->calls, 1);
  uint8_t a[16];
  ASSERT_EQ(Send(CommandBlock::Vendor(0x02), a, 16, DATA_IN), 1);
  // Still 1: the handler declined the information command and the firmware answered it.
  EXPECT_EQ(h2->calls, 1);
}

TEST(RigFirmware, RegistryPlugsFirmwareByChipCode) {
  auto handler = std::make_shared<EchoFlashIds>();
  // Both ends of the range are chip codes. Of the two drives below, 0xB4 lies inside it and 0x85
  // outside.
  int id = sim::RegisterFirmware(0xB0, 0xBF, [handler](sim::DutDevice& d) { d.AddHandler(handler); });
  auto rig = simtest::MakeRig("[b]\ntype=drive\nletter=E\nchip=0xB4\n[old]\ntype=drive\nletter=F\nchip=0x85\n");
  // Firmware is plugged in while the rig is being built, so the registration can go at once. The
  // drive keeps its handler, and rigs made by later tests do not get it.
  sim::UnregisterFirmware(id);
  simtest::HostScope scope(rig.get());
  CommandBlock ids = CommandBlock::Vendor(0x03);
  ids[2] = 0x68;
  uint8_t t[512];
  UdiskHandle hb = rig->OpenVolume("\\\\.\\E:"), ho = rig->OpenVolume("\\\\.\\F:");
  EXPECT_EQ(udisk_SendScsi(hb, &ids, t, 512, DATA_IN), 1);
  EXPECT_EQ(udisk_SendScsi(ho, &ids, t, 512, DATA_IN), 0) << "0x85 is outside the registered range";
  EXPECT_EQ(handler->calls, 1);
  rig->CloseHandle(hb);
  rig->CloseHandle(ho);
}

TEST(RigPortTag, NewTagReenumeratesAndSurvives) {
  auto rig = simtest::MakeRig("[rig]\nreenumerate_ms=300\n[d]\ntype=drive\nletter=E\nchip=0xB3\nreenumerate_ms=20\n");
  simtest::HostScope scope(rig.get());
  UdiskHandle h = rig->OpenVolume("\\\\.\\E:");
  // The same command reads and writes the tag: with 2 in byte 2 it stores the characters of bytes
  // 3 and 4, as wr does below.
  CommandBlock rd = CommandBlock::Vendor(0x51);
  // Starts at a value other than 0, so that the 0 checked below must come from the drive.
  uint8_t tag[2] = {9, 9};
  ASSERT_EQ(udisk_SendScsi(h, &rd, tag, 2, DATA_IN), 1);
  EXPECT_EQ(tag[0], 0);
  CommandBlock wr = CommandBlock::Vendor(0x51);
  wr[2] = 2;
  wr[3] = 'A';
  wr[4] = '7';
  ASSERT_EQ(udisk_SendScsi(h, &wr, nullptr, 0, DATA_NONE), 1);
  // After 20 ms the drive has left the bus, and 300 ms later it is back. The two waits are the
  // drive's and the rig's reenumerate_ms.
  rig->Advance(20);
  EXPECT_FALSE(rig->IsAttached("d"));
  rig->Advance(300);
  EXPECT_TRUE(rig->IsAttached("d"));
  // The volume is opened again so that the tag is read from the drive as it came back, which shows
  // that the tag outlived the drop.
  rig->CloseHandle(h);
  h = rig->OpenVolume("\\\\.\\E:");
  ASSERT_EQ(udisk_SendScsi(h, &rd, tag, 2, DATA_IN), 1);
  EXPECT_EQ(tag[0], 'A');
  EXPECT_EQ(tag[1], '7');
  CommandBlock alt = CommandBlock::Vendor(0x69);
  EXPECT_EQ(udisk_SendScsi(h, &alt, tag, 2, DATA_IN), 0) << "0x69 is the 0xC0 family's form";
  rig->CloseHandle(h);
}

TEST(RigPortTag, FamilyC0NeedsTheTagRamCodeFirst) {
  auto rig = simtest::MakeRig("[d]\ntype=drive\nletter=E\nchip=0xC1\nport_tag=B3\n");
  simtest::HostScope scope(rig.get());
  UdiskHandle h = rig->OpenVolume("\\\\.\\E:");
  CommandBlock rd = CommandBlock::Vendor(0x69);
  uint8_t tag[2] = {};
  EXPECT_EQ(udisk_SendScsi(h, &rd, tag, 2, DATA_IN), 0);
  // The content does not matter to the drive here: 4096 equal bytes are enough to make the tag
  // readable.
  std::vector<uint8_t> code(4096, 0x11);
  CommandBlock load = CommandBlock::Vendor(0x50);
  ASSERT_EQ(udisk_SendScsi(h, &load, code.data(), 4096, DATA_OUT), 1);
  ASSERT_EQ(udisk_SendScsi(h, &rd, tag, 2, DATA_IN), 1);
  EXPECT_EQ(tag[0], 'B');
  EXPECT_EQ(rig->Drive("d")->LastRamCode(0), code);
  rig->CloseHandle(h);
}

TEST(RigFile, RejectsBadTextWithAReason) {
  struct Case {
    const char* text;
    // A part of the message only, so its wording can change as long as it still names the culprit.
    const char* mentions;
  };
  // Several cases sit just past a limit: board number 16, sensor id 4 where two bits hold 0 to 3,
  // and chip 300 where a byte ends at 255. A tester named t0 is also refused beside a hub named
  // "t0-hub".
  const Case cases[] = {
      {"[d]\nletter=E\n", "missing type"},
      {"[d]\ntype=floppy\n", "unknown type"},
      {"[d]\ntype=drive\nchip=300\n", "chip"},
      {"[d]\ntype=drive\nfault=FF:02 explode\n", "fault"},
      {"[d]\ntype=drive\nfault=GG check\n", "fault"},
      {"[t]\ntype=tester\nnumber=16\n", "number"},
      {"[t]\ntype=tester\nid=1\n", "unknown key"},
      {"[s]\ntype=sensor\nid=4\n", "id"},
      {"[rig]\nos=win11\n", "os"},
      {"[d]\ntype=drive\n[d]\ntype=drive\n", "twice"},
      {"key=value\n", "line 1"},
      {"[d\n", "line 1"},
      {"[d]\ntype=drive\ncapacity=0\n", "capacity"},
      {"[d]\ntype=drive\nhub_port=0\n", "hub_port"},
      {"[h]\ntype=hub\nports=0\n", "ports"},
      {"[h]\ntype=hub\nspeed=super\n", "speed"},
      {"[h]\ntype=hub\ncolour=red\n", "unknown key for a hub"},
      {"[h]\ntype=hub\n[h]\ntype=drive\n", "twice"},
      {"[t0-hub]\ntype=hub\n[t0]\ntype=tester\n", "is a hub already"},
      {"[rig]\nmac=00:GG\n", "mac"},
      {"[rig]\nmac=00:11:22:33:44:55:66:77:88\n", "mac"},
      {"[rig]\nusb_controllers=0\n", "usb_controllers"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so a reason left by one case cannot satisfy the next.
    std::string err;
    EXPECT_FALSE(sim::Rig::FromText(c.text, &err)) << c.text;
    EXPECT_NE(err.find(c.mentions), std::string::npos) << c.text << " -> " << err;
  }
}

TEST(RigFile, DefaultRigIsTheFullLine) {
  std::string err;
  auto rig = sim::Rig::FromFile(std::string(QEL_SOURCE_DIR) + "/sim/rigs/default_rig.ini", &err);
  ASSERT_TRUE(rig) << err;
  int drives = 0, testers = 0, sensors = 0;
  for (const std::string& n : rig->DeviceNames()) {
    if (auto* b = rig->Board(n)) {
      // A combined board would add one to both counts.
      testers += b->Config().tester;
      // rfind with position 0 matches at the start only, so this is a prefix test: just the drives
      // whose names begin with "dut" are counted.
      sensors += b->Config().sensor;
    } else if (rig->Drive(n) && n.rfind("dut", 0) == 0) {
      ++drives;
      EXPECT_TRUE(rig->IsAttached(n)) << n << ": ports start powered, drives present";
    }
  }
  EXPECT_EQ(drives, 16);
  EXPECT_EQ(testers, 4);
  EXPECT_EQ(sensors, 4);
  EXPECT_EQ(rig->Options().clock, sim::ClockMode::Real);
}

TEST(RigFile, ForProgramUsesTheEnvironmentFirst) {
  std::string path = ::testing::TempDir() + "/rig_env.ini";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rig reads it.
  std::ofstream(path) << "[d]\ntype=drive\nletter=E\n";
  SetEnv(sim::SIM_RIG_ENV, path.c_str());
  std::string err;
  auto rig = sim::Rig::ForProgram("/nonexistent", &err);
  // Cleared before the assertion, which would leave the test on failure and keep the variable set
  // for later tests. The second ForProgram call needs it gone too.
  SetEnv(sim::SIM_RIG_ENV, nullptr);
  ASSERT_TRUE(rig) << err;
  EXPECT_TRUE(rig->Drive("d"));
  EXPECT_FALSE(sim::Rig::ForProgram("/nonexistent", &err));
  // With no variable and no such folder, the reason must name the file that was looked for.
  EXPECT_NE(err.find("QEL_SIM_RIG.ini"), std::string::npos);
}

}  // namespace

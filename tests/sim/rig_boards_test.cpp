// Tester and sensor boards: port power attaching drives after a delay,
// current-detector bits, LEDs, button, suspend detector, sensor bits.
#include <gtest/gtest.h>

#include "rig_test_util.h"

namespace {

// Sends vendor commands to simulated tester and sensor boards and compares their replies with the
// state of the rig. Switching a port only schedules its drive's arrival or removal; the change
// takes place when the test advances the rig's clock. The tester holds dA in port 0 and dB in port
// 2, and the sensor board watches those same sockets.
const char* kBoardRig = R"(
[rig]
os = xp
[tester0]
type = tester
letter = E
number = 15
attach_ms = 1500
detach_ms = 200
port0 = dA
port2 = dB
[sensor0]
type = sensor
letter = F
id = 2
senses = tester0
[dA]
type = drive
letter = J
[dB]
type = drive
letter = K
over_current = 1
suspend_leak = 1
)";

// The members are initialised in this order and need it: the scope takes the rig, and the volumes
// are opened on the rig once it is in force. Destruction runs backwards, so the scope ends before
// the rig does.
struct BoardFixture : ::testing::Test {
  std::unique_ptr<sim::Rig> rig = simtest::MakeRig(kBoardRig);
  simtest::HostScope scope{rig.get()};
  UdiskHandle tester = rig->OpenVolume("\\\\.\\E:");
  UdiskHandle sensor = rig->OpenVolume("\\\\.\\F:");

  // Kind 1 with index 4 + port switches port power, kind 1 with index 3 the suspend detector, and
  // kind 3 with index 7 - n LED n. The result is 1 when the board took the command and 0 when it
  // refused it.
  int Output(uint8_t kind, uint8_t index, uint8_t value) {
    CommandBlock c = CommandBlock::Vendor(0x82);
    c[2] = kind;
    c[3] = index;
    c[4] = value;
    return udisk_SendScsi(tester, &c, nullptr, 0, DATA_NONE);
  }
  // A fatal gtest assertion needs a void function, so the four bytes come back through s.
  void Status(uint8_t s[4]) {
    CommandBlock c = CommandBlock::Vendor(0x81);
    ASSERT_EQ(udisk_SendScsi(tester, &c, s, 4, DATA_IN), 1);
  }
  // v = (bit j of D) x 4 + (bit j of byte 2) x 2 + (bit j + 4 of D), D = byte 3 ^ 0x08.
  static int Current(const uint8_t s[4], int j) {
    // The XOR turns over bit 3 alone, which is port 3's high bit, so a byte 3 of 0x08 gives D = 0.
    uint8_t d = s[3] ^ 0x08;
    // Example for port 0: byte 3 = 0x18 gives D = 0x10, and with bit 0 of byte 2 clear v is 0 + 0
    // + 1 = 1.
    return ((d >> j) & 1) * 4 + ((s[2] >> j) & 1) * 2 + ((d >> (j + 4)) & 1);
  }
  uint8_t SensorByte() {
    CommandBlock c = CommandBlock::Vendor(0x03);
    c[2] = 0xE1;
    uint8_t b = 0;
    EXPECT_EQ(udisk_SendScsi(sensor, &c, &b, 1, DATA_IN), 1);
    return b;
  }
};

TEST_F(BoardFixture, PortPowerAttachesAfterTheDelayAndDetaches) {
  EXPECT_FALSE(rig->IsAttached("dA")) << "socket drives wait for power";
  ASSERT_EQ(Output(1, 4 + 0, 1), 1);
  // One millisecond short of attach_ms = 1500; the next step lands exactly on it.
  rig->Advance(1499);
  EXPECT_FALSE(rig->IsAttached("dA"));
  rig->Advance(1);
  EXPECT_TRUE(rig->IsAttached("dA"));
  EXPECT_EQ(rig->LetterOf("dA"), 'J');
  sim::DeviceChange ch;
  // The arrival has to be taken from the queue here, or the poll after power-off would return it
  // instead of the removal.
  ASSERT_TRUE(rig->PollDeviceChange(&ch));
  EXPECT_TRUE(ch.arrival);
  EXPECT_EQ(ch.device, "dA");

  ASSERT_EQ(Output(1, 4 + 0, 0), 1);
  rig->Advance(200);
  EXPECT_FALSE(rig->IsAttached("dA"));
  ASSERT_TRUE(rig->PollDeviceChange(&ch));
  EXPECT_FALSE(ch.arrival);
}

// The progress bar's wait: over at once when its condition holds, and
// with no other thread moving the virtual clock it passes as a sleep, so
// what fell due meanwhile still happens.
TEST_F(BoardFixture, AnIdleWaitEndsOnItsConditionAndAloneIsASleep) {
  ASSERT_EQ(Output(1, 4 + 0, 1), 1);
  const uint64_t start = rig->NowMs();
  int asked = 0;
  // The condition is true the first time it is asked, so a count of 1 shows that it is not asked
  // again.
  rig->IdleWait(3000, [&] { return ++asked > 0; });
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(rig->NowMs(), start) << "a wait that is over moves no time";
  EXPECT_FALSE(rig->IsAttached("dA"));
  // This condition never holds, so the wait runs its full 1500 ms, just the attach delay of the
  // port powered above.
  rig->IdleWait(1500, [] { return false; });
  EXPECT_EQ(rig->NowMs(), start + 1500);
  EXPECT_TRUE(rig->IsAttached("dA"));
}

TEST_F(BoardFixture, PowerOffBeforeArrivalCancelsIt) {
  Output(1, 4, 1);
  rig->Advance(500);
  Output(1, 4, 0);
  rig->Advance(5000);
  EXPECT_FALSE(rig->IsAttached("dA"));
  // A drive that never arrived must not report a removal either.
  EXPECT_EQ(rig->PendingDeviceChanges(), 0u);
}

TEST_F(BoardFixture, CurrentDetectorBits) {
  uint8_t s[4];
  Status(s);
  // The high half of byte 2 is the board number; the low half holds the middle current bit of each
  // port.
  EXPECT_EQ(s[2] >> 4, 15) << "board number field";
  for (int j = 0; j < 4; ++j) EXPECT_EQ(Current(s, j), 0) << "unpowered port " << j;
  Output(1, 4 + 0, 1);
  Output(1, 4 + 2, 1);
  Output(1, 4 + 1, 1);  // empty socket
  rig->Advance(1500);
  Status(s);
  EXPECT_EQ(Current(s, 0), 1) << "normal drive: draws current, below 100 mA";
  EXPECT_EQ(Current(s, 1), 0) << "no drive in the socket";
  EXPECT_EQ(Current(s, 2) & 4, 4) << "over-current drive";
  // Suspend detector: only the suspend current shows.
  Output(1, 3, 1);
  Status(s);
  EXPECT_EQ(Current(s, 0), 0);
  // Only dB has suspend_leak set. Its value 2 comes from bit 2 of byte 2, with both D bits clear.
  EXPECT_EQ(Current(s, 2), 2);
  EXPECT_TRUE(rig->Board("tester0")->SuspendDetectorOn());
}

// The meter sees a drive from the moment its socket is powered, before the
// drive has enumerated, and no longer once it is taken out.
TEST_F(BoardFixture, CurrentFlowsFromPowerOnUntilTheDriveIsPulled) {
  uint8_t s[4];
  Output(1, 4 + 0, 1);
  Status(s);
  EXPECT_FALSE(rig->IsAttached("dA"));
  EXPECT_EQ(Current(s, 0), 1) << "powered, not yet on the bus";
  rig->Advance(1500);
  rig->Unplug("dA");
  Status(s);
  EXPECT_EQ(Current(s, 0), 0) << "socket empty";
  // The socket stayed powered, so current flows again without any advance of the clock.
  rig->Plug("dA");
  Status(s);
  EXPECT_EQ(Current(s, 0), 1);
}

TEST_F(BoardFixture, LedsAndButton) {
  // LED n sits at index 7 - n, so LED 2 is index 5.
  Output(3, 7 - 2, 1);
  EXPECT_TRUE(rig->Board("tester0")->LedOn(2));
  EXPECT_FALSE(rig->Board("tester0")->LedOn(0));
  EXPECT_EQ(Output(5, 1, 1), 0) << "unknown output kind";
  CommandBlock b = CommandBlock::Vendor(0x83);
  b[2] = 1;
  // Neither button state reads 9, so a 0 afterwards must have come from the board.
  uint8_t v = 9;
  ASSERT_EQ(udisk_SendScsi(tester, &b, &v, 1, DATA_IN), 1);
  EXPECT_EQ(v, 0);
  rig->Board("tester0")->SetButton(true);
  ASSERT_EQ(udisk_SendScsi(tester, &b, &v, 1, DATA_IN), 1);
  EXPECT_EQ(v, 1);
}

TEST_F(BoardFixture, SensorBitsAreActiveLowAndNeedTheOutputStage) {
  uint8_t b = SensorByte();
  EXPECT_EQ((~b >> 2) & 3, 2) << "board id";
  // The mask is needed because ~ works on an int: for b = 0xF7, ~b is -248 and its shift gives
  // -16, while the masked 0x08 gives 0.
  EXPECT_EQ((~b & 0xFF) >> 4, 0) << "output stage off: no socket bits";
  CommandBlock on = CommandBlock::Vendor(0x03);
  on[2] = 0xE0;
  on[3] = 1;
  ASSERT_EQ(udisk_SendScsi(sensor, &on, nullptr, 0, DATA_NONE), 1);
  b = SensorByte();
  // Bits 0 and 2 give 0x5. No port was powered in this test, so the sensor reports a drive's
  // presence, not its power.
  EXPECT_EQ((~b & 0xFF) >> 4, 0x5) << "drives sit in ports 0 and 2 of the watched tester";
}

TEST(RigBoards, CombinedBoardAnswersBothCommandSets) {
  auto rig = simtest::MakeRig("[c]\ntype=combined\nletter=E\nnumber=13\nid=1\n");
  simtest::HostScope scope(rig.get());
  UdiskHandle h = rig->OpenVolume("\\\\.\\E:");
  CommandBlock info = CommandBlock::Vendor(0x02);
  uint8_t a[16];
  ASSERT_EQ(udisk_SendScsi(h, &info, a, 16, DATA_IN), 1);
  EXPECT_EQ(a[0], 0x12);
  CommandBlock st = CommandBlock::Vendor(0x81);
  uint8_t s[4];
  ASSERT_EQ(udisk_SendScsi(h, &st, s, 4, DATA_IN), 1);
  // Number 13 is read by the tester's command and id 1 below by the sensor's, both through one
  // handle.
  EXPECT_EQ(s[2] >> 4, 13);
  CommandBlock in = CommandBlock::Vendor(0x03);
  in[2] = 0xE1;
  uint8_t b;
  ASSERT_EQ(udisk_SendScsi(h, &in, &b, 1, DATA_IN), 1);
  EXPECT_EQ((~b >> 2) & 3, 1);
  rig->CloseHandle(h);
}

TEST(RigBoards, PlainSensorBoardRefusesTesterCommands) {
  auto rig = simtest::MakeRig("[s]\ntype=sensor\nletter=E\nid=0\n");
  simtest::HostScope scope(rig.get());
  UdiskHandle h = rig->OpenVolume("\\\\.\\E:");
  CommandBlock st = CommandBlock::Vendor(0x81);
  uint8_t s[4];
  EXPECT_EQ(udisk_SendScsi(h, &st, s, 4, DATA_IN), 0);
  rig->CloseHandle(h);
}

}  // namespace

// The rig's storage stack: pass-through request parsing, handles, status,
// faults, and the sector store behind READ/WRITE(10).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "settings/byte_order.h"
#include "rig_test_util.h"

namespace {

// Drives a simulated storage rig, built from INI text, from the host side and checks what comes
// back. Tests either hand raw request bytes to the rig's DeviceIoControl or go through
// udisk_SendScsi, which needs the rig installed as host by a HostScope first. A volume handle from
// OpenVolume ties each command to a drive, and the drive's trace and command counts show whether a
// request got that far. The fixture tests share this one-drive text; the others build their own
// rigs to vary faults, plugging or the system.
const char* kOneDrive = R"(
[rig]
os = xp
[d0]
type = drive
letter = E
chip = 0xB3
capacity = 1000
)";

// Member order matters: the rig is built, then installed as host, then the volume is opened.
// TearDown closes the handle while the rig still exists, and destruction in reverse order clears
// the host before the rig is freed.
struct PassThroughFixture : ::testing::Test {
  std::unique_ptr<sim::Rig> rig = simtest::MakeRig(kOneDrive);
  simtest::HostScope scope{rig.get()};
  UdiskHandle h = rig->OpenVolume("\\\\.\\E:");
  void TearDown() override { rig->CloseHandle(h); }
};

// Raw request bytes as a 32-bit program lays them out.
std::vector<uint8_t> Request(uint8_t op, uint8_t dataIn, uint32_t length, uint32_t offset = 48) {
  // The header takes 44 bytes, with the 16-byte command block at 28 to 43. Data starts at 48 by
  // default, so an 8-byte transfer gives a buffer of 48 + 8 + 16 = 72 bytes.
  std::vector<uint8_t> b(offset + length + 16, 0);
  qel::PutLE16(&b[0], 44);
  b[6] = 12;
  b[8] = dataIn;
  qel::PutLE32(&b[12], length);
  qel::PutLE32(&b[16], 4);
  qel::PutLE32(&b[20], offset);
  b[28] = op;
  return b;
}

TEST_F(PassThroughFixture, ParsesRawRequestAndReturnsData) {
  auto b = Request(SCSI_READ_CAPACITY10, 1, 8);
  uint32_t returned = 0;
  // One buffer serves as input and output, so the reply overwrites the request. The output size 56
  // is the data offset 48 plus 8 bytes of data, the smallest that holds the reply.
  ASSERT_TRUE(rig->DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, b.data(), 44, b.data(), 56, &returned));
  EXPECT_EQ(b[2], 0);  // ScsiStatus
  // READ CAPACITY(10) answers big-endian with the last block address, not the block count: a
  // capacity of 1000 gives 999.
  EXPECT_EQ(qel::GetBE32(&b[48]), 999u);
  EXPECT_EQ(qel::GetBE32(&b[52]), 512u);
  EXPECT_EQ(returned, 56u);
}

TEST_F(PassThroughFixture, RejectsMalformedRequests) {
  struct Case {
    const char* what;
    std::vector<uint8_t> req;
    uint32_t code, inSize, outSize;
  };
  auto badLength = Request(SCSI_INQUIRY, 1, 56);
  badLength[0] = 40;
  auto badCdb = Request(SCSI_INQUIRY, 1, 56);
  badCdb[6] = 17;
  // The request itself is well formed; its table entry makes it fail by passing an output size of
  // 100, while the data ends at 48 + 56 = 104.
  auto overrun = Request(SCSI_INQUIRY, 1, 56);
  auto offsetInHeader = Request(SCSI_INQUIRY, 1, 56, 20);
  auto badDir = Request(SCSI_INQUIRY, 3, 56);
  std::vector<Case> cases = {
      {"wrong control code", Request(SCSI_INQUIRY, 1, 56), 0x2D1400, 44, 104},
      {"header length not 44", badLength, IOCTL_SCSI_PASS_THROUGH, 44, 104},
      {"cdb longer than 16", badCdb, IOCTL_SCSI_PASS_THROUGH, 44, 104},
      {"data past the output buffer", overrun, IOCTL_SCSI_PASS_THROUGH, 44, 100},
      {"data offset inside the header", offsetInHeader, IOCTL_SCSI_PASS_THROUGH, 44, 104},
      {"input shorter than the header", Request(SCSI_INQUIRY, 1, 56), IOCTL_SCSI_PASS_THROUGH, 43, 104},
      {"DataIn not 0 or 1", badDir, IOCTL_SCSI_PASS_THROUGH, 44, 104},
  };
  // The reference is not const because the request bytes are passed as the output buffer too.
  for (auto& c : cases) {
    uint32_t returned = 0;
    EXPECT_FALSE(rig->DeviceIoControl(h, c.code, c.req.data(), c.inSize, c.req.data(), c.outSize, &returned)) << c.what;
  }
  EXPECT_TRUE(rig->Drive("d0")->Trace().empty()) << "a malformed request reached the device";
}

TEST_F(PassThroughFixture, UnknownCommandIsCheckConditionWithSense) {
  CommandBlock c = CommandBlock::Vendor(0x77);
  EXPECT_EQ(udisk_SendScsi(h, &c, nullptr, 0, DATA_NONE), 0);
  // The sense data belongs to the command that just failed, so REQUEST SENSE has to follow it
  // directly; another command in between could replace it.
  CommandBlock rs = CommandBlock::Op(SCSI_REQUEST_SENSE);
  rs[4] = 18;
  uint8_t sense[18] = {};
  ASSERT_EQ(udisk_SendScsi(h, &rs, sense, 18, DATA_IN), 1);
  EXPECT_EQ(sense[2], 5);     // ILLEGAL REQUEST
  EXPECT_EQ(sense[12], 0x20); // invalid operation code
}

TEST_F(PassThroughFixture, UnwrittenSectorsAreNotZeroAndWritesStick) {
  std::vector<uint8_t> a(1024), b(1024);
  CommandBlock rd = CommandBlock::Op(SCSI_READ10);
  // Bytes 2 to 5 of the command block hold the block address and bytes 7 to 8 the block count,
  // both big-endian. Two blocks from LBA 10 fill the 1024-byte buffer.
  qel::PutBE32(&rd.b[2], 10);
  qel::PutBE16(&rd.b[7], 2);
  ASSERT_EQ(udisk_SendScsi(h, &rd, a.data(), 1024, DATA_IN), 1);
  EXPECT_NE(std::count(a.begin(), a.end(), 0), 1024) << "never-written sectors must not read as zero";
  EXPECT_NE(0, std::memcmp(a.data(), a.data() + 512, 512)) << "each LBA has its own pattern";
  ASSERT_EQ(udisk_SendScsi(h, &rd, b.data(), 1024, DATA_IN), 1);
  EXPECT_EQ(a, b) << "the pattern is stable";

  std::vector<uint8_t> w(512, 0x5C);
  CommandBlock wr = CommandBlock::Op(SCSI_WRITE10);
  qel::PutBE32(&wr.b[2], 11);
  qel::PutBE16(&wr.b[7], 1);
  ASSERT_EQ(udisk_SendScsi(h, &wr, w.data(), 512, DATA_OUT), 1);
  // The read command still covers LBA 10 and 11, so its first half must match the contents saved
  // before the write and its second half the bytes just written to LBA 11.
  ASSERT_EQ(udisk_SendScsi(h, &rd, b.data(), 1024, DATA_IN), 1);
  EXPECT_EQ(0, std::memcmp(b.data(), a.data(), 512)) << "LBA 10 untouched";
  EXPECT_EQ(0, std::memcmp(b.data() + 512, w.data(), 512));
}

TEST_F(PassThroughFixture, TransfersPastTheMediumFail) {
  std::vector<uint8_t> buf(1024);
  CommandBlock rd = CommandBlock::Op(SCSI_READ10);
  // Blocks 0 to 999 exist. Two blocks from 999 would need block 1000 and must fail; one block from
  // 999 is the last valid transfer, and it also shows that the refusal left the drive usable.
  qel::PutBE32(&rd.b[2], 999);
  qel::PutBE16(&rd.b[7], 2);
  EXPECT_EQ(udisk_SendScsi(h, &rd, buf.data(), 1024, DATA_IN), 0);
  qel::PutBE16(&rd.b[7], 1);
  EXPECT_EQ(udisk_SendScsi(h, &rd, buf.data(), 512, DATA_IN), 1);
}

TEST(RigFaults, EachKindReachesTheHostAsAFailure) {
  struct Case {
    const char* fault;
    bool staysAttached;
    uint64_t minElapsedMs;
  };
  const Case cases[] = {
      {"FF:02 fail once", true, 0},
      {"FF:02 check once", true, 0},
      {"FF:02 timeout once", true, 4000},
      {"FF:02 gone once", false, 0},
  };
  for (const Case& c : cases) {
    auto rig = simtest::MakeRig(std::string("[d0]\ntype=drive\nletter=E\nfault=") + c.fault + "\n");
    simtest::HostScope scope(rig.get());
    UdiskHandle h = rig->OpenVolume("\\\\.\\E:");
    CommandBlock info = CommandBlock::Vendor(0x02);
    uint8_t reply[16];
    // Elapsed time is read from the rig's clock, the one on which the timeout case must use up at
    // least 4000 ms.
    uint64_t t0 = rig->NowMs();
    EXPECT_EQ(udisk_SendScsi(h, &info, reply, 16, DATA_IN), 0) << c.fault;
    EXPECT_GE(rig->NowMs() - t0, c.minElapsedMs) << c.fault;
    EXPECT_EQ(rig->IsAttached("d0"), c.staysAttached) << c.fault;
    // "once": the next command goes through unless the device left.
    EXPECT_EQ(udisk_SendScsi(h, &info, reply, 16, DATA_IN), c.staysAttached ? 1 : 0) << c.fault;
    rig->CloseHandle(h);
  }
}

TEST(RigFaults, MatchOnSubCommandSkipAndAlways) {
  auto rig = simtest::MakeRig("[d0]\ntype=drive\nletter=E\nfault=FF:14 check always skip=1\n");
  simtest::HostScope scope(rig.get());
  UdiskHandle h = rig->OpenVolume("\\\\.\\E:");
  CommandBlock st = CommandBlock::Vendor(0x14);
  CommandBlock other = CommandBlock::Vendor(0x1D);
  EXPECT_EQ(udisk_SendScsi(h, &st, nullptr, 0, DATA_NONE), 1) << "first match skipped";
  EXPECT_EQ(udisk_SendScsi(h, &st, nullptr, 0, DATA_NONE), 0);
  EXPECT_EQ(udisk_SendScsi(h, &st, nullptr, 0, DATA_NONE), 0);
  EXPECT_EQ(udisk_SendScsi(h, &other, nullptr, 0, DATA_NONE), 1) << "other sub-commands unaffected";
  auto trace = rig->Drive("d0")->Trace();
  // Failed commands are traced as well: three sends of 0x14 and one of 0x1D make four entries,
  // with the faulted flag telling them apart.
  ASSERT_EQ(trace.size(), 4u);
  EXPECT_FALSE(trace[0].faulted);
  EXPECT_TRUE(trace[1].faulted);
  rig->CloseHandle(h);
}

TEST(RigHandles, StaleAfterTheDeviceLeavesAndComesBack) {
  auto rig = simtest::MakeRig(kOneDrive);
  simtest::HostScope scope(rig.get());
  UdiskHandle h = rig->OpenVolume("\\\\.\\E:");
  ASSERT_NE(h, UDISK_NO_HANDLE);
  CommandBlock tur = CommandBlock::Op(SCSI_TEST_UNIT_READY);
  EXPECT_EQ(udisk_SendScsi(h, &tur, nullptr, 0, DATA_NONE), 1);
  rig->Unplug("d0");
  EXPECT_EQ(udisk_SendScsi(h, &tur, nullptr, 0, DATA_NONE), 0) << "the device is away";
  // Bit 0 stands for A, so E is bit 4.
  EXPECT_EQ(rig->GetLogicalDrives() & (1u << 4), 0u);
  EXPECT_EQ(rig->OpenVolume("\\\\.\\E:"), UDISK_NO_HANDLE);
  rig->Plug("d0");
  EXPECT_EQ(udisk_SendScsi(h, &tur, nullptr, 0, DATA_NONE), 0) << "old handle must stay dead";
  UdiskHandle h2 = rig->OpenVolume("\\\\.\\e:");
  EXPECT_EQ(udisk_SendScsi(h2, &tur, nullptr, 0, DATA_NONE), 1);
  // The dead handle still counts as open until it is closed, so it and the new one make two.
  EXPECT_EQ(rig->OpenHandleCount("d0"), 2u);
  rig->CloseHandle(h);
  rig->CloseHandle(h2);
  EXPECT_EQ(rig->OpenHandleCount(), 0u);
  // Changes are queued in order: the removal comes out first, then the arrival, then nothing. The
  // drive's presence at startup is not reported as an arrival.
  sim::DeviceChange ch;
  ASSERT_TRUE(rig->PollDeviceChange(&ch));
  EXPECT_FALSE(ch.arrival);
  EXPECT_EQ(ch.letter, 'E');
  ASSERT_TRUE(rig->PollDeviceChange(&ch));
  EXPECT_TRUE(ch.arrival);
  EXPECT_FALSE(rig->PollDeviceChange(&ch));
}

// The same thread, the same handle value: a closed handle answers no more,
// and a handle of a new rig reaches that rig's drive, not the old one's.
TEST(RigHandles, ClosedOrFromAnEarlierRigReachNothingOld) {
  CommandBlock tur = CommandBlock::Op(SCSI_TEST_UNIT_READY);
  UdiskHandle first = UDISK_NO_HANDLE;
  for (int round = 0; round < 2; ++round) {
    auto rig = simtest::MakeRig(kOneDrive);
    simtest::HostScope scope(rig.get());
    UdiskHandle h = rig->OpenVolume("\\\\.\\E:");
    ASSERT_NE(h, UDISK_NO_HANDLE);
    if (round == 0) first = h;
    EXPECT_EQ(h, first) << "each rig numbers its handles alike";
    EXPECT_EQ(udisk_SendScsi(h, &tur, nullptr, 0, DATA_NONE), 1);
    EXPECT_EQ(udisk_SendScsi(h, &tur, nullptr, 0, DATA_NONE), 1);
    // A fresh rig counts from zero, so 2 in the second round proves that both commands reached the
    // new drive. The count staying at 2 after the close shows the dead handle was refused before
    // the drive.
    EXPECT_EQ(rig->Drive("d0")->CountCommands(SCSI_TEST_UNIT_READY), 2u) << round;
    rig->CloseHandle(h);
    EXPECT_EQ(udisk_SendScsi(h, &tur, nullptr, 0, DATA_NONE), 0) << round;
    EXPECT_EQ(rig->Drive("d0")->CountCommands(SCSI_TEST_UNIT_READY), 2u) << round;
  }
}

TEST(RigHost, DriveTypesAndVersion) {
  auto rig = simtest::MakeRig("[rig]\nos=98\ncdrom=D\n[d0]\ntype=drive\nletter=E\ndrive_type=fixed\n");
  OsVersionInfo v;
  ASSERT_TRUE(rig->GetOsVersion(&v));
  EXPECT_EQ(v.platformId, 1u);
  EXPECT_EQ(v.minor, 10u);
  EXPECT_EQ(rig->QueryDriveType("C:"), HOST_DRIVE_FIXED);
  EXPECT_EQ(rig->QueryDriveType("D:"), 5u);
  EXPECT_EQ(rig->QueryDriveType("E:"), HOST_DRIVE_FIXED);
  EXPECT_EQ(rig->QueryDriveType("Q:"), 1u);
  // C, D and E are bits 2, 3 and 4, giving 4 + 8 + 16 = 28. C is present although the INI text
  // does not name it.
  EXPECT_EQ(rig->GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4));
  EXPECT_EQ(rig->OpenVolume("E:"), UDISK_NO_HANDLE) << "only the \\\\.\\X: form opens a volume";
}

}  // namespace

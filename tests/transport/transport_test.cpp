// Request layouts and transfer rules of the SCSI transport, checked byte by
// byte against a recording host.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "drive/scsi_transport.h"
#include "drive/storage_host.h"

namespace {

// Records the last pass-through request; replies with scripted data and status.
class RecordingHost : public IStorageHost {
 public:
  std::vector<uint8_t> lastIn;
  uint32_t lastInSize = 0, lastOutSize = 0, lastCode = 0;
  UdiskHandle lastHandle = 0;
  std::vector<uint8_t> reply;  // bytes written at offset 48 for IN
  uint8_t scsiStatus = 0;
  bool ioctlOk = true;
  int calls = 0;

  bool GetOsVersion(OsVersionInfo*) override { return false; }
  uint32_t GetLogicalDrives() override { return 0; }
  uint32_t QueryDriveType(const char*) override { return 0; }
  UdiskHandle OpenVolume(const char*) override { return UDISK_NO_HANDLE; }
  void CloseHandle(UdiskHandle) override {}
  bool DeviceIoControl(UdiskHandle h, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                       uint32_t* returned) override {
    ++calls;
    lastHandle = h;
    lastCode = code;
    lastInSize = inSize;
    lastOutSize = outSize;
    lastIn.assign(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + inSize);
    auto* bytes = static_cast<uint8_t*>(out);
    auto* req = reinterpret_cast<ScsiPassThroughRequest*>(bytes);
    req->ScsiStatus = scsiStatus;
    if (req->DataIn) {
      uint32_t n = std::min<uint32_t>(uint32_t(reply.size()), outSize - SPT_DATA_OFFSET);
      std::memcpy(bytes + SPT_DATA_OFFSET, reply.data(), n);
    }
    *returned = outSize;
    return ioctlOk;
  }
  void* LoadModule(const char*) override { return nullptr; }
  void* GetModuleProc(void*, const char*) override { return nullptr; }
  void ReleaseModule(void*) override {}
  void Sleep(uint32_t) override {}
};

class PassThroughTest : public ::testing::Test {
 protected:
  RecordingHost host;
  void SetUp() override {
    udisk_SetHost(&host);
    udisk_UnloadAspi();
    g_udiskHandleMode = 1;
  }
  void TearDown() override { udisk_SetHost(nullptr); g_udiskHandleMode = 0; }
};

CommandBlock Inquiry() {
  CommandBlock c = CommandBlock::Op(SCSI_INQUIRY);
  c[4] = 0x38;
  return c;
}

TEST_F(PassThroughTest, InquiryRequestIsLaidOutToTheByte) {
  uint8_t buf[56];
  host.reply.assign(56, 0x41);
  CommandBlock c = Inquiry();
  ASSERT_EQ(1, udisk_SendScsi(0x1234, &c, buf, 56, DATA_IN));
  EXPECT_EQ(0x4D004u, host.lastCode);
  EXPECT_EQ(0x1234, host.lastHandle);
  EXPECT_EQ(44u, host.lastInSize);
  EXPECT_EQ(48u + 56u, host.lastOutSize);
  const uint8_t golden[48] = {
      44, 0, 0, 0, 0, 0, 12, 0,  // Length, status, path, target, lun, cdb len, sense len
      1, 0, 0, 0,                // DataIn + pad
      56, 0, 0, 0,               // DataTransferLength
      4, 0, 0, 0,                // TimeOutValue
      48, 0, 0, 0,               // DataBufferOffset
      0, 0, 0, 0,                // SenseInfoOffset
      0x12, 0, 0, 0, 0x38, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // Cdb[16]
      0, 0, 0, 0};
  ASSERT_GE(host.lastIn.size(), 44u);
  EXPECT_EQ(0, std::memcmp(golden, host.lastIn.data(), 44));
  for (uint8_t b : buf) EXPECT_EQ(0x41, b);
}

TEST_F(PassThroughTest, ZeroLengthSendsNoDataPhaseWhateverTheDirection) {
  CommandBlock c = CommandBlock::Op(SCSI_TEST_UNIT_READY);
  uint8_t dummy = 0;
  ASSERT_EQ(1, udisk_SendScsi(7, &c, &dummy, 0, DATA_IN));
  EXPECT_EQ(44u, host.lastInSize);
  EXPECT_EQ(44u, host.lastOutSize);
  auto* req = reinterpret_cast<const ScsiPassThroughRequest*>(host.lastIn.data());
  EXPECT_EQ(0, req->DataIn);
  EXPECT_EQ(0u, req->DataTransferLength);
}

TEST_F(PassThroughTest, OneByteTransfersAskForTwo) {
  struct Case { int dir; uint32_t inSize, outSize; } cases[] = {
      {DATA_IN, 44, 50},
      {DATA_OUT, 50, 44},
  };
  for (const Case& k : cases) {
    host.reply = {0x5A, 0x77};
    uint8_t b[2] = {0xC3, 0xEE};  // second byte must not be touched or sent
    CommandBlock c = CommandBlock::Vendor(0x01);
    ASSERT_EQ(1, udisk_SendScsi(7, &c, b, 1, k.dir));
    auto* req = reinterpret_cast<const ScsiPassThroughRequest*>(host.lastIn.data());
    EXPECT_EQ(2u, req->DataTransferLength);
    EXPECT_EQ(k.inSize, host.lastInSize);
    EXPECT_EQ(k.outSize, host.lastOutSize);
    if (k.dir == DATA_IN) {
      EXPECT_EQ(0x5A, b[0]);
    } else {
      ASSERT_EQ(50u, host.lastIn.size());
      EXPECT_EQ(0xC3, host.lastIn[48]);
      EXPECT_EQ(0x00, host.lastIn[49]);
    }
    EXPECT_EQ(0xEE, b[1]);
  }
}

TEST_F(PassThroughTest, ShortReplyNeverLeaksAnEarlierCommandsBytes) {
  // First command fills the per-thread block with a pattern...
  std::vector<uint8_t> big(4096);
  host.reply.assign(4096, 0xAB);
  CommandBlock c = CommandBlock::Op(SCSI_READ10);
  ASSERT_EQ(1, udisk_SendScsi(7, &c, big.data(), 4096, DATA_IN));
  // ...the next reply covers only 10 bytes of a 2048-byte read.
  host.reply.assign(10, 0x11);
  std::vector<uint8_t> out(2048, 0xFF);
  ASSERT_EQ(1, udisk_SendScsi(7, &c, out.data(), 2048, DATA_IN));
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(0x11, out[i]);
  for (size_t i = 10; i < out.size(); ++i) ASSERT_EQ(0, out[i]) << "byte " << i;
}

TEST_F(PassThroughTest, FailuresReachTheCallerAsZero) {
  CommandBlock c = CommandBlock::Op(SCSI_TEST_UNIT_READY);
  host.scsiStatus = 2;  // CHECK CONDITION with a successful DeviceIoControl
  EXPECT_EQ(0, udisk_SendScsi(7, &c, nullptr, 0, DATA_NONE));
  host.scsiStatus = 0;
  host.ioctlOk = false;
  EXPECT_EQ(0, udisk_SendScsi(7, &c, nullptr, 0, DATA_NONE));
}

TEST_F(PassThroughTest, LengthsBeyondOneTransferBlockAreRefused) {
  std::vector<uint8_t> buf(UDISK_MAX_TRANSFER + 1);
  CommandBlock c = CommandBlock::Op(SCSI_WRITE10);
  host.calls = 0;
  EXPECT_EQ(0, udisk_SendScsi(7, &c, buf.data(), UDISK_MAX_TRANSFER + 1, DATA_OUT));
  EXPECT_EQ(0, host.calls);
  EXPECT_EQ(1, udisk_SendScsi(7, &c, buf.data(), UDISK_MAX_TRANSFER, DATA_OUT));
  EXPECT_EQ(48u + UDISK_MAX_TRANSFER, host.lastInSize);
}

TEST_F(PassThroughTest, AddressZeroStandInIsPassedOnInHandleMode) {
  CommandBlock c;
  ASSERT_EQ(1, udisk_SendScsi(UDISK_ASPI_ADDRESS_ZERO, &c, nullptr, 0, DATA_NONE));
  EXPECT_EQ(UDISK_ASPI_ADDRESS_ZERO, host.lastHandle);
}

// --- ASPI -------------------------------------------------------------------

struct FakeAspi {
  static inline uint32_t support = 0x0101;  // status 1, one adapter
  static inline std::vector<uint8_t> lastSrb;
  static inline uint8_t finalStatus = SS_COMP;
  static inline bool leavePending = false;
  static inline AspiExecSrb* pending = nullptr;
  static inline std::vector<uint8_t> reply;
  static uint32_t GetSupport() { return support; }
  static uint32_t Send(void* p) {
    auto* srb = static_cast<AspiExecSrb*>(p);
    lastSrb.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + sizeof(AspiExecSrb));
    if (leavePending) {
      pending = srb;
      return SS_PENDING;
    }
    if ((srb->SRB_Flags & SRB_DIR_IN) && srb->SRB_BufLen)
      std::memcpy(AspiSrbGetBuffer(srb), reply.data(), std::min<size_t>(reply.size(), srb->SRB_BufLen));
    srb->SRB_Status = finalStatus;
    return finalStatus;
  }
};

class AspiHost : public RecordingHost {
 public:
  bool haveLibrary = true, haveEntries = true;
  int freed = 0;
  uint32_t sleeps = 0;
  void* LoadModule(const char* name) override {
    return haveLibrary && std::strcmp(name, "WNASPI32.DLL") == 0 ? this : nullptr;
  }
  void* GetModuleProc(void*, const char* name) override {
    if (!haveEntries) return nullptr;
    if (!std::strcmp(name, "GetASPI32SupportInfo")) return reinterpret_cast<void*>(&FakeAspi::GetSupport);
    if (!std::strcmp(name, "SendASPI32Command")) return reinterpret_cast<void*>(&FakeAspi::Send);
    return nullptr;
  }
  void ReleaseModule(void*) override { ++freed; }
  void Sleep(uint32_t) override { ++sleeps; }
};

class AspiTest : public ::testing::Test {
 protected:
  AspiHost host;
  void SetUp() override {
    udisk_SetHost(&host);
    g_udiskHandleMode = 0;
    FakeAspi::support = 0x0101;
    FakeAspi::finalStatus = SS_COMP;
    FakeAspi::leavePending = false;
  }
  void TearDown() override {
    udisk_UnloadAspi();
    udisk_SetHost(nullptr);
  }
};

TEST_F(AspiTest, LoadResults) {
  struct Case { bool lib, entries; uint32_t support; uint32_t want; } cases[] = {
      {false, true, 0x0101, ASPI_LOAD_NO_LIBRARY},
      {true, false, 0x0101, ASPI_LOAD_NO_ENTRY},
      {true, true, 0x0100, ASPI_LOAD_NO_ADAPTER},  // library present, no host adapter
      {true, true, 0x0401, ASPI_LOAD_NO_ADAPTER},  // error status
      {true, true, 0x0102, ASPI_LOAD_OK},
  };
  for (const Case& k : cases) {
    host.haveLibrary = k.lib;
    host.haveEntries = k.entries;
    FakeAspi::support = k.support;
    EXPECT_EQ(k.want, udisk_LoadAspi());
    if (k.want == ASPI_LOAD_OK) {
      EXPECT_NE(nullptr, g_aspiModule);
      EXPECT_EQ(2, g_aspiAdapterCount);
    } else {
      EXPECT_EQ(nullptr, g_aspiModule);
    }
  }
}

TEST_F(AspiTest, RequestBlockIsLaidOutToTheByteAndAddressZeroIsMapped) {
  ASSERT_EQ(ASPI_LOAD_OK, udisk_LoadAspi());
  FakeAspi::reply.assign(56, 0x33);
  uint8_t buf[56] = {};
  CommandBlock c = Inquiry();
  ASSERT_EQ(1, udisk_SendScsi(UDISK_ASPI_ADDRESS_ZERO, &c, buf, 56, DATA_IN));
  std::vector<uint8_t>& s = FakeAspi::lastSrb;
  ASSERT_EQ(s.size(), 256u);
  // The whole block as the manager sees it: every byte not tabled is 0.
  std::vector<uint8_t> golden(256, 0);
  golden[0] = 2;      // SRB_Cmd: execute SCSI command
  golden[1] = 0;      // SRB_Status: pending
  golden[2] = 0;      // adapter 0 (0x5013 is address 0)
  golden[3] = 0x08;   // data in
  golden[8] = 0;      // target 0
  golden[9] = 0;      // LUN 0
  golden[12] = 56;    // SRB_BufLen, little-endian
  golden[20] = 0;     // no sense bytes asked for
  golden[21] = 12;    // CDB length
  const uint8_t cdb[12] = {0x12, 0, 0, 0, 0x38, 0, 0, 0, 0, 0, 0, 0};
  std::copy(cdb, cdb + 12, golden.begin() + 48);
  // The buffer pointer is the one field whose value is not fixed.
  const auto* srb = reinterpret_cast<const AspiExecSrb*>(s.data());
  EXPECT_NE(AspiSrbGetBuffer(srb), nullptr);
  for (size_t i : {16u, 17u, 18u, 19u, 252u, 253u, 254u, 255u}) golden[i] = s[i];
  for (size_t i = 0; i < 256; ++i) EXPECT_EQ(golden[i], s[i]) << "SRB byte " << i;
  EXPECT_EQ(0x33, buf[55]);

  c = CommandBlock::Vendor(0x82);
  uint8_t out[4] = {1, 2, 3, 4};
  ASSERT_EQ(1, udisk_SendScsi(0x020503, &c, out, 4, DATA_OUT));
  EXPECT_EQ(5, s[2]);
  EXPECT_EQ(0x10, s[3]);
  EXPECT_EQ(3, s[8]);
  EXPECT_EQ(2, s[9]);
}

TEST_F(AspiTest, ErrorStatusAndTimeOutFail) {
  ASSERT_EQ(ASPI_LOAD_OK, udisk_LoadAspi());
  CommandBlock c;
  FakeAspi::finalStatus = 4;  // SS_ERR
  EXPECT_EQ(0, udisk_SendScsi(1, &c, nullptr, 0, DATA_NONE));

  FakeAspi::leavePending = true;
  host.sleeps = 0;
  uint8_t buf[16];
  EXPECT_EQ(0, udisk_SendScsi(1, &c, buf, 16, DATA_IN));
  EXPECT_EQ(4000u, host.sleeps);
  // The pending block is kept until the manager finishes with it...
  EXPECT_EQ(1u, udisk_PendingAspiBlocks());
  // ...and when it does, late data lands in our own block, not the caller's buffer.
  std::memset(buf, 0x5C, sizeof buf);
  std::memset(AspiSrbGetBuffer(FakeAspi::pending), 0x99, 16);
  FakeAspi::pending->SRB_Status = SS_COMP;
  for (uint8_t b : buf) EXPECT_EQ(0x5C, b);
  EXPECT_EQ(0u, udisk_PendingAspiBlocks());
  // The next command on this thread still works.
  FakeAspi::leavePending = false;
  FakeAspi::finalStatus = SS_COMP;
  EXPECT_EQ(1, udisk_SendScsi(1, &c, nullptr, 0, DATA_NONE));
}

// Every device answers with bytes made from its own handle and checks that
// what it was sent is its own; the threads of a run start and end pass after
// pass, as workers do. A transfer block ever shared between two threads
// shows as another device's bytes.
class PatternHost : public RecordingHost {
 public:
  std::atomic<int> foreignOut{0};
  static uint8_t Pattern(UdiskHandle h, uint32_t i) { return uint8_t(h * 37 + i * 11 + (i >> 8)); }
  bool DeviceIoControl(UdiskHandle h, uint32_t, void* in, uint32_t inSize, void* out, uint32_t outSize,
                       uint32_t* returned) override {
    auto* bytes = static_cast<uint8_t*>(out);
    auto* req = reinterpret_cast<ScsiPassThroughRequest*>(bytes);
    const uint32_t n = req->DataTransferLength;
    if (req->DataIn) {
      for (uint32_t i = 0; i < n; ++i) bytes[SPT_DATA_OFFSET + i] = Pattern(h, i);
    } else if (inSize >= SPT_DATA_OFFSET + n) {
      const auto* sent = static_cast<const uint8_t*>(in) + SPT_DATA_OFFSET;
      for (uint32_t i = 0; i < n; ++i)
        if (sent[i] != Pattern(h, i)) {
          ++foreignOut;
          break;
        }
    }
    std::this_thread::yield();  // let another thread's command start meanwhile
    req->ScsiStatus = 0;
    *returned = outSize;
    return true;
  }
};

TEST(TransportThreads, EachThreadGetsItsOwnDevicesBytesPassAfterPass) {
  PatternHost host;
  udisk_SetHost(&host);
  udisk_UnloadAspi();
  g_udiskHandleMode = 1;
  constexpr int kThreads = 16, kPasses = 6, kCommands = 40;
  constexpr uint32_t kLength = 8192;
  std::atomic<int> foreignIn{0}, failed{0};
  for (int pass = 0; pass < kPasses; ++pass) {
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        const UdiskHandle h = 0x100 + t;
        std::vector<uint8_t> buf(kLength);
        // Threads end at different times while others still send, and
        // each command is followed by a block-sized allocation, so memory
        // one thread gave up is soon used for something else.
        for (int c = 0; c < kCommands * (1 + t % 4); ++c) {
          std::vector<uint8_t> churn(SPT_TRANSFER_BLOCK_SIZE, uint8_t(t));
          const bool in = c % 2 == 0;
          CommandBlock cdb = CommandBlock::Op(in ? 0x28 : 0x2A);
          if (!in)
            for (uint32_t i = 0; i < kLength; ++i) buf[i] = PatternHost::Pattern(h, i);
          if (!udisk_SendScsi(h, &cdb, buf.data(), kLength, in ? DATA_IN : DATA_OUT)) ++failed;
          if (in)
            for (uint32_t i = 0; i < kLength; ++i)
              if (buf[i] != PatternHost::Pattern(h, i)) {
                ++foreignIn;
                break;
              }
          if (churn[c % churn.size()] != uint8_t(t)) ++foreignIn;
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  udisk_SetHost(nullptr);
  g_udiskHandleMode = 0;
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(foreignIn.load(), 0);
  EXPECT_EQ(host.foreignOut.load(), 0);
}

}  // namespace

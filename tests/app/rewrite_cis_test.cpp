// The CIS rewrite of the production run on a produced simulated drive: the
// new page reaches the controller and the BACKUP block's copy, and the
// BACKUP block is never erased before its map pages were read back.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/result_display.h"
#include "app/run/counters.h"
#include "app/run/flash_checks.h"
#include "settings/ini_file_io.h"
#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/result_codes.h"
#include "controllers/k420_byte.h"
#include "settings/byte_order.h"
#include "drive/pump.h"
#include "drive/serial_number.h"
#include "drive/storage_host.h"
#include "drive/wall_clock.h"
#include "sim/rig.h"

namespace {

void DefaultSettings() {
  ResetMpSettings(&g_mpSettings);
  g_mpSettings.Check_ROM = 1;
  std::memset(&g_preformatOptions, 0, sizeof g_preformatOptions);
  PreformatOptions& p = g_preformatOptions;
  p.ID13 = 1;
  p.ID14 = 255;
  p.ID1 = 0x42;
  p.ID2 = 0x26;
  p.ID3 = 0xFFFF;
  p.ID4 = 0xFF;
  p.ID6 = 4;
  p.ID25Flags = 1;
  p.ID26 = 0xFF;
  p.ID27Flags = PFO5A_ID28;
  g_abortFlag = 0;
  qel::ClearSerialRecord();
}

class RewriteCis : public ::testing::Test {
 protected:
  void SetUp() override {
    DefaultSettings();
    rig_ = std::make_unique<sim::Rig>();
    sim::DriveConfig c;
    c.name = "dut";
    c.letter = 'E';
    c.chip = 0x81;
    rig_->AddDrive(c);
    sim::ByteBusConfig bc;
    bc.chipCode = 0x81;
    bc.nand.ceCount = 1;
    bc.nand.blocksPerCe = 1024;
    bc.nand.pagesPerBlock = 64;
    bc.nand.pageSize = 2048;
    const uint8_t id[6] = {0xEC, 0xF1, 0x10, 0x95, 0x44, 0x00};
    std::memcpy(bc.id.bytes, id, 6);
    fw_ = rig_->InstallByteBus("dut", bc);
    udisk_SetHost(rig_.get());
    record_.slot = 2;
    record_.labelId = 0;
    record_.report = &report_;
    record_.chipCode = 0x81;
    record_.handle = rig_->OpenVolume("\\\\.\\E:");
  }
  void TearDown() override {
    rig_->CloseHandle(record_.handle);
    udisk_SetHost(nullptr);
    fw_.reset();
    rig_.reset();
    DefaultSettings();
  }
  void Produce() {
    CK420Byte d(record_.handle);
    std::string log;
    d.logText = &log;
    ASSERT_EQ(d.Format(), 1) << log;
    backupBlock_ = qel::GetLE32(fw_->Cis().data() + 393) / (64 * 4);
  }
  std::vector<uint8_t> BackupPage(uint32_t page) {
    std::vector<uint8_t> data(2048), spare(64);
    fw_->Flash().Nand().ReadPage({0, backupBlock_, page}, data.data(), spare.data());
    return data;
  }
  size_t CountOp(uint8_t op) {
    size_t n = 0;
    for (const sim::TraceEntry& e : rig_->Drive("dut")->Trace()) n += e.cdb[0] == 0xFF && e.cdb[1] == 0x03 && e.cdb[2] == op;
    return n;
  }

  std::unique_ptr<sim::Rig> rig_;
  std::shared_ptr<sim::ByteBusFirmware> fw_;
  DutText report_;
  DutRecord record_;
  uint32_t backupBlock_ = 0;
};

TEST_F(RewriteCis, WritesThePageAndItsBackupCopy) {
  Produce();
  g_mpSettings.VID = 0x1234;
  g_mpSettings.PID = 0x5678;
  g_mpSettings.SN_Format = 4;
  g_mpSettings.SN_INC = 1;
  g_mpSettings.CurrentSN = 42;
  const std::vector<uint8_t> mapBefore = BackupPage(1);
  ASSERT_EQ(qel::run::RewriteCisBlock(&record_), 1) << report_.view();
  const std::vector<uint8_t>& cis = fw_->Cis();
  EXPECT_EQ(qel::GetLE16(cis.data() + 296), 0x1234);
  EXPECT_NE(report_.view().find("\tSN=0000000000042\r\n"), std::string::npos) << report_.view();
  const std::vector<uint8_t> copy = BackupPage(0);
  EXPECT_EQ(0, std::memcmp(copy.data(), cis.data(), 2048));
  EXPECT_EQ(BackupPage(1), mapBefore);  // the map pages went back as they were
}

TEST_F(RewriteCis, AnUnreadableMapPageLeavesTheBackupBlockAlone) {
  Produce();
  const std::vector<uint8_t> copyBefore = BackupPage(0);
  const std::vector<uint8_t> mapBefore = BackupPage(2);
  fw_->Flash().Nand().InjectReadFail(0, backupBlock_, 2);
  rig_->Drive("dut")->ClearTrace();
  ASSERT_EQ(qel::run::RewriteCisBlock(&record_), 1) << report_.view();
  EXPECT_EQ(CountOp(0x66), 0u) << "the BACKUP block was erased without its map";
  fw_->Flash().Nand().ClearFaults();
  EXPECT_EQ(BackupPage(0), copyBefore);
  EXPECT_EQ(BackupPage(2), mapBefore);
  // The drive is judged by its page, not by the copy: no line of its own.
  EXPECT_EQ(report_.view().find("not refreshed"), std::string::npos) << report_.view();
}

TEST_F(RewriteCis, FailuresShowTheirCodes) {
  struct Case {
    const char* what;
    int setup;
    uint8_t code;
  };
  const Case cases[] = {
      {"the controller refuses the page", 0, RESULT_PREFORMAT},
      {"no CIS on the drive", 1, RESULT_NO_CIS},
      {"a clip the capacity cannot take", 2, RESULT_CLIP_TOO_SMALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.setup != 1) Produce();
    if (c.setup == 0) fw_->SetCisWriteFails(true);
    if (c.setup == 2) g_mpSettings.BOUNDARY_CLIP = 100000;
    report_.Clear();
    record_.result = 0;
    EXPECT_EQ(qel::run::RewriteCisBlock(&record_), 0);
    EXPECT_EQ(record_.result, c.code) << report_.view();
  }
}

TEST_F(RewriteCis, APageWithoutABackupBlockIsWrittenAndNothingErased) {
  Produce();
  // The page names no BACKUP block.
  std::vector<uint8_t> page = fw_->Cis();
  std::memset(page.data() + 393, 0xFF, 4);
  CVDDrive d(record_.handle);
  d.asicCode = 0x81;
  ASSERT_EQ(d.WriteCis(page.data()), 1);
  rig_->Drive("dut")->ClearTrace();
  ASSERT_EQ(qel::run::RewriteCisBlock(&record_), 1) << report_.view();
  EXPECT_EQ(CountOp(0x66), 0u);
  EXPECT_EQ(rig_->Drive("dut")->CountCommands(0xFF, 0x1C), 2u);  // the page itself, sent twice below 0x90
}

// The Toshiba naming block of the page (bytes 920-947) names the slot and
// its pass count, here as Setting_Mode 5 keeps it under the database
// setting's key: slot 2 has passed 300 drives, 0x12C.
TEST_F(RewriteCis, TheNamingBlockCarriesTheSlotsPassCountFromTheDatabase) {
  Produce();
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qel_naming_" + std::to_string(reinterpret_cast<uintptr_t>(this)));
  fs::create_directories(dir);
  // However the test ends, the loaded counts do not reach the next test.
  struct LoadedCountsCleared {
    fs::path dir;
    ~LoadedCountsCleared() {
      for (auto& c : qel::run::g_slotPassCount) c = 0;
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleared{dir};
  const fs::path ini = dir / "KLN2.INI";
  std::ofstream(ini, std::ios::binary) << "[VDT Database]\r\nVDT0000ABCD=7    ,3    ,300  ,\r\n";
  qel::settings::IniFileSettingIo io;
  qel::run::CounterEnv env;
  env.logDir = dir.string();
  env.toolIni = ini.string();
  env.settingMode = 5;
  env.vdtKey = "VDT0000ABCD";
  env.io = &io;
  // Loaded before eight: no production day opens and clears the counts.
  const qel::ScopedWallClock clock(qel::CalendarTime(2026, 3, 2, 7, 30, 0));
  qel::run::UpdateMpLog(true, env, qel::CalendarTime(2026, 3, 2, 7, 30, 0));
  ASSERT_EQ(qel::run::g_slotPassCount[2].load(), 300u);
  // Mode 6, CE 0 an F1 chip without bit 2 of its third ID byte, 1024 blocks:
  // the 128M name.
  g_mpSettings.FLASH_OP = 6;
  std::memcpy(g_mpSettings.COMPUTER_NAME, "PC07", 4);
  std::memcpy(g_mpSettings.PRODUCTION_PLACE, "TW01", 4);
  ASSERT_EQ(qel::run::RewriteCisBlock(&record_), 1) << report_.view();
  const std::vector<uint8_t>& cis = fw_->Cis();
  const std::string block(reinterpret_cast<const char*>(cis.data()) + 920, 28);
  EXPECT_EQ(block, std::string("TSBU128M260302PC072012cTW01\0", 28));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cis.data()) + 896, 8), std::string("TOSHIBA\0", 8));
}

}  // namespace

#pragma once
// A simulated K470-family drive on a rig of its own, the settings a
// production of it starts from, and the checks that a produced drive boots
// and serves what the boot page states.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/k470_byte.h"
#include "settings/byte_order.h"
#include "drive/pump.h"
#include "drive/sorting_table.h"
#include "drive/storage_host.h"
#include "sim/k470_firmware.h"
#include "sim/rig.h"

namespace k470test {

// The settings of a setting INI without keys, as the loader leaves them.
inline void DefaultSettings() {
  ResetMpSettings(&g_mpSettings);
  MpSettings& m = g_mpSettings;
  m.Check_ROM = 1;
  m.ACTL = -1;
  m.STRING_DESC_ENABLE = 1;
  for (int i = 0; i < 10; ++i) m.MarkBadFirst[i] = m.MarkBadLast[i] = -1;
  std::memset(&g_preformatOptions, 0, sizeof g_preformatOptions);
  PreformatOptions& p = g_preformatOptions;
  p.ID13 = 1;
  p.ID14 = 255;
  p.ID1 = 66;
  p.ID2 = 38;
  p.ID3 = 0xFFFF;
  p.ID4 = 0xFF;
  p.ID6 = 4;
  p.ID7 = 66;
  p.ID8 = 38;
  p.ID9 = 1;
  p.ID10 = 7;
  p.ID22 = 0xD3;
  p.ID24 = 1;
  p.ID25Flags = 0x05;
  p.ID26 = 0xFF;
  p.ID27Flags = PFO5A_ID28;
  p.ID32 = 15;
  p.ID32Long = -1;
  p.ID34 = 0xFF;
  p.ID39 = 0xFFFF;
  p.ID42 = 0xD7;
  p.ID40 = 1;
  p.ID43 = 0xFF;
  p.ID44 = p.ID46 = p.ID51 = p.ID52 = -1;
  g_settingFlashMaker = 0;
  g_settingFlashSize = 0;
  g_settingFlashCount = 0;
  g_ispBlock = -1;
  g_doNotUseBlock0 = 0;
  g_abortFlag = 0;
}

inline void CopyText(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// A folder of the test's own, removed when the test ends.
class TempDir {
 public:
  TempDir() {
    dir_ = std::filesystem::temp_directory_path() /
           ("k470_" + std::to_string(::getpid()) + "_" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string File(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::string path = (dir_ / name).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
      if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    return path;
  }

 private:
  std::filesystem::path dir_;
};

struct Geometry {
  const char* name;
  uint8_t chip;
  const char* part;
  uint32_t ce;
  std::vector<uint32_t> bad;  // factory-bad global normal blocks
};

class Drive {
 public:
  explicit Drive(const Geometry& g, bool writeProtect = false, bool ramFault = false) {
    sim::DriveConfig c;
    c.name = "dut";
    c.letter = 'E';
    c.chip = g.chip;
    c.writeProtect = writeProtect;
    dut = &rig.AddDrive(c);
    sim::K470Config k;
    k.chipCode = g.chip;
    k.part = g.part;
    k.ceCount = g.ce;
    k.factoryBad = g.bad;
    k.ramFault = ramFault;
    fw = sim::InstallK470Firmware(*dut, k);
    udisk_SetHost(&rig);
    handle = rig.OpenVolume("\\\\.\\E:");
  }
  ~Drive() {
    rig.CloseHandle(handle);
    udisk_SetHost(nullptr);
  }
  std::unique_ptr<CK470Byte> Make(const uint8_t* ids = nullptr) {
    auto d = std::make_unique<CK470Byte>(handle, ids);
    d->logText = &log;
    return d;
  }
  // Page `page` of global block `block` as the flash holds it (2 KB + slots).
  std::vector<uint8_t> Page(uint32_t block, uint32_t page) {
    std::vector<uint8_t> out(2560);
    if (!fw->ReadSystemPage(block, page, out.data())) out.clear();
    return out;
  }
  sim::Rig rig;
  sim::DutDevice* dut = nullptr;
  std::shared_ptr<sim::K470Firmware> fw;
  UdiskHandle handle = UDISK_NO_HANDLE;
  std::string log;
};

// The sorting kit's table in block `block` of CE `ce`: its information page
// (pages per block - 3) and the CE's good-block bitmap (pages per block - 4),
// with the CE's blocks `bad` (numbers within the CE) marked bad.
inline void WriteSortingTable(Drive& r, uint32_t ce, uint32_t block, const std::vector<uint32_t>& bad) {
  const sim::NandGeometry& g = r.fw->Part().nand;
  std::vector<uint8_t> data(g.pageSize, 0xFF), spare(g.SpareSize(), 0xFF);
  const size_t n = std::strlen(qel::SORTING_KIT_SIGNATURE);
  std::memcpy(&data[1], qel::SORTING_KIT_SIGNATURE, n);
  data[1 + n] = 0;
  r.fw->Nand().ProgramSectors({ce, block, g.pagesPerBlock - 3}, 0, g.SectorsPerPage(), data.data(), spare.data());
  std::fill(data.begin(), data.end(), uint8_t(0xFF));
  for (uint32_t b : bad) data[b / 8] = uint8_t(data[b / 8] & ~(1u << (b % 8)));
  r.fw->Nand().ProgramSectors({ce, block, g.pagesPerBlock - 4}, 0, g.SectorsPerPage(), data.data(), spare.data());
}

inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// After a Format the controller boots from what was written and serves a
// disk of exactly the capacity the boot page states: READ CAPACITY agrees,
// no data block is bad, a system block or mapped twice, and data written
// through the disk reads back.
inline void ExpectProducedDrive(Drive& r, CK470Byte& d, const Geometry& g) {
  ASSERT_TRUE(r.fw->Booted()) << r.fw->BootFailure() << "\n" << r.log;
  const sim::K470BootMap m = r.fw->BootMap();
  EXPECT_EQ(m.capacity, d.lastSector + 1);
  EXPECT_EQ(uint32_t(d.cisDataValue), m.capacity);
  EXPECT_EQ(m.bootBlock, d.sysBootBlock);
  const std::vector<uint8_t> cis = r.fw->Cis();
  ASSERT_EQ(0, std::memcmp(cis.data(), "USBC", 4));
  EXPECT_EQ(qel::GetLE32(cis.data() + 393), uint32_t(d.backupBlock));

  CommandBlock cap = CommandBlock::Op(SCSI_READ_CAPACITY10);
  uint8_t reply[8] = {};
  ASSERT_EQ(d.SendCommand(cap, reply, 8, DATA_IN), 1);
  EXPECT_EQ(qel::GetBE32(reply) + 1, m.capacity);
  EXPECT_EQ(qel::GetBE32(reply + 4), 512u);

  std::set<uint16_t> system(m.systemBlocks.begin(), m.systemBlocks.end());
  std::set<uint32_t> bad(g.bad.begin(), g.bad.end());
  const uint32_t backup = uint32_t(d.backupBlock) / (uint32_t(d.pagesPerBlock) * uint32_t(d.pageSizeCode));
  std::set<uint16_t> seen;
  for (uint16_t b : m.logicalToPhysical) {
    EXPECT_TRUE(seen.insert(b).second) << "block " << b << " mapped twice";
    EXPECT_EQ(bad.count(b), 0u) << b;
    EXPECT_EQ(system.count(b), 0u) << b;
    EXPECT_NE(b, backup);
  }
  // Sectors at both ends of a block and across a block boundary.
  const uint32_t spb = m.sectorsPerBlock;
  for (uint32_t lba : {0u, spb - 1, m.capacity / 2 + 1, m.capacity - 2}) {
    std::vector<uint8_t> out(1024), in(1024, 0);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7 + lba);
    CommandBlock w = CommandBlock::Op(SCSI_WRITE10);
    qel::PutBE32(&w.b[2], lba);
    qel::PutBE16(&w.b[7], 2);
    ASSERT_EQ(d.SendCommand(w, out.data(), 1024, DATA_OUT), 1) << lba;
    CommandBlock rd = CommandBlock::Op(SCSI_READ10);
    qel::PutBE32(&rd.b[2], lba);
    qel::PutBE16(&rd.b[7], 2);
    ASSERT_EQ(d.SendCommand(rd, in.data(), 1024, DATA_IN), 1) << lba;
    EXPECT_EQ(in, out) << lba;
  }
  // The controller still boots after the writes (the marks survive them).
  d.ResetController();
  EXPECT_TRUE(r.fw->Booted()) << r.fw->BootFailure();
}

}  // namespace k470test

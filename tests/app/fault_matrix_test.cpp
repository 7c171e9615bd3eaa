// Every controller family the rig can hold, against every kind of fault a
// drive brings to the line: each faulty drive ends with the code of its
// fault in its slot, its caption and its report, the run ends, and no faulty
// drive is ever counted a pass. One run per family, a fault per slot, a
// good drive beside them to show the family itself produces.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/run/counters.h"
#include "settings/result_codes.h"
#include "sim/firmware_registry.h"
#include "sim/k450_firmware.h"
#include "sim/k450_isp_image.h"
#include "sim/k470_firmware.h"
#include "sim/k480_firmware.h"
#include "sim/k480_isp_image.h"
#include "sim/nand.h"
#include "sim/sim_dut.h"
#include "support/run_rig.h"

namespace {

using qeltest::RigText;
using qeltest::RunRig;

enum Fault {
  kGood,
  kCommandFails,
  kCheckCondition,
  kTimeOut,
  kGoneMidRun,
  kFactoryBad,
  kProgramFail,
  kEraseFail,
  kBitFlips,
  kRomFault,
  kRamFault,
  kFaultCount
};
const char* const kFaultNames[kFaultCount] = {"good",         "command fails", "CHECK CONDITION", "time-out",
                                              "gone mid-run", "factory-bad",   "program fail",    "erase fail",
                                              "bit flips",    "ROM fault",     "RAM fault"};

// The command faults: the disk writes of the volume, every one from the
// first (fail, check, time-out), or the drive leaving after its first writes.
std::string CommandFaultKeys(Fault f) {
  switch (f) {
    case kCommandFails: return "fault = 2A fail always\n";
    case kCheckCondition: return "fault = 2A check always\n";
    case kTimeOut: return "fault = 2A timeout always\n";
    case kGoneMidRun: return "fault = 2A gone once skip=2\n";
    default: return "";
  }
}

// The flash faults, on every block of every chip: no block to move to.
void InjectFlashFault(sim::NandArray& nand, Fault f) {
  const sim::NandGeometry& g = nand.Geometry();
  for (uint32_t ce = 0; ce < g.ceCount; ++ce)
    for (uint32_t b = 0; b < g.PhysicalBlocksPerCe(); ++b) {
      if (f == kProgramFail) nand.InjectProgramFail(ce, b);
      if (f == kEraseFail) nand.InjectEraseFail(ce, b);
      if (f == kBitFlips)
        for (uint32_t p = 0; p < g.pagesPerBlock; ++p) nand.InjectBitFlip(ce, b, p, 0, 0xFF);
    }
}

// A family's firmware as the rig installs it, reachable by drive name.
struct Fitted {
  std::mutex mu;
  std::map<std::string, Fault> faults;  // drive name -> its fault
  std::map<std::string, std::function<sim::NandArray&()>> nand;
};

std::string DriveName(size_t s) { return (s < 10 ? "dut0" : "dut") + std::to_string(s); }

struct Family {
  const char* name;
  // The drive's rig section for a fault (keys of the drive itself).
  std::function<std::string(Fault)> slot;
  // Registers the family's simulator (returns 0 when the rig builds it).
  std::function<int(Fitted*)> fit;
  // Writes the ISP file the family needs into the folder.
  std::function<bool(const std::string& folder)> isp;
  // Setting keys of the family's run.
  const char* settings;
  // Expected code per fault; -1: this family's simulator cannot bring the fault.
  int code[kFaultCount];
};

std::string ByteBusFaultKeys(Fault f) {
  switch (f) {
    case kFactoryBad: return "flash_bad = 0-899\n";
    case kRomFault: return "rom_fault = 1\n";
    case kRamFault: return "ram_fault = 1\n";
    default: return CommandFaultKeys(f);
  }
}

std::function<std::string(Fault)> ByteBusSlot(uint8_t chip, bool parallel) {
  return [=](Fault f) {
    return parallel ? qeltest::ParallelDrive(chip, ByteBusFaultKeys(f)) : qeltest::ByteBusDrive(chip, ByteBusFaultKeys(f));
  };
}

std::function<std::string(Fault)> NewGenerationSlot(uint8_t chip, const char* capacity) {
  return [=](Fault f) {
    char head[64];
    std::snprintf(head, sizeof head, "chip = 0x%02X\ncapacity = %s\n", chip, capacity);
    return std::string(head) + CommandFaultKeys(f);
  };
}

// Blocks first..end-1 of the chip marked bad at the factory.
template <typename T, typename F>
std::vector<T> BadRange(uint32_t first, uint32_t end, F make) {
  std::vector<T> out;
  for (uint32_t b = first; b < end; ++b) out.push_back(make(b));
  return out;
}

Fault FaultOf(Fitted* f, const std::string& name) {
  std::lock_guard<std::mutex> lk(f->mu);
  auto it = f->faults.find(name);
  return it == f->faults.end() ? kGood : it->second;
}

template <typename Firmware>
void Keep(Fitted* f, const std::string& name, std::shared_ptr<Firmware> fw) {
  std::lock_guard<std::mutex> lk(f->mu);
  f->nand[name] = [fw]() -> sim::NandArray& { return fw->Nand(); };
}

int FitK480(Fitted* f) {
  return sim::RegisterFirmware(0xB0, 0xB8, [f](sim::DutDevice& d) {
    sim::K480Config c;
    c.chipCode = d.ChipCode();
    c.part = *sim::FindK480FlashPart("TH58-2G");
    const Fault fault = FaultOf(f, d.Name());
    if (fault == kFactoryBad)
      c.factoryBad = BadRange<std::pair<uint32_t, uint32_t>>(
          16, c.part.Blocks() - 16, [](uint32_t b) { return std::make_pair(0u, b); });
    c.romFault = fault == kRomFault;
    auto fw = sim::InstallK480Firmware(d, c);
    Keep(f, d.Name(), fw);
  });
}

int FitK450(Fitted* f) {
  return sim::RegisterFirmware(0xC0, 0xC1, [f](sim::DutDevice& d) {
    sim::K450Config c;
    c.chipCode = d.ChipCode();
    const Fault fault = FaultOf(f, d.Name());
    if (fault == kFactoryBad) c.factoryBad = BadRange<uint32_t>(16, 1900, [](uint32_t b) { return b; });
    c.romFault = fault == kRomFault;
    auto fw = sim::InstallK450Firmware(d, c);
    Keep(f, d.Name(), fw);
  });
}

int FitK470(Fitted* f) {
  return sim::RegisterFirmware(0xA0, 0xAB, [f](sim::DutDevice& d) {
    sim::K470Config c;
    c.chipCode = d.ChipCode();
    const Fault fault = FaultOf(f, d.Name());
    if (fault == kFactoryBad) c.factoryBad = BadRange<uint32_t>(16, 1900, [](uint32_t b) { return b; });
    c.romFault = fault == kRomFault;
    c.ramFault = fault == kRamFault;
    auto fw = sim::InstallK470Firmware(d, c);
    Keep(f, d.Name(), fw);
  });
}

bool SetIsp(const std::string& path, const char* version) {
  std::snprintf(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, "%s", path.c_str());
  std::snprintf(g_mpSettings.IspVersion, sizeof g_mpSettings.IspVersion, "%s", version);
  return true;
}

bool K480Isp(const std::string& folder) {
  const std::string path = folder + "/K480_V12345_.BIN";
  return sim::WriteK480IspFile(path, {}) && SetIsp(path, "12345");
}

bool K450Isp(const std::string& folder) {
  const std::string path = folder + "/K450_AB-D_12.BIN";
  const std::vector<uint8_t> image = sim::BuildK450IspFile(1, 0x23);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(image.data(), 1, image.size(), f) == image.size();
  return std::fclose(f) == 0 && ok && SetIsp(path, "123");
}

// A fault the family's controller has no test for: the ASIC test of the
// 0xB0 and 0xC0 families sums the ROM but tests no RAM.
constexpr int X = -1;

// A blank K480 drive is only scanned, never erased, unless the setting asks
// for an erase first: with it the erase fault is met on a blank drive too.
const char* const kEraseFirst = "[FEATURE_SETTING]\nEraseAllFirst=1\n";

// clang-format off
const Family kFamilies[] = {
    //                                                                        good cmd  chk  t/o  gone bad  prog erase flip rom  ram
    {"byte bus 0x81", ByteBusSlot(0x81, false), nullptr, nullptr, "",            {0,   19,  19,  19,  19,  7,   6,   7,   7,   16,  17}},
    {"byte bus 0x86", ByteBusSlot(0x86, false), nullptr, nullptr, "",            {0,   19,  19,  19,  19,  7,   6,   7,   7,   16,  17}},
    {"parallel 0x81", ByteBusSlot(0x81, true), nullptr, nullptr, "",             {0,   19,  19,  19,  19,  7,   25,  19,  7,   16,  17}},
    {"secure 0x92", ByteBusSlot(0x92, false), nullptr, nullptr, "",              {0,   29,  29,  29,  29,  7,   6,   7,   7,   16,  17}},
    {"secure parallel 0x90", ByteBusSlot(0x90, true), nullptr, nullptr, "",      {0,   29,  29,  29,  29,  26,  25,  25,  7,   16,  17}},
    {"K480 0xB3", NewGenerationSlot(0xB3, "2G"), FitK480, K480Isp, kEraseFirst,  {0,   28,  28,  28,  28,  8,   60,  7,   25,  16,  X}},
    {"K450 0xC0", NewGenerationSlot(0xC0, "256M"), FitK450, K450Isp, "",          {0,   28,  28,  28,  28,  8,   25,  28,  28,  16,  X}},
    {"K470 0xA2", NewGenerationSlot(0xA2, "256M"), FitK470, nullptr, "",          {0,   29,  29,  29,  29,  8,   6,   29,  60,  16,  17}},
};
// clang-format on

class FaultMatrix : public ::testing::TestWithParam<size_t> {};

TEST_P(FaultMatrix, EveryFaultEndsWithItsCodeAndNeverAPass) {
  const Family& fam = kFamilies[GetParam()];
  SCOPED_TRACE(fam.name);
  // The faults the family can bring, one per slot from slot 0 on (the drives
  // sit side by side: the result counting takes the first drives found).
  std::vector<Fault> held;
  for (int f = 0; f < kFaultCount; ++f)
    if (fam.code[f] != X) held.push_back(Fault(f));
  std::vector<std::string> slots;
  Fitted fitted;
  for (size_t s = 0; s < held.size(); ++s) {
    slots.push_back(fam.slot(held[s]));
    fitted.faults[DriveName(s)] = held[s];
  }
  const int reg = fam.fit ? fam.fit(&fitted) : 0;
  char duts[64];
  std::snprintf(duts, sizeof duts, "[OPERATOR]\nDUTs=%d\n[OEM]\nSN_Format=0\n", int(held.size()));
  RunRig r(RigText(slots), duts + std::string(fam.settings));
  if (reg) sim::UnregisterFirmware(reg);
  if (fam.isp) {
    ASSERT_TRUE(fam.isp(r.Folder().string()));
  }
  for (size_t s = 0; s < held.size(); ++s) {
    if (held[s] != kProgramFail && held[s] != kEraseFail && held[s] != kBitFlips) continue;
    const std::string name = DriveName(s);
    if (fam.fit) {
      ASSERT_TRUE(fitted.nand.count(name)) << name;
      InjectFlashFault(fitted.nand[name](), held[s]);
    } else {
      sim::ByteBusFirmware* bb = r.Rig().ByteBus(name);
      ASSERT_NE(bb, nullptr) << name;
      InjectFlashFault(bb->Flash().Nand(), held[s]);
    }
  }
  uint32_t codeCountsBefore[256];
  for (int c = 0; c < 256; ++c) codeCountsBefore[c] = qel::run::g_resultCodeCount[c].load();
  ASSERT_EQ(r.RunToIdle(), 1) << "the run did not end";
  int faulty = 0;
  uint32_t wantCounts[256] = {};
  for (size_t s = 0; s < held.size(); ++s) {
    SCOPED_TRACE(kFaultNames[held[s]]);
    const int want = fam.code[held[s]];
    ++wantCounts[want];
    EXPECT_EQ(g_dutRecords[s].result, want) << g_runReport[s].view();
    if (held[s] == kGood) continue;
    ++faulty;
    EXPECT_NE(g_dutRecords[s].result, 0) << "a faulty drive passed\n" << g_runReport[s].view();
    EXPECT_EQ(r.host.Caption(DUT_LABEL_ID_BASE + uint32_t(s)), "Error " + std::to_string(want));
  }
  const int drives = int(held.size());
  char counters[64];
  std::snprintf(counters, sizeof counters, "Test=%d, Pass=%d, Fail=%d", drives, drives - faulty, faulty);
  EXPECT_EQ(r.host.CounterText(), counters);
  EXPECT_EQ(g_runState.load(), uint32_t(RUN_IDLE));
  // The per-code counts the summary report reads: each drive under its own code.
  for (int c = 0; c < 256; ++c)
    EXPECT_EQ(qel::run::g_resultCodeCount[c].load() - codeCountsBefore[c], wantCounts[c]) << "code " << c;
  // The defect log lists the drives that were produced: the good one alone.
  const std::string defects = r.Log("DEFECT.log");
  size_t listed = 0;
  for (size_t at = defects.find("\tPort-"); at != std::string::npos; at = defects.find("\tPort-", at + 1)) ++listed;
  EXPECT_EQ(listed, 1u) << defects;
}

INSTANTIATE_TEST_SUITE_P(Families, FaultMatrix, ::testing::Range<size_t>(0, std::size(kFamilies)),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                           std::string n = kFamilies[i.param].name;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace

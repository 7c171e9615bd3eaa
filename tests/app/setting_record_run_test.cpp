// A production run on the rig of one drive of every new-generation class:
// the drive leaves the line carrying the first 2048 bytes of the setting
// INI the run loaded, where its class keeps them.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/firmware_registry.h"
#include "sim/k450_firmware.h"
#include "sim/k450_isp_image.h"
#include "sim/k470_firmware.h"
#include "sim/k480_firmware.h"
#include "sim/k480_isp_image.h"
#include "sim/sim_dut.h"
#include "support/run_rig.h"

namespace {

using qeltest::RigText;
using qeltest::RunRig;

constexpr size_t kIniCopy = 2048;

// Keys enough to take the setting INI past the 2048 bytes a drive keeps.
std::string LongSetting() {
  std::string t = "[NOTES]\n";
  for (int i = 0; i < 30; ++i) {
    char line[128];
    std::snprintf(line, sizeof line, "Line%02d=%s\n", i, std::string(90, char('A' + i % 26)).c_str());
    t += line;
  }
  return t;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// The firmware the rig gives the drive, kept for reading its flash.
struct Fitted {
  std::shared_ptr<sim::K480Firmware> k480;
  std::shared_ptr<sim::K450Firmware> k450;
  std::shared_ptr<sim::K470Firmware> k470;
};

struct Row {
  const char* name;
  std::string slot;  // the drive's rig section
  std::function<int(Fitted*)> fit;
  // Writes the ISP file into the folder and names it in the settings.
  std::function<bool(const std::string& folder)> isp;
  // The 2048 bytes the produced drive keeps, read from its flash.
  std::function<bool(Fitted&, std::vector<uint8_t>*)> read;
  // The simulated K470 drive cannot take the secure partition the worker
  // lays out after the Format (28); its Format, which writes the setting,
  // is done by then.
  bool wholeRun = true;
};

int FitK480(Fitted* f, const char* part) {
  return sim::RegisterFirmware(0xB0, 0xB8, [f, part](sim::DutDevice& d) {
    sim::K480Config c;
    c.chipCode = d.ChipCode();
    c.part = *sim::FindK480FlashPart(part);
    f->k480 = sim::InstallK480Firmware(d, c);
  });
}

std::function<bool(const std::string&)> K480Isp(sim::K480CodeForm form, const char* tag, const char* version) {
  return [=](const std::string& folder) {
    sim::K480IspFileOptions o;
    o.form = form;
    const std::string path = folder + "/K480" + tag + "V" + version + "_.BIN";
    if (!sim::WriteK480IspFile(path, o)) return false;
    std::snprintf(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, "%s", path.c_str());
    std::snprintf(g_mpSettings.IspVersion, sizeof g_mpSettings.IspVersion, "%s", version);
    return true;
  };
}

// The K480 family: the error record in the first boot block, at the page
// the boot page's map gives for its slot 40, bytes 6144-8191.
bool ReadK480Record(Fitted& f, std::vector<uint8_t>* out) {
  const sim::K480BootResult b = f.k480->BootResult();
  if (!b.booted) return false;
  std::vector<uint8_t> boot, record, spare;
  if (!f.k480->PageAt(b.bootBlock, &boot, &spare)) return false;
  if (!f.k480->PageAt(b.bootBlock + boot[2048 + 40], &record, &spare)) return false;
  out->assign(record.begin() + 6144, record.begin() + 8192);
  return true;
}

TEST(SettingRecordRun, EveryNewGenerationClassKeepsTheSettingItWasProducedWith) {
  const Row rows[] = {
      {"CK480Byte", "chip = 0xB4\ncapacity = 2G\n", [](Fitted* f) { return FitK480(f, "TH58-2G"); },
       K480Isp(sim::K480CodeForm::Plain, "_", "12345"), ReadK480Record},
      {"CK480B_D3", "chip = 0xB3\ncapacity = 2G\n", [](Fitted* f) { return FitK480(f, "TC58-D3-2G"); },
       K480Isp(sim::K480CodeForm::D3, "-D3_", "12345"), ReadK480Record},
      {"CK480B_CM", "chip = 0xB3\ncapacity = 2G\n", [](Fitted* f) { return FitK480(f, "TH58-2G"); },
       K480Isp(sim::K480CodeForm::Relink, "-CM_", "12345"), ReadK480Record},
      {"CK480B_IM", "chip = 0xB3\ncapacity = 2G\n", [](Fitted* f) { return FitK480(f, "MT-2G-128"); },
       K480Isp(sim::K480CodeForm::Interleave, "-IM_", "14450"), ReadK480Record},
      {"CK450Byte", "chip = 0xC0\ncapacity = 256M\n",
       [](Fitted* f) {
         return sim::RegisterFirmware(0xC0, 0xC1, [f](sim::DutDevice& d) {
           sim::K450Config c;
           c.chipCode = d.ChipCode();
           f->k450 = sim::InstallK450Firmware(d, c);
         });
       },
       [](const std::string& folder) {
         const std::string path = folder + "/K450_AB-D_12.BIN";
         if (!WriteFile(path, sim::BuildK450IspFile(1, 0x23))) return false;
         std::snprintf(g_mpSettings.IspCode, sizeof g_mpSettings.IspCode, "%s", path.c_str());
         std::snprintf(g_mpSettings.IspVersion, sizeof g_mpSettings.IspVersion, "123");
         return true;
       },
       // The 8 KB record's last quarter: the page of entry 31 of the BACKUP block.
       [](Fitted& f, std::vector<uint8_t>* out) {
         if (!f.k450->Booted()) return false;
         const sim::K450BootMap m = f.k450->BootMap();
         const uint32_t ppb = f.k450->Part().pagesPerBlock;
         const uint32_t block = (m.backupAddress & 0xFFFFFF) / ppb + (m.backupAddress >> 24) * f.k450->Part().blocksPerCe;
         const std::vector<uint8_t> page = f.k450->RawPage(block, m.pageTable[31]);
         out->assign(page.begin(), page.begin() + kIniCopy);
         return true;
       }},
      {"CK470Byte", "chip = 0xA2\ncapacity = 256M\n",
       [](Fitted* f) {
         return sim::RegisterFirmware(0xA0, 0xAB, [f](sim::DutDevice& d) {
           sim::K470Config c;
           c.chipCode = d.ChipCode();
           f->k470 = sim::InstallK470Firmware(d, c);
         });
       },
       [](const std::string&) { return true; },
       // Page 11 of the SYSTEM:BOOT block.
       [](Fitted& f, std::vector<uint8_t>* out) {
         if (!f.k470->Booted()) return false;
         std::vector<uint8_t> page(2560);
         if (!f.k470->ReadSystemPage(f.k470->BootMap().bootBlock, 11, page.data())) return false;
         out->assign(page.begin(), page.begin() + kIniCopy);
         return true;
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fitted fitted;
    const int reg = row.fit(&fitted);
    RunRig r(RigText({row.slot}), "[OPERATOR]\nDUTs=1\n[OEM]\nSN_Format=0\n" + LongSetting());
    sim::UnregisterFirmware(reg);
    ASSERT_TRUE(row.isp(r.Folder().string()));
    // The setting INI as the run loaded it, before the run writes its counters back.
    const std::string setting = r.Log("KLN2.INI");
    ASSERT_GT(setting.size(), kIniCopy);
    ASSERT_EQ(r.RunToIdle(), 1);
    if (row.wholeRun) {
      ASSERT_EQ(g_dutRecords[0].result, 0) << g_runReport[0].view();
    } else {
      ASSERT_NE(g_runReport[0].view().find("\tLow Level Format DONE\r\n"), std::string::npos) << g_runReport[0].view();
    }
    std::vector<uint8_t> kept;
    ASSERT_TRUE(row.read(fitted, &kept));
    ASSERT_EQ(kept.size(), kIniCopy);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), setting.substr(0, kIniCopy));
  }
}

}  // namespace

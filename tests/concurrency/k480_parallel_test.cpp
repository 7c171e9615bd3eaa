// Sixteen K480 drives produced at once, one worker thread each, as the
// production run does: each allocator works in its own slot's bitmap area,
// so every drive ends with exactly the system area it gets when produced
// alone.
#include <gtest/gtest.h>

#include <thread>

#include "controllers/k480_class.h"
#include "tests/controllers/k480_fixture.h"

namespace {
using namespace k480test;

struct Dut {
  uint8_t chip;
  const char* part;
  uint32_t ce;
  std::vector<std::pair<uint32_t, uint32_t>> bad;
};

// Cycles through both lists, which must not be empty. With the default four chips and three parts,
// drive 12 is back at chip 0xB3, the first part and one CE like drive 0, but passes 15 and 13 to
// PairedBad instead of 3 and 1.
std::vector<Dut> Duts(const std::vector<uint8_t>& chips = {0xB3, 0xB0, 0xB4, 0xB2},
                      const std::vector<const char*>& parts = {"TH58-2G", "TH58-4G", "TH58-2G"}) {
  std::vector<Dut> v;
  for (uint32_t i = 0; i < 16; ++i) {
    Dut d{chips[i % chips.size()], parts[i % parts.size()], 1 + (i % 2), {}};
    // The part lookup is dereferenced unchecked, so each name in the list must be one that
    // FindK480FlashPart knows.
    d.bad = PairedBad(*sim::FindK480FlashPart(d.part), d.ce, 3 + i, i + 1);
    v.push_back(d);
  }
  return v;
}

struct Produced {
  int result = 0;
  uint8_t errorCode = 0;
  sim::K480BootResult boot;
};

// Holds one simulated line of drives and installs its rig as the global host, so two of them must
// not overlap in time.
class Line {
 public:
  explicit Line(const std::vector<Dut>& duts) {
    for (size_t i = 0; i < duts.size(); ++i) {
      sim::DriveConfig c;
      c.name = "dut" + std::to_string(i);
      // Sixteen drives take the letters E to T; the paths opened further down are built from the
      // same sum.
      c.letter = char('E' + i);
      c.chip = duts[i].chip;
      c.capacitySectors = 0xFFFFFFF0u;
      sim::DutDevice& dev = rig_.AddDrive(c);
      sim::K480Config k;
      k.chipCode = duts[i].chip;
      k.part = *sim::FindK480FlashPart(duts[i].part);
      k.ceCount = duts[i].ce;
      k.factoryBad = duts[i].bad;
      k.seed = uint32_t(i + 1);
      fw_.push_back(sim::InstallK480Firmware(dev, k));
      chips_.push_back(duts[i].chip);
    }
    udisk_SetHost(&rig_);
    for (size_t i = 0; i < duts.size(); ++i) {
      const std::string path = std::string("\\\\.\\") + char('E' + i) + ":";
      handles_.push_back(rig_.OpenVolume(path.c_str()));
    }
  }
  // The handles are closed while the rig still exists, and the host pointer is cleared before the
  // rig goes away.
  ~Line() {
    for (UdiskHandle h : handles_) rig_.CloseHandle(h);
    udisk_SetHost(nullptr);
  }
  // The class the ISP file of the run names, as the worker builds it.
  Produced Format(size_t i) {
    Produced p;
    // Each worker reads the global IspCode here, so the settings must stay unchanged until all
    // workers are joined.
    std::unique_ptr<CK480Family> d = CreateK480Drive(chips_[i], handles_[i], g_mpSettings.IspCode);
    std::string log;
    d->logText = &log;
    // Each drive has its own id, from 1012 for the first to 1027 for the sixteenth.
    d->statusItemId = int32_t(1012 + i);
    p.result = d->Format();
    p.errorCode = d->errorCode;
    p.boot = fw_[i]->BootResult();
    return p;
  }

 private:
  sim::Rig rig_;
  std::vector<std::shared_ptr<sim::K480Firmware>> fw_;
  std::vector<UdiskHandle> handles_;
  std::vector<uint8_t> chips_;
};

// Produces the drives one after the other, then all at once, and compares.
void AloneAndTogether(const std::vector<Dut>& duts) {
  // Both vectors get their full size up front, so the workers can fill separate elements without a
  // lock.
  std::vector<Produced> alone(duts.size()), together(duts.size());
  {
    // Must be gone before the second Line is built, as its destructor resets the host.
    Line line(duts);
    for (size_t i = 0; i < duts.size(); ++i) alone[i] = line.Format(i);
  }
  {
    Line line(duts);
    std::vector<std::thread> workers;
    for (size_t i = 0; i < duts.size(); ++i) workers.emplace_back([&, i] { together[i] = line.Format(i); });
    for (auto& t : workers) t.join();
  }
  for (size_t i = 0; i < duts.size(); ++i) {
    SCOPED_TRACE(i);
    // The drive produced alone is the yardstick, so its failure ends the comparison. An ASSERT
    // returns from this helper only; a caller that loops goes on to its next row.
    ASSERT_EQ(alone[i].result, 1) << int(alone[i].errorCode);
    ASSERT_EQ(together[i].result, 1) << int(together[i].errorCode);
    ASSERT_TRUE(together[i].boot.booted) << together[i].boot.failure;
    EXPECT_EQ(together[i].boot.capacity, alone[i].boot.capacity);
    EXPECT_EQ(together[i].boot.header, alone[i].boot.header);
    EXPECT_EQ(together[i].boot.mappedBlocks, alone[i].boot.mappedBlocks);
    EXPECT_EQ(together[i].boot.systemBlocks, alone[i].boot.systemBlocks);
    EXPECT_EQ(together[i].boot.defectMap, alone[i].boot.defectMap);
  }
}

TEST(K480Parallel, SixteenDrivesAtOnceEachGetTheirOwnSystemArea) {
  DefaultSettings();
  // Stays in scope for both runs, because each worker looks up its class by the ISP code.
  IspFile isp;
  AloneAndTogether(Duts());
  DefaultSettings();
}

// The other classes of the family: one ISP file names the class of the
// whole run.
TEST(K480Parallel, SixteenDrivesOfEachOtherClassAtOnce) {
  struct Row {
    const char* tag;
    sim::K480CodeForm form;
    const char* version;
    std::vector<uint8_t> chips;
    std::vector<const char*> parts;
  };
  // The list lengths decide the pairings. In the last row both lists have two entries, so 0xB4 is
  // paired with MT-4G-256 on one CE and 0xB3 with MT-8G-256 on two.
  const Row rows[] = {
      {"-D3_", sim::K480CodeForm::D3, "12345", {0xB3, 0xB0, 0xB4}, {"TC58-D3-2G", "TC58-D3-4G"}},
      {"-CM_", sim::K480CodeForm::Relink, "12345", {0xB3, 0xB0}, {"TH58-2G", "TC58-D3-2G", "H27-4G-256"}},
      {"-IM_", sim::K480CodeForm::Interleave, "16450", {0xB4, 0xB3}, {"MT-4G-256", "MT-8G-256"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.tag);
    // Each row starts from the defaults, and only then is its ISP file set up, so nothing carries
    // over from the row before.
    DefaultSettings();
    sim::K480IspFileOptions o;
    o.form = r.form;
    IspFile isp(o, r.version, r.tag);
    AloneAndTogether(Duts(r.chips, r.parts));
  }
  // Leaves the global settings at their defaults for whichever test runs next.
  DefaultSettings();
}

}  // namespace

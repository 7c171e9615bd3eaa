/*
 * Runs the system-area writers against an in-memory flash, then decodes the pages they left. The
 * constructor builds a good-block bit map and a counter, which the block taker and the job share
 * by pointer, so a second run on the same Rig starts from the maps, counter and pages the first
 * one left. RunWith and RunPairs assemble the job and route its writes into PageFlash; Decode
 * hands those same pages to the simulated firmware reader. The run methods leave form,
 * fatPagesByOrder and reservedBlocks alone, so a test sets these to match the layout it wrote
 * before it decodes.
 */
#pragma once
// The system-area writers on a flash of plain pages (erased = 0xFF, a
// program ANDs into what is there) with a good-block map of their own, and
// the firmware's decoder over the same pages.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "controllers/old_gen_sysarea_relink.h"
#include "controllers/old_gen_sysarea_wtable.h"
#include "controllers/parallel_takers.h"
#include "sim/bytebus_sysarea.h"

namespace sysarea_test {

using namespace qel;

// Pages as the flash keeps them after programming: erased = 0xFF, a program
// ANDs into what is there.
struct PageFlash {
  uint32_t pagesPerBlock = 64;
  // Keyed by block * pagesPerBlock + page. A missing key means an erased page, so changing
  // pagesPerBlock after a write would make old keys name other pages.
  std::map<uint64_t, std::vector<uint8_t>> pages;
  std::set<uint32_t> bad;
  std::set<uint32_t> failWritesTo;  // blocks whose writes fail
  std::set<std::pair<uint32_t, uint32_t>> failPages;  // (block, page) whose writes fail
  int writes = 0;

  // Takes a sector number, four sectors to a page. With 64 pages per block, sector 1032 is block
  // 1032 / 256 = 4, page 258 % 64 = 2, stored under key 258.
  bool Write(uint32_t sector, const uint8_t* p) {
    // Counted before the failure checks, so refused writes are included.
    ++writes;
    const uint32_t block = sector / (pagesPerBlock * 4);
    if (bad.count(block) || failWritesTo.count(block)) return false;
    if (failPages.count({block, sector / 4 % pagesPerBlock})) return false;
    auto& v = pages[sector / 4];
    if (v.empty()) v.assign(2560, 0xFF);
    // Bits only go from 1 to 0: 0xF0 followed by 0x3C leaves 0x30. A page programmed twice with
    // different data therefore reads back damaged instead of showing the later data.
    for (int i = 0; i < 2560; ++i) v[i] &= p[i];
    return true;
  }
  bool Read(uint32_t block, uint32_t page, uint8_t* out) const {
    auto it = pages.find(uint64_t(block) * pagesPerBlock + page);
    if (it == pages.end())
      std::memset(out, 0xFF, 2560);
    else
      std::memcpy(out, it->second.data(), 2560);
    // Succeeds for bad blocks too; the decoder learns of those through its own callback in Decode.
    return true;
  }
  // Null for a page never written, which lets a test tell it from a page programmed with all 0xFF.
  const std::vector<uint8_t>* Page(uint32_t block, uint32_t page) const {
    auto it = pages.find(uint64_t(block) * pagesPerBlock + page);
    return it == pages.end() ? nullptr : &it->second;
  }
};

struct Rig {
  std::vector<uint8_t> good = std::vector<uint8_t>(BLOCK_MAP_BYTES, 0);
  std::vector<uint8_t> pair = std::vector<uint8_t>(BLOCK_MAP_BYTES, 0);
  uint32_t goodCount = 0;
  uint32_t total = 0;
  PageFlash flash;
  std::string log;
  std::vector<std::string> captions;
  sim::SysAreaForm form = sim::SysAreaForm::WTable;
  bool fatPagesByOrder = true;
  TakerGeometry geo;
  uint8_t tablePlane = 0;
  // The blocks a CIS of geometry kind 4 names to the firmware.
  std::vector<uint16_t> reservedBlocks;

  Rig(uint32_t totalBlocks, uint16_t perChip, std::set<uint32_t> badBlocks = {}) {
    total = totalBlocks;
    flash.bad = badBlocks;
    for (uint32_t b = 0; b < total; ++b) {
      if (badBlocks.count(b)) continue;
      // One bit per block, lowest bit first: block 10 is bit 2 of byte 1. The total must fit in
      // BLOCK_MAP_BYTES * 8 blocks, since the index is not checked.
      good[b >> 3] |= uint8_t(1u << (b & 7));
      ++goodCount;
    }
    geo.totalBlocks = total;
    geo.blocksPerChip = perChip;
    geo.planeUnitBlocks = perChip;
  }

  WTableResult Run(WTableForm form, const OldGenOptions& opt, WTableFlash f, bool multiPlane = true) {
    return RunWith(form, nullptr, form == WTableForm::K464 ? K464TakerRules() : K420TakerRules(), opt, f, multiPlane);
  }
  // The Relink or Win form of a class's rules.
  WTableResult RunRelink(const RelinkRules& rules, const TakerRules& takers, const OldGenOptions& opt,
                         WTableFlash f, bool multiPlane = false) {
    // The non-null rules select the relink writer in RunWith; K420 only fills the job's form.
    return RunWith(WTableForm::K420, &rules, takers, opt, f, multiPlane);
  }
  WTableResult RunWith(WTableForm form, const RelinkRules* relink, const TakerRules& takers,
                       const OldGenOptions& opt, WTableFlash f, bool multiPlane) {
    geo.multiPlane = multiPlane;
    // Overrides the caller's flag so that the taker's geometry and the job's flash agree on
    // multi-plane use.
    f.multiPlane = multiPlane;
    BlockTaker taker(good.data(), pair.data(), &goodCount, geo, takers);
    WTableJob job;
    job.form = form;
    job.flash = f;
    job.opt = opt;
    job.goodMap = good.data();
    job.pairMap = pair.data();
    job.goodBlocks = &goodCount;
    job.totalBlocks = total;
    job.taker = &taker;
    job.tablePlane = &tablePlane;
    job.write = [this](uint32_t s, const uint8_t* p) { return flash.Write(s, p); };
    job.log = [this](const std::string& s) { log += s; };
    job.caption = [this](const std::string& s) { captions.push_back(s); };
    job.clusterOffset = [](uint32_t, int32_t, bool, int) { return uint16_t(0x20); };
    OldGenWork w;
    w.formatFlag = 1;
    return relink ? RunRelinkPreformat(job, *relink, w) : RunWTablePreformat(job, w);
  }

  // The two-chip form: the pair takers over chips of pg.blocksPerChip
  // blocks, page pairs split onto the two chips' pages.
  uint32_t pairChipBlocks = 0;
  WTableResult RunPairs(WTableForm form, const RelinkRules* relink, const PairRules& rules, const PairGeometry& pg,
                        const OldGenOptions& opt, WTableFlash f) {
    // Tells Decode to read a two-chip layout; it stays 0 on a Rig that has made only single-chip
    // runs.
    pairChipBlocks = pg.blocksPerChip;
    ParallelTaker taker(good.data(), pair.data(), &goodCount, geo, pg,
                        [this](uint32_t a, uint32_t b, const uint8_t* d) { return WritePair(a, b, d); });
    WTableJob job;
    job.form = form;
    job.flash = f;
    job.opt = opt;
    job.goodMap = good.data();
    job.pairMap = pair.data();
    job.goodBlocks = &goodCount;
    job.totalBlocks = total;
    job.taker = &taker;
    job.pairs = &rules;
    job.tablePlane = &tablePlane;
    job.write = [this](uint32_t s, const uint8_t* p) { return flash.Write(s, p); };
    job.log = [this](const std::string& s) { log += s; };
    job.caption = [this](const std::string& s) { captions.push_back(s); };
    job.clusterOffset = [](uint32_t, int32_t, bool, int) { return uint16_t(0x20); };
    OldGenWork w;
    w.formatFlag = 1;
    return relink ? RunRelinkPreformat(job, *relink, w) : RunWTablePreformat(job, w);
  }
  // Splits one interleaved buffer of at least 4224 bytes: even bytes go to the page at sector a,
  // odd bytes to the one at b. The rest of each page stays 0xFF, which the ANDing program leaves
  // unchanged.
  bool WritePair(uint32_t a, uint32_t b, const uint8_t* d) {
    std::vector<uint8_t> pa(2560, 0xFF), pb(2560, 0xFF);
    // Data then the first 64 spare bytes of each chip, as the bus carries them.
    for (int i = 0; i < 2048 + 64; ++i) {
      pa[i] = d[2 * i];
      pb[i] = d[2 * i + 1];
    }
    // When the first chip's write fails the second is not tried, so the pair is left half written
    // and the write counter rises by one only.
    return flash.Write(a, pa.data()) && flash.Write(b, pb.data());
  }

  bool Decode(sim::SysAreaMap* m, std::string* why) {
    sim::SysAreaGeometry g;
    g.pairChipBlocks = pairChipBlocks;
    g.totalBlocks = total;
    g.pagesPerBlock = flash.pagesPerBlock;
    g.form = form;
    g.fatPagesByOrder = fatPagesByOrder;
    g.reservedBlocks = reservedBlocks;
    return sim::DecodeSysArea(
        g, [this](uint32_t b, uint32_t p, uint8_t* o) { return flash.Read(b, p, o); },
        [this](uint32_t b) { return flash.bad.count(b) != 0; }, m, why);
  }
};

inline WTableFlash Flash(uint8_t chip, uint8_t ce) {
  WTableFlash f;
  f.chipCode = chip;
  f.ceCount = ce;
  f.lastCe = uint8_t(ce - 1);
  // Needs a count of at least 1, as 0 would wrap to 255.
  f.flashParamByte = 0x33;
  // Matches the default of PageFlash; a test that changes one must change the other, or writer and
  // decoder split sectors into blocks differently.
  f.pagesPerBlock = 64;
  return f;
}

}  // namespace sysarea_test

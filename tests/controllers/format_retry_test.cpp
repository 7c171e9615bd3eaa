// A K470 or K450 low-level format that fails an attempt retries from the
// flash as it is then: a block that refused a write stays out, and blocks
// the erase between the attempts loses are gone. A drive retried so must
// come out as a drive with those blocks bad from the start would: the same
// result code, the same capacity, the same allowance line; a drive produced
// after a retry boots and gives the refusing block no role at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "settings/result_codes.h"
#include "drive/pump.h"
#include "k450_fixture.h"

namespace {

// Erases refused from the first table of the first attempt on: the scan and
// the erases before the format have passed, the erase between the attempts
// loses the blocks.
struct EraseLoss {
  static inline sim::NandArray* nand = nullptr;
  static inline std::vector<uint16_t> blocks;
  static inline bool armed = false;
  static void Sink(void*, int32_t, const char* text) {
    if (!armed || !nand || std::strcmp(text, "Set W.Table-0") != 0) return;
    armed = false;
    for (uint16_t b : blocks) nand->InjectEraseFail(0, b);
  }
};

struct Faults {
  std::vector<uint32_t> bad;    // bad from the start
  uint16_t refused = 0xFFFF;    // refuses every page written to it
  std::vector<uint16_t> lost;   // lost to the erase between the attempts
};

struct Settings {
  uint8_t id17 = 0;
  int32_t id19 = 0;
};

struct Outcome {
  int rc = 0;
  uint8_t code = 0;
  uint32_t capacity = 0;       // sectors, when produced
  std::string allowance;       // the last "Bad Block Allowed" line
  int scanGood = -1;           // "Total good blocks after SCAN"
  std::vector<int> retryCounts;  // the count of each "*** Re-try" line
  std::set<uint16_t> roles;    // every block the produced drive names
  std::string log;
};

std::string LastLineWith(const std::string& log, const std::string& what) {
  const size_t at = log.rfind(what);
  if (at == std::string::npos) return "";
  const size_t nl = log.rfind('\n', at);
  const size_t from = nl == std::string::npos ? 0 : nl + 1;
  const size_t to = log.find('\r', at);
  return log.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

void ReadLog(Outcome* o) {
  const size_t scan = o->log.find("Total good blocks after SCAN: ");
  if (scan != std::string::npos) o->scanGood = std::atoi(o->log.c_str() + scan + 30);
  o->allowance = LastLineWith(o->log, "Bad Block Allowed");
  for (size_t at = o->log.find("*** Re-try "); at != std::string::npos; at = o->log.find("*** Re-try ", at + 1)) {
    int i = -1, n = -1;
    if (std::sscanf(o->log.c_str() + at, "*** Re-try %d (%d) ***", &i, &n) == 2) o->retryCounts.push_back(n);
  }
}

void RunWith(sim::NandArray& nand, const Faults& f) {
  if (f.refused != 0xFFFF) nand.InjectProgramFail(0, f.refused);
  EraseLoss::nand = &nand;
  EraseLoss::blocks = f.lost;
  EraseLoss::armed = !f.lost.empty();
  qel::SetStatusSink(&EraseLoss::Sink);
}

// The format of a drive the faults were armed on: its result, its code and
// what its log (the rig's, read once the format is over) says, the status
// sink put back.
template <typename Drive>
Outcome FormatArmed(Drive& d, const std::string& log) {
  Outcome o;
  d.statusItemId = 1;
  o.rc = d.Format();
  qel::SetStatusSink(nullptr);
  o.code = uint8_t(d.GetErrorCode());
  o.log = log;
  ReadLog(&o);
  return o;
}

// ---- the two families

struct K470Family {
  static k470test::Geometry Flash(const std::vector<uint32_t>& bad) { return {"", 0xA2, "K9F2G08", 1, bad}; }
  // A block the format writes (the Info block) and one handed out before it
  // (FAT block 3, on this flash a block without a plane partner, which the
  // allocator hands out before the pairs): lose the second, and the first,
  // back in the map, would become the last gDIRC block, which is never
  // written.
  static void Roles(const Settings& s, const std::vector<uint32_t>& bad, uint16_t* written, uint16_t* before) {
    k470test::DefaultSettings();
    k470test::Drive r(Flash(bad));
    Apply(s);
    auto d = r.Make();
    ASSERT_EQ(d->Format(), 1) << r.log;
    *written = d->infoBlock;
    *before = d->fatBlocks[3];
  }
  static Outcome Run(const Settings& s, const Faults& f) {
    k470test::DefaultSettings();
    const k470test::Geometry g = Flash(f.bad);
    k470test::Drive r(g);
    Apply(s);
    RunWith(r.fw->Nand(), f);
    auto d = r.Make();
    Outcome o = FormatArmed(*d, r.log);
    if (o.rc != 1) return o;
    o.capacity = d->lastSector + 1;
    k470test::ExpectProducedDrive(r, *d, g);
    const sim::K470BootMap m = r.fw->BootMap();
    o.roles.insert(m.systemBlocks.begin(), m.systemBlocks.end());
    o.roles.insert(m.logicalToPhysical.begin(), m.logicalToPhysical.end());
    o.roles.insert(d->reserveList.begin(), d->reserveList.end());
    for (uint16_t b : d->gdircBlocks) o.roles.insert(b);
    for (uint16_t b : d->fatBlocks) o.roles.insert(b);
    return o;
  }
  static void Apply(const Settings& s) {
    g_preformatOptions.ID17 = s.id17;
    g_preformatOptions.ID19 = s.id19;
  }
};

struct K450Family {
  static k450test::Geometry Flash(const std::vector<uint32_t>& bad) {
    return {"Samsung", "K9F2G08", 1, bad, "K450_AB-D.bin"};
  }
  // The Spare block is written; the directory block is handed out before it
  // (on this flash both are blocks without a plane partner, handed out
  // before the pairs): lose that, and the Spare block, back in the map,
  // would become the second single block, which is never written.
  static void Roles(const Settings& s, const std::vector<uint32_t>& bad, uint16_t* written, uint16_t* before) {
    k450test::Drive r(Flash(bad));
    Apply(s);
    auto d = r.Make();
    ASSERT_EQ(d->Format(), 1) << r.log;
    *written = d->spareBlock;
    *before = d->dirBlock;
  }
  static Outcome Run(const Settings& s, const Faults& f) {
    const k450test::Geometry g = Flash(f.bad);
    k450test::Drive r(g);
    Apply(s);
    RunWith(r.fw->Nand(), f);
    auto d = r.Make();
    Outcome o = FormatArmed(*d, r.log);
    if (o.rc != 1) return o;
    o.capacity = d->maxLba;
    k450test::ExpectProducedDrive(r, *d, g);
    const sim::K450BootMap m = r.fw->BootMap();
    o.roles.insert(m.systemBlocks.begin(), m.systemBlocks.end());
    o.roles.insert(m.logicalToPhysical.begin(), m.logicalToPhysical.end());
    o.roles.insert(d->reservePairs.begin(), d->reservePairs.end());
    // The W.Table's 17 spare pairs.
    const std::vector<uint8_t> w = r.fw->RawPage(d->extraBlocks[0], uint32_t(d->firstPage));
    EXPECT_FALSE(w.empty());
    for (uint32_t off : {256u, 320u, 384u})
      for (uint32_t i = 0; i < (off == 384 ? 4u : 32u) && off + i + 1 < w.size(); i += 2)
        o.roles.insert(uint16_t(w[off + i] << 8 | w[off + i + 1]));
    return o;
  }
  static void Apply(const Settings& s) {
    g_preformatOptions.ID17 = s.id17;
    g_preformatOptions.ID19 = s.id19;
  }
};

struct Case {
  const char* name;
  std::vector<uint32_t> bad;  // from the start
  uint32_t lostMore;          // blocks lost beside the one handed out before the refusing block
  Settings settings;
  uint8_t code;               // 0: produced
  const char* line;           // a line both logs hold
};

std::vector<Case> Cases() {
  std::vector<uint32_t> eighty;
  for (uint32_t i = 0; i < 80; ++i) eighty.push_back(100 + 10 * i);
  return {
      {"a refused block and five erase losses", {3, 700, 1500}, 4, {}, 0, "Low Level Format DONE"},
      {"max card size (ID17)", {3, 700, 1500}, 4, {1, 0}, 0, "=>Max Card Size Enable"},
      {"2048 blocks, 80 bad, 40 lost", eighty, 39, {}, RESULT_BOUNDARY_MISMATCH, "### Error: Too many bad block.\r\n"},
      {"fixed size (ID19) that fits only before the losses", {3, 700, 1500}, 39, {0, 1980}, RESULT_BOUNDARY_MISMATCH,
       "ID19 setting too large."},
  };
}

template <typename Family>
void ExpectRetryMatchesBadFromTheStart() {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    uint16_t refused = 0xFFFF, before = 0xFFFF;
    Family::Roles(c.settings, c.bad, &refused, &before);
    ASSERT_NE(refused, 0xFFFF);
    ASSERT_NE(before, 0xFFFF);
    Faults retried;
    retried.bad = c.bad;
    retried.refused = refused;
    retried.lost.push_back(before);
    // A run of blocks: plane partners are lost together (the partner of a
    // lost block would be handed out first, and the roles would shift the
    // other way).
    for (uint32_t i = 0; i < c.lostMore; ++i) retried.lost.push_back(uint16_t(1000 + i));
    Faults fromStart;
    fromStart.bad = c.bad;
    fromStart.bad.push_back(refused);
    fromStart.bad.insert(fromStart.bad.end(), retried.lost.begin(), retried.lost.end());

    const Outcome a = Family::Run(c.settings, retried);
    const Outcome b = Family::Run(c.settings, fromStart);
    EXPECT_EQ(a.rc, c.code ? 0 : 1) << a.log;
    EXPECT_EQ(a.code, c.code) << a.log;
    EXPECT_EQ(b.rc, a.rc) << b.log;
    EXPECT_EQ(b.code, a.code) << b.log;
    EXPECT_NE(a.log.find(c.line), std::string::npos) << a.log;
    EXPECT_NE(b.log.find(c.line), std::string::npos) << b.log;
    // The last attempt of each judged the same bad count by the same rule.
    EXPECT_FALSE(a.allowance.empty());
    EXPECT_EQ(a.allowance, b.allowance);
    // The first attempt failed on the refused page; each retry line gives
    // the count the next attempt starts from: the scan's less the BACKUP
    // block, the refused block and what the erase after it lost. A later
    // erase loses nothing more.
    ASSERT_GE(a.retryCounts.size(), 1u) << a.log;
    const int afterLosses = a.scanGood - 2 - int(retried.lost.size());
    EXPECT_EQ(a.retryCounts[0], afterLosses);
    if (a.retryCounts.size() > 1) {
      EXPECT_EQ(a.retryCounts[1], afterLosses);
    }
    if (c.code) continue;
    EXPECT_EQ(a.capacity, b.capacity);
    EXPECT_EQ(a.roles.count(refused), 0u) << "block " << refused << " refuses every write";
    for (uint16_t l : retried.lost) EXPECT_EQ(a.roles.count(l), 0u) << "block " << l << " no longer erases";
  }
}

class FormatRetry : public ::testing::Test {
 protected:
  void TearDown() override {
    qel::SetStatusSink(nullptr);
    k470test::DefaultSettings();
  }
};

TEST_F(FormatRetry, K470RetriedDriveIsTheDriveWithTheBlocksBadFromTheStart) {
  ExpectRetryMatchesBadFromTheStart<K470Family>();
}

TEST_F(FormatRetry, K450RetriedDriveIsTheDriveWithTheBlocksBadFromTheStart) {
  ExpectRetryMatchesBadFromTheStart<K450Family>();
}

}  // namespace

/*
 * Sorts the groups of a good-block map by which of their four blocks are bad, combines partly good
 * groups into units of four good blocks, and hands out the results. Classify fills the pool, which
 * is empty until then: it holds back the last non-zero map byte and calls Run for one stretch of
 * map after another. Inside a run the class maps in cls_ are drained step by step into front_,
 * back_ and items_, while whole groups go to full_. NextBlock, TakeLinkSource and the group takers
 * then draw on these same stores, so whatever one takes is gone for the others.
 */
#include "controllers/j90_pairing.h"

#include <algorithm>
#include <bit>
#include <cstddef>

namespace qel::j90 {

namespace {

// Class maps are indexed by the group's bad mask e = NOT nibble AND 0xF.
constexpr int kA[4] = {14, 13, 11, 7};            // one good block: 0, 1, 2, 3
// The order makes classes i and 5 - i complementary: class 0 has blocks 0 and 1 good (bad mask
// 1100b = 12), class 5 has 2 and 3 (mask 0011b = 3). PairPartialBlocks relies on that, and the
// three tables below share the index.
constexpr int kB[6] = {12, 10, 6, 9, 5, 3};       // two good: 01 02 03 12 13 23
constexpr int kC[4] = {1, 2, 4, 8};               // three good: bad block 0, 1, 2, 3
constexpr uint8_t kBGood[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
// Upper half of byte 2 in a B + B entry: the first group's two unusable blocks in bits 4-5 and
// 6-7. Class 0 gives 2 << 4 | 3 << 6 = 0xE0.
constexpr uint8_t kNotUsed[6] = {0xE0, 0xD0, 0x90, 0xC0, 0x80, 0x40};
// Lower half of the same byte: the partner's two good blocks in bits 0-1 and 2-3. Class 5 gives 2
// | 3 << 2 = 0x0E.
constexpr uint8_t kPartnerUsed[6] = {0x04, 0x08, 0x0C, 0x09, 0x0D, 0x0E};
constexpr uint32_t kClassBits = 1024;
// Also caps the map bytes Classify reads. 16384 map bytes hold 32768 groups, so the number of a
// paired group fits the 15 bits a link entry has for it.
constexpr uint32_t kFullMapBytes = 16384;

uint32_t Distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Returns a row number for PlanRuns, 0 for none. The fallthroughs are taken only when bits 5 and 2
// are not both set; as '%' (0x25) has both, such a device ends with 0.
int Kind4X(uint8_t device, uint8_t f) {
  const bool b5 = (f & 0x20) != 0, b2 = (f & 0x04) != 0;
  switch (device) {
    case 0x75:
      return f == '$' ? 3 : 0;
    case 0x76:
      if (b5 && !b2) return 1;
      return f == '$' ? 4 : 0;
    case 0x79:
      if (b5 && !b2) return 2;
      if (b5 && b2) return 5;
      [[fallthrough]];
    case 0xDA:
      if (b5 && b2) return 6;
      [[fallthrough]];
    case 0xDC:
      if (b5 && b2) return 7;
      [[fallthrough]];
    default:
      return f == '%' ? 6 : 0;
  }
}

}  // namespace

std::array<uint32_t, 4> ExpandLinkEntry(const LinkEntry& e) {
  const uint8_t b2 = e.b[2];
  std::array<uint32_t, 4> out{};
  if (e.b[0] & 0x80) {
    const uint32_t g = uint32_t(e.b[0] & 0x7F) << 8 | e.b[1];
    const uint32_t d = e.b[3] & 0x7F;
    const uint32_t p = (e.b[3] & 0x80) ? g - d : g + d;
    const uint32_t unusedA = (b2 >> 4) & 3, unusedB = (b2 >> 6) & 3;
    size_t n = 0;
    // The n < 2 limit keeps an entry that names the same unused block twice from yielding three
    // blocks here.
    for (uint32_t q = 0; q < 4 && n < 2; ++q)
      if (q != unusedA && q != unusedB) out[n++] = 4 * g + q;
    out[2] = 4 * p + (b2 & 3);
    out[3] = 4 * p + ((b2 >> 2) & 3);
    return out;
  }
  const uint32_t g = uint32_t(e.b[0]) << 8 | e.b[1];
  const uint32_t d = uint32_t(b2 & 3) << 8 | e.b[3];
  const uint32_t p = (b2 & 4) ? g - d : g + d;
  const uint32_t bad = (b2 >> 6) & 3;
  size_t n = 0;
  for (uint32_t q = 0; q < 4; ++q)
    if (q != bad) out[n++] = 4 * g + q;
  out[3] = 4 * p + ((b2 >> 4) & 3);
  return out;
}

// Groups 10 (class 0) and 13 (class 5) give 80 0A EE 03, which ExpandLinkEntry turns back into
// blocks 40, 41, 54 and 55.
LinkEntry PairEntry(uint32_t g, int cls, uint32_t p, int partnerClass) {
  LinkEntry e;
  e.b[0] = uint8_t(0x80 | ((g >> 8) & 0x7F));
  e.b[1] = uint8_t(g);
  e.b[2] = uint8_t(kNotUsed[cls] | kPartnerUsed[partnerClass]);
  // The distance has seven bits and the top bit is its sign, so callers must pair groups less than
  // 128 apart.
  e.b[3] = uint8_t((Distance(g, p) & 0x7F) | (p < g ? 0x80 : 0));
  return e;
}

// Group 300 with bad block 2 and single 2 of group 40 gives 01 2C A5 04: the distance 260 is split
// as 1 and 4, and bit 2 says the partner lies below. It expands to blocks 1200, 1201, 1203 and
// 162. Ten bits suffice because both groups come from one run of at most 1024 groups.
LinkEntry QuarterEntry(uint32_t g, int bad, uint32_t p, int single, bool back) {
  const uint32_t d = Distance(g, p);
  LinkEntry e;
  e.b[0] = uint8_t((g >> 8) & 0x7F);
  e.b[1] = uint8_t(g);
  e.b[2] = uint8_t(bad << 6 | single << 4 | (back ? 8 : 0) | (p < g ? 4 : 0) | ((d >> 8) & 3));
  e.b[3] = uint8_t(d);
  return e;
}

RunPlan PlanRuns(Variant v, const uint8_t* e) {
  const uint8_t f = e[1], maker = e[2], device = e[3];
  if (v == Variant::K4X) {
    switch (Kind4X(device, f)) {
      case 1: return {512, 1};
      case 2: return {512, 2};
      case 3: return {128, 1};
      case 4: return {256, 1};
      case 5: return {512, 1};
      case 6: return {512, 2};
      case 7: return {512, 4};
      default: return {};
    }
  }
  // A class map holds 1024 groups: the 1024-byte mode runs as two halves.
  switch (device) {
    case 0x1F:
    case 0x48: return {512, 1};
    case 0x71:
    case 0xDA: return {512, 2};
    case 0x73: return {128, 1};
    case 0x75: return f == '$' ? RunPlan{128, 1} : RunPlan{256, 1};
    case 0x76: return f == '$' ? RunPlan{256, 1} : RunPlan{512, 1};
    case 0x79:
      // Tested before the '$' and 'd' case, so maker ' ' gets two runs even with those flags.
      if (f == '!' || maker == ' ') return {512, 2};
      if (f == '$' || f == 'd') return {512, 1};
      return {512, 2};
    case 0xD3: return {512, 8};
    case 0xDC: return {512, 4};
    default: return {};
  }
}

PartialBlockPool::PartialBlockPool(Variant v, uint32_t totalBlocks, uint32_t blocksPerChip, uint32_t chips)
    : v_(v), total_(totalBlocks), blocksPerChip_(blocksPerChip), chips_(chips), full_(kFullMapBytes, 0) {}

// Setting a bit that is already set changes nothing, so count stays equal to the number of set
// bits; List and the pairing thresholds depend on that.
void PartialBlockPool::Put(int e, uint32_t rel) {
  if (rel >= kClassBits) return;
  uint8_t& byte = cls_.map[e][rel >> 3];
  const uint8_t bit = uint8_t(1u << (rel & 7));
  if (byte & bit) return;
  byte |= bit;
  ++cls_.count[e];
}

void PartialBlockPool::Drop(int e, uint32_t rel) {
  if (rel >= kClassBits) return;
  uint8_t& byte = cls_.map[e][rel >> 3];
  const uint8_t bit = uint8_t(1u << (rel & 7));
  if (!(byte & bit)) return;
  byte = uint8_t(byte & ~bit);
  --cls_.count[e];
}

// Returns a snapshot in ascending order. Callers can therefore Drop groups while walking it, and
// the distance checks can assume sorted input.
std::vector<uint16_t> PartialBlockPool::List(int e) const {
  std::vector<uint16_t> out;
  out.reserve(cls_.count[e]);
  for (uint32_t i = 0; i < kClassBits / 8; ++i) {
    uint8_t byte = cls_.map[e][i];
    while (byte) {
      const int bit = std::countr_zero(unsigned(byte));
      out.push_back(uint16_t(i * 8 + uint32_t(bit)));
      byte = uint8_t(byte & (byte - 1));
    }
  }
  return out;
}

bool PartialBlockPool::Classify(uint8_t* map, const uint8_t* ids) {
  std::fill(full_.begin(), full_.end(), 0);
  fullCount_ = 0;
  front_.clear();
  back_.clear();
  frontBegin_ = frontEnd_ = backTaken_ = 0;
  items_.clear();
  base_ = bytesDone_ = bottom_ = toggle_ = 0;

  // Only the flash's own part of the map counts: bits past its last block
  // (a map set all good before the scan) are no blocks.
  const uint32_t mapBytes = std::min(total_ / 8, kFullMapBytes);
  int64_t last = -1;
  for (uint32_t k = mapBytes; k-- > 0;)
    if (map[k]) {
      last = k;
      break;
    }
  if (last < 0) return false;
  const uint8_t lastValue = map[last];
  map[last] = 0;
  // A map byte covers 8 blocks and a byte of full_ covers 32, hence the division by 4: map byte
  // 100 gives position 25. The 4X top-down search and TakeFullGroup go no higher than this byte.
  position_ = uint32_t(last) / 4;

  for (int d = 0; d < 8; ++d) {
    const RunPlan plan = PlanRuns(v_, ids + 4 * d);
    // A plan without runs leaves base_ where it is, so the next ID's runs start at the same group.
    for (uint32_t r = 0; r < plan.runs; ++r) Run(map, mapBytes, plan.bytes);
  }
  // Must come before the held-back blocks are added: those have to end up on top of items_, where
  // the two pops below find them. A held-back value 0x8C in byte 100 adds 802, 803 and 807; 807
  // and 803 are held, and 802 is the next single handed out.
  if (items_.size() < 5) Refill();
  for (uint32_t bit = 0; bit < 8; ++bit)
    if (lastValue >> bit & 1) items_.push_back(uint32_t(last) * 8 + bit);
  if (items_.size() < 2) return false;
  heldLast_ = items_.back();
  items_.pop_back();
  heldBefore_ = items_.back();
  items_.pop_back();
  return true;
}

void PartialBlockPool::Run(const uint8_t* map, uint32_t mapBytes, uint32_t bytes) {
  // The class maps start empty for each run, so groups of different runs are never combined and
  // relative numbers stay below 1024.
  cls_ = ClassMaps();
  for (uint32_t i = 0; i < bytes; ++i) {
    // One map byte holds two groups, low nibble first, so group base_ starts at byte base_ / 2.
    // Bytes past the map count as all bad.
    const uint32_t k = base_ / 2 + i;
    const uint8_t value = k < mapBytes ? map[k] : 0;
    for (uint32_t h = 0; h < 2; ++h) {
      const uint8_t nibble = (value >> (4 * h)) & 0xF;
      const uint32_t rel = 2 * i + h;
      if (nibble == 0xF) {
        const uint32_t g = base_ + rel;
        if (g / 8 < full_.size()) {
          full_[g / 8] |= uint8_t(1u << (g & 7));
          ++fullCount_;
        }
        continue;
      }
      const int e = ~nibble & 0xF;
      if (e != 15) Put(e, rel);
    }
  }
  PairPartialBlocks();
  QuarterSteps();
  // Counted before ListSingles, whose limit grows with bytesDone_, while base_ moves on only
  // afterwards because the listed block numbers still need it.
  bytesDone_ += bytes;
  ListSingles();
  base_ += 2 * bytes;
}

void PartialBlockPool::PairPartialBlocks() {
  // Complementary classes go first: their units use each of the block positions 0 to 3 once.
  for (int i = 0; i < 3; ++i) PairTwoClasses(i, 5 - i, false);
  if (v_ == Variant::K4X) {
    int32_t s = 0, n = 0;
    // s is how many more three-good groups than single-good ones there are. Splitting a two-good
    // group yields two singles, so about s / 2 of them are kept back from pairing: s = 20 gives t
    // = 11, and pairing stops once 10 or fewer are left. The test runs after a whole class pair,
    // so fewer may remain.
    for (int k = 0; k < 4; ++k) s += int32_t(cls_.count[kC[k]]) - int32_t(cls_.count[kA[k]]);
    for (int k = 0; k < 6; ++k) n += cls_.count[kB[k]];
    const int32_t t = s > 6 ? s / 2 + 1 : 3;
    bool done = false;
    while (!done && n >= t) {
      // A pass that pairs nothing would repeat for ever: no pair is left to make.
      int32_t pass = 0;
      for (int i = 0; i < 6 && !done; ++i) {
        for (int j = 0; j < 6 && !done; ++j) {
          int32_t c = 0;
          if (i == j) c = int32_t(PairSameClass(i));
          else if (i + j != 5) c = int32_t(PairTwoClasses(i, j, true));
          else continue;
          n -= c;
          pass += c;
          done = n < t;
        }
      }
      if (pass == 0) break;
    }
  }
  SplitRemainingPairs();
}

// Walks both sorted lists together. When two groups are too far apart the lower one is skipped,
// since later partners lie even further away. Returns groups used, two per entry. i and j must
// differ, or a group would be paired with itself.
uint32_t PartialBlockPool::PairTwoClasses(int i, int j, bool back) {
  const std::vector<uint16_t> li = List(kB[i]), lj = List(kB[j]);
  size_t p = 0, q = 0;
  uint32_t consumed = 0;
  while (p < li.size() && q < lj.size()) {
    const uint32_t gi = li[p], gj = lj[q];
    if (Distance(gi, gj) < 128) {
      const LinkEntry e = PairEntry(base_ + gi, i, base_ + gj, j);
      if (back) {
        back_.push_back(e);
      } else {
        front_.push_back(e);
        frontEnd_ = front_.size();
      }
      Drop(kB[i], gi);
      Drop(kB[j], gj);
      consumed += 2;
      ++p;
      ++q;
    } else if (gi < gj) {
      ++p;
    } else {
      ++q;
    }
  }
  return consumed;
}

uint32_t PartialBlockPool::PairSameClass(int i) {
  const std::vector<uint16_t> l = List(kB[i]);
  uint32_t consumed = 0;
  size_t k = 0;
  while (k + 1 < l.size()) {
    if (uint32_t(l[k + 1] - l[k]) <= 127) {
      back_.push_back(PairEntry(base_ + l[k], i, base_ + l[k + 1], i));
      Drop(kB[i], l[k]);
      Drop(kB[i], l[k + 1]);
      consumed += 2;
      k += 2;
    } else {
      k += 1;
    }
  }
  return consumed;
}

// Each leftover group becomes two singles and then stands in two A classes at once, so its two
// blocks can go to different units. No two-good group remains for QuarterSteps.
void PartialBlockPool::SplitRemainingPairs() {
  for (int i = 0; i < 6; ++i) {
    for (uint16_t g : List(kB[i])) {
      Drop(kB[i], g);
      Put(kA[kBGood[i][0]], g);
      Put(kA[kBGood[i][1]], g);
    }
  }
}

// The middle step creates new singles by breaking up three-good groups, and the second round of
// PairMixedClasses uses them.
void PartialBlockPool::QuarterSteps() {
  for (int k = 0; k < 4; ++k) PairMixedClasses(k);
  TopUpDominantClass();
  for (int k = 0; k < 4; ++k) PairMixedClasses(k);
  if (v_ == Variant::K4X)
    for (int k = 0; k < 4; ++k) PairBackQuarters(k);
}

// The single good block k of one group fills exactly the gap k of the other. Afterwards at least
// one of the two classes is empty.
void PartialBlockPool::PairMixedClasses(int k) {
  const std::vector<uint16_t> lc = List(kC[k]), la = List(kA[k]);
  const size_t n = std::min(lc.size(), la.size());
  for (size_t i = 0; i < n; ++i) {
    front_.push_back(QuarterEntry(base_ + lc[i], k, base_ + la[i], k, false));
    Drop(kC[k], lc[i]);
    Drop(kA[k], la[i]);
  }
  frontEnd_ = front_.size();
}

// Breaks up groups of the largest three-good class d so that the other classes find their missing
// singles. With counts 10, 3, 0, 0 and no singles, b starts at 3 and s at -13; the correction adds
// (8 + 13 - 9) / 4 + 1 = 4, so seven groups are split and each of classes 1 to 3 gains seven
// singles.
void PartialBlockPool::TopUpDominantClass() {
  int d = 0;
  for (int k = 1; k < 4; ++k)
    if (cls_.count[kC[k]] > cls_.count[kC[d]]) d = k;
  int32_t b = 0, s = 0;
  for (int k = 0; k < 4; ++k) {
    if (k != d) b = std::max<int32_t>(b, cls_.count[kC[k]]);
    s += int32_t(cls_.count[kA[k]]) - int32_t(cls_.count[kC[k]]);
  }
  if (s + 3 * b < 8) b += (8 - s - 3 * b) / 4 + 1;
  const std::vector<uint16_t> l = List(kC[d]);
  const size_t n = std::min<size_t>(l.size(), size_t(std::max(b, 0)));
  for (size_t i = 0; i < n; ++i) {
    Drop(kC[d], l[i]);
    for (int q = 0; q < 4; ++q)
      if (q != d) Put(kA[q], l[i]);
  }
}

// Takes singles of whatever position is left, lowest class first. Class k itself is empty by now
// if class k still has three-good groups, so such a unit uses one position twice, such as blocks
// 1, 2, 3 and another group's 2.
void PartialBlockPool::PairBackQuarters(int k) {
  const std::vector<uint16_t> lc = List(kC[k]);
  if (lc.empty()) return;
  int a = -1;
  std::vector<uint16_t> la;
  size_t pa = 0;
  for (uint16_t g : lc) {
    while (pa >= la.size()) {
      do {
        ++a;
      } while (a < 4 && cls_.count[kA[a]] == 0);
      if (a >= 4) return;
      la = List(kA[a]);
      pa = 0;
    }
    const uint16_t partner = la[pa++];
    back_.push_back(QuarterEntry(base_ + g, k, base_ + partner, a, true));
    Drop(kC[k], g);
    Drop(kA[a], partner);
  }
}

void PartialBlockPool::ListSingles() {
  for (int q = 0; q < 4; ++q) {
    const std::vector<uint16_t> l = List(kA[q]);
    for (auto it = l.rbegin(); it != l.rend(); ++it) {
      // Caps the list at a quarter of the map bytes classified so far, across runs: 128 singles
      // after 512 bytes.
      if (4 * items_.size() >= bytesDone_) return;
      items_.push_back(4 * (base_ + *it) + uint32_t(q));
    }
  }
}

void PartialBlockPool::AppendUnit(const std::array<uint32_t, 4>& blocks) {
  items_.insert(items_.end(), blocks.begin(), blocks.end());
}

// Link entries of the front area are taken from its end here but from its start by TakeLinkSource,
// so the two users meet in the middle. Without any link entry left a whole group is broken into
// singles.
bool PartialBlockPool::Refill() {
  if (v_ == Variant::K4X && BackLeft()) {
    AppendUnit(ExpandLinkEntry(back_[back_.size() - 1 - backTaken_++]));
    return true;
  }
  if (frontBegin_ < frontEnd_) {
    AppendUnit(ExpandLinkEntry(front_[--frontEnd_]));
    return true;
  }
  if (fullCount_) {
    const int64_t g = TakeGroupAtOrBelow(position_);
    if (g >= 0) {
      const uint32_t b = uint32_t(g) * 4;
      AppendUnit({b, b + 1, b + 2, b + 3});
      return true;
    }
  }
  return false;
}

int64_t PartialBlockPool::NextBlock() {
  if (items_.empty() && !Refill()) return -1;
  const uint32_t b = items_.back();
  items_.pop_back();
  return b;
}

int64_t PartialBlockPool::TakeGroupInBytes(uint32_t first, uint32_t last) {
  for (uint32_t j = first; j <= last && j < full_.size(); ++j) {
    if (!full_[j]) continue;
    const int bit = std::countr_zero(unsigned(full_[j]));
    full_[j] = uint8_t(full_[j] & ~(1u << bit));
    --fullCount_;
    return int64_t(j) * 8 + bit;
  }
  return -1;
}

// Goes down byte by byte but takes the lowest group within a byte: with groups 41, 44 and 39 left,
// the order is 41, 44, 39.
int64_t PartialBlockPool::TakeGroupAtOrBelow(uint32_t byte) {
  for (uint32_t j = std::min<uint32_t>(byte, uint32_t(full_.size()) - 1) + 1; j-- > 0;)
    if (full_[j]) return TakeGroupInBytes(j, j);
  return -1;
}

// bottom_ moves on only past empty bytes, and bits are set only during Classify, so no group is
// skipped.
int64_t PartialBlockPool::TakeLowestGroup() {
  for (; bottom_ < full_.size(); ++bottom_)
    if (full_[bottom_]) return TakeGroupInBytes(bottom_, bottom_);
  return -1;
}

int64_t PartialBlockPool::TakeFullGroup(uint32_t parity) {
  // Bytes of full_ per chip, 32 blocks each: 2048 blocks make 64 bytes, and chip 3 owns bytes 192
  // to 255. A chip of fewer than 32 blocks gives 0, and no group is found.
  const uint32_t range = blocksPerChip_ / 32;
  for (uint32_t pass = 0; pass < 2 && range; ++pass) {
    const uint32_t first = (parity + pass) & 1;
    for (uint32_t c = first; c < chips_; c += 2) {
      const uint32_t lo = c * range;
      const uint32_t hi = std::min((c + 1) * range - 1, position_);
      if (lo > hi) continue;
      const int64_t g = TakeGroupInBytes(lo, hi);
      if (g >= 0) return g;
    }
  }
  if (log) log("System Error 1!!!, Need to debug\r\n");
  return -1;
}

Source PartialBlockPool::TakeLinkSource(bool frontAllowed) {
  Source s;
  if (v_ == Variant::K4X) {
    if (frontBegin_ < frontEnd_) {
      s.kind = Source::Link;
      s.entry = front_[frontBegin_++];
    } else if (BackLeft()) {
      s.kind = Source::Link;
      s.entry = back_[back_.size() - 1 - backTaken_++];
    } else {
      const int64_t g = TakeGroupAtOrBelow(position_);
      if (g >= 0) {
        s.kind = Source::Group;
        s.group = uint32_t(g);
      }
    }
    return s;
  }
  if (frontAllowed && frontBegin_ < frontEnd_) {
    s.kind = Source::Link;
    s.entry = front_[frontBegin_++];
    return s;
  }
  const int64_t g = TakeFullGroup(toggle_);
  // The toggle turns on each whole-group request, even one that finds nothing, but not when a link
  // entry is handed out.
  toggle_ ^= 1;
  if (g >= 0) {
    s.kind = Source::Group;
    s.group = uint32_t(g);
  }
  return s;
}

int64_t PartialBlockPool::TakeDirectGroup(uint32_t entryIndex) {
  return v_ == Variant::K4X ? TakeLowestGroup() : TakeFullGroup(entryIndex & 1);
}

std::vector<LinkEntry> PartialBlockPool::UnassignedEntries() const {
  std::vector<LinkEntry> out(front_.begin() + std::ptrdiff_t(frontBegin_), front_.begin() + std::ptrdiff_t(frontEnd_));
  // Newest first, the order in which the back area is handed out.
  for (size_t k = back_.size() - backTaken_; k-- > 0;) out.push_back(back_[k]);
  return out;
}

}  // namespace qel::j90

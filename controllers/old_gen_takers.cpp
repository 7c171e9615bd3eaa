/*
 * Hands out free good blocks, singly or in pairs, from bitmaps in which a set bit means a free
 * block, and lowers the shared good-block count as blocks leave. The rules row and the geometry
 * pick the path: ascending cursors over single blocks and then the pair map, one cursor per plane
 * over alternating zones, or a walk through groups of units. The cursors move only forward, so
 * Reset has to come before a new pass over the maps. FillBlockPairTable stores what
 * GetGoodBlockPair returns in pairTable, and MarkDataBlocks reads that table afterwards, so the
 * two must run in that order.
 */
#include "controllers/old_gen_takers.h"

#include <algorithm>
#include <cstring>

#include "controllers/setting_page.h"

namespace qel {

TakerRules K420TakerRules() { return TakerRules{}; }

TakerRules K464TakerRules() {
  TakerRules r;
  r.extendedRegion = true;
  r.fillMissingPairHalf = true;
  return r;
}

TakerRules K410ATakerRules() {
  TakerRules r;
  r.planeMatchStep = false;
  return r;
}

TakerRules K46mTakerRules() {
  TakerRules r;
  r.twoPlaneBranch = false;
  r.planeMatchStep = false;
  return r;
}

// Built on the K46m row, as K462BTakerRules is, so a change to that row reaches both.
TakerRules J90TakerRules() {
  TakerRules r = K46mTakerRules();
  r.plainChipPairs = true;
  return r;
}

TakerRules K462BTakerRules() {
  TakerRules r = K46mTakerRules();
  r.extendedRegion = true;
  r.extendedMeetsUnitRule = true;
  return r;
}

// Bytes 6-15 of each slot keep their old content. The last write ends at byte 2102 (2048 + 3 * 16
// + 6), so the buffer must reach at least that far.
void SetSpareBytes(uint8_t* page, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5) {
  const uint8_t v[6] = {b0, b1, b2, b3, b4, b5};
  for (int slot = 0; slot < 4; ++slot) std::memcpy(page + 2048 + slot * 16, v, 6);
}

BlockTaker::BlockTaker(uint8_t* goodMap, uint8_t* pairMap, uint32_t* goodBlocks, const TakerGeometry& geo,
                       const TakerRules& rules)
    : map_(goodMap), pairMap_(pairMap), goodBlocks_(goodBlocks), geo_(geo), rules_(rules) {
  // The maps hold 131,072 blocks, block numbers are 16-bit: never look past
  // either bound whatever the geometry says.
  geo_.totalBlocks = std::min<uint32_t>(geo_.totalBlocks, 0xFFFF);
  // An extended region larger than the whole map is treated as absent, which keeps the subtraction
  // in PlainEndByte meaningful.
  if (geo_.extBlocksTotal > geo_.totalBlocks) geo_.extBlocksTotal = 0;
  // Inside a constructor this call reaches BlockTaker::Reset even for a derived object, so a
  // derived class with state of its own must reset again in its constructor.
  Reset();
}

void BlockTaker::Reset() {
  // Index of the last whole map byte. With 65,535 blocks it is 8190, so the takers that walk by
  // bytes end at block 65,527.
  lastMapByte = uint16_t(geo_.totalBlocks >= 8 ? geo_.totalBlocks / 8 - 1 : 0);
  evenCursor = 0;
  // The odd cursor starts on the first zone or half unit of plane 1. With 1024 blocks per chip
  // that is byte 128; a plane unit holds two halves of eight-block bytes, hence the division by
  // 16.
  if (ChipPlanes())
    oddCursor = std::max<uint32_t>(geo_.blocksPerChip / 8, 1);
  else
    oddCursor = std::max<uint32_t>(geo_.planeUnitBlocks / 16, 1);
  groupIndex = 0;
  nextGoodCursor = 0;
  pairCursor = 0;
  pendingBlock = NO_BLOCK;
  tableExhausted = false;
  lastTablePairs = 0;
  std::fill(std::begin(pairTable), std::end(pairTable), NO_BLOCK);
}

// With 8192 blocks of which 256 are extended, the map has 1024 bytes and the plain region ends at
// byte 992, so extended blocks begin at 7936. The comparison keeps the unsigned subtraction from
// wrapping.
uint32_t BlockTaker::PlainEndByte() const {
  uint32_t end = uint32_t(lastMapByte) + 1;
  if (rules_.extendedRegion && geo_.extBlocksTotal / 8 < end) end -= geo_.extBlocksTotal / 8;
  return end;
}

bool BlockTaker::IsExtendedBlock(uint16_t block) const {
  return rules_.extendedRegion && geo_.flashMode && block != NO_BLOCK && block < geo_.totalBlocks &&
         uint32_t(block) >= PlainEndByte() * 8;
}

// The lowest bit of a byte is its lowest block: block 10 is bit 2 of byte 1. The bound is tested
// before the map is read, so a number past the end counts as not free.
bool BlockTaker::IsFree(const uint8_t* map, uint32_t block) const {
  return block < geo_.totalBlocks && (map[block >> 3] >> (block & 7) & 1) != 0;
}

uint16_t BlockTaker::TakeLowestBit(uint32_t byteIndex) {
  uint8_t& v = map_[byteIndex];
  for (int bit = 0; bit < 8; ++bit) {
    if (v >> bit & 1) {
      v = uint8_t(v & ~(1u << bit));
      // The count stops at zero instead of wrapping, here and in the other takers.
      if (*goodBlocks_) --*goodBlocks_;
      return uint16_t(byteIndex * 8 + bit);
    }
  }
  return NO_BLOCK;
}

// One plane's cursor walks the zones (or units) of its plane in the plain
// region and, in flash mode, the units of its plane in the extended region.
uint16_t BlockTaker::TakePlaneBlock(int plane, uint32_t zoneBytes, uint32_t extUnitBytes) {
  // These cursors are shared with TakeGroupBlock, so takes through one method move the start of
  // the other.
  uint32_t& cursor = plane ? oddCursor : evenCursor;
  const uint32_t plainEnd = PlainEndByte();
  const uint32_t mapEnd = uint32_t(lastMapByte) + 1;
  const bool extOpen = rules_.extendedRegion && geo_.flashMode && extUnitBytes > 0 && plainEnd < mapEnd;
  if (zoneBytes == 0) zoneBytes = 1;
  for (;;) {
    if (cursor < plainEnd) {
      // Even zones belong to plane 0, odd ones to plane 1. With 128-byte zones and plane 1, a
      // cursor at 256 is in zone 2, which is even, so it jumps to 384.
      if (((cursor / zoneBytes) & 1) != unsigned(plane)) {
        cursor = (cursor / zoneBytes + 1) * zoneBytes;
        continue;
      }
    } else {
      if (!extOpen || cursor >= mapEnd) return NO_BLOCK;
      // Unit parity in the extended region counts from the end of the plain region, not from the
      // start of the map.
      uint32_t r = cursor - plainEnd;
      if (((r / extUnitBytes) & 1) != unsigned(plane)) {
        cursor = plainEnd + (r / extUnitBytes + 1) * extUnitBytes;
        continue;
      }
    }
    // The cursor stays on this byte, so later calls take its remaining blocks before moving on.
    if (map_[cursor]) return TakeLowestBit(cursor);
    ++cursor;
  }
}

uint16_t BlockTaker::TakeZoneBlock(int plane) {
  return TakePlaneBlock(plane, geo_.blocksPerChip / 8, geo_.extendedBlocksPerCe / 8);
}

uint16_t BlockTaker::TakeHalfBlock(int plane) {
  return TakePlaneBlock(plane, geo_.planeUnitBlocks / 16, geo_.extBlocksPerUnit / 16);
}

uint16_t BlockTaker::TakeFromGroupUnit(uint32_t first, uint32_t count) {
  const uint32_t end = std::min<uint32_t>(first + count, uint32_t(lastMapByte) + 1);
  for (uint32_t i = first; i < end; ++i)
    if (map_[i]) return TakeLowestBit(i);
  return NO_BLOCK;
}

// A group is two neighbouring units of u bytes, low then high. With u = 64, the high unit of group
// 1 is unit 3, bytes 192 to 255.
uint16_t BlockTaker::TakeGroupBlock(unsigned group, bool high) {
  const uint32_t u = std::max<uint32_t>(geo_.planeUnitBlocks / 16, 1);
  const uint32_t unit = 2 * group + (high ? 1 : 0);
  const uint32_t start = unit * u;
  uint32_t& cursor = high ? oddCursor : evenCursor;
  if (!rules_.extendedRegion) {
    if (start + 2 * u < cursor) return NO_BLOCK;
    // This form reads the cursor but does not move it; the bits already cleared keep a block from
    // being returned twice.
    uint32_t from = std::max(start, cursor);
    if (from >= start + u) return NO_BLOCK;
    return TakeFromGroupUnit(from, start + u - from);
  }
  // Extended form: the cursor is pulled up to the unit, and whatever it
  // passes is taken out of use on the way.
  const uint32_t plainEnd = PlainEndByte();
  while (cursor < start && cursor < plainEnd) {
    while (map_[cursor]) TakeLowestBit(cursor);
    ++cursor;
  }
  // Capped at the end of the plain region, so extended blocks are not handed out by plain unit
  // numbers.
  const uint32_t unitEnd = std::min(start + u, plainEnd);
  for (uint32_t i = std::max(start, cursor); i < unitEnd; ++i) {
    if (map_[i]) {
      uint16_t b = TakeLowestBit(i);
      // The cursor passes a byte only once it is empty; otherwise its remaining blocks would be
      // skipped by the next call.
      if (map_[i] == 0) cursor = i + 1;
      return b;
    }
  }
  // Reached when the plain unit has nothing left. Each group has its own extended unit, split into
  // low and high halves: with 64 blocks per unit, the high half of group 2 starts 2 * 8 + 4 = 20
  // bytes after the plain region. Below 16 blocks a half would not fill one byte.
  if (geo_.flashMode && geo_.extBlocksPerUnit >= 16) {
    const uint32_t eu = geo_.extBlocksPerUnit / 16;
    const uint32_t first = plainEnd + group * (geo_.extBlocksPerUnit / 8) + (high ? eu : 0);
    return TakeFromGroupUnit(first, eu);
  }
  return NO_BLOCK;
}

uint16_t BlockTaker::TakeNextGoodBlock() {
  uint32_t b = nextGoodCursor;
  while (b < geo_.totalBlocks) {
    if (map_[b >> 3] == 0) {
      // Jumps to the first block of the next byte: from 13, (13 | 7) + 1 is 16.
      b = (b | 7) + 1;
      continue;
    }
    if (IsFree(map_, b)) {
      map_[b >> 3] = uint8_t(map_[b >> 3] & ~(1u << (b & 7)));
      if (*goodBlocks_) --*goodBlocks_;
      nextGoodCursor = b + 1;
      return uint16_t(b);
    }
    ++b;
  }
  nextGoodCursor = geo_.totalBlocks;
  return NO_BLOCK;
}

static void ClearBit(uint8_t* map, uint32_t b) { map[b >> 3] = uint8_t(map[b >> 3] & ~(1u << (b & 7))); }

// Splits a pair over two calls of GetGoodBlock: the even block is returned now, the odd one waits
// in pendingBlock. Both bits are cleared here, but the count drops by one only, as the second
// block is counted when it is handed out.
uint16_t BlockTaker::TakeNextPair() {
  for (uint32_t b = pairCursor & ~1u; b + 1 < geo_.totalBlocks; b += 2) {
    if (IsFree(pairMap_, b)) {
      ClearBit(pairMap_, b);
      ClearBit(pairMap_, b + 1);
      if (*goodBlocks_) --*goodBlocks_;
      pendingBlock = uint16_t(b + 1);
      pairCursor = b + 2;
      return uint16_t(b);
    }
  }
  // Parks the cursor at the end, so later searches of the pair map fail at once until Reset.
  pairCursor = geo_.totalBlocks;
  return NO_BLOCK;
}

bool BlockTaker::TakePairFromPairMap(uint16_t* first, uint16_t* second) {
  for (uint32_t b = pairCursor & ~1u; b + 1 < geo_.totalBlocks; b += 2) {
    if (IsFree(pairMap_, b)) {
      ClearBit(pairMap_, b);
      ClearBit(pairMap_, b + 1);
      *goodBlocks_ -= std::min<uint32_t>(*goodBlocks_, 2);
      pairCursor = b + 2;
      *first = uint16_t(b);
      *second = uint16_t(b + 1);
      return true;
    }
  }
  pairCursor = geo_.totalBlocks;
  return false;
}

uint16_t BlockTaker::GetGoodBlock(int plane) {
  if (*goodBlocks_ == 0) return NO_BLOCK;
  if (rules_.twoPlaneBranch && geo_.multiPlane) {
    // The waiting half of a split pair goes first. Its map bit is already gone, so pendingBlock is
    // the only record of it, and a second split would overwrite it.
    if (pendingBlock != NO_BLOCK) {
      uint16_t b = pendingBlock;
      pendingBlock = NO_BLOCK;
      --*goodBlocks_;
      return b;
    }
    uint16_t b = TakeNextGoodBlock();
    // Single blocks are used up before a pair is broken, which keeps pairs whole for
    // GetGoodBlockPair.
    if (b == NO_BLOCK) b = TakeNextPair();
    return b;
  }
  const bool chip = ChipPlanes();
  auto take = [&](int p) { return chip ? TakeZoneBlock(p) : TakeHalfBlock(p); };
  uint16_t b = take(plane ? 1 : 0);
  // When the wanted plane is empty the other one serves, so the result may lie in the opposite
  // plane.
  if (b == NO_BLOCK) b = take(plane ? 0 : 1);
  return b;
}

void BlockTaker::GetGoodBlockPair(uint16_t* first, uint16_t* second) {
  *first = *second = NO_BLOCK;
  if (*goodBlocks_ == 0) return;
  if (rules_.twoPlaneBranch && geo_.multiPlane) {
    if (TakePairFromPairMap(first, second)) return;
    *first = GetGoodBlock(0);
    *second = GetGoodBlock(0);
    return;
  }
  const uint32_t bpc = std::max<uint32_t>(geo_.blocksPerChip, 1);
  const uint32_t pu = std::max<uint32_t>(geo_.planeUnitBlocks, 1);
  if (!ChipPlanes()) {
    // groupIndex persists between calls: a group is used until it cannot give two blocks, then it
    // is left for good. After group 7 each call returns no pair until Reset.
    while (groupIndex <= 7) {
      uint16_t a = TakeGroupBlock(groupIndex, false);
      uint16_t b;
      if (a != NO_BLOCK) {
        b = TakeGroupBlock(groupIndex, true);
        // Prefers one block from each half, but accepts two from the same half when the other is
        // empty.
        if (b == NO_BLOCK) b = TakeGroupBlock(groupIndex, false);
      } else {
        a = TakeGroupBlock(groupIndex, true);
        b = TakeGroupBlock(groupIndex, true);
      }
      if (a != NO_BLOCK && b != NO_BLOCK) {
        *first = a;
        *second = b;
        return;
      }
      ++groupIndex;
    }
    return;
  }
  if (rules_.plainChipPairs) {
    *first = GetGoodBlock(0);
    *second = GetGoodBlock(1);
    return;
  }
  if (geo_.bigBlockKind) {  // chip planes because of singlePlane
    uint16_t a = GetGoodBlock(0);
    uint16_t b = GetGoodBlock(1);
    auto unitRuleMet = [&]() {
      if (rules_.extendedMeetsUnitRule && (IsExtendedBlock(a) || IsExtendedBlock(b))) return true;
      // Two blocks of one chip must have the same unit index; blocks of different chips pass as
      // they are.
      return a / bpc != b / bpc || (a % bpc) / pu == (b % bpc) / pu;
    };
    while (a != NO_BLOCK && b != NO_BLOCK && !unitRuleMet()) a = GetGoodBlock(0);
    if (a == NO_BLOCK || b == NO_BLOCK) return;
    *first = a;
    *second = b;
    return;
  }
  if (geo_.hynixMultiChip) {
    uint16_t a = GetGoodBlock(0);
    // Both blocks come from plane 0 and must share a chip. With 1024 blocks per chip, 1023 and
    // 2048 do not match; if 2049 is the next block, it replaces 1023. Replaced blocks stay out of
    // the map.
    uint16_t b = GetGoodBlock(0);
    // Ends when the blocks run out rather than searching forever.
    while (a != NO_BLOCK && b != NO_BLOCK && a / bpc != b / bpc) a = GetGoodBlock(0);
    if (a == NO_BLOCK || b == NO_BLOCK) return;
    *first = a;
    *second = b;
    return;
  }
  *first = GetGoodBlock(0);
  *second = GetGoodBlock(1);
}

void BlockTaker::FillBlockPairTable(unsigned entries) {
  entries = std::min<unsigned>(entries, PAIR_TABLE_ENTRIES);
  unsigned k = 0;
  // Each k fills two entries, so an odd request is rounded up: 5 entries give 3 pairs.
  for (; 2 * k < entries; ++k) {
    uint16_t a, b;
    GetGoodBlockPair(&a, &b);
    if (a == NO_BLOCK || b == NO_BLOCK) {
      tableExhausted = true;
      break;
    }
    if (rules_.planeMatchStep && geo_.stOrHynixFlash && geo_.planeBlocks) {
      const uint16_t mask = geo_.planeBlocks;
      // Pairs must agree in the masked bits. With a mask of 1024, a = 100 and b = 1124 differ; a
      // new block 1200 agrees with b and replaces a, while 101 would have replaced b.
      while ((a & mask) != (b & mask)) {
        uint16_t d = GetGoodBlock(0);
        if (d == NO_BLOCK) break;
        if ((d & mask) == (a & mask))
          b = d;
        else if ((d & mask) == (b & mask))
          a = d;
      }
      if ((a & mask) != (b & mask)) {
        tableExhausted = true;
        break;
      }
    }
    pairTable[2 * k] = a;
    if (2 * k + 1 < PAIR_TABLE_ENTRIES) pairTable[2 * k + 1] = b;
  }
  lastTablePairs = uint16_t(k);
}

namespace {

// The index page of data pair k in `buf` (a 2560-byte page, or a 4608-byte
// page pair whose spare slots begin at byte 4096).
void BuildDataMark(TakerRules::DataMark form, bool pairBus, unsigned k, uint8_t* buf) {
  const size_t size = pairBus ? PAIR_PAGE_BYTES : SYS_PAGE_BUFFER;
  // Erased flash reads as FF, so bytes outside the marks keep that value.
  std::memset(buf, 0xFF, size);
  // The spare area as this bus carries it; FillSpare marks the 64 bytes that
  // follow its page's 2048 data bytes.
  uint8_t* spare = buf + (pairBus ? PAIR_SPARE_OFFSET : SYS_PAGE_DATA);
  if (form == TakerRules::DataMark::TwoByteMarks) {
    FillSpare(spare - SYS_PAGE_DATA, uint16_t((k << 8) | 0xF0), uint16_t(((k & 0xFF) << 8) | 0xF0));
    spare[48 + 2] = 0;
    if (pairBus) std::memcpy(spare + 64, spare, 64);
    return;
  }
  const uint8_t hi = uint8_t(k >> 8), lo = uint8_t(k);
  // For pair 5 the six bytes are 00 05 FF 00 FA F0; the fifth is the low byte inverted, then
  // combined with the high byte by exclusive or.
  const uint8_t marks[6] = {hi, lo, 0xFF, 0x00, uint8_t(lo ^ 0xFF ^ hi), 0xF0};
  for (unsigned slot = 0; slot < (pairBus ? 8u : 4u); ++slot) std::memcpy(spare + 16 * slot, marks, 6);
}

}  // namespace

std::vector<uint16_t> BlockTaker::MarkDataBlocks(unsigned entries, uint16_t pagesPerBlock, const PageWriter& write) {
  const bool pairBus = PairBus();
  std::vector<uint8_t> buf(pairBus ? PAIR_PAGE_BYTES : SYS_PAGE_BUFFER);
  std::vector<uint16_t> refused;
  // A 2048-byte page is four 512-byte sectors. With 64 pages per block, block 10 starts at sector
  // 2560.
  const uint32_t spb = uint32_t(pagesPerBlock) * 4;
  entries = std::min<unsigned>(entries, PAIR_TABLE_ENTRIES);
  for (unsigned k = 0; 2 * k < entries; ++k) {
    const uint16_t first = pairTable[2 * k], second = pairTable[2 * k + 1];
    // The first empty entry ends the table, since FillBlockPairTable fills it from the front
    // without gaps.
    if (first == NO_BLOCK || (pairBus && second == NO_BLOCK)) break;
    BuildDataMark(rules_.dataMark, pairBus, k, buf.data());
    const bool held =
        pairBus ? WriteMarkPair(first * spb, second * spb, buf.data()) : write && write(first * spb, buf.data());
    if (held) continue;
    // The firmware finds its data pairs by this mark: a pair without it can
    // hold no data, and neither of its blocks may serve again.
    DropBlock(first);
    if (pairBus) DropBlock(second);
    refused.push_back(first);
  }
  return refused;
}

void BlockTaker::DropBlock(uint16_t block) {
  if (block >= geo_.totalBlocks) return;
  const uint8_t bit = uint8_t(1u << (block & 7));
  // Read before the bits are cleared. Blocks already taken have no bit in either map and were
  // counted out then, so dropping them must not lower the count again.
  const bool counted = (map_[block >> 3] & bit) || (pairMap_[block >> 3] & bit);
  map_[block >> 3] = uint8_t(map_[block >> 3] & ~bit);
  pairMap_[block >> 3] = uint8_t(pairMap_[block >> 3] & ~bit);
  if (counted && *goodBlocks_) --*goodBlocks_;
}

// Searches down from the top of the plain region on each call and touches no cursor, so it can be
// mixed with the ascending takers.
uint16_t BlockTaker::TakeHighestBlock() {
  for (uint32_t i = PlainEndByte(); i-- > 0;) {
    if (map_[i] == 0) continue;
    for (int bit = 7; bit >= 0; --bit) {
      if (map_[i] >> bit & 1) {
        map_[i] = uint8_t(map_[i] & ~(1u << bit));
        if (*goodBlocks_) --*goodBlocks_;
        return uint16_t(i * 8 + bit);
      }
    }
  }
  return NO_BLOCK;
}

// Rebuilds the pair map from nothing, leaving only unpaired blocks in the good map. The good-block
// count stays as it is, because the blocks are still free. pairCursor is not rewound, so pairs
// below it stay unseen until Reset.
void BlockTaker::MovePairsToPairMap() {
  std::memset(pairMap_, 0, BLOCK_MAP_BYTES);
  for (uint32_t b = 0; b + 1 < geo_.totalBlocks; b += 2) {
    if (IsFree(map_, b) && IsFree(map_, b + 1)) {
      ClearBit(map_, b);
      ClearBit(map_, b + 1);
      // An even block and its partner share a byte, so one shift sets both bits: block 14 gives 3
      // << 6, or C0.
      pairMap_[b >> 3] = uint8_t(pairMap_[b >> 3] | (3u << (b & 7)));
    }
  }
}

}  // namespace qel

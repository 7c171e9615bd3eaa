/*
 * Works on bitmaps with one bit per block, where a set bit means usable, and clears the bit of a
 * block before handing it out. SetGeometry must run first, then ResetCursors and SetBankCursors
 * place the search positions, and MovePairsToPairMap splits the map for multi-plane flash.
 * FillBlockPairTable draws on GetGoodBlockPair, which falls back on or builds on GetGoodBlock
 * depending on the flash kind. The maps and the count belong to the caller and are changed through
 * pointers.
 */
#include "controllers/k470_allocator.h"

#include <algorithm>
#include <cstring>

#include "drive/flash_drive.h"

namespace qel {

namespace {
// Takes the first populated CE as the size for all of them, so the bank walk presumes equally
// large CEs. Returns 0 when there is none.
uint32_t PresentCeBlocks(const K470AllocGeometry& g) {
  for (uint32_t n : g.blocksPerCe)
    if (n) return n;
  return 0;
}
}  // namespace

K470Allocator::K470Allocator(uint8_t* goodMap, uint8_t* pairMap, int32_t* goodBlocks)
    : map_(goodMap), pairMap_(pairMap), good_(goodBlocks) {}

void K470Allocator::SetGeometry(const K470AllocGeometry& g) {
  g_ = g;
  // Block numbers are 16-bit and the maps hold 131,072 blocks: never look
  // past either bound whatever the geometry says.
  g_.totalBlocks = std::min<uint32_t>({g_.totalBlocks, 0xFFFFu, FLASH_MAP_BLOCKS});
  // The die count is used as a divisor in DieOf, SetBankCursors and TakeDiePair.
  if (g_.diesPerCe == 0) g_.diesPerCe = 1;
  lastMapByte = g_.totalBlocks >= 8 ? g_.totalBlocks / 8 - 1 : 0;
}

uint32_t K470Allocator::NormalBlocks() const {
  uint32_t n = 0;
  for (uint32_t b : g_.blocksPerCe) n += b;
  return std::min(n, g_.totalBlocks);
}

uint32_t K470Allocator::CeFirstBlock(int ce) const {
  uint32_t first = 0;
  for (int i = 0; i < ce && i < 8; ++i) first += g_.blocksPerCe[i];
  return first;
}

// Extended blocks get a CE too. With two CEs of 4096 normal and 128 extended blocks each, block
// 8322 is 130 past the normal end, 130 / 128 = 1, so it belongs to CE 1.
int K470Allocator::CeOf(uint32_t block) const {
  uint32_t first = 0;
  for (int ce = 0; ce < 8; ++ce) {
    if (block < first + g_.blocksPerCe[ce]) return ce;
    first += g_.blocksPerCe[ce];
  }
  if (g_.extendedBlocksPerCe && block < g_.totalBlocks) {
    // Extended blocks follow all normal blocks, CE by CE.
    uint32_t e = (block - first) / g_.extendedBlocksPerCe;
    for (int ce = 0; ce < 8; ++ce) {
      // An absent CE has no extended blocks, so it must not use up an index step.
      if (!g_.blocksPerCe[ce]) continue;
      if (e-- == 0) return ce;
    }
  }
  return -1;
}

// Gives -1 for extended blocks even though CeOf finds their CE.
int K470Allocator::DieOf(uint32_t block) const {
  const int ce = CeOf(block);
  if (ce < 0 || block >= NormalBlocks()) return -1;
  const uint32_t perDie = std::max<uint32_t>(g_.blocksPerCe[ce] / g_.diesPerCe, 1);
  return int((block - CeFirstBlock(ce)) / perDie);
}

bool K470Allocator::Usable(const uint8_t* map, uint32_t block) const {
  // The bound is tested before the map is read. Since totalBlocks never exceeds 0xFFFF,
  // K470_NO_BLOCK is rejected as well. Block 13 is bit 5 of byte 1.
  return block < g_.totalBlocks && (map[block >> 3] >> (block & 7) & 1) != 0;
}

// Leaves the good-block count alone; callers that hand the block out must lower it themselves.
void K470Allocator::Take(uint8_t* map, uint32_t block) {
  map[block >> 3] = uint8_t(map[block >> 3] & ~(1u << (block & 7)));
}

void K470Allocator::ResetCursors() {
  linearCursor = 0;
  pairCursor = 0;
  pendingPartner = K470_NO_BLOCK;
  dieCounter = 0;
  exhausted = false;
}

// Example: 4096 blocks per CE, two dies, big-block and not single-plane give units of 4096 / 2 / 2
// = 1024 blocks, or 128 map bytes, so side 1 starts at byte 128.
void K470Allocator::SetBankCursors() {
  const uint32_t perCe = PresentCeBlocks(g_);
  unitBlocks = (g_.bigBlockKind && !g_.singlePlane) ? perCe / g_.diesPerCe / 2 : perCe;
  const uint32_t unitBytes = std::max<uint32_t>(unitBlocks / 8, 1);
  const uint32_t normalEnd = NormalBlocks() / 8;
  bankCursor[0] = 0;
  bankCursor[1] = normalEnd > unitBytes ? unitBytes : lastMapByte + 1;
}

// Normally pairs 0/1, 2/3 and so on. With the workaround flag partners lie two apart: 0/2, 1/3,
// then 4/6, because 2 and 3 are already taken when the loop reaches them. The good count stays as
// it is, since the blocks remain available.
void K470Allocator::MovePairsToPairMap() {
  std::memset(pairMap_, 0, FLASH_MAP_BYTES);
  if (!g_.multiPlane) return;
  const uint32_t step = g_.workaroundFlag ? 1 : 2;
  const uint32_t gap = g_.workaroundFlag ? 2 : 1;
  for (uint32_t j = 0; j + gap < g_.totalBlocks; j += step) {
    if (!Usable(map_, j) || !Usable(map_, j + gap)) continue;
    Take(map_, j);
    Take(map_, j + gap);
    pairMap_[j >> 3] |= uint8_t(1u << (j & 7));
    pairMap_[(j + gap) >> 3] |= uint8_t(1u << ((j + gap) & 7));
  }
}

uint16_t K470Allocator::TakeNextGoodBlock() {
  for (uint32_t b = linearCursor; b < g_.totalBlocks; ++b) {
    if (map_[b >> 3] == 0) {
      // Jumps to the last block of an empty byte; the loop increment then lands on the next byte,
      // for example 10 to 15 to 16.
      b |= 7;
      continue;
    }
    if (Usable(map_, b)) {
      Take(map_, b);
      --*good_;
      linearCursor = b + 1;
      return uint16_t(b);
    }
  }
  linearCursor = g_.totalBlocks;
  return K470_NO_BLOCK;
}

// Breaks up a pair for single use. The partner leaves the pair map now but waits in
// pendingPartner, so only one block is counted here; GetGoodBlock counts the other when it hands
// it out.
uint16_t K470Allocator::TakeNextPair() {
  const uint32_t gap = g_.workaroundFlag ? 2 : 1;
  for (uint32_t b = pairCursor; b + gap < g_.totalBlocks; ++b) {
    if (!Usable(pairMap_, b)) continue;
    const uint32_t partner = g_.workaroundFlag ? b + 2 : (b | 1);
    Take(pairMap_, b);
    if (partner != b && Usable(pairMap_, partner)) {
      Take(pairMap_, partner);
      pendingPartner = uint16_t(partner);
    }
    --*good_;
    pairCursor = b + 1;
    return uint16_t(b);
  }
  // Parking the cursor at the end makes later calls fail at once until ResetCursors.
  pairCursor = g_.totalBlocks;
  return K470_NO_BLOCK;
}

void K470Allocator::TakePairFromPairMap(uint16_t* first, uint16_t* second) {
  *first = *second = K470_NO_BLOCK;
  const uint32_t gap = g_.workaroundFlag ? 2 : 1;
  for (uint32_t b = pairCursor; b + gap < g_.totalBlocks; ++b) {
    if (!Usable(pairMap_, b)) continue;
    const uint32_t partner = g_.workaroundFlag ? b + 2 : (b | 1);
    // For an odd block b | 1 is the block itself, so it cannot open a pair; blocks without a
    // usable partner are passed over.
    if (partner == b || !Usable(pairMap_, partner)) continue;
    Take(pairMap_, b);
    Take(pairMap_, partner);
    *good_ -= 2;
    pairCursor = b + 1;
    *first = uint16_t(b);
    *second = uint16_t(partner);
    return;
  }
  pairCursor = g_.totalBlocks;
}

uint16_t K470Allocator::TakeLowestBit(uint32_t byteIndex) {
  for (int bit = 0; bit < 8; ++bit) {
    const uint32_t b = byteIndex * 8 + uint32_t(bit);
    if (Usable(map_, b)) {
      Take(map_, b);
      --*good_;
      return uint16_t(b);
    }
  }
  return K470_NO_BLOCK;
}

// Returns the next block from the units of one side, with units counted afresh in the extended
// region. With 128-byte units, side 1 at byte 256 sees unit 2, which is even, and jumps to 384.
// The cursor is a reference and stays on a byte after a hit, so the remaining bits of that byte
// are used first.
uint16_t K470Allocator::WalkBank(int side) {
  uint32_t& c = bankCursor[side];
  const uint32_t unitBytes = std::max<uint32_t>(unitBlocks / 8, 1);
  const uint32_t normalEnd = NormalBlocks() / 8;
  const uint32_t mapEnd = lastMapByte + 1;
  const uint32_t extUnit = g_.extendedBlocksPerCe / 8;
  for (;;) {
    if (c < normalEnd) {
      if (((c / unitBytes) & 1) != uint32_t(side)) {
        c = (c / unitBytes + 1) * unitBytes;
        continue;
      }
    } else if (extUnit && c < mapEnd) {
      const uint32_t r = c - normalEnd;
      if (((r / extUnit) & 1) != uint32_t(side)) {
        c = normalEnd + (r / extUnit + 1) * extUnit;
        continue;
      }
    } else {
      return K470_NO_BLOCK;
    }
    if (map_[c]) {
      const uint16_t b = TakeLowestBit(c);
      // A nonzero byte can still yield nothing when its set bits lie beyond totalBlocks.
      if (b != K470_NO_BLOCK) return b;
    }
    ++c;
  }
}

// Multi-plane flash ignores the side and uses the waiting partner first, then unpaired blocks, and
// breaks pairs last. For other flash the side is only a preference: an empty bank falls through to
// the other.
uint16_t K470Allocator::GetGoodBlock(int side) {
  if (*good_ <= 0) return K470_NO_BLOCK;
  if (g_.multiPlane) {
    if (pendingPartner != K470_NO_BLOCK) {
      const uint16_t b = pendingPartner;
      pendingPartner = K470_NO_BLOCK;
      --*good_;
      return b;
    }
    const uint16_t b = TakeNextGoodBlock();
    return b != K470_NO_BLOCK ? b : TakeNextPair();
  }
  const int s = side ? 1 : 0;
  const uint16_t b = WalkBank(s);
  return b != K470_NO_BLOCK ? b : WalkBank(1 - s);
}

// Takes the lowest usable block of each half of a die. With 4096 blocks per CE and two dies, die 1
// is searched in 2048-3071 and 3072-4095. dieCounter moves on only when a half has run out, so one
// die is drained before the next.
bool K470Allocator::TakeDiePair(uint16_t* first, uint16_t* second) {
  const uint32_t dies = g_.diesPerCe;
  auto lowest = [&](uint32_t from, uint32_t to) -> uint32_t {
    for (uint32_t b = from; b < to; ++b)
      if (Usable(map_, b)) return b;
    return K470_NO_BLOCK;
  };
  for (; dieCounter < 8; ++dieCounter) {
    const uint32_t ce = dieCounter / dies, idx = dieCounter % dies;
    if (ce >= 8 || !g_.blocksPerCe[ce]) continue;
    const uint32_t perDie = g_.blocksPerCe[ce] / dies;
    const uint32_t start = CeFirstBlock(int(ce)) + idx * perDie;
    const uint32_t lo = lowest(start, start + perDie / 2);
    const uint32_t hi = lowest(start + perDie / 2, start + perDie);
    if (lo == K470_NO_BLOCK || hi == K470_NO_BLOCK) continue;
    Take(map_, lo);
    Take(map_, hi);
    *good_ -= 2;
    *first = uint16_t(lo);
    *second = uint16_t(hi);
    return true;
  }
  return false;
}

// One result may be K470_NO_BLOCK while the other is a block already taken, so callers must test
// both.
void K470Allocator::GetGoodBlockPair(uint16_t* first, uint16_t* second) {
  *first = *second = K470_NO_BLOCK;
  if (*good_ <= 0) return;
  uint16_t a = K470_NO_BLOCK, b = K470_NO_BLOCK;
  if (g_.multiPlane) {
    TakePairFromPairMap(&a, &b);
    if (a == K470_NO_BLOCK) a = GetGoodBlock(0);
    if (b == K470_NO_BLOCK) b = GetGoodBlock(0);
  } else if (g_.bigBlockKind && !g_.singlePlane) {
    TakeDiePair(&a, &b);
  } else if (g_.bigBlockKind) {
    a = GetGoodBlock(0);
    b = GetGoodBlock(1);
    const uint32_t normal = NormalBlocks();
    // Both blocks in one CE but in different dies do not fit together; the first is then redrawn,
    // and a rejected block stays out of the map.
    auto splitDies = [&]() {
      return a < normal && b < normal && CeOf(a) == CeOf(b) && DieOf(a) != DieOf(b);
    };
    while (a != K470_NO_BLOCK && b != K470_NO_BLOCK && splitDies()) a = GetGoodBlock(0);
  } else if (g_.hynixMultiChip) {
    a = GetGoodBlock(0);
    b = GetGoodBlock(0);
    while (a != K470_NO_BLOCK && b != K470_NO_BLOCK && CeOf(a) != CeOf(b)) a = GetGoodBlock(0);
  } else {
    a = GetGoodBlock(0);
    b = GetGoodBlock(1);
  }
  *first = a;
  *second = b;
}

// An odd count still writes a whole last pair, so the table needs room for count rounded up to
// even.
uint32_t K470Allocator::FillBlockPairTable(uint32_t count, uint16_t* table) {
  count = std::min(count, K470_TABLE_ENTRIES);
  const uint16_t mask = g_.planeBlocks;
  uint32_t pairs = 0;
  for (uint32_t i = 0; i < count; i += 2) {
    uint16_t a, b;
    GetGoodBlockPair(&a, &b);
    if (a == K470_NO_BLOCK || b == K470_NO_BLOCK) {
      exhausted = true;
      break;
    }
    bool ok = true;
    if (!g_.workaroundFlag) {
      // Blocks of a pair must agree in the masked bits. With mask 1024, blocks 5 and 1030 differ;
      // a drawn block 6 matches 5 and replaces 1030. The replaced block is not returned to the
      // map.
      while (!g_.planeRuleOff && mask && (a & mask) != (b & mask)) {
        const uint16_t c = GetGoodBlock(0);
        if (c == K470_NO_BLOCK) {
          ok = false;
          break;
        }
        if ((c & mask) == (a & mask)) b = c;
        else if ((c & mask) == (b & mask)) a = c;
      }
    } else if (b == a + 1) {
      // Neighbouring blocks are not allowed here. For 4 and 5, a drawn 8 gives the pair 4/8, while
      // a drawn 9 gives 9/5, so both always share parity.
      const uint16_t c = GetGoodBlock(0);
      if (c == K470_NO_BLOCK) ok = false;
      else if ((c & 1) == (a & 1)) b = c;
      else a = c;
    }
    if (!ok) {
      exhausted = true;
      break;
    }
    table[i] = a;
    if (i + 1 < K470_TABLE_ENTRIES) table[i + 1] = b;
    ++pairs;
  }
  return pairs;
}

}  // namespace qel

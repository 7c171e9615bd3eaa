#pragma once
// CK430ParallelByte: the secure-drive controllers (chip codes 0x90-0x95) with
// two flash chips driven as page pairs. The chips of a pair are neighbouring
// chip enables (CE 2k chip A, CE 2k + 1 chip B), which number their blocks as
// the two-chip family does; the flow is that family's with the K430 steps,
// and the system area is the K430 form over block pairs. Failures are log
// lines and codes only: this class keeps no result line on the flash.
#include <cstdint>

#include "controllers/k430_byte.h"
#include "controllers/old_gen_parallel.h"

class CK430ParallelByte : public qel::COldGenParallelDrive {
 public:
  explicit CK430ParallelByte(UdiskHandle handle);
  static const qel::ParallelRow& Row();

  int Format() override;
  // The BACKUP block: the chip-A block of the highest usable pair, marked
  // "BAK"; both blocks of the pair leave the map.
  int CreateBackup();
  // The family's own scan of the pairs (chip-A block a of CE 2k and its
  // partner a + blocks per CE): a map with a cleared bit (from a BACKUP
  // block) is a rescan, whose pairs are erased and checked blank; on a first
  // scan a pair whose first page an earlier format wrote (0xF0 at pair byte
  // 4098) is erased and kept, any other is checked blank. Every finding is
  // logged with the sector addresses.
  int ScanAllBlock();

  const qel::K430Result& K430Area() const { return k430.area; }
  void SetRandomSeed(uint32_t seed) {
    k430.seed = seed;
    k430.seedSet = true;
  }
  qel::K430DriveState k430;

 protected:
  int Preformat() override;
  std::unique_ptr<qel::BlockTaker> MakeTaker(uint8_t* goodMap, uint8_t* pairMap, uint32_t* good,
                                             const qel::TakerGeometry& g) override;
};

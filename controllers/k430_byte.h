#pragma once
// CK430Byte: the secure-drive controllers (chip codes 0x90-0x95) on the byte
// bus. The old-generation flow with the family's own steps: 2 KB-page flash
// only, the sorting-table check, a pattern test of every block with [OEM]
// TEST, a BACKUP block marked "BAK", the K430 system area (SETTING page,
// password block) and a result line on the flash for every Format.
#include <cstdint>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/k430_sysarea.h"
#include "controllers/old_gen_flow.h"
#include "drive/sorting_table.h"

namespace qel {

// What a K430 drive keeps of its own for the low-level format.
struct K430DriveState {
  // Its copies of the settings records: the SETTING page carries them with
  // this drive's format flag and cluster offset.
  PreformatOptions preformat{};
  MpSettings settings{};
  K430Result area;
  uint32_t seed = 0;  // of the SYSBOOT random bytes
  bool seedSet = false;
  // Takes the records at the start of a Format.
  void Begin();
};

// The K430 low-level format of a drive of either bus; storeErrorMsg null:
// failures are log lines only.
int RunK430Preformat(COldGenByteDrive& d, K430DriveState& s,
                     const std::function<void(uint8_t, const char*)>& storeErrorMsg);

}  // namespace qel

class CK430Byte : public qel::COldGenByteDrive {
 public:
  explicit CK430Byte(UdiskHandle handle);
  static const qel::OldGenRow& Row();

  int Format() override;
  // The virtual slot stays the base one: this class tests through TestBlocks.
  int TestBlock(uint32_t) override { return 1; }

  // Bank by bank over the normal, then the extended blocks; failed blocks
  // are marked bad and leave the map.
  void TestBlocks();
  // The pattern test of one block; the block is erased afterwards whatever
  // the result.
  int TestOneBlock(uint32_t sector);
  // The BACKUP block (highest usable block unless one was loaded); its
  // writes do not decide the outcome.
  int CreateBackup();
  // The result line in the old-form error-message area.
  int StoreErrorMsg(uint8_t code, const char* message);

  const qel::K430Result& K430Area() const { return k430.area; }
  // The seed of the SYSBOOT random bytes (the tick count unless set).
  void SetRandomSeed(uint32_t seed) {
    k430.seed = seed;
    k430.seedSet = true;
  }
  qel::K430DriveState k430;

 protected:
  int Preformat() override;
  // A step that fails: the line on the flash, the code, "\r\n" in the log.
  int FailWith(uint8_t code, const char* message);
  qel::SortingSettings Sorting() const;
  std::unique_ptr<qel::BlockTaker> MakeTaker(uint8_t* goodMap, uint8_t* pairMap, uint32_t* good,
                                             const qel::TakerGeometry& g) override;
};

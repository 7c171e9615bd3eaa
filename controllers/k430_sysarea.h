#pragma once
// The K430 (secure-drive) form of the old-generation W.Table system area:
// the W.Table, Info, Spare and FAT pages of the byte-bus form with the
// two-byte spare marks, a SYSBOOT block that also carries the page-order
// page and the SETTING page, two extra-reserved blocks on chip codes 0x90
// and 0x94, and the password block the controller writes for the host.
// One writer serves the byte bus and the two-chip bus (job.pairs set).
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/k470_allocator.h"
#include "controllers/old_gen_sysarea_wtable.h"

namespace qel {

// Secure-generation chip codes.
inline bool IsK430Chip(uint8_t chip) { return chip >= 0x90 && chip <= 0x95; }
// Chip codes 0x90 and 0x94 keep two blocks back for the controller.
inline bool K430HasExtraReserved(uint8_t chip) { return chip == 0x90 || chip == 0x94; }

// Reserved blocks of the byte bus and of the two-chip bus.
uint32_t K430ReservedBlocks(uint8_t chip, const OldGenOptions& o, uint32_t totalBlocks);
uint32_t K430PairReservedBlocks(uint8_t chip, const OldGenOptions& o, uint32_t totalBlocks);

// Blocks a disk of `mb` megabytes needs (data, FAT and the controller's
// margin); `margin` is 64 for the fixed card size, 160 for AutoDiskSize.
// sectorsPerBlock 0 gives 0.
uint32_t K430NeedBlocks(uint32_t mb, uint32_t margin, uint32_t sectorsPerBlock);

// The password block as the format fills it: "USBC", the two AES key
// length codes, and 'P' with the scrambled 20-byte field for each password
// that is set (at 16, 48, 80, 112); zero elsewhere.
void BuildK430PasswordBlock(uint8_t chip, int32_t publicAesBits, int32_t secureAesBits,
                            const std::array<std::string, 4>& passwords, uint8_t out512[512]);

// The 64 random bytes of SYSBOOT bytes 512-575 from the C runtime's
// generator seeded as given (the MSVC linear congruential form, so a run
// under any runtime writes the same bytes for a seed).
void K430RandomBytes(uint32_t seed, uint8_t out64[64]);

// The W.Table taker of the byte bus: the K470 allocator (bank cursors,
// pending odd partners, the pair map of multi-plane flash) behind the
// interface the system-area writers take blocks through.
class K430Taker : public BlockTaker {
 public:
  // `good` is the format's count of usable blocks, kept as it takes.
  K430Taker(uint8_t* goodMap, uint8_t* pairMap, uint32_t* good, const TakerGeometry& g,
            const K470AllocGeometry& ag);
  void Reset() override;
  uint16_t GetGoodBlock(int plane) override;
  void GetGoodBlockPair(uint16_t* first, uint16_t* second) override;
  // The highest usable block below the extended region.
  uint16_t TakeHighestBlock() override;
  void MovePairsToPairMap() override;

  K470Allocator& Allocator() { return alloc_; }

 private:
  // The allocator counts in the drive's 32-bit word; the writer in its own.
  void SyncDown() { *goodBlocks_ = uint32_t(count_ < 0 ? 0 : count_); }
  void SyncUp() { count_ = int32_t(*goodBlocks_); }
  int32_t count_ = 0;
  K470Allocator alloc_;
  K470AllocGeometry ag_;
};

struct K430Job {
  WTableJob base;  // form, flash facts, options, maps, taker, writers
  int32_t id19 = 0;  // signed: a negative value is a size in MB
  bool id30 = false;
  bool fastInit = false;
  bool cmd05E0Off = false;
  int32_t diskSize[20] = {};
  // This drive's copies of the settings records: the format writes its
  // cluster-offset word and alternate ACTL into them, and the SETTING page
  // carries them.
  PreformatOptions* options = nullptr;
  MpSettings* settings = nullptr;
  uint32_t randomSeed = 0;
  // StoreErrorMsg of the class (byte bus); null: the log line and the code.
  std::function<void(uint8_t code, const char* message)> storeErrorMsg;
  std::function<void()> resetController;
  std::function<bool(uint16_t block, const uint8_t* data512)> writePasswordBlock;
};

struct K430Result {
  WTableResult area;
  uint16_t passwordBlock = NO_BLOCK;
  uint16_t extraReserved[2] = {NO_BLOCK, NO_BLOCK};
  uint32_t lastSector = 0;
  uint8_t sysboot[SYS_PAGE_BUFFER];  // the SYSBOOT page as written
};

// The low-level format. ok = 1 when everything, the password block
// included, was written; else errorCode 8, 25 or 26.
K430Result RunK430Preformat(K430Job& job, const OldGenWork& workIn);

}  // namespace qel

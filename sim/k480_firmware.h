#pragma once
// Firmware of a simulated K480-family controller (chip codes 0xB0-0xB8) over
// a NAND of 8 KB pages with 1 KB spare:
//  - mask ROM: identity, ROM and RAM reads, flash IDs, the MP code download
//    (FF 50) and start (FF 2D), which it refuses when the code's sum is wrong;
//  - MP code: the 9216-byte page commands (FF 24/25, or FF 30/31 on flash that
//    needs the large form), block erase (FF 26), the batch scan/erase (FF 28)
//    with its result bitmap in RAM 0xA000, vendor mode (FF 2B/2C: the data of
//    pages written with it on is scrambled);
//  - after a reset (FF 1D) it boots from the flash: the boot block pair by its
//    marks, the system-block header, its ISP parts, the defect table and its
//    signature (or the BACKUP table), every window's root page and zone table
//    and the CIS page; only a consistent system area gives a disk, whose
//    READ CAPACITY, READ(10) and WRITE(10) then follow the CIS.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/nand.h"
#include "sim/sim_device.h"

namespace sim {

class DutDevice;

// A flash part as fitted: its ID and the block ranges of its dies.
struct K480FlashPart {
  uint8_t id[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint32_t ranges[4][2] = {};  // [start, end) per die; unused dies 0, 0
  bool largePageForm = false;  // the page commands take their 0x30/0x31 form
  uint32_t MaxBlock() const;
  uint32_t Blocks() const;
  bool Holds(uint32_t block) const;
};

// A few parts by name, as the rigs fit them: "TH58-2G" (one die of 2084
// blocks), "TH58-4G" (one die of 4148), "TH58-8G" (two dies of 4148),
// "TH58-4G-L" (one die of 4148, large page form), "SD-4G" (two dies meeting
// at block 2074), "TH58-16G" (four dies of 4148). Null for an unknown name.
const K480FlashPart* FindK480FlashPart(const std::string& name);

struct K480Config {
  uint8_t chipCode = 0xB3;
  K480FlashPart part;
  uint32_t ceCount = 1;
  std::vector<std::pair<uint32_t, uint32_t>> factoryBad;  // (CE, block)
  uint32_t seed = 1;
};

// What the last boot found.
struct K480BootResult {
  bool booted = false;
  std::string failure = "not booted";
  uint32_t bootBlock = 0, partnerBlock = 0;  // page addresses
  uint32_t capacity = 0;                     // sectors of LUN 0
  uint32_t totalSectors = 0;
  uint32_t windows = 0, maxWindows = 0;
  std::vector<uint8_t> header;  // the 64-byte header the controller booted with
  std::vector<uint8_t> cis;     // 8192 bytes
  std::vector<uint8_t> defectMap;  // 8 rows as the flash keeps them
  std::set<std::pair<uint32_t, uint32_t>> mappedBlocks;  // (CE, block) of the zone tables
  std::set<std::pair<uint32_t, uint32_t>> systemBlocks;
};

class K480Firmware : public CommandHandler {
 public:
  K480Firmware(DutDevice& drive, const K480Config& cfg);

  bool Handle(const Command& cmd, Reply& reply) override;

  NandArray& Nand() { return *nand_; }
  const K480Config& Config() const { return cfg_; }
  K480BootResult BootResult() const;
  bool Booted() const;
  bool RunningMpCode() const;
  bool VendorMode() const;
  // Commands this firmware answered (any status).
  uint64_t CommandCount() const;
  // Power-on: the controller starts from the flash as after a reset.
  void PowerOn();
  // Reads a page as the flash holds it (no descrambling), for tests.
  bool RawPage(uint32_t ce, uint32_t block, uint32_t page, std::vector<uint8_t>* data, std::vector<uint8_t>* spare);
  // What the data of a page written in vendor mode looks like on the flash.
  static void Scramble(uint8_t* data, uint32_t n);

 private:
  enum class Mode : uint8_t { Rom, Mp, Flash };
  Status Fail(uint8_t key, uint8_t asc);
  Status PageRead(const Command& cmd);
  Status PageWrite(const Command& cmd);
  Status EraseCmd(const Command& cmd);
  Status ScanErase(const Command& cmd);
  Status Disk(const Command& cmd);
  bool Locate(uint32_t pageAddress, NandAddress* at) const;
  // Reads a page for the boot: data 8192 (descrambled when vendor), spare 1024.
  bool BootRead(uint32_t ce, uint32_t block, uint32_t page, bool vendor, uint8_t* data, uint8_t* spare);
  void Boot();
  bool BootFrom(uint32_t block, K480BootResult* r);
  void PublishBoot(const K480BootResult& r);
  uint32_t MapRowBytes() const;

  DutDevice& drive_;
  K480Config cfg_;
  std::shared_ptr<NandArray> nand_;
  mutable std::mutex mu_;
  Mode mode_ = Mode::Rom;
  bool vendor_ = false;
  std::vector<uint8_t> ramCode_;
  std::vector<uint8_t> rom_;
  K480BootResult boot_;
  uint64_t commands_ = 0;
};

// Builds the controller on a drive: a NAND for the part (factory-bad blocks
// marked) and the firmware, which boots from it at once.
std::shared_ptr<K480Firmware> InstallK480Firmware(DutDevice& drive, const K480Config& cfg);

// Registers the firmware for chip codes 0xB0-0xB8 with the rig's registry: a
// drive gets CEs of a part chosen to fit its configured capacity. Returns the
// registration id.
int RegisterK480Firmware();

}  // namespace sim

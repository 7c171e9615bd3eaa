#pragma once
// Firmware of a simulated K480-family controller (chip codes 0xB0-0xB8) over
// a NAND of 8 KB pages with 1 KB spare (or 4 KB pages, which the controller
// pairs across the two planes of a block pair: one 8 KB page on the wire is
// the 4 KB page of an even block and the same page of the odd block after
// it):
//  - mask ROM: identity, ROM and RAM reads, flash IDs, the MP code download
//    (FF 50) and start (FF 2D), which it refuses when the code's sum is wrong;
//  - MP code: the 9216-byte page commands (FF 24/25, or FF 30/31 on flash that
//    needs the large form), block erase (FF 26), the batch scan/erase (FF 28)
//    with its result bitmap in RAM 0xA000, vendor mode (FF 2B/2C: the data of
//    pages written with it on is scrambled);
//    the MP code of the relink and interleave forms adds FF 71 (interleave
//    wiring) and, in the relink form, FF 2E after vendor mode on;
//  - FT code (loaded with FF 50 and not started): flash clock, ROM fuse
//    rewrite of a CE's device ID, raw page write/read, the MLC self-test
//    write, block copy and erase with status (FF 70-76);
//  - after a reset (FF 1D) it boots from the flash: the boot block pair by its
//    marks, the system-block header, its ISP parts (whose form says how the
//    rest is read), the defect table and its signature (or the BACKUP
//    table), every window's root page or header and zone table and the CIS
//    page; only a consistent system area gives a disk, whose READ CAPACITY,
//    READ(10) and WRITE(10) then follow the CIS.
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
  uint32_t pagesPerBlock = 128;
  uint32_t stride = 128;       // pages between the addresses of neighbouring blocks
  uint32_t pageBytes = 8192;   // 4096: wire pages span a plane pair
  uint32_t MaxBlock() const;
  uint32_t Blocks() const;
  bool Holds(uint32_t block) const;
};

// A few parts by name, as the rigs fit them: "TH58-2G" (one die of 2084
// blocks), "TH58-4G" (one die of 4148), "TH58-8G" (two dies of 4148),
// "TH58-4G-L" (one die of 4148, large page form), "SD-4G" (two dies meeting
// at block 2074), "TH58-16G" (four dies of 4148); 192-page parts "TC58-D3-2G"
// (1404 blocks), "TC58-D3-4G" (2780), "TC58-D3-4G-2D" (two dies of 1404),
// "TC58-D3-8G" (two dies of 2780), "SD-D3-16G" (four dies of 2780),
// "K9-D3-4G" (Samsung, 2804); 256-page parts "MT-8G-256" (4096 blocks),
// "H27-4G-256" (2048), "MT-4G-256" (4096, 4 KB pages), "MT-8G-2D-256" (two
// dies of 4096, 4 KB pages); 128-page parts with
// 4 KB pages "MT-2G-128" (4096), "MT-4G-128" (8192), "MT-4G-2D-128" (two
// dies of 4096), "MT-8G-2D-128" (two dies of 8192), "K9-2G-C8" (4096). Null
// for an unknown name.
const K480FlashPart* FindK480FlashPart(const std::string& name);

struct K480Config {
  uint8_t chipCode = 0xB3;
  K480FlashPart part;
  uint32_t ceCount = 1;
  std::vector<std::pair<uint32_t, uint32_t>> factoryBad;  // (CE, block)
  uint32_t seed = 1;
  bool romFault = false;  // one ROM cell reads with a bit flipped
};

// The controller's MLC self test and copy (FT code) as this firmware does
// them; what the host's FT test expects of them.
struct K480FtState {
  bool clockSet = false;
  uint32_t fuseRewrites = 0;
  uint8_t interleave[3] = {};  // the last FF 71 of MP code (interleave, group, mode)
  bool interleaveSet = false;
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
  uint8_t form = 0;                // the form of the ISP code it booted (K480CodeForm)
  uint32_t eraseSkip = 0;          // relink form: the reserve per window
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
  K480FtState FtState() const;
  // The flash ID CE `ce` reports now (a ROM fuse rewrite changes byte 1).
  std::vector<uint8_t> FlashId(uint32_t ce) const;
  // Power-on: the controller starts from the flash as after a reset.
  void PowerOn();
  // Reads a page as the flash holds it (no descrambling), for tests.
  bool RawPage(uint32_t ce, uint32_t block, uint32_t page, std::vector<uint8_t>* data, std::vector<uint8_t>* spare);
  // The page a host page address names (a plane pair's pages joined on 4 KB-
  // page parts) as the flash holds it, for tests.
  bool PageAt(uint32_t pageAddress, std::vector<uint8_t>* data, std::vector<uint8_t>* spare);
  // What the data of a page written in vendor mode looks like on the flash.
  static void Scramble(uint8_t* data, uint32_t n);

 private:
  enum class Mode : uint8_t { Rom, Mp, Flash };
  Status Fail(uint8_t key, uint8_t asc);
  Status PageRead(const Command& cmd);
  Status PageWrite(const Command& cmd);
  Status EraseCmd(const Command& cmd);
  Status ScanErase(const Command& cmd);
  bool ScanParametersFit(const uint8_t* params) const;
  Status Ft(const Command& cmd);
  Status Disk(const Command& cmd);
  bool Locate(uint32_t pageAddress, NandAddress* at) const;
  // One wire page (8192 data, 1024 spare) as the flash holds it, joined
  // from a plane pair on 4 KB-page parts.
  bool WirePageRead(const NandAddress& at, uint8_t* data, uint8_t* spare);
  NandResult WirePageWrite(const NandAddress& at, const uint8_t* data, uint32_t dataBytes, const uint8_t* spare);
  // Reads a page for the boot: data 8192 (descrambled when vendor), spare 1024.
  bool BootRead(uint32_t ce, uint32_t block, uint32_t page, bool vendor, uint8_t* data, uint8_t* spare);
  void Boot();
  bool BootFrom(uint32_t block, K480BootResult* r);
  bool BootRelinkForm(uint32_t block, K480BootResult* r);
  bool BootInterleaveForm(uint32_t block, K480BootResult* r);
  void PublishBoot(const K480BootResult& r);
  uint32_t MapRowBytes() const;

  DutDevice& drive_;
  K480Config cfg_;
  std::shared_ptr<NandArray> nand_;
  mutable std::mutex mu_;
  Mode mode_ = Mode::Rom;
  bool vendor_ = false;
  std::vector<uint8_t> ramCode_;
  uint8_t mpForm_ = 0;  // form of the running MP code
  std::vector<uint8_t> rom_;
  uint8_t deviceCode_[8] = {};  // byte 1 of each CE's ID (the ROM fuses)
  K480FtState ft_;
  std::set<std::pair<uint32_t, uint32_t>> ftCopyTargets_;  // (CE, block) the FT copy wrote since their erase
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

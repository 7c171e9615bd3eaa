#pragma once
// Firmware of a simulated K450-family controller (chip codes 0xC0, 0xC1).
// The mask-ROM firmware answers the flash-ID table (nine-byte entries with
// eight ID bytes), the ROM reads of the self-test and a reset. Production
// commands run only while a valid MP code sent by FF 50 is in RAM: the FF 28
// scan and safe erase (result bitmap in RAM page 0xA0), the CE-page page
// commands (FF 8A, FF 89, FF A2), the block erase (FF 66) and FF 42 / 43.
// A reset drops the MP code and boots from the flash: ROOT block, boot
// pages, controller code, DTABLE directory, W.Table, DTABLEs with the marks
// of their data blocks and the CIS block. Only a consistent system area
// gives a disk, whose READ CAPACITY, READ(10) and WRITE(10) follow the
// decoded tables; the CIS read (FF 1B) returns the CIS block's page 0.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/nand.h"
#include "sim/plane_pairing.h"
#include "sim/sim_device.h"

namespace sim {

class DutDevice;

struct K450FlashPart {
  const char* name;
  uint8_t id[8];            // maker, device, third to eighth ID byte
  uint32_t blocksPerCe;
  uint32_t pagesPerBlock;
  uint32_t sectorsPerPage;  // as the controller runs the part (4 or 8)
  PlanePairing pairing = PlanePairing::Any;  // how a DTABLE pair is programmed
  uint8_t extendedId[8] = {};                // each CE's entry of the extended ID read
};
// "K9F2G08" (Samsung, 2048 x 64, 2 KB pages), "K9G8G08" (Samsung MLC,
// 4096 x 128), "HY27UF08" (Hynix, 1024 x 64, run with 4 KB pages, planes
// j / j+1), "MT29F4G08" (Micron, 4096 x 64), "TC58NVG3" (Toshiba MLC,
// 4096 x 128, with extended blocks), "TC58NVG3-ABL" (Toshiba all-bit-line
// MLC, 4096 x 128). Null for an unknown name.
const K450FlashPart* FindK450FlashPart(const std::string& name);

struct K450Config {
  uint8_t chipCode = 0xC0;
  std::string part = "K9F2G08";
  uint32_t ceCount = 1;
  std::vector<uint32_t> factoryBad;  // global block numbers (CE x blocks per CE + block)
  // CE 1 and up answer with this fifth ID byte when nonzero (a mixed fit).
  uint8_t otherCeFifthId = 0;
  uint32_t seed = 1;
  bool romFault = false;  // one ROM cell reads with a bit flipped
};

// What the controller decoded at its last boot.
struct K450BootMap {
  uint16_t root = 0xFFFF;
  uint32_t windows = 0;
  uint32_t capacity = 0;  // sectors
  uint32_t sectorsPerBlock = 0;
  uint16_t cisBlock = 0xFFFF;
  uint32_t backupAddress = 0;
  std::vector<uint16_t> logicalToPhysical;
  std::vector<uint16_t> systemBlocks;
  uint8_t pageTable[64] = {};
  uint8_t isp[2] = {};  // major, minor of the code that runs
};

class K450Firmware : public CommandHandler {
 public:
  K450Firmware(DutDevice& drive, const K450Config& cfg);
  bool Handle(const Command& cmd, Reply& reply) override;
  NandArray& Nand() { return *nand_; }
  const K450Config& Config() const { return cfg_; }
  const K450FlashPart& Part() const { return part_; }
  bool Booted() const;
  std::string BootFailure() const;
  K450BootMap BootMap() const;
  bool MpCodeRunning() const;
  uint64_t ScanCommands() const { return scans_.load(); }
  uint64_t EraseCommands() const { return erases_.load(); }
  // Page `page` of global block `block`: 4096 data bytes then 128 spare bytes.
  std::vector<uint8_t> RawPage(uint32_t block, uint32_t page);
  void PowerOn();

 private:
  bool Boot(std::string* why);
  Status PageIo(const Command& cmd, uint8_t op);
  Status ScanErase(const Command& cmd);
  Status Erase(const Command& cmd);
  Status DiskRead(const Command& cmd);
  Status DiskWrite(const Command& cmd);
  bool Locate(uint32_t address, NandAddress* at) const;
  bool ReadBlockPage(uint32_t block, uint32_t page, uint8_t* data4096, uint8_t* spare128);
  bool ToNand(uint32_t block, uint32_t* ce, uint32_t* physical) const;

  DutDevice& drive_;
  K450Config cfg_;
  K450FlashPart part_;
  std::shared_ptr<NandArray> nand_;
  std::vector<uint8_t> rom_;
  mutable std::mutex mu_;
  bool mpCode_ = false;
  bool booted_ = false;
  std::string bootFailure_ = "not booted";
  K450BootMap map_;
  std::vector<uint8_t> cis_;
  std::atomic<uint64_t> scans_{0}, erases_{0};
};

std::shared_ptr<K450Firmware> InstallK450Firmware(DutDevice& drive, const K450Config& cfg);
// Registers the firmware for chip codes 0xC0-0xC1: a drive gets CEs of a
// part chosen to fit its configured capacity.
int RegisterK450Firmware();

}  // namespace sim

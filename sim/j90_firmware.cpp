/*
 * Answers vendor commands from a ROM image, drive RAM and a 2048-byte CIS buffer, and serves disk
 * sectors through a map read from the NAND. A restart command runs Boot, which has DecodeJ90Area
 * build the map from sector reads and bad-block queries; DiskRead and DiskWrite then translate
 * each logical block through it. Handle holds mu_ around all of this, and the public status
 * getters take the same lock. The NAND must be attached before the first restart, and until a
 * restart succeeds booted_ stays false.
 */
#include "sim/j90_firmware.h"

#include <algorithm>
#include <cstring>

#include "sim/booted_disk.h"
#include "sim/bytebus_firmware.h"
#include "sim/firmware_registry.h"
#include "sim/sim_dut.h"

namespace sim {

namespace {

uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
bool FiveX(uint8_t chip) { return chip >= 0x51 && chip <= 0x54; }
// The RAM cell that reads back inverted when the RAM is faulty.
constexpr uint32_t kStuckRam = 0x1205;

}  // namespace

// The ranges are open: a code from 0x40 up that is not 0x51 to 0x54 falls to Link4X, so callers
// must filter unsupported codes first.
J90Form J90Firmware::FormOf(uint8_t chip) {
  if (chip < 0x40) return J90Form::Zone3X;
  return FiveX(chip) ? J90Form::Link5X : J90Form::Link4X;
}

uint32_t J90Firmware::ParamPageAddress(uint8_t chip) { return FiveX(chip) ? 0x2000 : 0x4000; }

// From 0x40 up the block count is first normalised to 64-page blocks, then matched to 512 << (code
// - 3). 4096 blocks of 32 pages count as 2048 and give code 5; 8192 blocks of 64 pages give 7.
uint8_t J90Firmware::SizeCode(uint8_t chip, const NandGeometry& g) {
  if (chip < 0x40) return g.blocksPerCe == 1024 ? 6 : g.blocksPerCe == 2048 ? 7 : 0;
  const uint32_t base = g.pagesPerBlock == 32 ? g.blocksPerCe / 2 : g.blocksPerCe;
  for (uint8_t code = 3; code <= 9; ++code) {
    if (base != (512u << (code - 3))) continue;
    if ((code == 3 || code == 9) && !FiveX(chip)) return 0;
    return code;
  }
  return 0;
}

// The CIS starts as all 0xFF, so it lacks the "USBC" tag and reserves no block until a host writes
// one. Boot is not run here because flash_ is still null.
J90Firmware::J90Firmware(DutDevice& drive, const J90Config& cfg)
    : drive_(drive), cfg_(cfg), rom_(ByteBusFirmware::MaskRom(cfg.chipCode)), cis_(2048, 0xFF) {
  BuildParamPage();
}

void J90Firmware::BuildParamPage() {
  const uint8_t chip = cfg_.chipCode;
  uint8_t* p = drive_.Ram(ParamPageAddress(chip));
  std::memset(p, 0, 512);
  const uint32_t at = FiveX(chip) ? 400 : 0x10;
  p[at] = 0x33;  // bus timing the firmware found
  // Stored as count minus one, so a single CE reads as 0; the link and zone decoders compare their
  // chip count byte the same way.
  p[at + 1] = uint8_t((cfg_.reportedCes ? cfg_.reportedCes : cfg_.nand.ceCount) - 1);
  p[at + 2] = cfg_.sizeCode ? cfg_.sizeCode : SizeCode(chip, cfg_.nand);
  // Chip-select map: chip c answers on select line c.
  const uint32_t ids = chip < 0x40 ? 192 : FiveX(chip) ? 320 : 256;
  for (uint32_t c = 0; c < 32; ++c) p[ids + c] = uint8_t(c);
}

// Takes a global block number: with 2048 blocks per CE, 2050 is block 2 of CE 1. Numbers past the
// last CE count as bad, so the NAND is not asked about them.
bool J90Firmware::IsBad(uint32_t block) const {
  const NandGeometry& g = cfg_.nand;
  if (block >= g.ceCount * g.blocksPerCe) return true;
  return flash_->Nand().IsFactoryBad(block / g.blocksPerCe, block % g.blocksPerCe);
}

// With four sectors a page, sector 9 comes from page 2 at byte 512. The whole page is read into
// the local buffers, so a geometry must fit 8192 data and 1024 spare bytes.
bool J90Firmware::ReadBlockSector(uint32_t block, uint32_t sector, uint8_t* data, uint8_t* spare) {
  const NandGeometry& g = cfg_.nand;
  const uint32_t spp = g.SectorsPerPage();
  if (block >= g.ceCount * g.blocksPerCe || sector >= SectorsPerBlock()) return false;
  uint8_t page[8192], sp[1024];
  if (flash_->Nand().ReadPage({block / g.blocksPerCe, block % g.blocksPerCe, sector / spp}, page, sp) != NandResult::Ok)
    return false;
  std::memcpy(data, page + (sector % spp) * 512, 512);
  // Spare slots may be wider than the 16 bytes handed out, hence the SpareSlot stride.
  std::memcpy(spare, sp + (sector % spp) * g.SpareSlot(), 16);
  return true;
}

// The caller holds mu_. A refused decode can leave map_ partly filled, so booted_, not the map,
// tells whether it may be used.
void J90Firmware::Boot() {
  booted_ = false;
  map_ = J90BootMap();
  J90BootGeometry geo;
  geo.form = FormOf(cfg_.chipCode);
  geo.totalBlocks = cfg_.nand.ceCount * cfg_.nand.blocksPerCe;
  geo.sectorsPerBlock = SectorsPerBlock();
  geo.chips = cfg_.nand.ceCount;
  // Bytes 393 to 396 hold a little-endian sector address; with 256 sectors a block, 0x1FF00
  // reserves block 511. All ones or an address past the flash reserves nothing and does not stop
  // the boot.
  if (std::memcmp(cis_.data(), "USBC", 4) == 0) {
    const uint32_t a = uint32_t(cis_[393]) | uint32_t(cis_[394]) << 8 | uint32_t(cis_[395]) << 16 |
                       uint32_t(cis_[396]) << 24;
    if (a != 0xFFFFFFFFu && a / geo.sectorsPerBlock < geo.totalBlocks) geo.reserved.push_back(a / geo.sectorsPerBlock);
  }
  std::string why;
  booted_ = DecodeJ90Area(
      geo, [this](uint32_t b, uint32_t s, uint8_t* d, uint8_t* sp) { return ReadBlockSector(b, s, d, sp); },
      [this](uint32_t b) { return IsBad(b); }, &map_, &why);
  bootFailure_ = booted_ ? std::string() : why;
}

bool J90Firmware::Booted() const {
  std::lock_guard<std::mutex> l(mu_);
  return booted_;
}
std::string J90Firmware::BootFailure() const {
  std::lock_guard<std::mutex> l(mu_);
  return bootFailure_;
}
J90BootMap J90Firmware::BootMap() const {
  std::lock_guard<std::mutex> l(mu_);
  return map_;
}

// The sums are made in 64 bits so that an address near 0xFFFFFFFF cannot wrap past the capacity
// check.
Status J90Firmware::DiskRead(const Command& cmd) {
  const uint32_t lba = BE32(&cmd.cdb.b[2]);
  const uint32_t n = BE16(&cmd.cdb.b[7]);
  if (uint64_t(lba) + n > map_.capacitySectors || uint64_t(n) * 512 > cmd.length || !cmd.data)
    return Status::CheckCondition;
  const uint32_t spb = map_.sectorsPerBlock;
  uint8_t spare[16];
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t s = lba + i;
    // With 256 sectors a block, address 700 is sector 188 of logical block 2. CheckJ90Map has tied
    // the capacity to the map's size, which keeps this index in range.
    if (!ReadBlockSector(map_.logicalBlocks[s / spb], s % spb, cmd.data + 512 * i, spare)) return Status::CheckCondition;
  }
  return Status::Good;
}

// Blocks are rewritten in place, so the map and free list stay unchanged. All sectors are read
// before the erase; a failed read therefore leaves that block as it was.
Status J90Firmware::DiskWrite(const Command& cmd) {
  const uint32_t lba = BE32(&cmd.cdb.b[2]);
  const uint32_t n = BE16(&cmd.cdb.b[7]);
  if (uint64_t(lba) + n > map_.capacitySectors || uint64_t(n) * 512 > cmd.length || !cmd.data)
    return Status::CheckCondition;
  const NandGeometry& g = cfg_.nand;
  const uint32_t spb = map_.sectorsPerBlock, spp = g.SectorsPerPage();
  std::vector<uint8_t> data(size_t(spb) * 512), spare(size_t(spb) * 16);
  uint32_t i = 0;
  while (i < n) {
    const uint32_t logical = (lba + i) / spb;
    const uint32_t phys = map_.logicalBlocks[logical];
    // The block is copied, erased and programmed again with the new sectors.
    for (uint32_t s = 0; s < spb; ++s)
      if (!ReadBlockSector(phys, s, data.data() + 512 * s, spare.data() + 16 * s)) return Status::CheckCondition;
    // Gathers the request's sectors in this block so it is erased once. Address 250 with ten
    // sectors and 256 a block takes six here and four on the next pass.
    while (i < n && (lba + i) / spb == logical) {
      const uint32_t off = (lba + i) % spb;
      std::memcpy(data.data() + 512 * off, cmd.data + 512 * i, 512);
      uint8_t* sp = spare.data() + 16 * off;
      // A sector keeps the mark it has (a unit's first page carries its
      // index); a new one gets the firmware's data mark.
      if (std::all_of(sp, sp + 6, [](uint8_t b) { return b == 0xFF; })) {
        // Same shape as the marks the decoders test: four bytes, their XOR, 0xF0. Logical block
        // 0x0123 gives DA 01 23 00 F8 F0.
        const uint8_t m[6] = {0xDA, uint8_t(logical >> 8), uint8_t(logical), 0,
                              uint8_t(0xDA ^ uint8_t(logical >> 8) ^ uint8_t(logical)), 0xF0};
        std::memcpy(sp, m, 6);
      }
      ++i;
    }
    const uint32_t ce = phys / g.blocksPerCe, pb = phys % g.blocksPerCe;
    if (flash_->Nand().EraseBlock(ce, pb) != NandResult::Ok) return Status::CheckCondition;
    for (uint32_t p = 0; p < g.pagesPerBlock; ++p) {
      const uint8_t* d = data.data() + size_t(p) * spp * 512;
      const uint8_t* sp = spare.data() + size_t(p) * spp * 16;
      const bool blank = std::all_of(d, d + spp * 512, [](uint8_t b) { return b == 0xFF; }) &&
                         std::all_of(sp, sp + spp * 16, [](uint8_t b) { return b == 0xFF; });
      // A page with blank data and spare stays erased, so its sectors still look new to a later
      // write and get their mark then.
      if (blank) continue;
      if (flash_->Nand().ProgramSectors({ce, pb, p}, 0, spp, d, sp) != NandResult::Ok) return Status::CheckCondition;
    }
  }
  return Status::Good;
}

// Returning false leaves the command to other handlers. The counter is atomic because it is raised
// before the lock and read without it.
bool J90Firmware::Handle(const Command& cmd, Reply& reply) {
  ++commands_;
  const uint8_t op = cmd.cdb.b[0];
  std::lock_guard<std::mutex> l(mu_);
  if (op == 0xFF) {
    switch (cmd.cdb.b[1]) {
      case 0x06: {
        // The address wraps at the end of the ROM, as the ROM's address lines do.
        uint8_t page[512];
        // Pages start every 256 bytes but return 512, so neighbours overlap: the faulty byte at
        // 0x111 shows at index 273 of page 0 and 17 of page 1.
        for (size_t k = 0; k < 512; ++k) {
          const size_t at = (size_t(cmd.cdb.b[3]) * 256 + k) % rom_.size();
          page[k] = uint8_t(rom_[at] ^ (cfg_.romFault && at == 0x111 ? 0x40 : 0));
        }
        CopyIn(cmd, page, 512);
        reply.status = Status::Good;
        return true;
      }
      case 0x11: {
        const uint32_t addr = uint32_t(cmd.cdb.b[3]) | uint32_t(cmd.cdb.b[4]) << 8;
        uint8_t page[512];
        for (uint32_t k = 0; k < 512; ++k) page[k] = *drive_.Ram(addr + k);
        // Only the returned copy is altered, not the RAM. Reading from 0x1200 shows the flipped
        // bit at index 5.
        if (cfg_.ramFault && addr <= kStuckRam && kStuckRam < addr + 512) page[kStuckRam - addr] ^= 0x01;
        CopyIn(cmd, page, 512);
        reply.status = Status::Good;
        return true;
      }
      case 0x1B:
        CopyIn(cmd, cis_.data(), 2048);
        reply.status = Status::Good;
        return true;
      case 0x1C:
        // A write is all or nothing: a short or missing buffer leaves the old CIS. New content
        // affects the reserved block only at the next restart.
        if (cfg_.cisWriteFails || !cmd.data || cmd.length < 2048) {
          reply.status = Status::CheckCondition;
          return true;
        }
        std::memcpy(cis_.data(), cmd.data, 2048);
        reply.status = Status::Good;
        return true;
      case 0x1D:
        // The controller restarts: RAM set up again, the area read again;
        // the identity firmware sees the reset too.
        BuildParamPage();
        // Runs under the lock taken above, so nothing called from here may use Booted, BootFailure
        // or BootMap: the mutex is not recursive.
        Boot();
        return false;
      default:
        return false;
    }
  }
  return ServeBootedDisk(
      cmd, reply, booted_, map_.capacitySectors, [this](const Command& c) { return DiskRead(c); },
      [this](const Command& c) { return DiskWrite(c); });
}

// Bad-block numbers past the flash are skipped. The bad marks are set before the flash is
// attached, so the first boot sees them.
std::shared_ptr<J90Firmware> InstallJ90Firmware(DutDevice& drive, const J90Config& cfg) {
  auto fw = std::make_shared<J90Firmware>(drive, cfg);
  drive.AddHandler(fw);
  FlashFirmwareConfig fc;
  fc.chipCode = cfg.chipCode;
  fc.bus = FlashBus::Byte;
  fc.ids.assign(cfg.nand.ceCount, cfg.id);
  auto flash = InstallFlashFirmware(drive, fc, cfg.nand, cfg.seed);
  for (uint32_t b : cfg.factoryBad)
    if (b < cfg.nand.ceCount * cfg.nand.blocksPerCe)
      flash->Nand().MarkFactoryBad(b / cfg.nand.blocksPerCe, b % cfg.nand.blocksPerCe);
  fw->AttachFlash(flash);
  return fw;
}

// The registered range has gaps, such as 0x34 to 0x40 and 0x52; for those codes the callback
// returns without installing anything.
int RegisterJ90Firmware() {
  return RegisterFirmware(0x32, 0x54, [](DutDevice& d) {
    const uint8_t chip = d.ChipCode();
    const bool threeX = chip == 0x32 || chip == 0x33;
    if (!threeX && !(chip >= 0x41 && chip <= 0x43) && chip != 0x51 && chip != 0x53 && chip != 0x54) return;
    const uint64_t sectors = d.Config().capacitySectors;
    J90Config c;
    c.chipCode = chip;
    c.seed = d.Config().seed ? d.Config().seed : 7;
    c.nand.ceCount = 1;
    // The largest part that stays within the drive's stated size.
    if (threeX) {
      const uint8_t id[6] = {0xEC, uint8_t(sectors >= 2048u * 256 ? 0xDA : 0xF1), 0x00, 0x15, 0x00, 0x00};
      std::memcpy(c.id.bytes, id, 6);
      c.nand.pageSize = 2048;
      c.nand.pagesPerBlock = 64;
      c.nand.blocksPerCe = id[1] == 0xDA ? 2048 : 1024;
    } else {
      // Samsung 512-byte-page parts: 64 MB of 16 KB blocks, or 256 MB of 32 KB ones.
      const bool big = sectors >= 8192u * 64;
      const uint8_t id[6] = {0xEC, uint8_t(big ? 0xDA : 0x76), uint8_t(big ? 0x24 : 0x20), 0xFF, 0xFF, 0xFF};
      std::memcpy(c.id.bytes, id, 6);
      c.nand.pageSize = 512;
      c.nand.pagesPerBlock = big ? 64 : 32;
      c.nand.blocksPerCe = big ? 8192 : 4096;
    }
    InstallJ90Firmware(d, c);
  });
}

}  // namespace sim

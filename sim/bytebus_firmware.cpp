#include "sim/bytebus_firmware.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "sim/booted_disk.h"
#include "sim/secure_firmware.h"
#include "sim/sim_dut.h"

namespace sim {
namespace {

uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Where the RAM fault sits (a cell that reads back inverted): inside the
// work RAM of the chip's generation (the older chips have theirs low).
uint32_t StuckRamAddress(uint8_t chip) { return chip >= 0x80 ? 0xA005 : 0x1205; }

// The byte sum of each controller generation's mask ROM, as the chips were
// made (a ROM is the same in every chip of a code). Codes not listed carry a
// ROM of their own whose sum nobody published.
struct RomSum {
  uint8_t lo, hi;
  uint32_t sum;
};
constexpr RomSum kRomSums[] = {
    {0x32, 0x33, 0x4C3A0C},  // the J90 3X chips share one ROM
    {0x41, 0x41, 0x4AFE72}, {0x42, 0x42, 0x54CB52}, {0x43, 0x43, 0x578D00}, {0x51, 0x51, 0x338100},
    {0x53, 0x53, 0x427E00}, {0x60, 0x60, 0x41AC00}, {0x61, 0x61, 0x4E2300}, {0x62, 0x62, 0x4A6300},
    {0x70, 0x70, 0x4EFE00}, {0x71, 0x71, 0x64F100}, {0x72, 0x72, 0x6B5D00}, {0x74, 0x74, 0x6E8700},
    {0x75, 0x75, 0x69A100}, {0x76, 0x76, 0x6F3500}, {0x77, 0x77, 0x7EF940}, {0x78, 0x78, 0x7E96D1},
    {0x81, 0x81, 0x752B00}, {0x82, 0x82, 0x764B00}, {0x83, 0x83, 0x7F2956}, {0x84, 0x84, 0x764400},
    {0x86, 0x86, 0x75BD00}, {0x88, 0x88, 0x7C7C00}, {0x8A, 0x8A, 0x74CB00}, {0x90, 0x93, 0x725600},
    {0x94, 0x95, 0x788000}, {0xA0, 0xA0, 0x598400}, {0xA1, 0xA1, 0x3C3252}, {0xA2, 0xA2, 0x3DB0B1},
    {0xA3, 0xA3, 0x41CF4F}, {0xA4, 0xA4, 0x3DE5A6}, {0xA5, 0xA5, 0x419A5A}, {0xA6, 0xA6, 0x41441B},
    {0xA7, 0xA7, 0x3E3BE5}, {0xB0, 0xB0, 0x1A4977}, {0xB1, 0xB1, 0x257689}, {0xB2, 0xB2, 0x1A644F},
    {0xB3, 0xB3, 0x255BB1}, {0xB4, 0xB4, 0x1A90CC}, {0xB5, 0xB5, 0x252F34}, {0xC0, 0xC0, 0x23236E},
    {0xC1, 0xC1, 0x1C9C92},
};

// ROM size in 256-byte units: 16 KB in the 0xB0 and 0xC0 families, 64 KB
// below 0xA0, 32 KB otherwise.
uint32_t RomUnits(uint8_t chip) {
  const uint8_t family = chip & 0xF0;
  if (family == 0xB0 || family == 0xC0) return 64;
  return chip < 0xA0 ? 256 : 128;
}

// A chip code's mask ROM is the same in every drive: a rig of many drives
// builds it once.
std::shared_ptr<const std::vector<uint8_t>> SharedMaskRom(uint8_t chip) {
  static std::mutex mu;
  static std::map<uint8_t, std::shared_ptr<const std::vector<uint8_t>>> roms;
  std::lock_guard<std::mutex> lk(mu);
  auto& rom = roms[chip];
  if (!rom) rom = std::make_shared<const std::vector<uint8_t>>(ByteBusFirmware::MaskRom(chip));
  return rom;
}

}  // namespace

std::vector<uint8_t> ByteBusFirmware::MaskRom(uint8_t chip) {
  const size_t size = size_t(RomUnits(chip)) * 256;
  std::vector<uint8_t> rom(size);
  uint32_t x = 0x9E3779B9u ^ chip;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  const RomSum* known = nullptr;
  for (const RomSum& r : kRomSums)
    if (chip >= r.lo && chip <= r.hi) known = &r;
  if (!known) {
    for (uint8_t& b : rom) b = uint8_t(next());
    return rom;
  }
  // Code-like bytes around the mean, nudged pairwise so the sum is exact.
  const uint32_t base = known->sum / uint32_t(size), rest = known->sum % uint32_t(size);
  for (size_t i = 0; i < size; ++i) rom[i] = uint8_t(base + (i < rest ? 1 : 0));
  const uint32_t room = std::min<uint32_t>(base, 254 - base);
  for (size_t i = 0; room && i + 1 < size; i += 2) {
    const uint8_t d = uint8_t(next() % (room + 1));
    rom[i] = uint8_t(rom[i] + d);
    rom[i + 1] = uint8_t(rom[i + 1] - d);
  }
  return rom;
}

std::vector<uint8_t> ByteBusFirmware::MaskRom(uint8_t chip, bool faultyCell) {
  std::vector<uint8_t> rom = MaskRom(chip);
  if (faultyCell) rom[0x111 % rom.size()] ^= 0x40;
  return rom;
}

uint8_t ByteBusFirmware::FlashTypeCode(uint32_t blocks, uint32_t pages) {
  struct Row {
    uint32_t blocks, pages;
    uint8_t type;
  } rows[] = {{1024, 64, 6},   {2048, 64, 7},  {4096, 64, 8},   {2048, 128, 9}, {512, 128, 10},
              {1024, 128, 11}, {8192, 64, 12}, {4096, 128, 13}, {8192, 128, 15}};
  for (const Row& r : rows)
    if (r.blocks == blocks && r.pages == pages) return r.type;
  return 0;
}

ByteBusFirmware::ByteBusFirmware(DutDevice& drive, const ByteBusConfig& cfg)
    : drive_(drive), cfg_(cfg), rom_(SharedMaskRom(cfg.chipCode)), cis_(2048, 0xFF) {
  BuildParamPage();
}

uint32_t ByteBusFirmware::ParamPageAddress() const { return cfg_.chipCode >= 0x81 ? 0xB000 : 0x3000; }

void ByteBusFirmware::BuildParamPage() {
  uint8_t* p = drive_.Ram(ParamPageAddress());
  std::memset(p, 0, 512);
  p[400] = 0x33;  // bus timing the firmware found
  p[401] = uint8_t(cfg_.nand.ceCount - 1);
  p[402] = FlashTypeCode(cfg_.nand.blocksPerCe, cfg_.nand.pagesPerBlock);
}

void ByteBusFirmware::RomPage(uint8_t index, uint8_t* out) const {
  // The address wraps at the end of the ROM, as the ROM's address lines do.
  const std::vector<uint8_t>& rom = *rom_;
  const size_t size = rom.size();
  for (size_t i = 0; i < 512; ++i) {
    const size_t at = (size_t(index) * 256 + i) % size;
    uint8_t b = rom[at];
    // The fault: one ROM cell that reads with a bit flipped.
    if (cfg_.romFault && at == 0x111) b ^= 0x40;
    out[i] = b;
  }
}

bool ByteBusFirmware::BlockAddress(uint32_t block, uint32_t* ce, uint32_t* physical) const {
  const NandGeometry& g = cfg_.nand;
  if (block >= g.ceCount * g.blocksPerCe) return false;
  *ce = block / g.blocksPerCe;
  *physical = block % g.blocksPerCe;
  return true;
}

bool ByteBusFirmware::IsBad(uint32_t block) const {
  uint32_t ce, phys;
  if (!BlockAddress(block, &ce, &phys)) return true;
  return flash_->Nand().IsFactoryBad(ce, phys);
}

bool ByteBusFirmware::ReadFlashPage(uint32_t block, uint32_t page, uint8_t* out) {
  uint32_t ce, phys;
  if (!BlockAddress(block, &ce, &phys)) return false;
  // These controllers address 2048-byte pages; their buffer holds the data
  // and up to 512 spare bytes.
  if (cfg_.nand.pageSize != 2048) return false;
  const uint32_t spare = cfg_.nand.SpareSize();  // 64 at this page size
  static_assert(2048 / 512 * 16 <= 512);
  std::memset(out + 2048 + spare, 0xFF, 512 - spare);
  return flash_->Nand().ReadPage({ce, phys, page}, out, out + 2048) == NandResult::Ok;
}

void ByteBusFirmware::Boot() {
  booted_ = false;
  map_ = SysAreaMap();
  SysAreaGeometry g;
  g.totalBlocks = cfg_.nand.ceCount * cfg_.nand.blocksPerCe;
  g.pagesPerBlock = cfg_.nand.pagesPerBlock;
  // The W.Table generation (0x81 on) counts the last table's pairs; the
  // older chips count the data blocks. 0x74 keeps its FAT pages on page 0
  // whatever page order its SYSBOOT names.
  g.form = cfg_.chipCode >= 0x81 ? SysAreaForm::WTable : SysAreaForm::Relink;
  g.fatPagesByOrder = cfg_.chipCode != 0x74;
  if (Parallel()) g.pairChipBlocks = cfg_.nand.blocksPerCe;
  g.secureGeneration = SecureGeneration();
  if (std::memcmp(cis_.data(), "USBC", 4) == 0) {
    const uint32_t a = uint32_t(cis_[393]) | uint32_t(cis_[394]) << 8 | uint32_t(cis_[395]) << 16 |
                       uint32_t(cis_[396]) << 24;
    if (a != 0xFFFFFFFFu && a / (g.pagesPerBlock * 4) < 0xFFFF) g.extraSystem.push_back(uint16_t(a / (g.pagesPerBlock * 4)));
    // Geometry kind 4: the four words after it are blocks the firmware
    // keeps in reserve for itself.
    if (cis_[397] == 4)
      for (int i = 0; i < 4; ++i) g.reservedBlocks.push_back(BE16(&cis_[398 + 2 * i]));
  }
  std::string why;
  booted_ = DecodeSysArea(
      g, [this](uint32_t b, uint32_t p, uint8_t* o) { return ReadFlashPage(b, p, o); },
      [this](uint32_t b) { return IsBad(b); }, &map_, &why);
  bootFailure_ = booted_ ? std::string() : why;
}

std::vector<uint8_t> ByteBusFirmware::CisCopy() const {
  std::lock_guard<std::mutex> l(mu_);
  return cis_;
}

bool ByteBusFirmware::Booted() const {
  std::lock_guard<std::mutex> l(mu_);
  return booted_;
}
std::string ByteBusFirmware::BootFailure() const {
  std::lock_guard<std::mutex> l(mu_);
  return bootFailure_;
}
SysAreaMap ByteBusFirmware::BootMap() const {
  std::lock_guard<std::mutex> l(mu_);
  return map_;
}

Status ByteBusFirmware::PairRead(const Command& cmd, uint32_t lba, uint32_t n) {
  const uint32_t pairSectors = 2 * map_.sectorsPerBlock;
  std::vector<uint8_t> a(2560), b(2560);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t s = lba + i;
    const uint32_t k = s / pairSectors, off = s % pairSectors;
    const uint32_t page = off / 8, q = off % 8;
    if (!ReadFlashPage(map_.logicalToPhysical[2 * k], page, a.data()) ||
        !ReadFlashPage(map_.logicalToPhysical[2 * k + 1], page, b.data()))
      return Status::CheckCondition;
    for (uint32_t j = 0; j < 512; ++j) {
      const uint32_t at = q * 512 + j;
      cmd.data[512 * i + j] = (at & 1 ? b : a)[at >> 1];
    }
  }
  return Status::Good;
}

Status ByteBusFirmware::PairWrite(const Command& cmd, uint32_t lba, uint32_t n) {
  const uint32_t ppb = cfg_.nand.pagesPerBlock;
  const uint32_t pairSectors = 2 * map_.sectorsPerBlock;
  uint32_t i = 0;
  while (i < n) {
    const uint32_t k = (lba + i) / pairSectors;
    const uint32_t blocks[2] = {map_.logicalToPhysical[2 * k], map_.logicalToPhysical[2 * k + 1]};
    // Both blocks of the pair are copied, erased and programmed again.
    std::vector<uint8_t>* chip = rewrite_;
    for (int c = 0; c < 2; ++c) {
      chip[c].resize(size_t(ppb) * 2560);
      for (uint32_t p = 0; p < ppb; ++p)
        if (!ReadFlashPage(blocks[c], p, chip[c].data() + size_t(p) * 2560)) return Status::CheckCondition;
    }
    while (i < n && (lba + i) / pairSectors == k) {
      const uint32_t off = (lba + i) % pairSectors;
      const uint32_t page = off / 8, q = off % 8;
      for (uint32_t j = 0; j < 512; ++j) {
        const uint32_t at = q * 512 + j;
        chip[at & 1][size_t(page) * 2560 + (at >> 1)] = cmd.data[512 * i + j];
      }
      ++i;
    }
    for (int c = 0; c < 2; ++c) {
      uint32_t ce, pb;
      if (!BlockAddress(blocks[c], &ce, &pb) || flash_->Nand().EraseBlock(ce, pb) != NandResult::Ok)
        return Status::CheckCondition;
      for (uint32_t p = 0; p < ppb; ++p) {
        const uint8_t* pg = chip[c].data() + size_t(p) * 2560;
        if (std::all_of(pg, pg + 2048 + 64, [](uint8_t v) { return v == 0xFF; })) continue;
        if (flash_->Nand().ProgramSectors({ce, pb, p}, 0, 4, pg, pg + 2048) != NandResult::Ok)
          return Status::CheckCondition;
      }
    }
  }
  return Status::Good;
}

bool ByteBusFirmware::WritePasswordBlock(const Command& cmd) {
  if (!cmd.data || cmd.length < 512 || cmd.direction != DATA_OUT) return false;
  uint32_t block = BE16(&cmd.cdb.b[3]);
  // A running controller keeps its password block where its area names it:
  // block 0 (or that block) updates it, any other block is refused, so no
  // host can overwrite data through this command. Before a boot the host
  // names the block the format took.
  if (booted_) {
    if (block != 0 && block != map_.passwordBlock) return false;
    block = map_.passwordBlock;
  }
  uint32_t ce, phys;
  if (!BlockAddress(block, &ce, &phys) || IsBad(block)) return false;
  if (flash_->Nand().EraseBlock(ce, phys) != NandResult::Ok) return false;
  uint8_t spare[64];
  std::memset(spare, 0xFF, sizeof spare);
  return flash_->Nand().ProgramSectors({ce, phys, 0}, 0, 1, cmd.data, spare) == NandResult::Ok;
}

Status ByteBusFirmware::DiskRead(const Command& cmd) {
  const uint32_t lba = BE32(&cmd.cdb.b[2]);
  const uint32_t n = BE16(&cmd.cdb.b[7]);
  if (uint64_t(lba) + n > map_.capacitySectors || uint64_t(n) * 512 > cmd.length || !cmd.data) return Status::CheckCondition;
  if (Parallel()) return PairRead(cmd, lba, n);
  std::vector<uint8_t> page(2560);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t s = lba + i;
    const uint32_t phys = map_.logicalToPhysical[s / map_.sectorsPerBlock];
    const uint32_t off = s % map_.sectorsPerBlock;
    if (!ReadFlashPage(phys, off / 4, page.data())) return Status::CheckCondition;
    std::memcpy(cmd.data + 512 * i, page.data() + 512 * (off % 4), 512);
  }
  return Status::Good;
}

Status ByteBusFirmware::DiskWrite(const Command& cmd) {
  const uint32_t lba = BE32(&cmd.cdb.b[2]);
  const uint32_t n = BE16(&cmd.cdb.b[7]);
  if (uint64_t(lba) + n > map_.capacitySectors || uint64_t(n) * 512 > cmd.length || !cmd.data) return Status::CheckCondition;
  if (Parallel()) return PairWrite(cmd, lba, n);
  const uint32_t ppb = cfg_.nand.pagesPerBlock;
  uint32_t i = 0;
  while (i < n) {
    const uint32_t logical = (lba + i) / map_.sectorsPerBlock;
    const uint32_t phys = map_.logicalToPhysical[logical];
    uint32_t ce, pb;
    if (!BlockAddress(phys, &ce, &pb)) return Status::CheckCondition;
    // The block is copied, erased and programmed again with the new sectors.
    std::vector<uint8_t>& block = rewrite_[0];
    block.resize(size_t(ppb) * 2560);  // every byte read below
    for (uint32_t p = 0; p < ppb; ++p)
      if (!ReadFlashPage(phys, p, block.data() + size_t(p) * 2560)) return Status::CheckCondition;
    while (i < n && (lba + i) / map_.sectorsPerBlock == logical) {
      const uint32_t off = (lba + i) % map_.sectorsPerBlock;
      std::memcpy(block.data() + size_t(off / 4) * 2560 + 512 * (off % 4), cmd.data + 512 * i, 512);
      ++i;
    }
    if (flash_->Nand().EraseBlock(ce, pb) != NandResult::Ok) return Status::CheckCondition;
    for (uint32_t p = 0; p < ppb; ++p) {
      const uint8_t* pg = block.data() + size_t(p) * 2560;
      if (std::all_of(pg, pg + 2048 + 64, [](uint8_t b) { return b == 0xFF; })) continue;
      if (flash_->Nand().ProgramSectors({ce, pb, p}, 0, 4, pg, pg + 2048) != NandResult::Ok)
        return Status::CheckCondition;
    }
  }
  return Status::Good;
}

bool ByteBusFirmware::Handle(const Command& cmd, Reply& reply) {
  ++commands_;
  const uint8_t op = cmd.cdb.b[0];
  std::lock_guard<std::mutex> l(mu_);
  if (op == 0xFF) {
    const uint8_t sub = cmd.cdb.b[1];
    switch (sub) {
      case 0x06: {
        uint8_t page[512];
        RomPage(cmd.cdb.b[3], page);
        CopyIn(cmd, page, 512);
        reply.status = Status::Good;
        return true;
      }
      case 0x11: {
        const uint32_t addr = uint32_t(cmd.cdb.b[3]) | uint32_t(cmd.cdb.b[4]) << 8;
        uint8_t page[512];
        for (uint32_t i = 0; i < 512; ++i) page[i] = *drive_.Ram(addr + i);
        const uint32_t stuck = StuckRamAddress(cfg_.chipCode);
        if (cfg_.ramFault && addr <= stuck && stuck < addr + 512) page[stuck - addr] ^= 0x01;
        CopyIn(cmd, page, 512);
        reply.status = Status::Good;
        return true;
      }
      case 0x1B:
        CopyIn(cmd, cis_.data(), 2048);
        reply.status = Status::Good;
        return true;
      case 0x1C:
        if (cfg_.cisWriteFails || !cmd.data || cmd.length < 2048) {
          reply.status = Status::CheckCondition;
          return true;
        }
        std::memcpy(cis_.data(), cmd.data, 2048);
        cisWritten_ = true;
        reply.status = Status::Good;
        return true;
      case 0x31:
        // The secure generation keeps its password block in a flash block
        // the host names: erased, then the 512 bytes as sector 0 of page 0.
        if (!SecureGeneration()) return false;
        reply.status = WritePasswordBlock(cmd) ? Status::Good : Status::CheckCondition;
        return true;
      case 0x1D:
        // The controller restarts: RAM set up again from the flash, then the
        // identity firmware sees the reset too.
        BuildParamPage();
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

std::shared_ptr<ByteBusFirmware> InstallByteBusFirmware(DutDevice& drive, const ByteBusConfig& cfg) {
  auto fw = std::make_shared<ByteBusFirmware>(drive, cfg);
  drive.AddHandler(fw);
  FlashFirmwareConfig fc;
  fc.chipCode = cfg.chipCode;
  fc.bus = cfg.bus;
  fc.ids.assign(cfg.nand.ceCount, cfg.id);
  // The secure generation's BCH controller owns the spare tails on its byte
  // bus (the page-pair bus moves both chips' pages as they are).
  fc.eccOwnsSpareTail = cfg.chipCode >= 0x90 && cfg.chipCode <= 0x95 && cfg.bus == FlashBus::Byte;
  auto flash = InstallFlashFirmware(drive, fc, cfg.nand, cfg.seed);
  for (uint32_t b : cfg.factoryBad)
    if (b < cfg.nand.ceCount * cfg.nand.blocksPerCe)
      flash->Nand().MarkFactoryBad(b / cfg.nand.blocksPerCe, b % cfg.nand.blocksPerCe);
  fw->AttachFlash(flash);
  // The secure generation also keeps logical units, secure areas and
  // password hints; its CIS and password block stay the byte-bus firmware's,
  // which answers those commands first.
  if (cfg.chipCode >= 0x90 && cfg.chipCode <= 0x95) {
    SecureFirmwareConfig sc;
    sc.chipCode = cfg.chipCode;
    // Its disk is the one it booted from the flash, not the drive's store.
    std::weak_ptr<ByteBusFirmware> booted = fw;
    sc.mediumSectors = [booted]() -> uint64_t {
      const auto f = booted.lock();
      return f && f->Booted() ? f->BootMap().capacitySectors : 0;
    };
    InstallSecureFirmware(drive, sc);
  }
  return fw;
}

}  // namespace sim

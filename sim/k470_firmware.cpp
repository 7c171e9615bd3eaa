#include "sim/k470_firmware.h"

#include <algorithm>
#include <cstring>

#include "sim/booted_disk.h"
#include "sim/bytebus_firmware.h"
#include "sim/firmware_registry.h"
#include "sim/secure_firmware.h"
#include "sim/sim_dut.h"

namespace sim {
namespace {

uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

NandGeometry Nand(uint32_t blocks, uint32_t pages, uint32_t pageSize, uint32_t extended = 0) {
  NandGeometry g;
  g.ceCount = 1;
  g.blocksPerCe = blocks;
  g.pagesPerBlock = pages;
  g.pageSize = pageSize;
  g.extendedBlocksPerCe = extended;
  return g;
}

// IDs as the parts answer them: maker, device, third to sixth ID byte.
const K470FlashPart kParts[] = {
    {"K9F1G08", {0xEC, 0xF1, 0x00, 0x95, 0x40, 0x00}, Nand(1024, 64, 2048)},
    {"K9F2G08", {0xEC, 0xDA, 0x10, 0x95, 0x44, 0x00}, Nand(2048, 64, 2048)},
    {"K9G8G08", {0xEC, 0xD3, 0x14, 0xA5, 0x64, 0x00}, Nand(4096, 128, 2048)},
    {"K9HAG08", {0xEC, 0xD5, 0x55, 0xA5, 0x68, 0x00}, Nand(8192, 128, 2048)},
    {"TC58NVG3", {0x98, 0xD3, 0x94, 0xA5, 0x02, 0x00}, Nand(4096, 128, 2048, 64)},
    {"TC58NVG4", {0x98, 0xD5, 0x95, 0xA5, 0x02, 0x00}, Nand(8192, 128, 2048, 128)},
    {"MT29F16G", {0x2C, 0xD5, 0x94, 0xB6, 0x00, 0x00}, Nand(4096, 128, 4096)},
    {"MT29F8G", {0x2C, 0xD3, 0x90, 0x26, 0x00, 0x00}, Nand(4096, 64, 4096)},
    {"HY27UF08", {0xAD, 0xF1, 0x80, 0x1D, 0x00, 0x00}, Nand(1024, 64, 2048), PlanePairing::Adjacent},
};

uint32_t StuckRamAddress() { return 0xA005; }

}  // namespace

const K470FlashPart* FindK470FlashPart(const std::string& name) {
  for (const K470FlashPart& p : kParts)
    if (name == p.name) return &p;
  return nullptr;
}

K470Firmware::K470Firmware(DutDevice& drive, const K470Config& cfg)
    : drive_(drive), cfg_(cfg), rom_(ByteBusFirmware::MaskRom(cfg.chipCode, cfg.romFault)), cis_(2048, 0xFF) {
  const K470FlashPart* p = FindK470FlashPart(cfg.part);
  part_ = p ? *p : kParts[1];
  part_.nand.ceCount = std::clamp<uint32_t>(cfg.ceCount, 1, 8);
}

uint32_t K470Firmware::TotalBlocks() const {
  const NandGeometry& g = part_.nand;
  return g.ceCount * (g.blocksPerCe + g.extendedBlocksPerCe);
}

bool K470Firmware::BlockAddress(uint32_t block, uint32_t* ce, uint32_t* physical) const {
  const NandGeometry& g = part_.nand;
  const uint32_t normal = g.ceCount * g.blocksPerCe;
  if (block < normal) {
    *ce = block / g.blocksPerCe;
    *physical = block % g.blocksPerCe;
    return true;
  }
  if (!g.extendedBlocksPerCe || block >= TotalBlocks()) return false;
  *ce = (block - normal) / g.extendedBlocksPerCe;
  *physical = g.blocksPerCe + (block - normal) % g.extendedBlocksPerCe;
  return true;
}

bool K470Firmware::ReadSystemPage(uint32_t block, uint32_t page, uint8_t* out) {
  uint32_t ce, phys;
  if (!BlockAddress(block, &ce, &phys)) return false;
  uint8_t data[8192], spare[1024];
  if (flash_->Nand().ReadPage({ce, phys, page}, data, spare) != NandResult::Ok) return false;
  std::memset(out, 0xFF, 2560);
  std::memcpy(out, data, 2048);
  std::memcpy(out + 2048, spare, 64);
  return true;
}

void K470Firmware::Boot() {
  booted_ = false;
  map_ = K470BootMap();
  K470FlashShape s;
  s.chip = cfg_.chipCode;
  s.ceCount = part_.nand.ceCount;
  s.blocksPerCe = part_.nand.blocksPerCe;
  s.extendedBlocks = part_.nand.ceCount * part_.nand.extendedBlocksPerCe;
  s.pagesPerBlock = part_.nand.pagesPerBlock;
  s.sectorsPerPage = part_.nand.SectorsPerPage();
  s.pairing = part_.pairing;
  if (std::memcmp(cis_.data(), "USBC", 4) == 0) {
    // The CIS names the BACKUP block: the controller keeps its hands off it.
    const uint32_t a = uint32_t(cis_[393]) | uint32_t(cis_[394]) << 8 | uint32_t(cis_[395]) << 16 |
                       uint32_t(cis_[396]) << 24;
    const uint32_t perBlock = s.pagesPerBlock * s.sectorsPerPage;
    if (a != 0xFFFFFFFFu && a / perBlock < 0xFFFF) s.extraSystem.push_back(uint16_t(a / perBlock));
  }
  std::string why;
  booted_ = DecodeK470SysArea(
      s, [this](uint32_t b, uint32_t p, uint8_t* o) { return ReadSystemPage(b, p, o); },
      [this](uint32_t b) {
        uint32_t ce, phys;
        return !BlockAddress(b, &ce, &phys) || flash_->Nand().IsFactoryBad(ce, phys);
      },
      &map_, &why);
  bootFailure_ = booted_ ? std::string() : why;
}

void K470Firmware::PowerOn() {
  std::lock_guard<std::mutex> l(mu_);
  Boot();
}

bool K470Firmware::Booted() const {
  std::lock_guard<std::mutex> l(mu_);
  return booted_;
}
std::string K470Firmware::BootFailure() const {
  std::lock_guard<std::mutex> l(mu_);
  return bootFailure_;
}
K470BootMap K470Firmware::BootMap() const {
  std::lock_guard<std::mutex> l(mu_);
  return map_;
}
std::vector<uint8_t> K470Firmware::Cis() const {
  std::lock_guard<std::mutex> l(mu_);
  return cis_;
}

Status K470Firmware::DiskRead(const Command& cmd) {
  const uint32_t lba = BE32(&cmd.cdb.b[2]);
  const uint32_t n = BE16(&cmd.cdb.b[7]);
  if (uint64_t(lba) + n > map_.capacity || uint64_t(n) * 512 > cmd.length || !cmd.data) return Status::CheckCondition;
  const uint32_t spp = part_.nand.SectorsPerPage();
  std::vector<uint8_t> data(part_.nand.pageSize), spare(part_.nand.SpareSize());
  uint64_t cached = ~0ull;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t s = lba + i;
    const uint32_t phys = map_.logicalToPhysical[s / map_.sectorsPerBlock];
    const uint32_t off = s % map_.sectorsPerBlock;
    const uint32_t page = map_.userPages[off / spp];
    const uint64_t key = uint64_t(phys) << 16 | page;
    if (key != cached) {
      uint32_t ce, pb;
      if (!BlockAddress(phys, &ce, &pb) || flash_->Nand().ReadPage({ce, pb, page}, data.data(), spare.data()) != NandResult::Ok)
        return Status::CheckCondition;
      cached = key;
    }
    std::memcpy(cmd.data + 512 * i, data.data() + 512 * (off % spp), 512);
  }
  return Status::Good;
}

Status K470Firmware::DiskWrite(const Command& cmd) {
  const uint32_t lba = BE32(&cmd.cdb.b[2]);
  const uint32_t n = BE16(&cmd.cdb.b[7]);
  if (uint64_t(lba) + n > map_.capacity || uint64_t(n) * 512 > cmd.length || !cmd.data) return Status::CheckCondition;
  const NandGeometry& g = part_.nand;
  const uint32_t spp = g.SectorsPerPage();
  const uint32_t pageBytes = g.pageSize + g.SpareSize();
  uint32_t i = 0;
  while (i < n) {
    const uint32_t logical = (lba + i) / map_.sectorsPerBlock;
    uint32_t ce, pb;
    if (!BlockAddress(map_.logicalToPhysical[logical], &ce, &pb)) return Status::CheckCondition;
    // The block is copied, erased and programmed again with the new sectors;
    // every page keeps its spare bytes (the block's marks among them).
    std::vector<uint8_t> block(size_t(g.pagesPerBlock) * pageBytes);
    for (uint32_t p = 0; p < g.pagesPerBlock; ++p) {
      uint8_t* pg = block.data() + size_t(p) * pageBytes;
      if (flash_->Nand().ReadPage({ce, pb, p}, pg, pg + g.pageSize) != NandResult::Ok) return Status::CheckCondition;
    }
    while (i < n && (lba + i) / map_.sectorsPerBlock == logical) {
      const uint32_t off = (lba + i) % map_.sectorsPerBlock;
      const uint32_t page = map_.userPages[off / spp];
      std::memcpy(block.data() + size_t(page) * pageBytes + 512 * (off % spp), cmd.data + 512 * i, 512);
      ++i;
    }
    if (flash_->Nand().EraseBlock(ce, pb) != NandResult::Ok) return Status::CheckCondition;
    for (uint32_t p = 0; p < g.pagesPerBlock; ++p) {
      const uint8_t* pg = block.data() + size_t(p) * pageBytes;
      if (std::all_of(pg, pg + pageBytes, [](uint8_t b) { return b == 0xFF; })) continue;
      if (flash_->Nand().ProgramSectors({ce, pb, p}, 0, spp, pg, pg + g.pageSize) != NandResult::Ok)
        return Status::CheckCondition;
    }
  }
  return Status::Good;
}

bool K470Firmware::Handle(const Command& cmd, Reply& reply) {
  ++commands_;
  const uint8_t op = cmd.cdb.b[0];
  std::lock_guard<std::mutex> l(mu_);
  if (op == 0xFF) {
    switch (cmd.cdb.b[1]) {
      case 0x06: {  // ROM: 512 bytes from 256-byte unit `index`, wrapping
        uint8_t page[512];
        for (size_t k = 0; k < 512; ++k) page[k] = rom_[(size_t(cmd.cdb.b[3]) * 256 + k) % rom_.size()];
        CopyIn(cmd, page, 512);
        reply.status = Status::Good;
        return true;
      }
      case 0x11: {
        if (!cfg_.ramFault) return false;
        const uint32_t addr = uint32_t(cmd.cdb.b[3]) | uint32_t(cmd.cdb.b[4]) << 8;
        uint8_t page[512];
        for (uint32_t k = 0; k < 512; ++k) page[k] = *drive_.Ram(addr + k);
        if (addr <= StuckRamAddress() && StuckRamAddress() < addr + 512) page[StuckRamAddress() - addr] ^= 0x01;
        CopyIn(cmd, page, 512);
        reply.status = Status::Good;
        return true;
      }
      case 0x1B:
        CopyIn(cmd, cis_.data(), 2048);
        reply.status = Status::Good;
        return true;
      case 0x1C:
        if (!cmd.data || cmd.length < 2048 || cmd.direction != DATA_OUT) {
          reply.status = Status::CheckCondition;
          return true;
        }
        std::memcpy(cis_.data(), cmd.data, 2048);
        reply.status = Status::Good;
        return true;
      case 0x1D:
        // The controller restarts from the flash; the identity firmware
        // sees the reset too.
        Boot();
        return false;
      case 0x62: {  // the version of the code that runs
        if (!booted_) return false;
        const uint8_t v[3] = {map_.code.valid ? map_.code.major : cfg_.chipCode, map_.code.minor,
                              uint8_t(map_.code.imFeature ? 1 : 0)};
        CopyIn(cmd, v, 3);
        reply.status = Status::Good;
        return true;
      }
      default:
        return false;
    }
  }
  return ServeBootedDisk(
      cmd, reply, booted_, map_.capacity, [this](const Command& c) { return DiskRead(c); },
      [this](const Command& c) { return DiskWrite(c); });
}

std::shared_ptr<K470Firmware> InstallK470Firmware(DutDevice& drive, const K470Config& cfg) {
  auto fw = std::make_shared<K470Firmware>(drive, cfg);
  drive.AddHandler(fw);
  FlashFirmwareConfig fc;
  fc.chipCode = cfg.chipCode;
  fc.bus = FlashBus::Byte;
  FlashChipId id;
  std::memcpy(id.bytes, fw->Part().id, 6);
  fc.ids.assign(fw->Part().nand.ceCount, id);
  // These parts answer the extended ID read with zeros (no ABL flash).
  fc.extendedId.fill(0x00);
  auto flash = InstallFlashFirmware(drive, fc, fw->Part().nand, cfg.seed);
  const uint32_t perCe = fw->Part().nand.blocksPerCe;
  for (uint32_t b : cfg.factoryBad)
    if (b < fw->Part().nand.ceCount * perCe) flash->Nand().MarkFactoryBad(b / perCe, b % perCe);
  fw->AttachFlash(flash);
  // Logical units and password hints are kept as on the other secure
  // controllers; the CIS stays this firmware's, which answers it first. A
  // partition can cover only the disk the controller booted.
  SecureFirmwareConfig sc;
  sc.chipCode = cfg.chipCode;
  K470Firmware* k = fw.get();
  sc.mediumSectors = [k]() -> uint64_t { return k->Booted() ? k->BootMap().capacity : 0; };
  InstallSecureFirmware(drive, sc);
  fw->PowerOn();
  return fw;
}

int RegisterK470Firmware() {
  return RegisterFirmware(0xA0, 0xAB, [](DutDevice& d) {
    K470Config c;
    c.chipCode = d.ChipCode();
    const uint64_t sectors = d.Config().capacitySectors;
    // The largest part count that stays within the drive's stated size.
    c.part = sectors >= (1ull << 21) ? "K9G8G08" : "K9F2G08";
    const uint64_t perCe = c.part == "K9G8G08" ? (1ull << 21) : (1ull << 19);
    c.ceCount = uint32_t(std::clamp<uint64_t>(sectors / perCe, 1, 4));
    c.seed = d.Config().seed ? d.Config().seed : 7;
    InstallK470Firmware(d, c);
  });
}

}  // namespace sim

#include "sim/k450_firmware.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "sim/booted_disk.h"
#include "sim/bytebus_firmware.h"
#include "sim/firmware_registry.h"
#include "sim/k450_isp_image.h"
#include "sim/sim_dut.h"

namespace sim {
namespace {

constexpr uint32_t kPage = 4096;   // data bytes of a NAND page
constexpr uint32_t kSlot = 16;     // spare bytes per sector
constexpr uint32_t kWireSpare = 512;
constexpr uint32_t kScanResult = 0xA000;

uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint8_t Log2Ceil(uint64_t x) {
  for (uint32_t i = 0; i < 64; ++i)
    if (x <= (uint64_t(1) << i)) return uint8_t(i);
  return 0;
}
// A system page's mark: spare slot 0 = value (little-endian) and 0xF0.
bool Marked(const uint8_t* spare, uint16_t value) { return LE16(spare) == value && spare[2] == 0xF0; }

const K450FlashPart kParts[] = {
    {"K9F2G08", {0xEC, 0xDA, 0x10, 0x95, 0x44, 0x00, 0x00, 0x00}, 2048, 64, 4},
    {"K9G8G08", {0xEC, 0xD3, 0x14, 0xA5, 0x64, 0x00, 0x00, 0x00}, 4096, 128, 4},
    {"HY27UF08", {0xAD, 0xF1, 0x80, 0x1D, 0x00, 0x00, 0x00, 0x00}, 1024, 64, 8, PlanePairing::Adjacent},
    {"MT29F4G08", {0x2C, 0xDC, 0x90, 0x95, 0x54, 0x00, 0x00, 0x00}, 4096, 64, 4},
    {"TC58NVG3", {0x98, 0xD3, 0x94, 0xA5, 0x02, 0x00, 0x00, 0x00}, 4096, 128, 4},
    // All-bit-line flash: bit 3 of the extended ID's last byte.
    {"TC58NVG3-ABL",
     {0x98, 0xD3, 0x94, 0xA5, 0x00, 0x00, 0x00, 0x00},
     4096,
     128,
     4,
     PlanePairing::Any,
     {0x00, 0x98, 0xD3, 0x94, 0xA5, 0x00, 0x00, 0x08}},
};

}  // namespace

const K450FlashPart* FindK450FlashPart(const std::string& name) {
  for (const K450FlashPart& p : kParts)
    if (name == p.name) return &p;
  return nullptr;
}

K450Firmware::K450Firmware(DutDevice& drive, const K450Config& cfg)
    : drive_(drive), cfg_(cfg), rom_(ByteBusFirmware::MaskRom(cfg.chipCode, cfg.romFault)) {
  const K450FlashPart* p = FindK450FlashPart(cfg.part);
  part_ = p ? *p : kParts[0];
  NandGeometry g;
  g.ceCount = std::clamp<uint32_t>(cfg.ceCount, 1, 4);
  g.blocksPerCe = part_.blocksPerCe;
  g.pagesPerBlock = part_.pagesPerBlock;
  g.pageSize = kPage;
  nand_ = std::make_shared<NandArray>(g, cfg.seed);
  for (uint32_t b : cfg.factoryBad)
    if (b < g.ceCount * g.blocksPerCe) nand_->MarkFactoryBad(b / g.blocksPerCe, b % g.blocksPerCe);
}

bool K450Firmware::ToNand(uint32_t block, uint32_t* ce, uint32_t* physical) const {
  const NandGeometry& g = nand_->Geometry();
  if (block >= g.ceCount * g.blocksPerCe) return false;
  *ce = block / g.blocksPerCe;
  *physical = block % g.blocksPerCe;
  return true;
}

bool K450Firmware::Locate(uint32_t address, NandAddress* at) const {
  const NandGeometry& g = nand_->Geometry();
  const uint32_t rest = address & 0xFFFFFF;
  at->ce = address >> 24;
  at->block = rest / g.pagesPerBlock;
  at->page = rest % g.pagesPerBlock;
  return nand_->Valid(*at) && at->block < g.blocksPerCe;
}

bool K450Firmware::ReadBlockPage(uint32_t block, uint32_t page, uint8_t* data, uint8_t* spare) {
  uint32_t ce, pb;
  if (!ToNand(block, &ce, &pb) || page >= part_.pagesPerBlock) return false;
  return nand_->ReadPage({ce, pb, page}, data, spare) == NandResult::Ok;
}

std::vector<uint8_t> K450Firmware::RawPage(uint32_t block, uint32_t page) {
  std::vector<uint8_t> out(kPage + 8 * kSlot);
  if (!ReadBlockPage(block, page, out.data(), out.data() + kPage)) out.clear();
  return out;
}

// ---- boot

bool K450Firmware::Boot(std::string* why) {
  map_ = K450BootMap();
  cis_.assign(2048, 0);
  const uint32_t ppb = part_.pagesPerBlock, spp = part_.sectorsPerPage, bpc = part_.blocksPerCe;
  const uint32_t ces = nand_->Geometry().ceCount;
  std::vector<uint8_t> data(kPage), spare(8 * kSlot);
  auto fail = [&](const std::string& w) {
    *why = w;
    return false;
  };
  auto read = [&](uint32_t block, uint32_t page) { return ReadBlockPage(block, page, data.data(), spare.data()); };
  auto factoryBad = [&](uint32_t b) {
    uint32_t ce, pb;
    return !ToNand(b, &ce, &pb) || nand_->IsFactoryBad(ce, pb);
  };

  // The ROM looks for page A in the first 32 blocks of the eight 512-block
  // windows from the first block of each of CEs 0-3 (at page 0, or page 1 in
  // the odd page order); a small CE's windows run on into the next CEs.
  uint32_t root = 0xFFFFFFFFu, first = 0;
  for (uint32_t ce = 0; ce < std::min<uint32_t>(ces, 4) && root == 0xFFFFFFFFu; ++ce)
    for (uint32_t j = 0; j < 8 && root == 0xFFFFFFFFu; ++j)
      for (uint32_t i = 0; i < 32 && ce * bpc + 512 * j + i < ces * bpc && root == 0xFFFFFFFFu; ++i)
        for (uint32_t p = 0; p < 2; ++p) {
          const uint32_t b = ce * bpc + 512 * j + i;
          if (factoryBad(b) || !read(b, p)) continue;
          if (data[0] == 0x55 && data[1] == 0xAA && data[2] == 0x80 && data[3] == 1 && Marked(spare.data(), 0xA0)) {
            root = b;
            first = p;
            break;
          }
        }
  if (root == 0xFFFFFFFFu) return fail("no ROOT block");
  map_.root = uint16_t(root);
  std::memcpy(map_.pageTable, data.data() + 64, 64);
  const uint8_t* t = map_.pageTable;
  // Page A sits at the first page of the block's page use (0, or 1 in the
  // odd order); the table may start further on (the ABL order: 2, 3, 6, 7).
  if (t[0] < first || uint8_t(t[1] - first) != data[63]) return fail("page A: page order");
  if (std::memcmp(data.data(), data.data() + 128, 128) != 0) return fail("page A: copies differ");

  // Page B: the geometry must be this flash's.
  if (t[1] >= ppb || !read(root, t[1]) || data[0] != 0x55 || data[1] != 0xAA || !Marked(spare.data(), 0xA0))
    return fail("page B missing");
  const uint16_t root0 = BE16(&data[2]), root1 = BE16(&data[4]);
  if (root0 != root || root1 == root0 || factoryBad(root1)) return fail("page B: ROOT blocks");
  if (data[32] != Log2Ceil(bpc) || data[36] != ppb || data[37] != Log2Ceil(ppb) || data[39] != Log2Ceil(spp * 2) ||
      LE16(&data[43]) != ppb * spp * 2 - 1 || data[45] != ppb / 2)
    return fail("page B: geometry");
  if (data[18] != uint8_t((root % bpc) * ppb >> 8) || data[19] != uint8_t((root % bpc) * ppb >> 16))
    return fail("page B: ROOT address");
  if (std::memcmp(&data[72], t + 16, 8) != 0) return fail("page B: code pages");

  // The controller code: eight 4 KB pages.
  std::vector<uint8_t> code(K450_ISP_SIZE);
  for (uint32_t i = 0; i < 8; ++i) {
    if (t[16 + i] >= ppb || !read(root, t[16 + i]) || !Marked(spare.data(), 0xA5)) return fail("ISP code page");
    std::memcpy(code.data() + kPage * i, data.data(), kPage);
  }
  if (!K450IspCodeValid(code.data())) return fail("ISP code invalid");
  map_.isp[0] = code[8];
  map_.isp[1] = code[9];

  // Page C: the system blocks.
  if (t[2] >= ppb || !read(root, t[2]) || data[0] != 0x55 || data[1] != 0xAA || data[64] != 0x55 ||
      data[65] != 0xAA)
    return fail("page C missing");
  const uint32_t W = data[13];
  const uint32_t lastPairs = data[15] ? data[15] : 256;
  const uint16_t dir = BE16(&data[20]), spareBlock = BE16(&data[24]), cis = BE16(&data[38]);
  if (W == 0 || W > 128) return fail("page C: windows");
  std::set<uint16_t> system = {uint16_t(root), root1, dir, spareBlock, BE16(&data[26]), cis};
  for (uint16_t b : system)
    if (factoryBad(b)) return fail("page C: system block is bad");

  // The directory and the W.Table.
  if (!read(dir, first) || !Marked(spare.data(), 0xFFB0)) return fail("DTABLE directory");
  std::vector<uint16_t> dtables(W);
  for (uint32_t w = 0; w < W; ++w) dtables[w] = BE16(&data[2 * w]);
  const uint16_t e0 = BE16(&data[256]), e1 = BE16(&data[258]);
  system.insert(e0);
  system.insert(e1);
  if (!read(e0, first) || !Marked(spare.data(), 0x80B0)) return fail("W.Table missing");
  if (std::memcmp(data.data(), data.data() + 1024, 1024) != 0 || data[23] != ppb / 2 - 1) return fail("W.Table");
  for (uint32_t w = 0; w < W; ++w)
    if (data[896 + w] != 0) return fail("W.Table: window bytes");

  // The DTABLEs and the marks of their blocks.
  const uint32_t spb = ppb * spp;
  for (uint32_t w = 0; w < W; ++w) {
    const uint16_t d = dtables[w];
    if (system.count(d) || factoryBad(d)) return fail("DTABLE block");
    system.insert(d);
  }
  std::set<uint16_t> seen;
  for (uint32_t w = 0; w < W; ++w) {
    if (!read(dtables[w], first) || !Marked(spare.data(), uint16_t(w << 8 | 0xB0))) return fail("DTABLE page");
    const std::vector<uint8_t> table(data.begin(), data.begin() + 2048);
    const uint32_t pairs = w + 1 < W ? 256 : lastPairs;
    for (uint32_t i = 0; i < 2 * pairs; ++i) {
      const uint16_t b = BE16(&table[2 * i]);
      if (b == 0xFFFF || factoryBad(b) || system.count(b) || !seen.insert(b).second)
        return fail("DTABLE " + std::to_string(w) + ": block " + std::to_string(b));
      if (!read(b, ppb - 1) || !Marked(spare.data(), uint16_t((i / 2) << 8 | w)))
        return fail("data block mark " + std::to_string(b));
      if (i % 2 && !PairFitsPlanes(part_.pairing, BE16(&table[2 * i - 2]), b))
        return fail("DTABLE " + std::to_string(w) + ": pair " + std::to_string(BE16(&table[2 * i - 2])) + "/" +
                    std::to_string(b) + " does not fit the planes");
      map_.logicalToPhysical.push_back(b);
    }
  }

  // The CIS block names the capacity and the BACKUP block.
  if (!read(cis, t[0])) return fail("CIS page");
  if (std::memcmp(data.data(), "USBC", 4) != 0 || !Marked(spare.data(), 0x0FC0)) return fail("CIS page 0");
  std::memcpy(cis_.data(), data.data(), 2048);
  const uint32_t capacity = LE32(&data[385]);
  map_.backupAddress = LE32(&data[393]);
  NandAddress backup;
  // Address 0 names no BACKUP block.
  if (map_.backupAddress != 0 && Locate(map_.backupAddress, &backup)) {
    const uint32_t b = backup.ce * bpc + backup.block;
    if (seen.count(uint16_t(b)) || system.count(uint16_t(b))) return fail("BACKUP block in use");
  }
  if (capacity == 0 || uint64_t(capacity) > uint64_t(map_.logicalToPhysical.size()) * spb)
    return fail("CIS capacity beyond the tables");
  map_.windows = W;
  map_.capacity = capacity;
  map_.sectorsPerBlock = spb;
  map_.cisBlock = cis;
  map_.systemBlocks.assign(system.begin(), system.end());
  return true;
}

void K450Firmware::PowerOn() {
  std::lock_guard<std::mutex> l(mu_);
  mpCode_ = false;
  booted_ = Boot(&bootFailure_);
  if (booted_) bootFailure_.clear();
}

bool K450Firmware::Booted() const {
  std::lock_guard<std::mutex> l(mu_);
  return booted_;
}
std::string K450Firmware::BootFailure() const {
  std::lock_guard<std::mutex> l(mu_);
  return bootFailure_;
}
K450BootMap K450Firmware::BootMap() const {
  std::lock_guard<std::mutex> l(mu_);
  return map_;
}
bool K450Firmware::MpCodeRunning() const {
  std::lock_guard<std::mutex> l(mu_);
  return mpCode_;
}

// ---- production commands

Status K450Firmware::PageIo(const Command& cmd, uint8_t op) {
  const bool write = op != 0x8A;
  const uint32_t sectors = op == 0xA2 ? 8 : 4;
  const uint32_t wire = kWireSpare + 512 * sectors;
  if (!cmd.data || cmd.length != wire || cmd.direction != (write ? DATA_OUT : DATA_IN)) return Status::CheckCondition;
  NandAddress at;
  if (!Locate(BE32(&cmd.cdb.b[3]), &at)) return Status::CheckCondition;
  if (!write) {
    std::vector<uint8_t> data(kPage), spare(8 * kSlot);
    if (nand_->ReadPage(at, data.data(), spare.data()) != NandResult::Ok) return Status::CheckCondition;
    std::memset(cmd.data, 0xFF, kWireSpare);
    std::memcpy(cmd.data, spare.data(), kSlot * sectors);
    std::memcpy(cmd.data + kWireSpare, data.data(), 512 * sectors);
    return Status::Good;
  }
  return nand_->ProgramSectors(at, 0, sectors, cmd.data + kWireSpare, cmd.data) == NandResult::Ok
             ? Status::Good
             : Status::CheckCondition;
}

Status K450Firmware::Erase(const Command& cmd) {
  NandAddress at;
  if (!Locate(BE32(&cmd.cdb.b[3]), &at) || at.page != 0) return Status::CheckCondition;
  return nand_->EraseBlock(at.ce, at.block) == NandResult::Ok ? Status::Good : Status::CheckCondition;
}

Status K450Firmware::ScanErase(const Command& cmd) {
  if (!cmd.data || cmd.length != 2048 || cmd.direction != DATA_OUT) return Status::CheckCondition;
  const uint8_t* p = cmd.data;
  const uint32_t ce = p[1], count = BE16(p + 2), start = BE16(p + 4), mode = p[6];
  if ((mode != 2 && mode != 3) || ce >= nand_->Geometry().ceCount || count == 0 || count > 256 ||
      start + count > part_.blocksPerCe || p[15] != uint8_t(part_.pagesPerBlock))
    return Status::CheckCondition;
  uint8_t* result = drive_.Ram(kScanResult);
  std::memset(result, 0, 512);
  for (uint32_t i = 0; i < count; ++i) {
    bool good;
    if (mode == 2) {
      ++scans_;
      // The scan reads the factory marks; it changes nothing.
      good = !nand_->IsFactoryBad(ce, start + i);
    } else {
      const bool asked = (p[1024 + i / 8] >> (i % 8)) & 1;
      good = asked && nand_->EraseBlock(ce, start + i) == NandResult::Ok;
      if (asked) ++erases_;
    }
    if (good) result[i / 8] = uint8_t(result[i / 8] | 1u << (i % 8));
  }
  return Status::Good;
}

// ---- the disk

Status K450Firmware::DiskRead(const Command& cmd) {
  const uint32_t lba = BE32(&cmd.cdb.b[2]), n = BE16(&cmd.cdb.b[7]);
  if (uint64_t(lba) + n > map_.capacity || uint64_t(n) * 512 > cmd.length || !cmd.data) return Status::CheckCondition;
  const uint32_t spp = part_.sectorsPerPage;
  std::vector<uint8_t> data(kPage), spare(8 * kSlot);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t s = lba + i, off = s % map_.sectorsPerBlock;
    if (!ReadBlockPage(map_.logicalToPhysical[s / map_.sectorsPerBlock], off / spp, data.data(), spare.data()))
      return Status::CheckCondition;
    std::memcpy(cmd.data + 512 * i, data.data() + 512 * (off % spp), 512);
  }
  return Status::Good;
}

Status K450Firmware::DiskWrite(const Command& cmd) {
  const uint32_t lba = BE32(&cmd.cdb.b[2]), n = BE16(&cmd.cdb.b[7]);
  if (uint64_t(lba) + n > map_.capacity || uint64_t(n) * 512 > cmd.length || !cmd.data) return Status::CheckCondition;
  const uint32_t spp = part_.sectorsPerPage, ppb = part_.pagesPerBlock;
  const uint32_t pageBytes = kPage + 8 * kSlot;
  uint32_t i = 0;
  while (i < n) {
    const uint32_t logical = (lba + i) / map_.sectorsPerBlock;
    uint32_t ce, pb;
    if (!ToNand(map_.logicalToPhysical[logical], &ce, &pb)) return Status::CheckCondition;
    // Copy, erase, program again: every page keeps its spare (the block's
    // mark among them).
    std::vector<uint8_t> block(size_t(ppb) * pageBytes);
    for (uint32_t p = 0; p < ppb; ++p) {
      uint8_t* pg = block.data() + size_t(p) * pageBytes;
      if (nand_->ReadPage({ce, pb, p}, pg, pg + kPage) != NandResult::Ok) return Status::CheckCondition;
    }
    while (i < n && (lba + i) / map_.sectorsPerBlock == logical) {
      const uint32_t off = (lba + i) % map_.sectorsPerBlock;
      std::memcpy(block.data() + size_t(off / spp) * pageBytes + 512 * (off % spp), cmd.data + 512 * i, 512);
      ++i;
    }
    if (nand_->EraseBlock(ce, pb) != NandResult::Ok) return Status::CheckCondition;
    for (uint32_t p = 0; p < ppb; ++p) {
      const uint8_t* pg = block.data() + size_t(p) * pageBytes;
      if (std::all_of(pg, pg + pageBytes, [](uint8_t b) { return b == 0xFF; })) continue;
      if (nand_->ProgramSectors({ce, pb, p}, 0, 8, pg, pg + kPage) != NandResult::Ok) return Status::CheckCondition;
    }
  }
  return Status::Good;
}

bool K450Firmware::Handle(const Command& cmd, Reply& reply) {
  const CommandBlock& c = cmd.cdb;
  std::lock_guard<std::mutex> l(mu_);
  if (c.b[0] == 0xFF) {
    auto mp = [&](Status s) {
      reply.status = mpCode_ ? s : Status::CheckCondition;
      return true;
    };
    switch (c.b[1]) {
      case 0x03: {
        if (c.b[2] == 0x7A) {  // the extended ID read
          uint8_t e[512];
          std::memset(e, 0xFF, sizeof e);
          for (uint32_t ce = 0; ce < nand_->Geometry().ceCount; ++ce) std::memcpy(e + 8 * ce, part_.extendedId, 8);
          CopyIn(cmd, e, 512);
          return true;
        }
        if (c.b[2] != 0x68) return false;
        uint8_t t[512];
        std::memset(t, 0xFF, sizeof t);
        for (uint32_t ce = 0; ce < nand_->Geometry().ceCount; ++ce) {
          uint8_t* e = t + 9 * ce;
          e[0] = 0;
          std::memcpy(e + 1, part_.id, 8);
          if (ce && cfg_.otherCeFifthId) e[5] = cfg_.otherCeFifthId;
        }
        t[48] = 0x55;
        t[49] = 0xAA;
        CopyIn(cmd, t, 512);
        return true;
      }
      case 0x06: {
        uint8_t page[512];
        for (size_t k = 0; k < 512; ++k) page[k] = rom_[(size_t(c.b[3]) * 256 + k) % rom_.size()];
        CopyIn(cmd, page, 512);
        return true;
      }
      case 0x1B:
        CopyIn(cmd, cis_.empty() ? std::vector<uint8_t>(2048, 0).data() : cis_.data(), 2048);
        return true;
      case 0x1D:
        // The MP code is lost; the controller starts from the flash. The
        // identity firmware sees the reset too.
        mpCode_ = false;
        booted_ = Boot(&bootFailure_);
        if (booted_) bootFailure_.clear();
        return false;
      case 0x50:
        // The same command loads the port-tag code: the identity firmware
        // keeps what it needs of it.
        if (cmd.data && cmd.direction == DATA_OUT && cmd.length == K450_MP_SIZE) mpCode_ = K450MpCodeValid(cmd.data);
        return false;
      case 0x28:
        return mp(mpCode_ ? ScanErase(cmd) : Status::CheckCondition);
      case 0x89:
      case 0x8A:
      case 0xA2:
        return mp(mpCode_ ? PageIo(cmd, c.b[1]) : Status::CheckCondition);
      case 0x66:
        return mp(mpCode_ ? Erase(cmd) : Status::CheckCondition);
      case 0x42:
      case 0x43:
        return mp(Status::Good);
      default:
        return false;
    }
  }
  return ServeBootedDisk(
      cmd, reply, booted_, map_.capacity, [this](const Command& c) { return DiskRead(c); },
      [this](const Command& c) { return DiskWrite(c); });
}

std::shared_ptr<K450Firmware> InstallK450Firmware(DutDevice& drive, const K450Config& cfg) {
  auto fw = std::make_shared<K450Firmware>(drive, cfg);
  drive.AddHandler(fw);
  fw->PowerOn();
  return fw;
}

int RegisterK450Firmware() {
  return RegisterFirmware(0xC0, 0xC1, [](DutDevice& d) {
    K450Config c;
    c.chipCode = d.ChipCode();
    const uint64_t sectors = d.Config().capacitySectors;
    c.part = sectors >= (1ull << 21) ? "K9G8G08" : "K9F2G08";
    const uint64_t perCe = c.part == "K9G8G08" ? (1ull << 21) : (1ull << 19);
    c.ceCount = uint32_t(std::clamp<uint64_t>(sectors / perCe, 1, 4));
    c.seed = d.Config().seed ? d.Config().seed : 7;
    InstallK450Firmware(d, c);
  });
}

}  // namespace sim

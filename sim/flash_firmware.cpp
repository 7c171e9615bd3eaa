#include "sim/flash_firmware.h"

#include <algorithm>
#include <cstring>

#include "settings/byte_order.h"
#include "sim/sim_dut.h"

namespace sim {

namespace {

constexpr uint8_t kFlashAccess = 0x03;
constexpr uint8_t kWritePages = 0x09;
constexpr uint8_t kReadPages = 0x0A;
constexpr uint8_t kAccessMode = 0x1F;
constexpr uint8_t kWrite4K = 0x22;
constexpr uint8_t kRead4K = 0x23;

constexpr uint32_t kPairChipBytes = 2048 + 64;  // one chip's page on the pair bus

bool IsFlashOp(uint8_t op) {
  switch (op) {
    case 0x61: case 0x74: case 0x62: case 0x63: case 0x66: case 0x68: case 0x7A: case 0x7B: case 0x7C:
    case 0x80: case 0x81: case 0xD0: case 0xD1: case 0xD2: case 0xD3: case 0xD4:
      return true;
    default:
      return false;
  }
}

}  // namespace

FlashFirmware::FlashFirmware(const FlashFirmwareConfig& cfg, std::shared_ptr<NandArray> nand)
    : cfg_(cfg), nand_(std::move(nand)) {}

bool FlashFirmware::FlashMode() const {
  std::lock_guard<std::mutex> lk(mu_);
  return flashMode_;
}

uint8_t FlashFirmware::AccessMode() const {
  std::lock_guard<std::mutex> lk(mu_);
  return accessMode_;
}

uint64_t FlashFirmware::CommandCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return commands_;
}

void FlashFirmware::BuildIdTable(uint8_t chip, FlashBus bus, const std::vector<FlashChipId>& ids, uint8_t* out) {
  std::memset(out, 0xFF, 512);
  size_t present = 0;
  for (size_t d = 0; d < ids.size() && d < 8; ++d) {
    const uint8_t* id = ids[d].bytes;
    if (id[0] == 0xFF) continue;
    present = d + 1;
    if (chip < 0x40) {
      uint8_t* e = out + 6 * d;
      e[0] = 0x00;
      std::memcpy(e + 1, id, 5);
    } else if (chip < 0x60) {
      uint8_t* e = out + 4 * d;
      e[0] = 0x00;
      e[1] = id[2];
      e[2] = id[0];
      e[3] = id[1];
    } else if (chip < 0xB0) {
      std::memcpy(out + 1 + 6 * d, id, 6);
    } else {
      uint8_t* e = out + (chip < 0xC0 ? 18 : 9) * d;
      e[0] = 0x00;
      std::memcpy(e + 1, id, 6);
    }
  }
  // The small-block controllers close their list.
  if (chip >= 0x40 && chip < 0x60 && present < 8) {
    out[4 * present] = 0x55;
    out[4 * present + 1] = 0xAA;
  }
  out[48] = bus == FlashBus::Byte ? 0x55 : 0xAA;
  out[49] = bus == FlashBus::Byte ? 0xAA : 0x55;
}

uint32_t FlashFirmware::NumberedBlocks() const {
  const NandGeometry& g = nand_->Geometry();
  return g.ceCount * g.blocksPerCe + (flashMode_ ? g.ceCount * g.extendedBlocksPerCe : 0);
}

bool FlashFirmware::LocateBlock(uint32_t block, uint32_t* ce, uint32_t* physical) const {
  const NandGeometry& g = nand_->Geometry();
  const uint32_t normal = g.ceCount * g.blocksPerCe;
  if (block < normal) {
    *ce = block / g.blocksPerCe;
    *physical = block % g.blocksPerCe;
    return true;
  }
  if (!flashMode_ || g.extendedBlocksPerCe == 0) return false;
  const uint32_t e = block - normal;
  if (e >= g.ceCount * g.extendedBlocksPerCe) return false;
  *ce = e / g.extendedBlocksPerCe;
  *physical = g.blocksPerCe + e % g.extendedBlocksPerCe;
  return true;
}

bool FlashFirmware::Locate(uint32_t sector, Location* out) const {
  const NandGeometry& g = nand_->Geometry();
  const uint32_t spp = g.SectorsPerPage();
  const uint32_t perBlock = g.pagesPerBlock * spp;
  uint32_t ce, phys;
  if (!LocateBlock(sector / perBlock, &ce, &phys)) return false;
  out->at = {ce, phys, (sector / spp) % g.pagesPerBlock};
  out->sector = sector % spp;
  return true;
}

bool FlashFirmware::ReadSectorWithSpare(uint32_t sector, uint8_t* data, uint8_t* slot) {
  Location l;
  if (!Locate(sector, &l)) return false;
  return nand_->ReadPart(l.at, l.sector * 512, 512, data, l.sector * 16, 16, slot) == NandResult::Ok;
}

void FlashFirmware::ControllerEcc(const uint8_t* data, uint8_t* slot) {
  const bool blank = std::all_of(data, data + 512, [](uint8_t v) { return v == 0xFF; }) &&
                     std::all_of(slot, slot + 3, [](uint8_t v) { return v == 0xFF; });
  if (blank) {
    std::memset(slot + 3, 0xFF, 13);
    return;
  }
  // Thirteen check bytes, each a running sum of its own over the sector.
  for (uint32_t j = 3; j < 16; ++j) {
    uint32_t h = 0x2F * j + 1;
    for (uint32_t i = 0; i < 512; ++i) h = (h * (j + 31) + data[i]) & 0xFFFF;
    for (uint32_t i = 0; i < 3; ++i) h = (h * (j + 31) + slot[i]) & 0xFFFF;
    slot[j] = uint8_t(h ^ h >> 8);
  }
}

bool FlashFirmware::ProgramSector(uint32_t sector, const uint8_t* data, const uint8_t* slot) {
  Location l;
  if (!Locate(sector, &l)) return false;
  uint8_t own[16];
  if (cfg_.eccOwnsSpareTail) {
    std::memcpy(own, slot, 16);
    ControllerEcc(data, own);
    slot = own;
  }
  return nand_->ProgramSectors(l.at, l.sector, 1, data, slot) == NandResult::Ok;
}

bool FlashFirmware::Handle(const Command& cmd, Reply& reply) {
  if (cmd.cdb[0] != 0xFF) return false;
  const uint8_t sub = cmd.cdb[1];
  Status st;
  std::unique_lock<std::mutex> lk(mu_);
  switch (sub) {
    case kFlashAccess:
      if (!IsFlashOp(cmd.cdb[2])) return false;
      st = FlashAccess(cmd);
      break;
    case kReadPages: st = ReadPages(cmd); break;
    case kWritePages: st = WritePages(cmd); break;
    case kRead4K: st = Page4K(cmd, false); break;
    case kWrite4K: st = Page4K(cmd, true); break;
    case kAccessMode:
      accessMode_ = cmd.cdb[2];
      st = Status::Good;
      break;
    default:
      return false;
  }
  ++commands_;
  reply.status = st;
  return true;
}

Status FlashFirmware::FlashAccess(const Command& cmd) {
  const uint8_t op = cmd.cdb[2];
  const uint8_t* c = cmd.cdb.b;
  auto needIn = [&](uint32_t n) { return cmd.direction == DATA_IN && cmd.length >= n && cmd.data; };
  auto needOut = [&](uint32_t n) { return cmd.direction == DATA_OUT && cmd.length >= n && cmd.data; };
  switch (op) {
    case 0x61:
    case 0x74: {  // one sector with its spare slot
      if (!needIn(1024)) return Status::CheckCondition;
      std::memset(cmd.data, 0xFF, 1024);
      return ReadSectorWithSpare(qel::GetLE24(c + 4), cmd.data, cmd.data + 512) ? Status::Good
                                                                                  : Status::CheckCondition;
    }
    case 0x62:
    case 0x63: {  // 2 KB page: 4 sectors, then their spare slots
      if (!needOut(2560)) return Status::CheckCondition;
      const uint32_t s = qel::GetLE24(c + 4);
      for (uint32_t k = 0; k < 4; ++k)
        if (!ProgramSector(s + k, cmd.data + k * 512, cmd.data + 2048 + k * 16)) return Status::CheckCondition;
      return Status::Good;
    }
    case 0x66: {
      Location l;
      if (!Locate(qel::GetLE32(c + 4), &l)) return Status::CheckCondition;
      return nand_->EraseBlock(l.at.ce, l.at.block) == NandResult::Ok ? Status::Good : Status::CheckCondition;
    }
    case 0x68: {
      if (!needIn(1)) return Status::CheckCondition;
      uint8_t t[512];
      BuildIdTable(cfg_.chipCode, cfg_.bus, cfg_.ids, t);
      std::memcpy(cmd.data, t, std::min<uint32_t>(cmd.length, 512));
      return Status::Good;
    }
    case 0x7A:
      if (!needIn(1)) return Status::CheckCondition;
      std::memcpy(cmd.data, cfg_.extendedId.data(), std::min<uint32_t>(cmd.length, 512));
      return Status::Good;
    case 0x7B:
      flashMode_ = c[3] == 1;
      return Status::Good;
    case 0x7C:
      return FwScan(cmd);
    case 0x80:
    case 0x81:
      if (!needOut(1024)) return Status::CheckCondition;
      return ProgramSector(qel::GetLE24(c + 4), cmd.data, cmd.data + 512) ? Status::Good : Status::CheckCondition;
    default:
      return Pair(cmd, op);
  }
}

Status FlashFirmware::ReadPages(const Command& cmd) {
  const uint32_t n = cmd.cdb[3];
  const uint32_t size = (n + n / 4) * 512;
  if (n == 0 || cmd.direction != DATA_IN || !cmd.data || cmd.length < size) return Status::CheckCondition;
  const uint32_t s = qel::GetLE32(&cmd.cdb.b[4]);
  std::memset(cmd.data, 0xFF, size);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* group = cmd.data + (i / 4) * 2560;
    uint8_t* slot = (i / 4) < n / 4 ? group + 2048 + (i % 4) * 16 : nullptr;
    if (!ReadSectorWithSpare(s + i, group + (i % 4) * 512, slot)) return Status::CheckCondition;
  }
  return Status::Good;
}

Status FlashFirmware::WritePages(const Command& cmd) {
  const uint32_t n = cmd.cdb[3];
  const uint32_t size = (n + n / 4) * 512;
  if (n == 0 || cmd.direction != DATA_OUT || !cmd.data || cmd.length < size) return Status::CheckCondition;
  const uint32_t s = qel::GetLE32(&cmd.cdb.b[4]);
  static const uint8_t kBlankSlot[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* group = cmd.data + (i / 4) * 2560;
    const uint8_t* slot = (i / 4) < n / 4 ? group + 2048 + (i % 4) * 16 : kBlankSlot;
    if (!ProgramSector(s + i, group + (i % 4) * 512, slot)) return Status::CheckCondition;
  }
  return Status::Good;
}

Status FlashFirmware::Page4K(const Command& cmd, bool write) {
  const uint32_t n = cmd.cdb[3];
  const uint32_t size = (n + 1) * 512;
  if (n == 0 || n > 32 || !cmd.data || cmd.length < size || cmd.direction != (write ? DATA_OUT : DATA_IN))
    return Status::CheckCondition;
  const uint32_t s = qel::GetLE32(&cmd.cdb.b[4]);
  uint8_t* spare = cmd.data + n * 512;
  if (!write) std::memset(cmd.data, 0xFF, size);
  for (uint32_t i = 0; i < n; ++i) {
    const bool ok = write ? ProgramSector(s + i, cmd.data + i * 512, spare + i * 16)
                          : ReadSectorWithSpare(s + i, cmd.data + i * 512, spare + i * 16);
    if (!ok) return Status::CheckCondition;
  }
  return Status::Good;
}

Status FlashFirmware::Pair(const Command& cmd, uint8_t op) {
  const uint32_t a = qel::GetLE32(&cmd.cdb.b[4]);
  const uint32_t b = qel::GetLE32(&cmd.cdb.b[8]);
  Location la, lb;
  if (!Locate(a, &la) || !Locate(b, &lb)) return Status::CheckCondition;
  if (op == 0xD4) {
    const bool okA = nand_->EraseBlock(la.at.ce, la.at.block) == NandResult::Ok;
    const bool okB = nand_->EraseBlock(lb.at.ce, lb.at.block) == NandResult::Ok;
    return okA && okB ? Status::Good : Status::CheckCondition;
  }
  if (nand_->Geometry().pageSize != 2048) return Status::CheckCondition;
  const bool write = op == 0xD2 || op == 0xD3;
  if (!cmd.data || cmd.length < 2 * kPairChipBytes || cmd.direction != (write ? DATA_OUT : DATA_IN))
    return Status::CheckCondition;
  uint8_t chip[2][kPairChipBytes];
  const NandAddress at[2] = {la.at, lb.at};
  if (write) {
    for (uint32_t k = 0; k < kPairChipBytes; ++k) {
      chip[0][k] = cmd.data[2 * k];
      chip[1][k] = cmd.data[2 * k + 1];
    }
    bool ok = true;
    for (int c = 0; c < 2; ++c)
      ok = nand_->ProgramSectors(at[c], 0, 4, chip[c], chip[c] + 2048) == NandResult::Ok && ok;
    return ok ? Status::Good : Status::CheckCondition;
  }
  for (int c = 0; c < 2; ++c)
    if (nand_->ReadPage(at[c], chip[c], chip[c] + 2048) != NandResult::Ok) return Status::CheckCondition;
  std::memset(cmd.data, 0xFF, cmd.length);
  for (uint32_t k = 0; k < kPairChipBytes; ++k) {
    cmd.data[2 * k] = chip[0][k];
    cmd.data[2 * k + 1] = chip[1][k];
  }
  return Status::Good;
}

uint8_t FlashFirmware::ScanStatus(uint32_t block, uint8_t mode) {
  uint32_t ce, phys;
  if (!LocateBlock(block, &ce, &phys)) return FW_SCAN_NO_BLOCK;
  const uint32_t last = nand_->Geometry().pagesPerBlock - 1;
  uint32_t pages[3];
  size_t n = 0;
  switch (mode) {
    case 2: pages[n++] = 0, pages[n++] = 1, pages[n++] = last; break;
    case 1: pages[n++] = 0, pages[n++] = 1; break;
    case 0: pages[n++] = last; break;
    default: return FW_SCAN_USED;  // no page read: the firmware cannot vouch for a blank block
  }
  bool used = false;
  uint8_t data[4096], spare[128];
  for (size_t i = 0; i < n; ++i) {
    if (nand_->ReadPage({ce, phys, std::min(pages[i], last)}, data, spare) != NandResult::Ok) return FW_SCAN_READ_ERROR;
    if (std::all_of(spare, spare + 6, [](uint8_t v) { return v == 0; })) return FW_SCAN_BAD_MARK;
    const uint32_t size = nand_->Geometry().pageSize;
    used = used || std::any_of(data, data + size, [](uint8_t v) { return v != 0xFF; }) ||
           std::any_of(spare, spare + size / 32, [](uint8_t v) { return v != 0xFF; });
  }
  return used ? FW_SCAN_USED : FW_SCAN_BLANK;
}

Status FlashFirmware::FwScan(const Command& cmd) {
  if (cmd.direction != DATA_IN || !cmd.data || cmd.length < 512) return Status::CheckCondition;
  const uint32_t first = qel::GetLE16(&cmd.cdb.b[3]);
  const uint32_t count = cmd.cdb[5] ? cmd.cdb[5] : 256;
  const uint8_t mode = cmd.cdb[6];
  if (first >= NumberedBlocks()) return Status::CheckCondition;
  std::memset(cmd.data, 0xFF, 512);
  for (uint32_t k = 0; k < count; ++k) cmd.data[k] = ScanStatus(first + k, mode);
  return Status::Good;
}

std::shared_ptr<FlashFirmware> InstallFlashFirmware(DutDevice& drive, const FlashFirmwareConfig& cfg,
                                                    const NandGeometry& geometry, uint32_t seed) {
  auto nand = std::make_shared<NandArray>(geometry, seed);
  auto fw = std::make_shared<FlashFirmware>(cfg, std::move(nand));
  drive.AddHandler(fw);
  return fw;
}

}  // namespace sim

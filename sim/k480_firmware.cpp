/*
 * Answers host SCSI commands as a simulated flash controller, backed by a NandArray and by a drive
 * that supplies sector storage, RAM and sense data. Handle locks the mutex and dispatches:
 * standard opcodes go to Disk or the INQUIRY answer, 0xFF commands are chosen by their second
 * byte. FF 50 fills ramCode_ and FF 2D checks it and enters MP mode, which the page, erase and
 * scan commands need; the FT commands need only valid FT code in ramCode_. Host page addresses go
 * through Locate, and wire pages through WirePageRead and WirePageWrite. Reset and power-on drop
 * the RAM code and vendor mode, then boot again.
 */
#include "sim/k480_firmware.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "settings/byte_order.h"
#include "sim/bytebus_firmware.h"
#include "sim/firmware_registry.h"
#include "sim/k480_isp_image.h"
#include "sim/sim_dut.h"

namespace sim {
namespace {

constexpr uint32_t kData = 8192, kSpare = 1024, kWire = kData + kSpare, kHalf = 4096;
constexpr uint32_t kScanResultRam = 0xA000;
constexpr uint32_t kBootInfoRam = 0xC400;
constexpr uint32_t kUsbInfoRam = 0xC600;

struct NamedPart {
  const char* name;
  K480FlashPart part;
};

// Builds a part from its ID bytes and die ranges. The lists may hold at most eight ID bytes and
// four ranges, the sizes of the arrays they fill; a die not listed keeps the range 0, 0, which
// holds no block.
K480FlashPart MakePart(std::initializer_list<uint8_t> id, std::initializer_list<std::pair<uint32_t, uint32_t>> r,
                       bool large = false, uint32_t pages = 128, uint32_t pageBytes = 8192) {
  K480FlashPart p;
  size_t i = 0;
  for (uint8_t b : id) p.id[i++] = b;
  i = 0;
  for (auto [s, e] : r) {
    p.ranges[i][0] = s;
    p.ranges[i][1] = e;
    ++i;
  }
  p.largePageForm = large;
  p.pagesPerBlock = pages;
  // A 192-page block still takes 256 page addresses, so addresses 192 to 255 of each block name no
  // page and Locate refuses them.
  p.stride = pages > 128 ? 256 : 128;
  p.pageBytes = pageBytes;
  return p;
}

// The table is built on first use and not changed afterwards, so the pointers FindK480FlashPart
// returns into it stay valid.
const std::vector<NamedPart>& Parts() {
  static const std::vector<NamedPart> parts = {
      {"TH58-2G", MakePart({0x98, 0xD5, 0x94, 0x32, 0x76, 0x54, 0x0A, 0x00}, {{0, 2084}})},
      {"TH58-4G", MakePart({0x98, 0xD7, 0x94, 0x32, 0x76, 0x54, 0x0A, 0x00}, {{0, 4148}})},
      {"TH58-4G-2D", MakePart({0x98, 0xD7, 0x95, 0x32, 0x7A, 0x54, 0x0A, 0x00}, {{0, 2084}, {4096, 6180}})},
      {"TH58-8G", MakePart({0x98, 0xDE, 0x95, 0x32, 0x7A, 0x54, 0x0A, 0x00}, {{0, 4148}, {8192, 12340}})},
      {"TH58-4G-L", MakePart({0x98, 0xC7, 0x94, 0x32, 0x76, 0x54, 0x08, 0x00}, {{0, 4148}}, true)},
      {"SD-4G", MakePart({0x45, 0xC7, 0x94, 0x32, 0x76, 0x54, 0x08, 0x00}, {{0, 2074}, {2074, 4148}})},
      {"TH58-16G", MakePart({0x98, 0x4A, 0x96, 0x32, 0x7E, 0x54, 0x08, 0x00},
                            {{0, 4148}, {8192, 12340}, {16384, 20532}, {24576, 28724}}, true)},
      {"TC58-D3-2G", MakePart({0x98, 0xD5, 0x98, 0xB2, 0x76, 0x54, 0x09, 0x04}, {{0, 1404}}, false, 192)},
      {"TC58-D3-4G", MakePart({0x98, 0xD7, 0x98, 0xB2, 0x76, 0x54, 0x09, 0x04}, {{0, 2780}}, false, 192)},
      {"TC58-D3-4G-2D",
       MakePart({0x98, 0xD7, 0x99, 0xB2, 0x7A, 0x54, 0x09, 0x04}, {{0, 1404}, {2048, 3452}}, false, 192)},
      {"TC58-D3-8G",
       MakePart({0x98, 0xDE, 0x99, 0xB2, 0x7A, 0x54, 0x09, 0x04}, {{0, 2780}, {4096, 6876}}, false, 192)},
      {"SD-D3-16G", MakePart({0x45, 0x4A, 0x9A, 0xB2, 0x7E, 0x54, 0x09, 0x04},
                             {{0, 2780}, {4096, 6876}, {8192, 10972}, {12288, 15068}}, false, 192)},
      {"K9-D3-4G", MakePart({0xEC, 0xD7, 0x98, 0xCA, 0x54, 0x42, 0x00, 0x00}, {{0, 2804}}, false, 192)},
      {"MT-8G-256", MakePart({0x89, 0x88, 0x24, 0x4B, 0xA9, 0x00, 0x00, 0x00}, {{0, 4096}}, false, 256)},
      {"H27-4G-256", MakePart({0xAD, 0xD7, 0x94, 0x9A, 0x74, 0x42, 0x00, 0x00}, {{0, 2048}}, false, 256)},
      {"MT-4G-256", MakePart({0x89, 0x68, 0x04, 0x46, 0xA9, 0x00, 0x00, 0x00}, {{0, 4096}}, false, 256, 4096)},
      {"MT-8G-2D-256",
       MakePart({0x89, 0x88, 0x05, 0xC6, 0xA9, 0x00, 0x00, 0x00}, {{0, 4096}, {4096, 8192}}, false, 256, 4096)},
      {"MT-2G-128", MakePart({0x89, 0xD5, 0x94, 0x3E, 0x74, 0x00, 0x00, 0x00}, {{0, 4096}}, false, 128, 4096)},
      {"MT-4G-128", MakePart({0x89, 0xD7, 0x94, 0x3E, 0x84, 0x00, 0x00, 0x00}, {{0, 8192}}, false, 128, 4096)},
      {"MT-4G-2D-128",
       MakePart({0x89, 0xD7, 0xD5, 0x3E, 0x78, 0x00, 0x00, 0x00}, {{0, 4096}, {4096, 8192}}, false, 128, 4096)},
      {"MT-8G-2D-128",
       MakePart({0x89, 0xD9, 0xD5, 0x3E, 0x88, 0x00, 0x00, 0x00}, {{0, 8192}, {8192, 16384}}, false, 128, 4096)},
      {"K9-2G-C8", MakePart({0xC8, 0xD5, 0x94, 0x29, 0x34, 0x01, 0x00, 0x00}, {{0, 4096}}, false, 128, 4096)},
  };
  return parts;
}

}  // namespace

// One past the highest block number, gaps between dies included: TH58-8G gives 12340 here, while
// Blocks gives 4148 + 4148 = 8296.
uint32_t K480FlashPart::MaxBlock() const {
  uint32_t m = 0;
  for (auto& r : ranges) m = std::max(m, r[1]);
  return m;
}

uint32_t K480FlashPart::Blocks() const {
  uint32_t n = 0;
  for (auto& r : ranges) n += r[1] - r[0];
  return n;
}

// Range ends are exclusive and gaps between dies are refused: on TH58-8G, blocks 4147 and 8192 are
// held, but 4148 and 5000 are not.
bool K480FlashPart::Holds(uint32_t b) const {
  for (auto& r : ranges)
    if (b >= r[0] && b < r[1]) return true;
  return false;
}

const K480FlashPart* FindK480FlashPart(const std::string& name) {
  for (const NamedPart& p : Parts())
    if (name == p.name) return &p.part;
  return nullptr;
}

// XORs each byte with a value that depends only on its position, so a second pass restores the
// data; reading and writing share this one function. The position counts from the pointer given,
// so a call must start at the first data byte of a page. Byte 0 is XORed with 0xA5, byte 256 with
// 0xA5 ^ 0x00 ^ 0x01 = 0xA4.
void K480Firmware::Scramble(uint8_t* data, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) data[i] ^= uint8_t(0xA5 ^ (i * 7) ^ (i >> 8));
}

K480Firmware::K480Firmware(DutDevice& drive, const K480Config& cfg)
    : drive_(drive), cfg_(cfg), rom_(ByteBusFirmware::MaskRom(cfg.chipCode, cfg.romFault)) {
  NandGeometry g;
  // At most eight CEs, because deviceCode_ has eight entries and is indexed by CE.
  g.ceCount = std::clamp<uint32_t>(cfg.ceCount, 1, 8);
  // Sized by the highest block number, not the block count, so a second die keeps its own numbers;
  // the blocks in the gap exist in the array, but Holds keeps commands off them.
  g.blocksPerCe = std::max<uint32_t>(cfg.part.MaxBlock(), 1);
  g.pagesPerBlock = std::clamp<uint32_t>(cfg.part.pagesPerBlock, 1, 256);
  // 4 KB parts get 8 KB NAND pages too; the wire page functions use just the first half of each.
  g.pageSize = kData;
  nand_ = std::make_shared<NandArray>(g, cfg.seed);
  for (auto [ce, b] : cfg.factoryBad) nand_->MarkFactoryBad(ce, b);
  for (uint8_t& d : deviceCode_) d = cfg.part.id[1];
}

// Sets the sense data and returns the matching status, so a handler can refuse a command in one
// return statement.
Status K480Firmware::Fail(uint8_t key, uint8_t asc) {
  drive_.SetSense(key, asc, 0);
  return Status::CheckCondition;
}

// Splits a host page address: bits 24 to 30 are the CE, the low 24 bits are block * stride + page.
// With a stride of 128, 0x01000285 gives CE 1 and 0x285 = 645, which is block 5, page 5. The
// output is filled in even when the result is false, so callers must test the result before using
// it.
bool K480Firmware::Locate(uint32_t address, NandAddress* at) const {
  at->ce = (address >> 24) & 0x7F;
  const uint32_t low = address & 0xFFFFFF;
  const uint32_t stride = std::max<uint32_t>(cfg_.part.stride, 1);
  at->block = low / stride;
  at->page = low % stride;
  return at->ce < nand_->Geometry().ceCount && cfg_.part.Holds(at->block) && at->page < cfg_.part.pagesPerBlock;
}

// Returns one 8 KB wire page with its spare. On 4 KB parts each block of the pair supplies half of
// the data and 512 bytes of spare. When it returns false, the first half may already have been
// written to the output.
bool K480Firmware::WirePageRead(const NandAddress& at, uint8_t* data, uint8_t* spare) {
  if (cfg_.part.pageBytes != kHalf) return nand_->ReadPage(at, data, spare) == NandResult::Ok;
  // The 4 KB page of this block and of the next one (the other plane).
  std::vector<uint8_t> d(kData), sp(kSpare);
  for (uint32_t half = 0; half < 2; ++half) {
    const NandAddress h{at.ce, at.block + half, at.page};
    // A missing partner block reads as erased instead of failing. On MT-2G-128, a read at block
    // 4095 finds no block 4096, so its second half is all 0xFF.
    if (!nand_->Valid(h) || !cfg_.part.Holds(h.block)) {
      std::memset(data + half * kHalf, 0xFF, kHalf);
      std::memset(spare + half * (kSpare / 2), 0xFF, kSpare / 2);
      continue;
    }
    if (nand_->ReadPage(h, d.data(), sp.data()) != NandResult::Ok) return false;
    std::memcpy(data + half * kHalf, d.data(), kHalf);
    std::memcpy(spare + half * (kSpare / 2), sp.data(), kSpare / 2);
  }
  return true;
}

// Programs from sector 0: 8192 bytes are 16 sectors, 4096 bytes are 8. On 4 KB parts a 4096-byte
// write touches only the first block of the pair.
NandResult K480Firmware::WirePageWrite(const NandAddress& at, const uint8_t* data, uint32_t bytes, const uint8_t* spare) {
  if (cfg_.part.pageBytes != kHalf) return nand_->ProgramSectors(at, 0, bytes / 512, data, spare);
  for (uint32_t half = 0; half * kHalf < bytes; ++half) {
    const NandAddress h{at.ce, at.block + half, at.page};
    // Unlike the read, a missing partner block fails the write. The first half has been programmed
    // by then and is not undone.
    if (!nand_->Valid(h) || !cfg_.part.Holds(h.block)) return NandResult::Fail;
    if (nand_->ProgramSectors(h, 0, kHalf / 512, data + half * kHalf, spare + half * (kSpare / 2)) != NandResult::Ok)
      return NandResult::Fail;
  }
  return NandResult::Ok;
}

// Returns true once the command is answered here, with any refusal in reply.status, and false when
// this firmware does not take it.
bool K480Firmware::Handle(const Command& cmd, Reply& reply) {
  const CommandBlock& c = cmd.cdb;
  // Held for the whole command. The mutex is not recursive, so nothing called from here may use
  // the public accessors that lock it, such as BootResult or Booted.
  std::lock_guard<std::mutex> lk(mu_);
  ++commands_;
  if (c[0] != 0xFF) {
    switch (c[0]) {
      case SCSI_READ_CAPACITY10:
      case SCSI_READ10:
      case SCSI_WRITE10:
        reply.status = Disk(cmd);
        return true;
      case SCSI_INQUIRY:
        // 125 is 89 + 36, the end of the INQUIRY bytes copied from the CIS below.
        if (mode_ != Mode::Flash || boot_.cis.size() < 125) return false;
        {
          uint8_t q[96] = {};
          std::memcpy(q, boot_.cis.data() + 89, 36);
          // The additional length counts the bytes after byte 4: 96 - 5 = 91.
          q[4] = 91;
          // The copy is bounded by the host's buffer, the allocation length in the command and the
          // 96 bytes built here.
          if (cmd.data && cmd.direction == DATA_IN) std::memcpy(cmd.data, q, std::min<uint32_t>(cmd.length, std::min<uint32_t>(c[4], 96)));
        }
        return true;
      default:
        return false;
    }
  }
  const bool mp = mode_ == Mode::Mp;
  switch (c[1]) {
    case 0x03:  // flash ID table
      if (c[2] != 0x68) return false;
      if (cmd.direction != DATA_IN || !cmd.data) {
        reply.status = Fail(5, 0x24);
        return true;
      }
      {
        uint8_t t[512];
        std::memset(t, 0xFF, sizeof t);
        for (uint32_t ce = 0; ce < nand_->Geometry().ceCount; ++ce) {
          // Each CE has an 18-byte entry: a zero, then the eight ID bytes. Byte 2 of the entry is
          // ID byte 1, which is replaced by the CE's current device code so that a fuse rewrite
          // shows up.
          t[18 * ce] = 0x00;
          std::memcpy(t + 18 * ce + 1, cfg_.part.id, 8);
          t[18 * ce + 2] = deviceCode_[ce];
        }
        // The marker falls between the ID of CE 2 (bytes 36 to 44) and the entry of CE 3 (from
        // byte 54), so it overwrites neither.
        t[48] = 0x55;
        t[49] = 0xAA;
        std::memcpy(cmd.data, t, std::min<uint32_t>(cmd.length, 512));
      }
      return true;
    case 0x06: {  // mask ROM, 256-byte units
      uint8_t page[512];
      // The unit is 256 bytes but 512 are returned, so neighbouring units overlap by half; the
      // index wraps round at the end of the ROM.
      for (uint32_t i = 0; i < 512; ++i) page[i] = rom_[(size_t(c[3]) * 256 + i) % rom_.size()];
      if (cmd.data && cmd.direction == DATA_IN) std::memcpy(cmd.data, page, std::min<uint32_t>(cmd.length, 512));
      return true;
    }
    case 0x1D:  // reset: RAM code lost, the controller starts from the flash
      ramCode_.clear();
      vendor_ = false;
      Boot();
      return true;
    case 0x50:
      // Only a chunk of the exact size is taken; a refused download leaves the earlier RAM code in
      // place.
      if (cmd.direction != DATA_OUT || cmd.length != K480_CODE_CHUNK || !cmd.data) {
        reply.status = Fail(5, 0x24);
        return true;
      }
      ramCode_.assign(cmd.data, cmd.data + K480_CODE_CHUNK);
      return true;
    case 0x2D:
      // With code in RAM this command starts it. With none it changes nothing and succeeds only if
      // the controller is already running from the flash.
      if (!ramCode_.empty()) {
        if (!K480MpCodeValid(ramCode_.data())) {
          reply.status = Fail(4, 0x44);  // the code refuses to start
          return true;
        }
        // Leaving Flash mode also makes Disk report no medium until the controller boots again.
        mode_ = Mode::Mp;
        // Kept because the form decides whether FF 2E and FF 71 are answered and how strictly FF
        // 28 parameters are checked.
        mpForm_ = uint8_t(K480MpCodeForm(ramCode_.data()));
        return true;
      }
      if (mode_ != Mode::Flash) reply.status = Fail(2, 0x04);
      return true;
    case 0x2B:
    case 0x2C:
      vendor_ = c[1] == 0x2C;
      return true;
    case 0x2E:  // the relink form's MP code confirms vendor mode
      if (!mp || mpForm_ != uint8_t(K480CodeForm::Relink)) return false;
      return true;
    case 0x70:
    case 0x72:
    case 0x73:
    case 0x74:
    case 0x75:
    case 0x76:
      // FT code is used where it was loaded, without FF 2D, so it is checked again on every
      // command. The size test comes first so that the validity check gets a whole chunk.
      if (ramCode_.size() != K480_CODE_CHUNK || !K480FtCodeValid(ramCode_.data())) return false;
      reply.status = Ft(cmd);
      return true;
    case 0x71:
      // FF 71 has two meanings. Valid FT code in RAM is tried first and takes it as the flash
      // clock; otherwise the running MP code may take it as wiring.
      if (ramCode_.size() == K480_CODE_CHUNK && K480FtCodeValid(ramCode_.data())) {
        reply.status = Ft(cmd);
        return true;
      }
      // The interleave wiring of the relink and interleave forms' MP code.
      if (!mp || (mpForm_ != uint8_t(K480CodeForm::Relink) && mpForm_ != uint8_t(K480CodeForm::Interleave)))
        return false;
      std::memcpy(ft_.interleave, &c.b[2], 3);
      ft_.interleaveSet = true;
      return true;
    case 0x24:
    case 0x30:
      reply.status = mp ? PageWrite(cmd) : Fail(5, 0x20);
      return true;
    case 0x25:
    case 0x31:
      reply.status = mp ? PageRead(cmd) : Fail(5, 0x20);
      return true;
    case 0x26:
      reply.status = mp ? EraseCmd(cmd) : Fail(5, 0x20);
      return true;
    case 0x28:
      reply.status = mp ? ScanErase(cmd) : Fail(5, 0x20);
      return true;
    default:
      return false;
  }
}

Status K480Firmware::PageRead(const Command& cmd) {
  const CommandBlock& c = cmd.cdb;
  const bool large = c[1] == 0x31;
  // The command form must match the part: FF 31 with 0x81 on large-page-form flash, FF 25 with
  // 0x01 on the others.
  if (large != cfg_.part.largePageForm || c[2] != (large ? 0x81 : 0x01)) return Fail(5, 0x24);
  if (cmd.direction != DATA_IN || cmd.length < kWire || !cmd.data) return Fail(5, 0x24);
  NandAddress at;
  if (!Locate(qel::GetBE32(&c.b[3]), &at)) return Fail(5, 0x21);
  // A read returns data first and spare after it; PageWrite expects the spare first.
  if (!WirePageRead(at, cmd.data, cmd.data + kData)) return Fail(3, 0x11);
  // Undoes the scrambling of a page written in vendor mode. A page written with it off comes out
  // scrambled here, so both transfers need the same setting. The spare is left as it is.
  if (vendor_) Scramble(cmd.data, kData);
  return Status::Good;
}

Status K480Firmware::PageWrite(const Command& cmd) {
  const CommandBlock& c = cmd.cdb;
  const bool large = c[1] == 0x30;
  if (large != cfg_.part.largePageForm) return Fail(5, 0x24);
  // A short write carries the spare and 4096 data bytes, 5120 in all, instead of 9216.
  const bool half = cmd.length == kSpare + kHalf;
  if (cmd.direction != DATA_OUT || !cmd.data || (!half && cmd.length != kWire)) return Fail(5, 0x24);
  // The large form tells the two lengths apart in byte 2; the other form uses 0x01 for both.
  if (large && c[2] != (half ? 0x01 : 0x81)) return Fail(5, 0x24);
  if (!large && c[2] != 0x01) return Fail(5, 0x24);
  NandAddress at;
  if (!Locate(qel::GetBE32(&c.b[3]), &at)) return Fail(5, 0x21);
  const uint32_t bytes = half ? kHalf : kData;
  // The data is copied so that scrambling does not alter the caller's buffer.
  std::vector<uint8_t> data(cmd.data + kSpare, cmd.data + kSpare + bytes);
  if (vendor_) Scramble(data.data(), bytes);
  if (WirePageWrite(at, data.data(), bytes, cmd.data) != NandResult::Ok) return Fail(3, 0x0C);
  return Status::Good;
}

Status K480Firmware::EraseCmd(const Command& cmd) {
  NandAddress at;
  if (!Locate(qel::GetBE32(&cmd.cdb.b[3]), &at)) return Fail(5, 0x21);
  // An erased block no longer holds FT copy data, so FF 73 of the standard FT build must go back
  // to read mode 0 for it.
  ftCopyTargets_.erase({at.ce, at.block});
  return nand_->EraseBlock(at.ce, at.block) == NandResult::Ok ? Status::Good : Fail(3, 0x0C);
}

bool K480Firmware::ScanParametersFit(const uint8_t* p) const {
  // The relink and interleave builds of the MP code drive the flash with
  // the timing bytes of its row; a block of another row is refused.
  const K480CodeForm form = K480CodeForm(mpForm_);
  if (form != K480CodeForm::Relink && form != K480CodeForm::Interleave) return true;
  const uint8_t maker = cfg_.part.id[0];
  const bool intelMicron = maker == 0x89 || maker == 0x2C;
  const bool hynixSt = maker == 0xAD || maker == 0x20;
  const uint32_t pageCode = cfg_.part.pageBytes / 512;
  const uint32_t pages = cfg_.part.pagesPerBlock;
  const bool erase = p[0] == 0;
  // Compares chosen parameter bytes with their expected values, cut to eight bits; pages - 1
  // always fits, as 256 pages give 255.
  auto expect = [&](const std::initializer_list<std::pair<int, uint32_t>>& bytes) {
    for (const auto& [at, v] : bytes)
      if (p[at] != uint8_t(v)) return false;
    return true;
  };
  if (form == K480CodeForm::Relink) {
    const bool wideMaker = intelMicron || hynixSt;
    // Byte 13 depends on maker and page size: for the wide makers 16 with 4 KB pages (pageCode 8)
    // and 32 with 8 KB pages (pageCode 16), for the others 0.
    if (erase) return expect({{6, 3}, {9, 0}, {11, 1}, {12, 0xFF}, {13, wideMaker ? (pageCode == 8 ? 16 : 32) : 0},
                              {14, pages - 1}});
    // 2 is also the re-scan after an erase, which always takes the row's
    // page-size byte.
    if (p[0] == 1 && wideMaker) return false;
    return expect({{6, 2}, {9, 0}, {11, 1}, {12, 0xFF}, {13, p[0] == 2 ? pageCode / 2 : 0}, {14, pages - 1}});
  }
  const bool samsung = maker == 0xEC || maker == 0xC8;
  // Without its own wiring byte the controller scans as it was wired by FF 71.
  const bool ownWiring = hynixSt || samsung;
  // Makers without a wiring byte of their own need FF 71 first, since its first byte is the value
  // expected in byte 6 below.
  if (!ownWiring && !ft_.interleaveSet) return false;
  const uint32_t wiring = ft_.interleave[0];
  if (erase) return expect({{6, ownWiring ? 3 : wiring}, {9, pageCode == 8 ? 16 : 32}, {11, 1}, {12, 0xFF}, {13, 0},
                            {14, pages - 1}});
  return p[0] == 2 && expect({{6, ownWiring ? 2 : wiring}, {9, 0}, {11, 0xFF}, {12, 0xFF},
                              {13, pageCode == 16 ? 8 : 4}, {14, 0xFF}});
}

// Scans or erases up to 256 blocks from `first`, chosen by a bitmap at offset 1024, lowest bit
// first. Block first + 10 is bit 2 of byte 1, both in the list and in the result. A block that
// fails does not fail the command; its result bit just stays 0.
Status K480Firmware::ScanErase(const Command& cmd) {
  if (cmd.direction != DATA_OUT || cmd.length != 2048 || !cmd.data) return Fail(5, 0x24);
  const uint8_t* p = cmd.data;
  // 1 and 2 scan (2: the forms that take the flash's own bad-block marks),
  // 0 erases.
  const bool scan = p[0] == 1 || p[0] == 2;
  const uint32_t ce = p[1], n = qel::GetBE16(p + 2), first = qel::GetBE16(p + 4);
  // 256 does not fit in a byte, so such parts are named by 0xFE; 192 pages are 0xC0.
  const uint8_t pagesByte = cfg_.part.pagesPerBlock >= 256 ? 0xFE : uint8_t(cfg_.part.pagesPerBlock);
  if (n == 0 || n > 256 || p[0] > 2 || p[15] != pagesByte) return Fail(5, 0x26);
  if (!ScanParametersFit(p)) return Fail(5, 0x26);
  // The plain scan takes its run whole: a block list of whole bytes of
  // 0xFF, up to the byte the run ends in.
  if (p[0] == 1)
    for (uint32_t i = 0; i < (n + 7) / 8; ++i)
      if (p[1024 + i] != 0xFF) return Fail(5, 0x26);
  // An erase list is whole bytes of the map: the blocks of a run that ends
  // inside a byte are not in it.
  if (p[0] == 0)
    for (uint32_t k = n / 8 * 8; k < n; ++k)
      if (p[1024 + k / 8] >> (k % 8) & 1) return Fail(5, 0x26);
  uint8_t* result = drive_.Ram(kScanResultRam);
  // Cleared first, so results of an earlier run cannot pass for blocks that are unlisted or fail
  // now.
  std::memset(result, 0, 512);
  std::vector<uint8_t> data(kData), spare(kSpare);
  for (uint32_t k = 0; k < n; ++k) {
    if (!(p[1024 + k / 8] >> (k % 8) & 1)) continue;
    const uint32_t b = first + k;
    bool good = false;
    if (ce < nand_->Geometry().ceCount && cfg_.part.Holds(b)) {
      // A scan calls a block good if it has no factory mark and its page 0 can be read.
      if (scan) good = !nand_->IsFactoryBad(ce, b) && nand_->ReadPage({ce, b, 0}, data.data(), spare.data()) == NandResult::Ok;
      else good = nand_->EraseBlock(ce, b) == NandResult::Ok;
    }
    if (good) result[k / 8] = uint8_t(result[k / 8] | (1u << (k % 8)));
  }
  return Status::Good;
}

// Runs one FT command. The address is decoded up front but tested in each case, because the clock
// and fuse commands do not use it. FT transfers put data before spare in both directions and are
// not scrambled, whatever vendor mode says.
Status K480Firmware::Ft(const Command& cmd) {
  const CommandBlock& c = cmd.cdb;
  const uint32_t pages = cfg_.part.pagesPerBlock;
  NandAddress at;
  const bool located = Locate(qel::GetBE32(&c.b[3]), &at);
  auto selfTestPage = [&](uint32_t p, uint32_t* k) {
    // The pages of the controller's MLC sequence and the offset of their zeros.
    if (p == 0) return *k = 0, true;
    // Both sequences yield 64 pages with offsets 0 to 63. On 192-page flash, page 2 gives 1 and
    // page 188 gives 63, while page 191 is left out; otherwise page 1 gives 1 and page 125 gives
    // 63.
    if (pages == 192) return (p % 3 == 2 && p + 1 < pages) ? (*k = (p + 1) / 3, true) : false;
    return ((p & 1) && p <= 125) ? (*k = (p + 1) / 2, true) : false;
  };
  std::vector<uint8_t> wire(kWire);
  // The page commands name the block's page count in byte 11 and a program
  // or read mode in bytes 2 and 10; the FT code takes only the modes its
  // build knows. The standard build reads a page the copy wrote in mode 1
  // and every other page in mode 0; the 192-page build has one read mode.
  const bool d3Code = K480FtCodeForm(ramCode_.data()) == K480CodeForm::D3;
  const bool pageCommand = c[1] == 0x72 || c[1] == 0x73 || c[1] == 0x75;
  // Here the count is simply cut to eight bits, so a 256-page part is named by 0, not by the 0xFE
  // that the batch scan uses.
  if (pageCommand && c[11] != uint8_t(pages)) return Fail(5, 0x24);
  if (c[1] == 0x72) {
    static constexpr uint8_t kStandardModes[3][2] = {{0, 0}, {1, 125}, {1, 127}};
    static constexpr uint8_t kD3Modes[3][2] = {{0, 0}, {1, 0}, {0, 125}};
    const auto& modes = d3Code ? kD3Modes : kStandardModes;
    bool known = false;
    // The two bytes must match as a pair: 1 with 0 is known to the 192-page build but refused by
    // the standard one.
    for (const auto& m : modes) known = known || (c[2] == m[0] && c[10] == m[1]);
    if (!known) return Fail(5, 0x24);
  }
  if (c[1] == 0x73) {
    const bool copied = located && ftCopyTargets_.count({at.ce, at.block}) != 0;
    const uint8_t mode = d3Code ? 0 : (copied ? 1 : 0);
    if (c[2] != mode || c[10] != 0) return Fail(5, 0x24);
  }
  if (c[1] == 0x75 && (c[2] != 0 || c[10] != 0)) return Fail(5, 0x24);
  switch (c[1]) {
    case 0x71:
      ft_.clockSet = true;
      return Status::Good;
    case 0x70:
      if (c[2] >= nand_->Geometry().ceCount) return Fail(5, 0x24);
      // Only the reported ID changes; the part's ranges and page layout stay as configured.
      deviceCode_[c[2]] = c[3];
      ++ft_.fuseRewrites;
      return Status::Good;
    case 0x72:
      if (!located || cmd.direction != DATA_OUT || cmd.length != kWire || !cmd.data) return Fail(5, 0x24);
      return WirePageWrite(at, cmd.data, kData, cmd.data + kData) == NandResult::Ok ? Status::Good : Fail(3, 0x0C);
    case 0x73:
      if (!located || cmd.direction != DATA_IN || cmd.length < kWire || !cmd.data) return Fail(5, 0x24);
      return WirePageRead(at, cmd.data, cmd.data + kData) ? Status::Good : Fail(3, 0x11);
    case 0x74:
      if (!located) return Fail(5, 0x21);
      for (uint32_t p = 0; p < pages; ++p) {
        uint32_t k = 0;
        if (!selfTestPage(p, &k)) continue;
        std::memset(wire.data(), 0xFF, kWire);
        // Every 64th byte from offset k is zero, data and spare alike. As k differs for each page
        // of the sequence, the pattern tells which page was written.
        for (uint32_t i = k; i < kWire; i += 64) wire[i] = 0;
        if (WirePageWrite({at.ce, at.block, p}, wire.data(), kData, wire.data() + kData) != NandResult::Ok)
          return Fail(3, 0x0C);
      }
      return Status::Good;
    case 0x75: {
      NandAddress to;
      const uint32_t low = uint32_t(c[7]) << 16 | uint32_t(c[8]) << 8 | c[9];
      // The destination gives only 24 address bits and takes the source's CE, so a copy stays
      // within one CE.
      if (!located || !Locate(at.ce << 24 | low, &to)) return Fail(5, 0x21);
      // A copy-back of the whole block; on 192-page flash the word lines
      // move on by 60 (page 3k - 1 lands on page 3(k + 60) - 1).
      auto lower = [](uint32_t k) { return k == 0 ? 0u : 3 * k - 1; };
      for (uint32_t p = 0; p < pages; ++p) {
        uint32_t dest = p;
        if (pages == 192) {
          // 64 marks a page to skip: those outside the sequence, and page 191, where (191 + 1) / 3
          // is 64.
          const uint32_t k = p == 0 ? 0 : (p % 3 == 2 ? (p + 1) / 3 : 64);
          if (k >= 64) continue;
          // The move wraps at 64: page 0 (k = 0) lands on page 179, page 11 (k = 4) on page 0 and
          // page 14 (k = 5) on page 2.
          dest = lower((k + 60) % 64);
        }
        if (!WirePageRead({at.ce, at.block, p}, wire.data(), wire.data() + kData)) return Fail(3, 0x11);
        if (WirePageWrite({to.ce, to.block, dest}, wire.data(), kData, wire.data() + kData) != NandResult::Ok)
          return Fail(3, 0x0C);
      }
      // Recorded only once the whole copy has succeeded, because FF 73 picks the read mode it
      // demands from this set.
      ftCopyTargets_.insert({to.ce, to.block});
      return Status::Good;
    }
    case 0x76: {
      if (cmd.direction != DATA_IN || cmd.length < 1 || !cmd.data) return Fail(5, 0x24);
      if (located) ftCopyTargets_.erase({at.ce, at.block});
      const bool ok = located && nand_->EraseBlock(at.ce, at.block) == NandResult::Ok;
      // The outcome goes into the data byte, 0 for success and 1 for failure. An address outside
      // the flash also gives 1, with good status.
      cmd.data[0] = ok ? 0 : 1;
      return Status::Good;
    }
    default:
      return Fail(5, 0x20);
  }
}

Status K480Firmware::Disk(const Command& cmd) {
  const CommandBlock& c = cmd.cdb;
  if (mode_ != Mode::Flash || !boot_.booted) return Fail(2, 0x3A);  // no medium until booted
  if (c[0] == SCSI_READ_CAPACITY10) {
    uint8_t r[8];
    // READ CAPACITY reports the address of the last sector, not the number of sectors.
    qel::PutBE32(r, boot_.capacity - 1);
    qel::PutBE32(r + 4, 512);
    if (cmd.data && cmd.direction == DATA_IN) std::memcpy(cmd.data, r, std::min<uint32_t>(cmd.length, 8));
    return Status::Good;
  }
  const uint32_t lba = qel::GetBE32(&c.b[2]), count = qel::GetBE16(&c.b[7]);
  const bool read = c[0] == SCSI_READ10;
  // A count of zero moves no data, so its direction is not checked.
  if (uint64_t(count) * 512 > cmd.length || (count && cmd.direction != (read ? DATA_IN : DATA_OUT)))
    return Fail(5, 0x24);
  // The sum is taken in 64 bits, so an address near 0xFFFFFFFF cannot wrap round and pass.
  if (uint64_t(lba) + count > boot_.capacity) return Fail(5, 0x21);
  // Sector data lives in the drive's sector store; reads and writes here do not go through the
  // NAND pages.
  if (read) return drive_.Sectors().Read(lba, count, cmd.data) ? Status::Good : Fail(3, 0x11);
  if (drive_.WriteProtected()) return Fail(7, 0x27);
  return drive_.Sectors().Write(lba, count, cmd.data) ? Status::Good : Fail(3, 0x0C);
}

// Takes the block number directly, without Locate or plane pairing, so on 4 KB parts this is the
// NAND page of one block alone.
bool K480Firmware::RawPage(uint32_t ce, uint32_t block, uint32_t page, std::vector<uint8_t>* data,
                           std::vector<uint8_t>* spare) {
  data->assign(kData, 0);
  spare->assign(kSpare, 0);
  return nand_->ReadPage({ce, block, page}, data->data(), spare->data()) == NandResult::Ok;
}

// Both buffers are sized and zeroed first, so an address that Locate refuses returns false with
// zeros in them.
bool K480Firmware::PageAt(uint32_t pageAddress, std::vector<uint8_t>* data, std::vector<uint8_t>* spare) {
  std::lock_guard<std::mutex> lk(mu_);
  data->assign(kData, 0);
  spare->assign(kSpare, 0);
  NandAddress at;
  return Locate(pageAddress, &at) && WirePageRead(at, data->data(), spare->data());
}

K480BootResult K480Firmware::BootResult() const {
  // The result is copied under the lock, so the caller's copy does not change when a later command
  // boots again.
  std::lock_guard<std::mutex> lk(mu_);
  return boot_;
}

bool K480Firmware::Booted() const {
  std::lock_guard<std::mutex> lk(mu_);
  return boot_.booted;
}

bool K480Firmware::RunningMpCode() const {
  std::lock_guard<std::mutex> lk(mu_);
  return mode_ == Mode::Mp;
}

K480FtState K480Firmware::FtState() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ft_;
}

std::vector<uint8_t> K480Firmware::FlashId(uint32_t ce) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<uint8_t> id(cfg_.part.id, cfg_.part.id + 8);
  // The mask keeps the index within the eight entries; CE 9 reads the code of CE 1.
  id[1] = deviceCode_[ce & 7];
  return id;
}

uint64_t K480Firmware::CommandCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return commands_;
}

bool K480Firmware::VendorMode() const {
  std::lock_guard<std::mutex> lk(mu_);
  return vendor_;
}

// Takes the lock itself because Boot runs with mu_ held, as it does for the reset in Handle.
void K480Firmware::PowerOn() {
  std::lock_guard<std::mutex> lk(mu_);
  ramCode_.clear();
  vendor_ = false;
  Boot();
}

// Boots before the handler is added, so commands reach a controller that has already tried its
// flash. The firmware keeps a reference to the drive, which must outlive it.
std::shared_ptr<K480Firmware> InstallK480Firmware(DutDevice& drive, const K480Config& cfg) {
  auto fw = std::make_shared<K480Firmware>(drive, cfg);
  fw->PowerOn();
  drive.AddHandler(fw);
  return fw;
}

int RegisterK480Firmware() {
  return RegisterFirmware(0xB0, 0xB8, [](DutDevice& d) {
    K480Config c;
    c.chipCode = d.ChipCode();
    const uint64_t sectors = d.Config().capacitySectors;
    // The largest part count that stays within the drive's stated size.
    const char* name = sectors >= (16ull << 21) ? "TH58-8G" : sectors >= (4ull << 21) ? "TH58-4G" : "TH58-2G";
    c.part = *FindK480FlashPart(name);
    // These three parts have 128 pages of 8 KB in a block, which is 1 MiB or 2048 sectors.
    const uint64_t perCe = uint64_t(c.part.Blocks()) * 2048;
    // Rounds down, with at least one CE: 32 GiB is 67108864 sectors, and 67108864 / (8296 * 2048)
    // gives 3.
    c.ceCount = uint32_t(std::clamp<uint64_t>(sectors / perCe, 1, 8));
    c.seed = d.Config().seed ? d.Config().seed : 7;
    InstallK480Firmware(d, c);
  });
}

}  // namespace sim

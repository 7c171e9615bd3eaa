#pragma once
// One block of a clean layout made to refuse every program, against the same
// block factory-bad from the start: the refusing drive ends with its code and
// line, the control drive is produced, and no produced drive holds a block
// that refused a program. Shared by the tables of each old-generation form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bytebus_rig.h"
#include "controllers/k430_byte.h"
#include "controllers/k430_parallel.h"
#include "controllers/old_gen_flow.h"
#include "parallel_rig.h"
#include "sim/bytebus_sysarea.h"

namespace refusal_test {

// Where the block of a row lies in the clean layout.
enum class Role { Block0, Sysboot, Info, Spare, FatPage, FatTable, WTable, Backup, Data };

struct Row {
  const char* name;
  Role role;
  unsigned logical;  // Data: the logical block of the clean map
  uint8_t code;      // 0: the drive is produced
  // The line the refusal leaves, printf-style with the block it names (a
  // data pair's first block); null: no error line at all.
  const char* line;
};

// What one Format left.
struct Outcome {
  int result = -1;
  uint8_t code = 0;
  std::string log;
  bool booted = false;
  sim::SysAreaMap map;
  qel::WTableLayout layout;
  uint32_t backupBlock = 0xFFFFFFFFu;  // a block number, or none
};

// Formats a fresh drive of the family with `bad` factory-bad blocks and
// `refusing` (when not NO_BLOCK) refusing every program.
using RunFormat = std::function<Outcome(const std::vector<uint32_t>& bad, uint16_t refusing)>;

inline uint16_t BlockOf(const Outcome& clean, const Row& row) {
  const qel::WTableLayout& L = clean.layout;
  switch (row.role) {
    case Role::Sysboot: return L.sysbootBlock;
    case Role::Info: return L.infoBlock;
    case Role::Spare: return L.spareBlock;
    case Role::Block0: return 0;
    // FAT block 0 is often block 0, which has its own row.
    case Role::FatPage: return L.fatBlocks[2];
    case Role::FatTable: return L.fatTableBlock;
    case Role::WTable: return L.tableBlocks.empty() ? qel::NO_BLOCK : L.tableBlocks[0];
    case Role::Backup: return uint16_t(clean.backupBlock);
    case Role::Data:
      return row.logical < clean.map.logicalToPhysical.size() ? clean.map.logicalToPhysical[row.logical]
                                                               : qel::NO_BLOCK;
  }
  return qel::NO_BLOCK;
}

// A produced drive boots and holds none of `refused`: not in its data map,
// not among the blocks its firmware keeps, not its BACKUP block.
inline void ExpectHoldsNone(const Outcome& o, uint16_t refused) {
  ASSERT_TRUE(o.booted) << o.log;
  const std::vector<uint16_t>& l2p = o.map.logicalToPhysical;
  EXPECT_EQ(std::count(l2p.begin(), l2p.end(), refused), 0) << "block " << refused << " mapped";
  const std::vector<uint16_t>& sys = o.map.systemBlocks;
  EXPECT_EQ(std::count(sys.begin(), sys.end(), refused), 0) << "block " << refused << " kept by the firmware";
  EXPECT_NE(o.backupBlock, uint32_t(refused));
}

inline void ExpectRefusals(const std::vector<Row>& rows, const RunFormat& run) {
  const Outcome clean = run({}, qel::NO_BLOCK);
  ASSERT_EQ(clean.result, 1) << clean.log;
  ASSERT_TRUE(clean.booted) << clean.log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint16_t b = BlockOf(clean, row);
    ASSERT_NE(b, qel::NO_BLOCK);
    SCOPED_TRACE("block " + std::to_string(b));
    const Outcome refused = run({}, b);
    EXPECT_EQ(refused.code, row.code) << refused.log;
    EXPECT_EQ(refused.result, row.code ? 0 : 1) << refused.log;
    if (row.line) {
      const uint16_t named =
          row.role == Role::Data ? clean.map.logicalToPhysical[row.logical & ~1u] : b;
      char line[160];
      std::snprintf(line, sizeof line, row.line, unsigned(named));
      EXPECT_NE(refused.log.find(line), std::string::npos) << line << "\n" << refused.log;
    } else {
      EXPECT_EQ(refused.log.find("### "), std::string::npos) << refused.log;
    }
    if (refused.result == 1) ExpectHoldsNone(refused, b);
    // The same block bad from the start: the family produces without it.
    const Outcome control = run({b}, qel::NO_BLOCK);
    EXPECT_EQ(control.result, 1) << control.log;
    EXPECT_EQ(control.code, 0);
    ExpectHoldsNone(control, b);
  }
}

// The lines a class logs for each page of its area that does not take.
struct Lines {
  const char* sysboot;
  const char* info;
  const char* spare;  // the Spare or Relink page
  const char* fat;
  const char* fatTable;
  const char* wtable;
  const char* data;  // null: the class logs no line for a failed write
  const char* backup = "\t### Err: BACKUP block write failed.\r\n";
  // Block 0: on the byte bus the CE check's verify finds it and leaves it
  // out of the map before the area is laid; on the two-chip bus, which has
  // no such check, it holds the first FAT page.
  uint8_t block0Code = 0;
  const char* block0 = "### Err:Flash CE-0: Block=0x0000 found error while verifying flash(FF!001).";
};
constexpr const char* kDataLine = "\t### Write Error: data block 0x%04X\r\n";

// Every written block of a clean area: each system page that does not take
// fails the drive with 25; the BACKUP block's leaves a drive without one; a
// data pair's mark (pair 0 and logical block `otherData`, the first block of
// the last pair of the first table on the byte bus, its second on the
// two-chip bus) fails the drive with 25.
inline std::vector<Row> FormRows(const Lines& l, unsigned otherData) {
  return {
      {"block 0", Role::Block0, 0, l.block0Code, l.block0},
      {"SYSBOOT page", Role::Sysboot, 0, 25, l.sysboot},
      {"Info page", Role::Info, 0, 25, l.info},
      {"Spare or Relink page", Role::Spare, 0, 25, l.spare},
      {"second FAT page", Role::FatPage, 0, 25, l.fat},
      {"FAT-Table page", Role::FatTable, 0, 25, l.fatTable},
      {"first W.Table page", Role::WTable, 0, 25, l.wtable},
      {"BACKUP block", Role::Backup, 0, 0, l.backup},
      {"mark of data pair 0", Role::Data, 0, 25, l.data},
      {"mark of the first table's last data pair", Role::Data, otherData, 25, l.data},
  };
}

// The outcome of a Format on a rig of either bus.
template <typename Rig, typename Drive>
Outcome Capture(Rig& r, Drive& d, std::string& log, uint32_t sectorsPerBlock) {
  Outcome o;
  o.result = d.Format();
  o.code = d.errorCode;
  o.log = log;
  o.booted = r.fw->Booted();
  if (o.booted) o.map = r.fw->BootMap();
  o.layout = d.Layout();
  if (d.backupBlock >= 0) o.backupBlock = uint32_t(d.backupBlock) / sectorsPerBlock;
  return o;
}

// A byte-bus drive of one CE of 1024 blocks (K430Byte for the secure chips).
inline RunFormat ByteBusRun(uint8_t chip) {
  return [chip](const std::vector<uint32_t>& bad, uint16_t refusing) {
    bytebus_test::DefaultSettings();
    bytebus_test::Geometry g = {"", chip, 1, 1024, 0xF1, bad};
    bytebus_test::ByteBusRig r(g);
    if (refusing != qel::NO_BLOCK) r.fw->Flash().Nand().InjectProgramFail(0, refusing);
    std::unique_ptr<qel::COldGenByteDrive> d;
    if (chip >= 0x90 && chip <= 0x95)
      d = std::make_unique<CK430Byte>(r.handle);
    else
      d = bytebus_test::MakeDrive(chip, r.handle);
    std::string log;
    d->logText = &log;
    return Capture(r, *d, log, g.pages * 4);
  };
}

// A two-chip drive of one chip-enable pair of 1024 blocks a chip (chip A
// blocks 0-1023, chip B 1024-2047).
inline RunFormat ParallelRun(uint8_t chip) {
  return [chip](const std::vector<uint32_t>& bad, uint16_t refusing) {
    bytebus_test::DefaultSettings();
    const parallel_test::PairGeometry g = {"", chip, 1, 1024, 0xF1, bad};
    parallel_test::ParallelRig r(g);
    if (!r.fw) return Outcome();
    if (refusing != qel::NO_BLOCK) r.Nand().InjectProgramFail(refusing / g.blocks, refusing % g.blocks);
    std::unique_ptr<qel::COldGenParallelDrive> d;
    if (chip >= 0x90 && chip <= 0x95)
      d = std::make_unique<CK430ParallelByte>(r.handle);
    else
      d = parallel_test::MakeParallelDrive(chip, r.handle);
    std::string log;
    d->logText = &log;
    return Capture(r, *d, log, g.pages * 4);
  };
}

}  // namespace refusal_test

#pragma once
// Partial-block pairing of the J90 4X and 5X controllers. They use flash in
// groups of four consecutive blocks (blocks 4g..4g+3 form group g); a unit is
// four good blocks. Groups with all four good are used whole. Groups with one
// to three good blocks are combined so that their good blocks make complete
// units, each combination recorded in a 4-byte link entry the firmware reads.
// The pool keeps what the pairing produced (link entries, whole groups, single
// blocks) and hands it out to the system-area writer.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qel::j90 {

enum class Variant : uint8_t { K4X, K5X };

// A link entry as it stands on the flash. Byte 0 bit 7 set: two groups of
// two good blocks (B + B); clear: a group of three with one single (C + A).
struct LinkEntry {
  std::array<uint8_t, 4> b{};
  bool operator==(const LinkEntry&) const = default;
};

// The four blocks of an entry's unit, in unit order.
std::array<uint32_t, 4> ExpandLinkEntry(const LinkEntry& e);

// B + B: group g of B class `cls` with a partner of B class `partnerClass`.
LinkEntry PairEntry(uint32_t group, int cls, uint32_t partner, int partnerClass);
// C + A: group g whose bad block is `badBlock` with the single good block
// `single` of group `partner`; `back` marks entries of the 4X back area.
LinkEntry QuarterEntry(uint32_t group, int badBlock, uint32_t partner, int single, bool back);

// Map bytes one classification run covers for a flash-ID entry (4 bytes:
// flags, third ID byte, maker, device), and how many runs the entry gets.
struct RunPlan {
  uint32_t bytes = 0;
  uint32_t runs = 0;
};
RunPlan PlanRuns(Variant v, const uint8_t* entry4);

// What a zone table takes next.
struct Source {
  enum Kind : uint8_t { None, Link, Group } kind = None;
  LinkEntry entry;
  uint32_t group = 0;
};

class PartialBlockPool {
 public:
  // blocksPerChip and chips size the chip ranges of TakeFullGroup.
  PartialBlockPool(Variant v, uint32_t totalBlocks, uint32_t blocksPerChip, uint32_t chips);

  // Classifies and pairs the whole map. The map's last non-zero byte within
  // the flash is held back (cleared in the map) for the system blocks; the two
  // highest of the singles then listed are kept for the information block
  // (HeldLast) and the one before (HeldBefore). False when there are not two.
  bool Classify(uint8_t* goodMap, const uint8_t* flashIds512);

  // The next block from the single list, refilled from the link areas and
  // whole groups when empty; -1 when nothing is left.
  int64_t NextBlock();
  bool Refill();

  // Zone-table sources. 4X: front area, back area, then whole groups from
  // the top. 5X: front area while allowed, then TakeFullGroup by a toggle.
  Source TakeLinkSource(bool frontAllowed);
  // A whole group for a zone-table entry: 4X lowest first, 5X by parity.
  int64_t TakeDirectGroup(uint32_t entryIndex);
  // 5X: lowest group of the chips of a parity (the other parity when they
  // have none left); -1 when no group is left.
  int64_t TakeFullGroup(uint32_t parity);
  // Lowest whole group of the map (4X list pages).
  int64_t TakeLowestGroup();

  uint32_t FullGroups() const { return fullCount_; }
  uint32_t HeldLast() const { return heldLast_; }
  uint32_t HeldBefore() const { return heldBefore_; }
  const std::vector<uint32_t>& Items() const { return items_; }
  void ClearItems() { items_.clear(); }
  // Link entries not handed out, in list order: front area, then back area.
  std::vector<LinkEntry> UnassignedEntries() const;
  size_t FrontLeft() const { return frontEnd_ - frontBegin_; }
  size_t BackLeft() const { return back_.size() - backTaken_; }
  // Everything the pairing made, for inspection.
  const std::vector<LinkEntry>& FrontArea() const { return front_; }
  const std::vector<LinkEntry>& BackArea() const { return back_; }

  // Where the pool's own complaints go (null: nowhere).
  std::function<void(const std::string&)> log;

 private:
  struct ClassMaps {
    std::array<std::array<uint8_t, 128>, 16> map{};
    std::array<uint16_t, 16> count{};
  };
  void Run(const uint8_t* goodMap, uint32_t mapBytes, uint32_t bytes);
  void PairPartialBlocks();
  void QuarterSteps();
  uint32_t PairTwoClasses(int i, int j, bool back);
  uint32_t PairSameClass(int i);
  void SplitRemainingPairs();
  void PairMixedClasses(int k);
  void TopUpDominantClass();
  void PairBackQuarters(int k);
  void ListSingles();
  std::vector<uint16_t> List(int e) const;
  void Put(int e, uint32_t rel);
  void Drop(int e, uint32_t rel);
  void AppendUnit(const std::array<uint32_t, 4>& blocks);
  int64_t TakeGroupAtOrBelow(uint32_t byte);
  int64_t TakeGroupInBytes(uint32_t first, uint32_t last);

  Variant v_;
  uint32_t total_, blocksPerChip_, chips_;
  std::vector<uint8_t> full_;  // bit = group
  uint32_t fullCount_ = 0;
  uint32_t position_ = 0;      // full-map byte of the held-back map byte
  uint32_t bottom_ = 0;        // next full-map byte of TakeLowestGroup
  uint32_t base_ = 0;          // first group of the current run
  uint32_t bytesDone_ = 0;     // map bytes classified so far
  ClassMaps cls_;
  std::vector<LinkEntry> front_;
  size_t frontBegin_ = 0, frontEnd_ = 0;
  std::vector<LinkEntry> back_;  // in the order made; handed out newest first
  size_t backTaken_ = 0;
  std::vector<uint32_t> items_;
  uint32_t heldLast_ = 0, heldBefore_ = 0;
  uint32_t toggle_ = 0;
};

}  // namespace qel::j90

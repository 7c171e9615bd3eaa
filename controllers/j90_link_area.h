#pragma once
// The system area of the J90 4X and 5X controllers, written from a paired
// block pool: per zone a table of 512 units (whole groups or link entries in
// the zone's link slots, the rest on a shared overflow list), a zone
// directory, a list header, the information page, and list pages of the
// whole groups, link entries and single blocks left for the firmware.
// Every page is one 512-byte sector with a 6-byte spare mark.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "controllers/j90_pairing.h"

namespace qel::j90 {

// Units of four blocks the controller is given (its 16-bit arithmetic);
// 0 when the bad blocks leave none.
uint16_t UnitCount4X(uint32_t totalBlocks, uint32_t goodBlocks, bool smallBlock);
uint16_t UnitCount5X(uint32_t totalBlocks, uint32_t goodBlocks);

// A block reference: its sector, 24 bits big-endian, then the XOR of those bytes.
void PutReference(uint8_t* p4, uint32_t sector);

// Link slots of one zone table and where its link area keeps them.
constexpr uint32_t kLinkSlots = 48;
constexpr uint32_t kFirstOverflowPosition = 48;

struct LinkAreaJob {
  Variant variant = Variant::K4X;
  uint8_t chipCode = 0x41;
  uint16_t pagesPerBlock = 32;
  uint8_t lastCe = 0;
  uint8_t param0 = 0;
  uint32_t totalBlocks = 0;
  uint32_t goodBlocks = 0;
  bool smallBlock = true;
  uint8_t id0 = 0;   // [FEATURE_SETTING] ID0 (5X flash-type code)
  uint8_t id13 = 0;  // [FEATURE_SETTING] ID13 (5X, chips 0x53/0x54)
  // One sector: 512 data bytes, then its spare (the first 6 bytes count).
  std::function<bool(uint32_t sector, const uint8_t* sector1024)> writeSector;
  std::function<void(const std::string&)> log;
};

struct LinkAreaResult {
  bool ok = false;
  uint8_t errorCode = 0;
  uint32_t capacitySectors = 0;
  uint16_t unitCount = 0;       // L
  uint8_t zones = 0;
  uint32_t extraPerZone = 0;    // E
  // System blocks (-1: none).
  int64_t s0 = -1, dir = -1, i0 = -1, v = -1, w = -1;
  int64_t r[5] = {-1, -1, -1, -1, -1};
  std::vector<uint32_t> zoneTables;
  std::vector<uint32_t> headerGroups;            // 5X: the eighteen groups
  std::vector<std::array<uint32_t, 4>> units;    // blocks of every unit, zone by zone
  uint32_t overflow = 0;        // link entries on the shared overflow list
  uint32_t unassigned = 0;      // link entries handed to no zone
  uint32_t listedGroups = 0;    // whole groups on the list pages
  uint32_t listedItems = 0;     // single blocks on the list pages
};

LinkAreaResult WriteLinkArea(const LinkAreaJob& job, PartialBlockPool& pool);

}  // namespace qel::j90

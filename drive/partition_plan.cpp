// The arithmetic of the logical-unit layout, kept apart from the commands so
// that every guard against wrapping sizes can be checked on its own.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "drive/card_readback.h"
#include "drive/partition.h"

PartitionPlan PlanPartition(uint8_t chipCode, uint32_t total, uint32_t cdrom, uint32_t secure, uint32_t reserve) {
  PartitionPlan p;
  p.familyB0 = (chipCode & 0xF0) == 0xB0;
  p.cdrom = cdrom;
  if (reserve >= total) {
    p.error = PARTITION_ERR_SIZE;
    return p;
  }
  p.usable = total - reserve;
  if (cdrom >= p.usable) {
    // The CD-ROM unit takes every usable sector and nothing is left for a
    // FAT area. On family 0xB0 that leaves LUN 0 empty, which cannot be
    // built: refused before anything is written.
    p.cdromTakesAll = true;
    if (p.familyB0) {
      p.lun1 = p.usable;
      p.cdromLba = reserve;
      p.error = PARTITION_ERR_SIZE;
    } else {
      p.lun0 = p.usable;
    }
    return p;
  }
  p.disk = p.usable - cdrom;
  p.secureOnLun1 = !p.familyB0 && cdrom > 0;
  if (p.familyB0) {
    p.lun0 = p.disk;
    p.lun1 = cdrom;
  } else if (cdrom > 0) {
    p.lun0 = cdrom;
    p.lun1 = p.disk;
  } else {
    p.lun0 = p.disk;
  }
  p.secure = std::min(secure, p.disk);
  p.publicSize = p.disk - p.secure;
  if (p.publicSize != 0 && p.publicSize < PARTITION_MIN_PUBLIC) {
    // The public area is raised to one cylinder at the secure area's cost;
    // a secure area smaller than that would wrap below zero.
    if (p.secure < PARTITION_MIN_PUBLIC) {
      p.error = PARTITION_ERR_SIZE;
      return p;
    }
    p.publicSize += PARTITION_MIN_PUBLIC;
    p.secure -= PARTITION_MIN_PUBLIC;
    p.adjusted = true;
  }
  if (p.familyB0) {
    p.publicLba = 0;
    p.secureLba = p.publicSize + reserve;
    p.cdromLba = p.disk + reserve;
  } else {
    p.publicLba = p.secureOnLun1 ? p.lun0 : 0;
    p.secureLba = p.publicLba + p.publicSize;
    p.cdromLba = 0;
  }
  return p;
}

TwoDiskPlan PlanTwoDisks(uint32_t total, uint32_t disk2) {
  TwoDiskPlan p;
  if (disk2 > total) {
    p.error = PARTITION_ERR_SIZE;
    return p;
  }
  p.disk2 = disk2;
  p.disk1 = total - disk2;
  if (p.disk1 != 0 && p.disk1 < PARTITION_MIN_PUBLIC) {
    if (p.disk2 < PARTITION_MIN_PUBLIC) {
      p.error = PARTITION_ERR_SIZE;
      return p;
    }
    p.disk1 += PARTITION_MIN_PUBLIC;
    p.disk2 -= PARTITION_MIN_PUBLIC;
    p.adjusted = true;
  }
  return p;
}

void EncodeCisHint(const std::string& hint, uint8_t out[32]) {
  std::memset(out, 0, 32);
  // The length byte holds the hint's length; at most 31 characters follow.
  out[0] = uint8_t(hint.size());
  std::memcpy(out + 1, hint.data(), std::min(hint.size(), CIS_HINT_TEXT));
  for (uint32_t j = 0; j < 32; ++j) out[j] = uint8_t(out[j] + (j * 100 + 128) % 256);
}

std::string DecodeCisHint(const uint8_t in[32]) {
  uint8_t plain[32];
  for (uint32_t j = 0; j < 32; ++j) plain[j] = uint8_t(in[j] - (j * 100 + 128) % 256);
  const size_t n = std::min<size_t>(plain[0], CIS_HINT_TEXT);
  return std::string(reinterpret_cast<const char*>(plain + 1), n);
}

namespace {
std::atomic<BootConfigUpdater> g_bootConfigUpdater{nullptr};
}

void SetBootConfigUpdater(BootConfigUpdater updater) { g_bootConfigUpdater.store(updater); }
BootConfigUpdater GetBootConfigUpdater() {
  const BootConfigUpdater installed = g_bootConfigUpdater.load();
  return installed ? installed : &udisk_UpdateBootConfig;
}

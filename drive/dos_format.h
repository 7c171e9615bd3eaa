#pragma once
// Quick format over SCSI: a master boot record, the boot region, both FATs
// and an empty root directory written straight to a drive (or read back and
// compared), the check of such a volume, and the FAT32 capacity classes the
// low-level formats size their drives to.
#include <cstdint>

#include "drive/scsi_types.h"

// Non-null in verify mode: where the first difference was found.
struct DosFormatVerify {
  uint32_t lba = 0;      // first sector that differed or could not be read
  uint32_t offset = 0;   // byte within that sector
  uint8_t expected = 0;  // what the format would have written there
  uint8_t found = 0;     // what the drive returned
  bool readFailed = false;
};

// capacity 0: READ CAPACITY decides. fat32Preference lowers the FAT32 limit
// to 133,120 sectors. verify null: write; else read back and compare, the
// volume serial number counting as 0 on both sides. 1 / 0.
int udisk_DosFormat(UdiskHandle h, uint32_t capacity, uint32_t startSector, int fat32Preference,
                    DosFormatVerify* verify);

// 1 when the volume at the partition of sector 0 is as udisk_DosFormat (or
// an image of the same shape) leaves it; label12 gets the root's volume
// label (11 characters and a NUL, empty when the root has none).
int udisk_CheckDosFormat(UdiskHandle h, char* label12);

// FAT32 capacity classes under the settings in force ([OEM] FAT32,
// [FEATURE_SETTING] ID47 / ID48). 1 / 0 as the class lookup.
int udisk_GetFat32Layout(uint32_t* capacity, uint32_t* fatSectors, uint16_t* reserved, uint32_t alignment);
// 0 clipped, 1 above the largest class (or ID53 outside 1..3), 2 not applicable.
int udisk_GetClipCapacity(uint32_t* capacity, uint32_t alignment);

// ---- the pure part of the quick format, for callers and tests ----

enum QuickFatKind : uint8_t { QUICK_FAT12 = 12, QUICK_FAT16 = 16, QUICK_FAT32 = 32 };

struct QuickFormatLayout {
  bool valid = false;        // false: the capacity cannot hold such a volume
  QuickFatKind kind = QUICK_FAT16;
  uint8_t partitionType = 0; // 1, 4, 6 or 0x0B
  uint32_t sectorsPerTrack = 0;
  uint32_t heads = 0;
  uint32_t lastCylinder = 0;
  uint32_t volumeSectors = 0;  // partition size T
  uint32_t sectorsPerCluster = 0;
  uint32_t reserved = 0;
  uint32_t fatSectors = 0;
  uint32_t clusters = 0;       // data clusters that fit after the system area
};

constexpr uint32_t QUICK_FORMAT_FAT32_PREFERRED_LIMIT = 133120;
constexpr uint32_t QUICK_FORMAT_FAT32_LIMIT = 0x400000;

QuickFormatLayout ComputeQuickFormatLayout(uint32_t capacity, bool fat32Preference, bool chsMode);
void BuildQuickFormatMbr(const QuickFormatLayout& l, uint8_t* sector512);
// FAT12/16: only boot is filled. FAT32: boot, FSInfo and the third sector.
void BuildQuickFormatBoot(const QuickFormatLayout& l, uint32_t serial, uint8_t* boot, uint8_t* fsInfo,
                          uint8_t* third);
// Byte offset of the volume serial number in the boot sector.
inline uint32_t QuickFormatSerialOffset(const QuickFormatLayout& l) { return l.kind == QUICK_FAT32 ? 0x43 : 0x27; }

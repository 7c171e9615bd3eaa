#pragma once
// The sectors that open a FAT volume image: master boot record, FAT12/16 and
// FAT32 boot sectors, FSInfo, and the numbers they carry.
#include <cstdint>
#include <string>

#include "drive/fat/fat_types.h"

enum FatType : uint32_t { FAT_TYPE_12 = 0, FAT_TYPE_16 = 1, FAT_TYPE_32 = 2, FAT_TYPE_AUTO = 3 };

// Largest cluster counts each FAT type can hold; every FAT driver decides the
// type of a FAT12/16 volume from its cluster count alone.
constexpr uint32_t FAT12_MAX_CLUSTERS = 4084;
constexpr uint32_t FAT16_MAX_CLUSTERS = 65524;

// An MBR with 32 heads and 63 sectors per track needs one whole cylinder.
constexpr uint32_t FAT_MIN_MBR_IMAGE_SECTORS = 2016;

// Layout figures of one volume as its boot sector records them.
struct FatLayout {
  uint32_t sectorsPerCluster = 0;
  uint32_t reserved = 0;
  uint32_t fatSectors = 0;
  uint32_t clusterCount = 0;  // data clusters; 0 = no valid layout
};

// Writes a small boot stub at `at` (offset in the sector as loaded at
// 0000:7C00) that prints the message through the BIOS and halts: the boot
// code of every sector this builder and the quick format make.
void PutFatBootStub(uint8_t* sector, uint32_t at, const char* message);

uint32_t ChsToLba(uint32_t cylinder, uint32_t head, uint32_t sector, uint32_t heads, uint32_t sectorsPerTrack);

// Fills the MBR and returns the partition size (whole cylinders), or 0 when
// not even one cylinder fits. 0xFFFFFFFF sectors records 0xFFFFFFFF.
uint32_t BuildMbr(uint8_t* buffer, bool active, uint32_t sectors, uint32_t sectorsPerTrack, uint32_t heads,
                  FatRandom& random, bool forceActive = false);

uint32_t EstimateClusterCount(uint32_t sectors, uint32_t reserved, uint32_t fatBits, uint32_t sectorsPerCluster);

// The firmware's FAT32 cluster-size rule. tagRule enables the rule keyed on
// the firmware file name; oemFat32 is [OEM] FAT32 = 1.
uint32_t GetFat32SectorsPerCluster(uint32_t sectors, bool tagRule, uint32_t userValue, bool oemFat32 = false,
                                   const std::string& ispCodeName = std::string());

// Sectors per cluster of the FAT12 and FAT16 tables for a volume size.
uint32_t GetFat1216SectorsPerCluster(uint32_t sectors, bool fat16);

struct Fat1216BootArgs {
  uint32_t sectors = 0;
  bool fat16 = false;
  std::string label;
  bool hasMbr = false;
  bool active = false;
  uint32_t sectorsPerTrack = 63;
  uint32_t heads = 32;
  bool align = false;  // reserved-sector alignment in force for this volume
};
// Fills a FAT12/16 boot sector; the returned layout has clusterCount 0 when
// no cluster size gives a cluster count the type can represent.
FatLayout BuildFat1216BootSector(uint8_t* buffer, const Fat1216BootArgs& args, FatRandom& random);

struct Fat32BootArgs {
  uint32_t sectors = 0;
  std::string label;
  bool hasMbr = false;
  bool active = false;
  uint32_t sectorsPerTrack = 63;
  uint32_t heads = 32;
  uint32_t sectorsPerCluster = 8;
  // Aligned layout from the capacity-class table; 0 = none. Used only when
  // its FAT covers the volume's clusters.
  uint32_t layoutReserved = 0;
  uint32_t layoutFatLength = 0;
};
FatLayout BuildFat32BootSector(uint8_t* boot, uint8_t* fsInfo, const Fat32BootArgs& args, FatRandom& random);

// FAT32 capacity classes (three rows of six, two variants; alignment 128
// selects the second).
struct Fat32Class {
  uint32_t capacity;
  uint32_t fatSectors;
  uint16_t reserved;
};
const Fat32Class& Fat32ClassAt(uint32_t row, uint32_t cls, bool align128);
uint32_t Fat32ClassUpperLimit(uint32_t row, uint32_t cls);

// Table lookup behind udisk_GetFat32Layout; the caller supplies the settings.
// Returns 1 (capacity clipped and figures set, or left alone below 2 GB) or 0.
int Fat32LayoutLookup(uint32_t* capacity, uint32_t* fatSectors, uint16_t* reserved, uint32_t alignment, bool oemFat32,
                      bool layoutOverride, uint32_t overrideReserved, uint32_t overrideFatSectors);

// Lookup behind udisk_GetClipCapacity: 0 clipped, 1 above the largest class
// or a row selector outside 1..3 (refused), 2 not applicable (also when no
// class of the row fits below the capacity: a clip never grows a capacity).
int Fat32ClipLookup(uint32_t* capacity, uint32_t alignment, bool oemFat32, bool layoutOverride, uint32_t rowSelector);

#pragma once
// Plain values the FAT image builder takes from its caller. The builder reads
// no settings and no clock of its own: whatever a production setting or the
// time of day decides comes in here, so images are reproducible and 16
// workers can build theirs at once.
#include <cstdint>
#include <string>

constexpr uint32_t FAT_SECTOR_SIZE = 512;

// A calendar time in the fields a FAT directory entry encodes.
struct FatTimestamp {
  uint16_t year = 1980;
  uint8_t month = 1;
  uint8_t day = 1;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
};

// FAT time and date words. Years outside what a FAT date can hold (1980-2107)
// are clamped to its first or last day instead of wrapping into a wrong year.
uint16_t FatTimeWord(const FatTimestamp& t);
uint16_t FatDateWord(const FatTimestamp& t);

// The host-side choices that shape a volume.
struct FatBuildOptions {
  bool alignReserved = false;   // reserved-sector alignment ([FEATURE_SETTING] ID45)
  bool forceActive = false;     // partition always marked bootable ([OEM] VID 0x0951)
  bool oemFat32 = false;        // FAT32 wanted below 2 GB as well ([OEM] FAT32 = 1)
  std::string ispCodeName;      // firmware file name ([ISP] CODE), for the cluster-size tag rule
  bool layoutOverride = false;  // [FEATURE_SETTING] ID47 and ID48 both set
  uint32_t overrideReserved = 0;    // ID47
  uint32_t overrideFatSectors = 0;  // ID48
  uint32_t randomSeed = 1;      // seeds disk signature and volume serial (tick count in production)
  FatTimestamp now;             // UTC time stamped on the volume-label entry
};

// 15-bit linear congruential generator as the C runtime's rand(); one per
// volume so that parallel builds do not share state.
class FatRandom {
 public:
  explicit FatRandom(uint32_t seed) : state_(seed) {}
  uint32_t Next() {
    state_ = state_ * 214013u + 2531011u;
    return (state_ >> 16) & 0x7FFF;
  }
  uint32_t Next32() {
    uint32_t hi = Next();
    return (hi << 16) + Next();
  }

 private:
  uint32_t state_;
};

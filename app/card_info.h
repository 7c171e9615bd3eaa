#pragma once
// The "Card Info" command: what a previous production wrote onto attached
// K480-family drives (chip codes 0xB0-0xBF), read back per device-table
// slot into g_cardInfo. Runs on the UI thread while no run is active.
#include <cstdint>
#include <string>

#include "drive/card_readback.h"

namespace qel::cardinfo {

// What the drive class that could read the drive reported.
struct ClassFigures {
  int32_t totalBlocks = 0;
  int32_t badBlocks = 0;
  bool wordMode = false;
  uint32_t pagesPerBlock = 0;  // the class's page count; 0: none
};

// Boot-page bytes the lines are taken from (the system-block header).
enum : size_t {
  BOOT_FLAGS = 11,        // bits 0-3: bus timing and PB mode
  BOOT_PLANES = 24,
  BOOT_PAGES = 25,
  BOOT_OPTIONS = 35,      // bit 5: HID function
  BOOT_MODE = 37,         // bit 7: homogeneous mode
  BOOT_CURRENT = 40,      // in 2 mA units
};

// "Micron D2 MLC \r\n" and the like by the first CE's ID; "\r\n" for a maker
// without a line.
std::string MakerLine(const uint8_t* flashIdEntry);
// The CE lines of a FlashIdTable (at most 8 entries, up to the end mark or
// an entry whose maker byte is 0xFF).
std::string FlashIdTableLines(const uint8_t* table512);
// The lines of a drive read back whole.
std::string RecordLines(const MpSelfRecord& r, const ClassFigures& f);

// Where the classes show their captions while they read a drive.
struct Display {
  void* mainWindow = nullptr;
  int32_t labelIdBase = -1;  // slot i's caption control: base + i; -1: none
};

// Steps 3-7 for one drive: its text after the device line. g_cardInfoLog
// collects the read-back's messages.
std::string ReadDriveCardInfo(UdiskHandle h, int slot, const Display& display);

// Steps 1-7 for the first `driveCount` device-table slots: every text of
// g_cardInfo is emptied, then each slot with a drive gets its text.
void ReadCardInformation(int driveCount, const Display& display);

}  // namespace qel::cardinfo

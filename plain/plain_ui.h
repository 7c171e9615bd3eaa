#pragma once
// QEL_MP's operator aids between runs, without windows: the LED blinking
// test that lets an operator find drives (the Test USB dialog and "Test All
// USB Devices"), the device display after a device change on systems
// outside the NT family, and the counter texts. The Win32 dialogs feed
// these with what they read from their controls. No <windows.h>.
#include <cstdint>
#include <string>
#include <vector>

#include "drive/scsi_types.h"

namespace qel::plain {

// Controllers whose LED command is left alone (the oldest J90 codes).
inline bool TakesLedCommand(uint8_t chipCode) { return chipCode != 0x32 && chipCode != 0x41; }

// The spin of the Test USB dialog: the device number after a change request
// at position p with delta d, never leaving 1-16.
int SpinDeviceNumber(int position, int delta);

// What the device table holds for one slot.
struct SlotDevice {
  UdiskHandle handle = UDISK_NO_HANDLE;
  uint8_t chipCode = 0;
};

// The slots a Test / Stop of the Test USB dialog sends the LED command to:
// choice 1 the device-table slot of the device number (1-16), choice 0 every
// slot below the device count; empty slots and the oldest controllers are
// skipped. Any other choice selects nothing.
std::vector<int> TestUsbTargets(int choice, int deviceNumber, int deviceCount, const SlotDevice (&slots)[16]);

// "Test All USB Devices": every slot below the drive count that holds a
// drive taking the LED command.
std::vector<int> BlinkAllTargets(int driveCount, const SlotDevice (&slots)[16]);

// RefreshDeviceSlots: the first found drive whose test-state byte is the
// key of slot k (k | 0x80 when slot k failed, else k | 0x40); -1 for none.
int DriveForSlot(int slot, bool failed, const std::vector<uint8_t>& testStates);

// Control 1129 in QEL_MP.
std::string PlainCounterText(int settingMode, uint32_t tested, uint32_t passed, uint32_t failed);

}  // namespace qel::plain

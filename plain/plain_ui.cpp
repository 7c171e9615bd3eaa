#include "plain/plain_ui.h"

#include <algorithm>
#include <cstdio>

namespace qel::plain {

int SpinDeviceNumber(int position, int delta) {
  // An accelerated spin moves by more than one: the number still stays a
  // device of the table.
  return std::clamp(position + delta, 1, 16);
}

namespace {
bool Takes(const SlotDevice& d) { return d.handle != UDISK_NO_HANDLE && TakesLedCommand(d.chipCode); }
}  // namespace

std::vector<int> TestUsbTargets(int choice, int deviceNumber, int deviceCount, const SlotDevice (&slots)[16]) {
  std::vector<int> out;
  if (choice == 1) {
    const int k = deviceNumber - 1;
    if (k >= 0 && k < 16 && Takes(slots[k])) out.push_back(k);
  } else if (choice == 0) {
    for (int k = 0; k < std::min(deviceCount, 16); ++k)
      if (Takes(slots[k])) out.push_back(k);
  }
  return out;
}

std::vector<int> BlinkAllTargets(int driveCount, const SlotDevice (&slots)[16]) {
  return TestUsbTargets(0, 1, driveCount, slots);
}

int DriveForSlot(int slot, bool failed, const std::vector<uint8_t>& testStates) {
  const uint8_t key = uint8_t((slot & 0x3F) | (failed ? 0x80 : 0x40));
  for (size_t i = 0; i < testStates.size(); ++i)
    if (testStates[i] == key) return int(i);
  return -1;
}

std::string PlainCounterText(int settingMode, uint32_t tested, uint32_t passed, uint32_t failed) {
  char buf[96];
  if (settingMode == 8)
    std::snprintf(buf, sizeof buf, "\tTest=%06ld\tPass=\t%ld\n\t\t\tFail=\t%ld", long(tested), long(passed), long(failed));
  else
    std::snprintf(buf, sizeof buf, "Test=%ld\nPass=%ld\nFail=%ld", long(tested), long(passed), long(failed));
  return buf;
}

}  // namespace qel::plain

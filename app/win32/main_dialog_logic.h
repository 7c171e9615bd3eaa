#pragma once
// The main dialog's decisions that need no window: device-change filtering,
// hot-key decoding, the tester-button edge, what a sensor socket does to its
// slot, and the texts the dialog shows. No <windows.h>: the dialog code
// feeds these with what it read from controls and the device table.
#include <cstdint>
#include <string>

namespace qel_ui {

// WM_DEVICECHANGE events the filter tells apart (DBT_* values).
enum : uint32_t {
  DEVCHANGE_NODES_CHANGED = 0x0007,
  DEVCHANGE_ARRIVAL = 0x8000,
  DEVCHANGE_REMOVE_COMPLETE = 0x8004,
};

// FilterDeviceChange: decides whether a notification calls for a rescan. On
// the NT family a volume arrival or removal rescans only after at least one
// node change since the last rescan; elsewhere the node change itself does.
class DeviceChangeFilter {
 public:
  void Reset(bool ntFamily);
  bool Filter(uint32_t event);
  uint32_t NodeChanges() const { return nodeChanges_; }
  bool LastWasArrival() const { return lastArrival_; }

 private:
  bool nt_ = true;
  uint32_t nodeChanges_ = 0;
  bool lastArrival_ = false;
};

// WM_HOTKEY lParam: modifiers in the low word, virtual key in the high word.
enum class HotKeyAction { None, Start, Report, Stop, TestUsb, Quit };
// Stop acts in any state; the others only while no pass runs (busy false).
HotKeyAction DecodeHotKey(uint32_t lParam, bool busy);

// The tester boards' button: a run starts when it is released, never while
// it is held.
class TesterButtonEdge {
 public:
  // True once, on the poll that first sees the button released after a hold.
  bool Update(bool heldNow) {
    bool released = held_ && !heldNow;
    held_ = heldNow;
    return released;
  }
  bool Held() const { return held_; }

 private:
  bool held_ = false;
};

// A sensor socket's effect on its slot, timer 2.
enum class SocketView { NoBoard, Occupied, Empty };
struct SocketDecision {
  SocketView view = SocketView::NoBoard;
  // During a run: the slot is still waiting for its drive (port state 0xFF,
  // result 0) and nothing sits in its socket, so it is left out of the run.
  bool exclude = false;
  // While idle: the idle-slot picture to show (1005 or 1006), 0 for none.
  uint32_t idleBitmap = 0;
};
// portState: the slot's g_portState byte; result: its DutRecord result.
// A slot that is bound (device-table index below 0x40), running, already
// shown or failed is never excluded, and a non-zero result is never touched.
SocketDecision DecideSocket(bool boardPresent, bool occupied, bool runActive, bool stopRequested, uint8_t portState,
                            uint8_t result);

// Drive letter of a device-table drive mask: 'A' plus the lowest set bit. A
// mask without a bit (ASPI sensor halves, a slot being reset) has no letter:
// '?' is shown rather than a letter of some other drive.
char DriveLetterOfMask(uint32_t mask);
// "Disk-%c\n(0x%02X)"
std::string DriveCaption(uint32_t driveMask, uint8_t chipCode);

struct ScanCounts {
  int drives = 0;
  int testers = 0;
  int sensors = 0;
};
// Unpacks UdiskScanCounts (drives bits 0-7, testers 8-11, sensors 12-15).
ScanCounts UnpackScanCounts(uint32_t packed);

// Status line after the first scan.
std::string FirstScanStatus(bool plainProgram, int settingMode, const ScanCounts& c, const std::string& mac,
                            uint32_t pcNumber, uint32_t currentSn);
// Status line after a rescan on a device change.
std::string RescanStatus(bool plainProgram, const ScanCounts& c);

// Slots shown: 16 when DUTs is above 8, else 8; always 8 in Setting_Mode 8.
int ShownSlotCount(int duts, int settingMode);

// The main window's title (step 12 of the initialisation).
std::string MainTitle(bool plainProgram, const std::string& oemVersion, int t1t2Function);

// The setting-information line of label 1150.
std::string SettingInfoLine(const std::string& pn, const std::string& note, uint32_t vid, uint32_t pid,
                            const std::string& vendor, const std::string& product, bool suspendDutFirst);

constexpr const char* kProgramVersion = "2.173";

}  // namespace qel_ui

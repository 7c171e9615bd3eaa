/*
 * Turns raw values such as device events, hot-key words, slot bytes and packed scan counts into
 * decisions and display text. DeviceChangeFilter alone keeps state between calls; the free
 * functions work from their arguments and constants, so they can be called in any order. A packed
 * scan result goes through UnpackScanCounts, and the ScanCounts it yields feed FirstScanStatus or
 * RescanStatus. The formatted texts are built with snprintf in fixed buffers, so an overlong one
 * is cut short rather than overrunning.
 */
#include "app/win32/main_dialog_logic.h"

#include <cstdio>

namespace qel_ui {

namespace {
// g_portState values (app/run_state.h); repeated as plain numbers so that
// this file needs nothing but the standard library.
constexpr uint8_t kPortNone = 0xFF;
constexpr uint8_t kPortExcluded = 0xFE;
constexpr uint8_t kPortResultShown = 0x40;
constexpr uint32_t kBitmapIdleDrive = 1005;
constexpr uint32_t kBitmapIdleDriveFailed = 1006;
}  // namespace

void DeviceChangeFilter::Reset(bool ntFamily) {
  nt_ = ntFamily;
  nodeChanges_ = 0;
  lastArrival_ = false;
}

bool DeviceChangeFilter::Filter(uint32_t event) {
  if (nt_) {
    // Node changes are only counted here; the next arrival or removal spends the whole count. Two
    // node changes followed by an arrival return false, false, true, and a removal straight after
    // returns false because the count is zero again.
    if (event == DEVCHANGE_NODES_CHANGED) {
      ++nodeChanges_;
      return false;
    }
    if (event == DEVCHANGE_ARRIVAL || event == DEVCHANGE_REMOVE_COMPLETE) {
      bool rescan = nodeChanges_ > 0;
      nodeChanges_ = 0;
      return rescan;
    }
    return false;
  }
  if (event == DEVCHANGE_NODES_CHANGED) return true;
  if (event == DEVCHANGE_ARRIVAL || event == DEVCHANGE_REMOVE_COMPLETE) {
    lastArrival_ = event == DEVCHANGE_ARRIVAL;
    return false;
  }
  return false;
}

HotKeyAction DecodeHotKey(uint32_t lParam, bool busy) {
  HotKeyAction a;
  // The whole lParam is compared: 0x530002 is virtual key 0x53 ('S') with modifier word 2 (Ctrl).
  // Holding Shift as well changes the low word, so the key decodes to None.
  switch (lParam) {
    case 0x530002: a = HotKeyAction::Start; break;
    case 0x520002: a = HotKeyAction::Report; break;
    case 0x540002: a = HotKeyAction::Stop; break;
    case 0x550002: a = HotKeyAction::TestUsb; break;
    case 0x510002: a = HotKeyAction::Quit; break;
    default: return HotKeyAction::None;
  }
  if (busy && a != HotKeyAction::Stop) return HotKeyAction::None;
  return a;
}

SocketDecision DecideSocket(bool boardPresent, bool occupied, bool runActive, bool stopRequested, uint8_t portState,
                            uint8_t result) {
  SocketDecision d;
  if (!boardPresent) return d;
  d.view = occupied ? SocketView::Occupied : SocketView::Empty;
  // The view is already set, so the socket still shows its true state, but the slot is neither
  // excluded nor given a picture.
  if (stopRequested || occupied) return d;
  if (runActive) {
    // Only a slot still waiting for its drive can be left out; a bound,
    // running, shown or failed slot keeps its state and its result.
    d.exclude = portState == kPortNone && result == 0;
    return d;
  }
  // A port state of 0xFF or 0xFE gets no idle picture. Otherwise state 0x05 with result 0 gives
  // 1005, while state 0x40, or state 0x05 with result 3, gives 1006.
  if (portState != kPortNone && portState != kPortExcluded) {
    d.idleBitmap = (portState >= kPortResultShown || result != 0) ? kBitmapIdleDriveFailed : kBitmapIdleDrive;
  }
  return d;
}

char DriveLetterOfMask(uint32_t mask) {
  if (mask == 0) return '?';
  // The loop ends only because a zero mask has already returned. Mask 0x18 stops at bit 3 and
  // gives 'D'.
  int bit = 0;
  while (!(mask & (1u << bit))) ++bit;
  return static_cast<char>('A' + bit);
}

std::string DriveCaption(uint32_t driveMask, uint8_t chipCode) {
  char buf[32];
  snprintf(buf, sizeof buf, "Disk-%c\n(0x%02X)", DriveLetterOfMask(driveMask), chipCode);
  return buf;
}

ScanCounts UnpackScanCounts(uint32_t packed) {
  // For example, 0x2305 unpacks to 5 drives, 3 testers and 2 sensors.
  ScanCounts c;
  c.drives = static_cast<int>(packed & 0xFF);
  c.testers = static_cast<int>((packed >> 8) & 0xF);
  c.sensors = static_cast<int>((packed >> 12) & 0xF);
  return c;
}

std::string FirstScanStatus(bool plainProgram, int settingMode, const ScanCounts& c, const std::string& mac,
                            uint32_t pcNumber, uint32_t currentSn) {
  char buf[256];
  if (plainProgram) {
    // Modes 5 and up keep the text on one line; lower modes break it after the counts. The other
    // branch's test, above 4, splits the modes at the same point.
    snprintf(buf, sizeof buf,
             settingMode >= 5 ? "%d devices, MAC=%s, Tester=%03X, SN=%04X" : "%d devices\nMAC=%s, Tester=%03X, SN=%04X",
             c.drives, mac.c_str(), pcNumber, currentSn);
  } else {
    snprintf(buf, sizeof buf,
             settingMode > 4 ? "%d Devices,%d Tester, %d Sensor, MAC=%s, Tester=%03X, SN=%04X"
                             : "%d Devices, %d Tester, %d Sensor\nMAC=%s, Tester=%03X, SN=%04X",
             c.drives, c.testers, c.sensors, mac.c_str(), pcNumber, currentSn);
  }
  return buf;
}

std::string RescanStatus(bool plainProgram, const ScanCounts& c) {
  char buf[96];
  if (plainProgram) {
    snprintf(buf, sizeof buf, "%d devices", c.drives);
  } else {
    snprintf(buf, sizeof buf, "%d Devices,%d Tester, %d Sensor", c.drives, c.testers, c.sensors);
  }
  return buf;
}

int ShownSlotCount(int duts, int settingMode) {
  // Tested before the DUT count, so 16 DUTs in mode 8 still show 8 slots.
  if (settingMode == 8) return 8;
  return duts > 8 ? 16 : 8;
}

std::string MainTitle(bool plainProgram, const std::string& oemVersion, int t1t2Function) {
  std::string t = "VD USB Mass Production Utility ver ";
  t += kProgramVersion;
  // A field of exactly ten blanks counts as no OEM version, just like an empty one.
  if (!oemVersion.empty() && oemVersion != std::string(10, ' ')) {
    t += ".";
    t += oemVersion;
  }
  // QEL_MP has no T2 pass and no tester: no suffix.
  if (plainProgram) return t;
  t += t1t2Function == 2 ? "     <T1+T2>  (Tester Automation)" : "     <T1 only>  (Tester Automation)";
  return t;
}

std::string SettingInfoLine(const std::string& pn, const std::string& note, uint32_t vid, uint32_t pid,
                            const std::string& vendor, const std::string& product, bool suspendDutFirst) {
  char buf[512];
  snprintf(buf, sizeof buf, "PN=%s (Note:%s) VID/PID=%04X/%04X Vendor:%s Product:%s", pn.c_str(), note.c_str(),
           vid & 0xFFFF, pid & 0xFFFF, vendor.c_str(), product.c_str());
  std::string s = buf;
  // Appended outside the buffer, so long names that fill it cannot cut this marker off.
  if (suspendDutFirst) s += "     <Suspend DUT first>";
  return s;
}

}  // namespace qel_ui

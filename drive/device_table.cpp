#include "drive/device_table.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "settings/mp_settings.h"
#include "drive/disk_commands.h"
#include "drive/scsi_transport.h"
#include "drive/storage_host.h"
#include "drive/usb_ports.h"

UdiskSlot g_udiskSlots[UDISK_SLOT_COUNT];
uint8_t g_udiskDutCount = 0;
uint8_t g_udiskTesterCount = 0;
uint8_t g_udiskSensorCount = 0;
int32_t g_udiskDupTesterId = 0;
int32_t g_udiskDupSensorId = 0;
uint8_t g_udiskIsNt = 0;
int32_t g_udiskTagCounter = 0;
uint8_t g_snRamCode[UDISK_SN_RAM_SIZE];
uint8_t g_tagRamCode[UDISK_TAG_RAM_SIZE];

namespace {

std::atomic<UdiskNotifyFn> g_notify{nullptr};
std::atomic<int32_t> g_settingModeCopy{0};

constexpr int kPortAlignedMode = 8;
constexpr int kHubPortEntries = 8;  // the port entries a drive may be matched to
constexpr int kSerialFormatHubPort = 5;
constexpr uint8_t kTagCounterWrap = 20;
constexpr uint32_t kTagWaitMs = 5;

// Built-in controller RAM codes. Their content is the controller maker's;
// the system only stores and sends them. "SN_RAM.bin" overlays the first.
void BuiltInSnRamCode(uint8_t* out) {
  for (uint32_t i = 0; i < UDISK_SN_RAM_SIZE; ++i) out[i] = uint8_t(0xA5 ^ (i * 7));
}
void BuiltInTagRamCode(uint8_t* out) {
  for (uint32_t i = 0; i < UDISK_TAG_RAM_SIZE; ++i) out[i] = uint8_t(0x3C ^ (i * 13));
}
struct RamCodeInit {
  RamCodeInit() {
    BuiltInSnRamCode(g_snRamCode);
    BuiltInTagRamCode(g_tagRamCode);
  }
} g_ramCodeInit;

IStorageHost* Host() { return udisk_Host(); }

void Notify(const char* text) {
  if (UdiskNotifyFn fn = g_notify.load()) fn(text);
}

void CloseOsHandle(UdiskHandle h) {
  if (h == UDISK_NO_HANDLE) return;
  if (IStorageHost* host = Host()) host->CloseHandle(h);
}

// Close a device that is not (or no longer) recorded. ASPI addresses are
// not handles: nothing to close.
void Discard(UdiskHandle h, bool handleMode) {
  if (handleMode) CloseOsHandle(h);
}

void ResetSlot(int i) {
  UdiskSlot& s = g_udiskSlots[i];
  s.handle = UDISK_NO_HANDLE;
  s.driveMask = 0;
  s.type = 0;
  s.position = i;
}

bool IsFamily(uint8_t code, uint8_t family) { return (code & 0xF0) == family; }

void Decrement(uint8_t& count) {
  if (count) --count;
}

// The sensor half of the combined board in tester slot s.
bool HasSensorHalf(int s) {
  return s >= UDISK_TESTER_SLOT_BASE && s < UDISK_SENSOR_SLOT_BASE &&
         g_udiskSlots[s + 4].type == BOARD_TESTER_SENSOR && g_udiskSlots[s + 4].handle != UDISK_NO_HANDLE &&
         g_udiskSlots[s + 4].handle == g_udiskSlots[s].handle;
}

bool IsSensorHalf(int i) {
  return i >= UDISK_SENSOR_SLOT_BASE && g_udiskSlots[i].type == BOARD_TESTER_SENSOR && g_udiskSlots[i].driveMask == 0;
}

// Empties slot i after its device left or was closed, closing the handle in
// handle mode and keeping the counts (the re-scan's and CloseDevice's rule).
void RemoveSlot(int i, bool closeHandle) {
  UdiskSlot& s = g_udiskSlots[i];
  if (closeHandle && !IsSensorHalf(i)) CloseOsHandle(s.handle);
  if (i < UDISK_DUT_SLOTS) {
    Decrement(g_udiskDutCount);
  } else if (i < UDISK_SENSOR_SLOT_BASE) {
    Decrement(g_udiskTesterCount);
    if (g_udiskSlots[i + 4].type == BOARD_TESTER_SENSOR && g_udiskSlots[i + 4].handle != UDISK_NO_HANDLE) {
      g_udiskSlots[i + 4].handle = UDISK_NO_HANDLE;
      g_udiskSlots[i + 4].driveMask = 0;
      g_udiskSlots[i + 4].position = i;
      Decrement(g_udiskSensorCount);
    }
  } else {
    Decrement(g_udiskSensorCount);
  }
  s.handle = UDISK_NO_HANDLE;
  s.driveMask = 0;
  s.position = i;
}

UdiskScanCounts PackedCounts() {
  return UdiskScanCounts(g_udiskDutCount | (g_udiskTesterCount & 0x0F) << 8 | (g_udiskSensorCount & 0x0F) << 12);
}

void RecountDuts() {
  uint8_t n = 0;
  for (int i = 0; i < UDISK_DUT_SLOTS; ++i)
    if (g_udiskSlots[i].handle != UDISK_NO_HANDLE) ++n;
  g_udiskDutCount = n;
}

void Store(int slot, UdiskHandle h, uint32_t mask, uint8_t type) {
  UdiskSlot& s = g_udiskSlots[slot];
  s.handle = h;
  s.driveMask = mask;
  s.type = type;
}

// Tester slot from the board's number field n: 16 + 15 - n. The field comes
// from the device; numbers below 12 would land on sensor slots or past the
// table, so such a board is refused (-1), as is one whose status read fails.
int TesterSlotFromStatus(UdiskHandle h) {
  uint8_t status[4] = {};
  if (!udisk_GetTesterStatus(h, status)) return -1;
  int n = udisk_TesterNumber(status);
  if (n < 16 - UDISK_BOARD_SLOTS) return -1;
  return UDISK_TESTER_SLOT_BASE + 15 - n;
}

// A board replacing another in an occupied tester slot: the old handle (and
// a combined board's sensor half) go.
void EvictTester(int s, bool handleMode) {
  if (g_udiskSlots[s].handle == UDISK_NO_HANDLE) return;
  RemoveSlot(s, handleMode);
  g_udiskSlots[s].type = 0;
}

// Places a board; returns the slots that took it as a bit mask (0: not recorded).
uint32_t PlaceBoard(UdiskHandle h, uint8_t code, uint32_t mask, bool handleMode) {
  if (code == BOARD_TESTER) {
    int s;
    if (handleMode) {
      s = TesterSlotFromStatus(h);
      if (s < 0) {
        Discard(h, handleMode);
        return 0;
      }
      if (g_udiskSlots[s].handle != UDISK_NO_HANDLE) {
        g_udiskDupTesterId = 1;
        EvictTester(s, handleMode);
      }
    } else {
      // ASPI: boards fill the tester slots in the order found; a fifth has no slot.
      if (g_udiskTesterCount >= UDISK_BOARD_SLOTS) return 0;
      s = UDISK_TESTER_SLOT_BASE + g_udiskTesterCount;
      mask = 1u << s;
    }
    Store(s, h, mask, BOARD_TESTER);
    ++g_udiskTesterCount;
    return 1u << s;
  }
  if (code == BOARD_SENSOR) {
    uint8_t id = udisk_GetSensorId(h);
    if (id > 3) {
      Discard(h, handleMode);
      return 0;
    }
    int s = UDISK_SENSOR_SLOT_BASE + id;
    if (g_udiskSlots[s].handle != UDISK_NO_HANDLE) {
      g_udiskDupSensorId = 1;
      Discard(h, handleMode);
      return 0;
    }
    Store(s, h, handleMode ? mask : 1u << s, BOARD_SENSOR);
    ++g_udiskSensorCount;
    return 1u << s;
  }
  // Combined tester/sensor board: one handle in tester slot s and sensor slot s + 4.
  int s;
  if (handleMode) {
    s = TesterSlotFromStatus(h);
  } else {
    s = g_udiskTesterCount < UDISK_BOARD_SLOTS ? UDISK_TESTER_SLOT_BASE + g_udiskTesterCount : -1;
    mask = s >= 0 ? 1u << s : 0;
  }
  if (s < 0) {
    Discard(h, handleMode);
    return 0;
  }
  if (g_udiskSlots[s].handle != UDISK_NO_HANDLE || g_udiskSlots[s + 4].handle != UDISK_NO_HANDLE) {
    g_udiskDupTesterId = 1;
    g_udiskDupSensorId = 1;
    Discard(h, handleMode);
    return 0;
  }
  Store(s, h, mask, BOARD_TESTER_SENSOR);
  Store(s + 4, h, 0, BOARD_TESTER_SENSOR);
  ++g_udiskTesterCount;
  ++g_udiskSensorCount;
  return 1u << s;
}

bool IsBoard(uint8_t code) { return code == BOARD_TESTER || code == BOARD_SENSOR || code == BOARD_TESTER_SENSOR; }

// Steps 1.1-1.3 of the discovery for one letter: the volume's handle when
// it is a recognised disk, else UDISK_NO_HANDLE.
UdiskHandle OpenCandidate(int letterIndex) {
  IStorageHost* host = Host();
  char root[3] = {char('A' + letterIndex), ':', '\0'};
  uint32_t type = host->QueryDriveType(root);
  if (!(type == HOST_DRIVE_REMOVABLE || (type == HOST_DRIVE_FIXED && g_mpSettings.ID41))) return UDISK_NO_HANDLE;
  char path[7] = {'\\', '\\', '.', '\\', char('A' + letterIndex), ':', '\0'};
  UdiskHandle h = host->OpenVolume(path);
  if (h == UDISK_NO_HANDLE) return UDISK_NO_HANDLE;
  if (!udisk_IsSupportedDisk(h)) {
    host->CloseHandle(h);
    return UDISK_NO_HANDLE;
  }
  return h;
}

// Vendor operation 0xFD, once per discovered drive of the older controllers.
void SendOldControllerStart(UdiskHandle h) {
  CommandBlock c = CommandBlock::Op(0xFD);
  c[1] = 0x3F;
  c[2] = 0xFF;
  c[3] = 0x00;
  c[11] = 0x16;
  udisk_SendScsi(h, &c, nullptr, 0, DATA_NONE);
}

// The first DUT slot from *cursor whose driveMask is 0; -1 when none.
int FreeDutSlot(int cursor) {
  for (int i = cursor; i < UDISK_DUT_SLOTS; ++i)
    if (g_udiskSlots[i].driveMask == 0 && g_udiskSlots[i].handle == UDISK_NO_HANDLE) return i;
  return -1;
}

bool PlaceAtCursor(UdiskHandle h, uint8_t code, uint32_t mask, int* cursor, uint32_t* added, int32_t matched) {
  int slot = FreeDutSlot(*cursor);
  if (slot < 0) {
    CloseOsHandle(h);
    return false;
  }
  Store(slot, h, mask, code);
  g_udiskSlots[slot].matched = matched;
  *added |= 1u << slot;
  *cursor = slot + 1;
  RecountDuts();
  return true;
}

// Places a drive in the DUT slot of hub port entry `slot`. Two drives
// claiming one port: the one recorded first keeps it.
bool PlaceAtPort(UdiskHandle h, uint8_t code, uint32_t mask, int slot, uint32_t* added) {
  if (g_udiskSlots[slot].handle != UDISK_NO_HANDLE) {
    CloseOsHandle(h);
    return false;
  }
  Store(slot, h, mask, code);
  g_udiskSlots[slot].matched = 1;
  *added |= 1u << slot;
  RecountDuts();
  return true;
}

int SendWithRetry(UdiskHandle h, const CommandBlock& c, void* buf, uint32_t len, int dir) {
  if (udisk_SendScsi(h, &c, buf, len, dir)) return 1;
  return udisk_SendScsi(h, &c, buf, len, dir);
}

void HostSleep(uint32_t ms) {
  if (IStorageHost* host = Host()) host->Sleep(ms);
}

size_t BoundedLength(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

// The hub port entry whose serial text ends in the tag reversed (next-to-last
// = tag's second byte, last = tag's first byte); -1 when none.
int PortForTag(const uint8_t tag[2]) {
  for (int i = 0; i < kHubPortEntries; ++i) {
    const char* serial = g_usbPorts[i].serial;
    size_t n = BoundedLength(serial, sizeof g_usbPorts[i].serial);
    if (n >= 2 && uint8_t(serial[n - 2]) == tag[1] && uint8_t(serial[n - 1]) == tag[0]) return i;
  }
  return -1;
}

int PortForSerial(const char* serial) {
  for (int i = 0; i < kHubPortEntries; ++i) {
    size_t n = BoundedLength(g_usbPorts[i].serial, sizeof g_usbPorts[i].serial);
    if (n && std::strncmp(g_usbPorts[i].serial, serial, sizeof g_usbPorts[i].serial) == 0 && serial[n] == '\0')
      return i;
  }
  return -1;
}

// Port-aligned placement (Setting_Mode 8).
void PlacePortAligned(UdiskHandle h, uint8_t code, uint32_t mask, int* cursor, uint32_t* added) {
  const bool familyB0 = IsFamily(code, 0xB0), familyC0 = IsFamily(code, 0xC0);
  if (!familyB0 && !familyC0) {
    PlaceAtCursor(h, code, mask, cursor, added, 0);
    return;
  }
  if (g_mpSettings.SN_Format == kSerialFormatHubPort && g_usbHubCount >= 1 && udisk_GetCapacity(h, code) > 0) {
    char serial[UDISK_USB_SERIAL_CHARS + 1] = {};
    udisk_GetUsbSerial(h, serial);
    if (serial[0]) {
      int port = PortForSerial(serial);
      if (port < 0) {
        CloseOsHandle(h);
        return;
      }
      if (PlaceAtPort(h, code, mask, port, added)) {
        std::memset(g_udiskSlots[port].name, 0, sizeof g_udiskSlots[port].name);
        std::memcpy(g_udiskSlots[port].name, serial, BoundedLength(serial, sizeof serial));
      }
      return;
    }
  }

  // The tag exchange is several commands that must reach the drive in order.
  UdiskDeviceLock lock(h);
  const uint8_t tagSub = familyC0 ? 0x69 : 0x51;
  if (familyC0) {
    CommandBlock load = CommandBlock::Vendor(0x50);
    load[2] = 0x00;
    SendWithRetry(h, load, g_tagRamCode, UDISK_TAG_RAM_SIZE, DATA_OUT);
  }
  uint8_t tag[2] = {0, 0};
  CommandBlock read = CommandBlock::Vendor(tagSub);
  read[2] = 0x00;
  if (!SendWithRetry(h, read, tag, sizeof tag, DATA_IN)) tag[0] = tag[1] = 0;

  if (tag[0] == 'A' || tag[0] == 'B') {
    int port = PortForTag(tag);
    if (port >= 0) {
      if (PlaceAtPort(h, code, mask, port, added) && g_mpSettings.SN_Format == kSerialFormatHubPort)
        std::memset(g_udiskSlots[port].name, 0, sizeof g_udiskSlots[port].name);
    } else {
      // Tagged for a port no longer recorded: keep the drive in view, unmatched.
      PlaceAtCursor(h, code, mask, cursor, added, 0);
    }
    return;
  }

  // Untagged: give it the next tag and let it re-enumerate.
  HostSleep(kTagWaitMs);
  const int n = g_udiskTagCounter;
  g_udiskTagCounter = (n + 1) % kTagCounterWrap;
  CommandBlock write = CommandBlock::Vendor(tagSub);
  write[2] = familyC0 ? 0xF4 : 0x02;
  write[3] = uint8_t('A' + n / 10);
  write[4] = uint8_t('0' + n % 10);
  const bool snRam = code == 0xB0 || code == 0xB1;
  if (snRam) {
    uint8_t reply[512];
    SendWithRetry(h, write, reply, sizeof reply, DATA_IN);
    HostSleep(kTagWaitMs);
    CommandBlock load = CommandBlock::Vendor(0x50);
    load[2] = 0x01;
    SendWithRetry(h, load, g_snRamCode, UDISK_SN_RAM_SIZE, DATA_OUT);
  } else {
    SendWithRetry(h, write, nullptr, 0, DATA_NONE);
  }
  CloseOsHandle(h);
}

}  // namespace

void udisk_SetNotify(UdiskNotifyFn fn) { g_notify.store(fn); }
void udisk_Notify(const char* text) { Notify(text); }
void udisk_SetSettingMode(int32_t mode) { g_settingModeCopy.store(mode); }
int32_t udisk_SettingMode() { return g_settingModeCopy.load(); }

int udisk_GetWindowsVersion() {
  IStorageHost* host = Host();
  OsVersionInfo v;
  if (!host || !host->GetOsVersion(&v)) return UDISK_OS_OTHER;
  if (v.platformId == 1 && v.major == 4 && v.minor == 10) return UDISK_OS_WIN98;
  if (v.platformId == 1 && v.major == 4 && v.minor == 90) return UDISK_OS_WINME;
  if (v.platformId == 2 && v.major == 5 && v.minor == 0) return UDISK_OS_WIN2000;
  if (v.platformId == 2 && v.major == 5 && v.minor == 1) return UDISK_OS_WINXP;
  if (v.platformId == 2 && v.major >= 6) return UDISK_OS_NT6;
  return UDISK_OS_OTHER;
}

bool udisk_TakeSnRamFile(const uint8_t* bytes, size_t n) {
  BuiltInSnRamCode(g_snRamCode);
  if (!bytes || n == 0) return false;
  std::memcpy(g_snRamCode, bytes, std::min<size_t>(n, UDISK_SN_RAM_SIZE));
  return true;
}

int InitDeviceTables() {
  BuiltInSnRamCode(g_snRamCode);
  BuiltInTagRamCode(g_tagRamCode);
  if (std::FILE* f = std::fopen(UDISK_SN_RAM_FILE, "rb")) {
    uint8_t file[UDISK_SN_RAM_SIZE];
    size_t got = std::fread(file, 1, sizeof file, f);
    std::fclose(f);
    if (udisk_TakeSnRamFile(file, got)) Notify(" *** New [SN_RAM.BIN] was used *** ");
  }
  g_udiskDupTesterId = 0;
  g_udiskDupSensorId = 0;
  // Handles a previous life of the table left open.
  if (g_udiskHandleMode)
    for (int i = 0; i < UDISK_SLOT_COUNT; ++i)
      if (g_udiskSlots[i].handle != UDISK_NO_HANDLE && !IsSensorHalf(i)) CloseOsHandle(g_udiskSlots[i].handle);
  for (int i = 0; i < UDISK_SLOT_COUNT; ++i) {
    ResetSlot(i);
    std::memset(g_udiskSlots[i].name, 0, sizeof g_udiskSlots[i].name);
    g_udiskSlots[i].matched = 0;
  }
  for (int i = 0; i < 16; ++i) ResetUsbPortEntry(g_usbPorts[i]);
  g_udiskHandleMode = 0;
  udisk_UnloadAspi();
  g_udiskDutCount = g_udiskTesterCount = g_udiskSensorCount = 0;
  int os = udisk_GetWindowsVersion();
  g_udiskIsNt = (os == UDISK_OS_WIN2000 || os == UDISK_OS_WINXP || os == UDISK_OS_NT6) ? 1 : 0;
  return 1;
}

UdiskScanCounts udisk_ScanDevices() {
  g_udiskDutCount = g_udiskTesterCount = g_udiskSensorCount = 0;
  for (int i = 0; i < UDISK_SLOT_COUNT; ++i) {
    if (g_udiskHandleMode && g_udiskSlots[i].handle != UDISK_NO_HANDLE && !IsSensorHalf(i))
      CloseOsHandle(g_udiskSlots[i].handle);
  }
  for (int i = 0; i < UDISK_SLOT_COUNT; ++i) ResetSlot(i);
  return udisk_DiscoverDevices();
}

UdiskScanCounts udisk_DiscoverDevices() {
  IStorageHost* host = Host();
  if (!host) return PackedCounts();
  if (g_udiskIsNt) {
    g_udiskHandleMode = 1;
    const uint32_t letters = host->GetLogicalDrives();
    for (int i = 1; i < 26; ++i) {
      if (!(letters & (1u << i))) continue;
      UdiskHandle h = OpenCandidate(i);
      if (h == UDISK_NO_HANDLE) continue;
      uint8_t code = udisk_GetAsicCode(h);
      if ((code & 0xF0) != 0xB0 && (code & 0xF0) != 0xC0) SendOldControllerStart(h);
      if (IsBoard(code)) {
        PlaceBoard(h, code, 1u << i, true);
      } else if (g_udiskDutCount < UDISK_DUT_SLOTS) {
        Store(g_udiskDutCount, h, 1u << i, code);
        ++g_udiskDutCount;
      } else {
        host->CloseHandle(h);
      }
    }
  } else {
    g_udiskHandleMode = 0;
    udisk_LoadAspi();
    for (int ha = 0; ha < g_aspiAdapterCount; ++ha) {
      for (int t = 0; t < 8; ++t) {
        const UdiskHandle addr = UdiskHandle(ha << 8 | t);
        if (!udisk_IsSupportedDisk(addr)) continue;
        uint8_t code = udisk_GetAsicCode(addr);
        if (IsBoard(code)) {
          PlaceBoard(addr, code, 0, false);
        } else if (g_udiskDutCount < UDISK_DUT_SLOTS) {
          int slot = g_udiskDutCount;
          Store(slot, addr, 1u << slot, code);
          g_udiskSlots[slot].position = slot;
          ++g_udiskDutCount;
        }
      }
    }
    g_udiskHandleMode = 0;
  }
  return PackedCounts();
}

UdiskScanCounts udisk_RefreshDevices(uint32_t* removedMask, uint32_t* addedMask) {
  if (!g_udiskIsNt) return 0;
  IStorageHost* host = Host();
  uint32_t removed = 0, added = 0;
  if (removedMask) *removedMask = 0;
  if (addedMask) *addedMask = 0;
  if (!host) return 0;
  // The re-scan opens volumes by letter: handle mode, even before any full scan.
  g_udiskHandleMode = 1;
  const uint32_t letters = host->GetLogicalDrives();
  uint32_t fresh = letters;

  for (int i = 0; i < UDISK_SLOT_COUNT; ++i) {
    UdiskSlot& s = g_udiskSlots[i];
    if (s.driveMask == 0) continue;
    if (letters & s.driveMask) {
      fresh &= ~s.driveMask;
      continue;
    }
    removed |= 1u << i;
    RemoveSlot(i, true);
  }

  int cursor = 0;
  const bool portAligned = udisk_SettingMode() == kPortAlignedMode;
  for (int i = 1; i < 26; ++i) {
    if (!(fresh & (1u << i))) continue;
    UdiskHandle h = OpenCandidate(i);
    if (h == UDISK_NO_HANDLE) continue;
    uint8_t code = udisk_GetAsicCode(h);
    const uint32_t mask = 1u << i;
    if (IsBoard(code)) {
      uint32_t slots = PlaceBoard(h, code, mask, true);
      added |= slots;
    } else if (portAligned) {
      PlacePortAligned(h, code, mask, &cursor, &added);
    } else {
      PlaceAtCursor(h, code, mask, &cursor, &added, 1);
    }
  }
  if (removedMask) *removedMask = removed;
  if (addedMask) *addedMask = added;
  return PackedCounts();
}

namespace {
// Every caller of the end of a pass closes the drive slots before it learns
// whether the end is its own to run: two of them must not close one handle
// twice, or reset a slot under each other.
std::mutex g_closeLock;
}  // namespace

int udisk_CloseDevice(int slot) {
  std::lock_guard<std::mutex> lock(g_closeLock);
  if (slot == UDISK_CLOSE_ALL || slot == UDISK_CLOSE_DUTS) {
    const int end = slot == UDISK_CLOSE_ALL ? UDISK_SLOT_COUNT : UDISK_DUT_SLOTS;
    for (int i = 0; i < end; ++i) {
      if (g_udiskHandleMode && g_udiskSlots[i].handle != UDISK_NO_HANDLE && !IsSensorHalf(i)) {
        if (HasSensorHalf(i)) ResetSlot(i + 4);
        CloseOsHandle(g_udiskSlots[i].handle);
      }
      ResetSlot(i);
    }
    return 1;
  }
  if (slot < 0 || slot >= UDISK_SLOT_COUNT) return 0;
  if (g_udiskHandleMode && g_udiskSlots[slot].handle != UDISK_NO_HANDLE) {
    // The sensor half of a combined board shares the tester half's handle:
    // closing it alone must leave that handle open.
    RemoveSlot(slot, !IsSensorHalf(slot));
  }
  ResetSlot(slot);
  return 1;
}

void udisk_CloseAll() {
  for (int i = 0; i < UDISK_SLOT_COUNT; ++i) {
    if (g_udiskHandleMode && g_udiskSlots[i].handle != UDISK_NO_HANDLE && !IsSensorHalf(i))
      CloseOsHandle(g_udiskSlots[i].handle);
  }
  for (int i = 0; i < UDISK_SLOT_COUNT; ++i) ResetSlot(i);
  g_udiskDutCount = g_udiskTesterCount = g_udiskSensorCount = 0;
  udisk_UnloadAspi();
}

UdiskHandle udisk_GetDeviceHandle(int slot) {
  if (slot < 0 || slot >= UDISK_SLOT_COUNT) return UDISK_NO_HANDLE;
  UdiskHandle h = g_udiskSlots[slot].handle;
  if (h == UDISK_NO_HANDLE) return UDISK_NO_HANDLE;
  if (!udisk_TestUnitReady(h)) udisk_RequestSense(h);
  if (!g_udiskHandleMode && h == 0) return UDISK_ASPI_ADDRESS_ZERO;
  return h;
}

uint8_t udisk_GetDeviceType(int slot) {
  return (slot >= 0 && slot < UDISK_SLOT_COUNT) ? g_udiskSlots[slot].type : 0;
}

uint32_t udisk_GetDriveMask(int slot) {
  return (slot >= 0 && slot < UDISK_SLOT_COUNT) ? g_udiskSlots[slot].driveMask : 0;
}

int32_t udisk_GetDevicePosition(int slot) {
  return (slot >= 0 && slot < UDISK_SLOT_COUNT) ? g_udiskSlots[slot].position : 0;
}

int32_t udisk_IsDeviceMatched(int slot) {
  return (slot >= 0 && slot < UDISK_SLOT_COUNT) ? g_udiskSlots[slot].matched : 0;
}

int udisk_IsDeviceOpen(int slot) {
  return (slot >= 0 && slot < UDISK_SLOT_COUNT && g_udiskSlots[slot].handle != UDISK_NO_HANDLE) ? 1 : 0;
}

void udisk_GetDeviceName(UdiskHandle h, char* text) {
  if (!text) return;
  text[0] = '\0';
  if (h == UDISK_NO_HANDLE) return;
  for (int i = 0; i < kHubPortEntries; ++i) {
    if (g_udiskSlots[i].handle != h) continue;
    size_t n = BoundedLength(g_udiskSlots[i].name, sizeof g_udiskSlots[i].name - 1);
    std::memcpy(text, g_udiskSlots[i].name, n);
    text[n] = '\0';
    return;
  }
}

#pragma once
// The program-wide table of opened devices: up to 16 drives under test,
// 4 tester boards and 4 sensor boards, found by drive letter (pass-through,
// NT family) or by ASPI address (older systems). The rest of the program
// addresses devices by slot number. Written by the UI thread and the
// power-on thread, never at the same time; workers only read a handle.
#include <cstdint>

#include "drive/scsi_types.h"

constexpr int UDISK_SLOT_COUNT = 24;
constexpr int UDISK_DUT_SLOTS = 16;
constexpr int UDISK_TESTER_SLOT_BASE = 16;
constexpr int UDISK_SENSOR_SLOT_BASE = 20;
constexpr int UDISK_BOARD_SLOTS = 4;
constexpr int UDISK_CLOSE_ALL = 255;
constexpr int UDISK_CLOSE_DUTS = 254;

constexpr uint8_t BOARD_TESTER = 0x10;
constexpr uint8_t BOARD_SENSOR = 0x11;
constexpr uint8_t BOARD_TESTER_SENSOR = 0x12;

constexpr uint32_t UDISK_SN_RAM_SIZE = 2048;
constexpr uint32_t UDISK_TAG_RAM_SIZE = 4096;
constexpr const char* UDISK_SN_RAM_FILE = "SN_RAM.bin";

struct UdiskSlot {
  UdiskHandle handle = UDISK_NO_HANDLE;
  uint32_t driveMask = 0;  // handle mode: 1 << letter; ASPI: 1 << slot (boards 1 << (16 + k))
  uint8_t type = 0;        // DUT chip code or BOARD_*
  int32_t position = 0;
  char name[32] = {};      // USB serial that placed the drive on a hub port
  int32_t matched = 0;
};

// DUT count bits 0-7, tester count bits 8-11, sensor count bits 12-15.
using UdiskScanCounts = uint16_t;
inline uint8_t UdiskDutCount(UdiskScanCounts c) { return uint8_t(c & 0xFF); }
inline uint8_t UdiskTesterCount(UdiskScanCounts c) { return uint8_t((c >> 8) & 0x0F); }
inline uint8_t UdiskSensorCount(UdiskScanCounts c) { return uint8_t((c >> 12) & 0x0F); }

enum UdiskOsVersion : int {
  UDISK_OS_OTHER = 0,
  UDISK_OS_WIN98 = 1,
  UDISK_OS_WIN2000 = 2,
  UDISK_OS_WINME = 3,
  UDISK_OS_WINXP = 4,
  UDISK_OS_NT6 = 5,
};

extern UdiskSlot g_udiskSlots[UDISK_SLOT_COUNT];
extern uint8_t g_udiskDutCount;
extern uint8_t g_udiskTesterCount;
extern uint8_t g_udiskSensorCount;
extern int32_t g_udiskDupTesterId;
extern int32_t g_udiskDupSensorId;
extern uint8_t g_udiskIsNt;
extern int32_t g_udiskTagCounter;
extern uint8_t g_snRamCode[UDISK_SN_RAM_SIZE];
extern uint8_t g_tagRamCode[UDISK_TAG_RAM_SIZE];
// g_udiskHandleMode lives with the transport (drive/scsi_transport.h).

// The disk layer has no windows.h: its one message box goes through this
// hook, which the application sets (null: no message).
using UdiskNotifyFn = void (*)(const char* text);
void udisk_SetNotify(UdiskNotifyFn fn);
void udisk_Notify(const char* text);

// Setting_Mode as start-up decided it (8 = port-aligned placement). The
// application sets it after reading the tool INI.
void udisk_SetSettingMode(int32_t mode);
int32_t udisk_SettingMode();

// The RAM code the drives are sent: the built-in code, its first bytes
// replaced by the bytes of "SN_RAM.bin" (at most UDISK_SN_RAM_SIZE are
// taken, a longer file is cut). False for an empty file: the built-in code stays.
bool udisk_TakeSnRamFile(const uint8_t* bytes, size_t n);

// Set-up and scans.
int InitDeviceTables();
UdiskScanCounts udisk_ScanDevices();
UdiskScanCounts udisk_DiscoverDevices();
UdiskScanCounts udisk_RefreshDevices(uint32_t* removedMask, uint32_t* addedMask);
int udisk_CloseDevice(int slot);
void udisk_CloseAll();
int udisk_GetWindowsVersion();

// Accessors (slot 0-23).
UdiskHandle udisk_GetDeviceHandle(int slot);
uint8_t udisk_GetDeviceType(int slot);
uint32_t udisk_GetDriveMask(int slot);
int32_t udisk_GetDevicePosition(int slot);
int32_t udisk_IsDeviceMatched(int slot);
int udisk_IsDeviceOpen(int slot);
// Name of the DUT slot (0-7) holding the handle; empty text when none.
// text receives at most 32 bytes.
void udisk_GetDeviceName(UdiskHandle h, char* text);

// Identification.
int udisk_IsSupportedDisk(UdiskHandle h);
int udisk_GetDeviceInfo(UdiskHandle h, void* buffer, uint32_t length);
uint8_t udisk_GetAsicCode(UdiskHandle h);
// The chip code a device's AsicInfo code stands for: 0x72 is 0x77 when an
// INQUIRY shows the OEM's product tag or vendor; every other code is itself.
uint8_t udisk_RecodeChip(UdiskHandle h, uint8_t code);

// Board commands.
int udisk_GetTesterStatus(UdiskHandle h, uint8_t status[4]);
inline uint8_t udisk_TesterNumber(const uint8_t status[4]) { return uint8_t(status[2] >> 4); }
// The 3-bit current value of port j (bit 2: above 100 mA; 0: no current).
inline uint8_t udisk_PortCurrent(const uint8_t status[4], int j) {
  uint8_t d = uint8_t(status[3] ^ 0x08);
  return uint8_t(((d >> j) & 1) << 2 | ((status[2] >> j) & 1) << 1 | ((d >> (j + 4)) & 1));
}
int udisk_SetTesterOutput(UdiskHandle h, uint8_t kind, uint8_t index, uint8_t value);
int udisk_GetTesterButton(UdiskHandle h);
uint8_t udisk_GetSensorId(UdiskHandle h);      // 0-3, 255 when the read fails
uint8_t udisk_GetSensorInputs(UdiskHandle h);  // bit j = a drive in port j; 0xFF on failure

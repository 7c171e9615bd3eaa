#pragma once
// USB serial numbers of produced drives. Every writer of a serial-number
// descriptor (the CIS writers of the controller classes and the CIS rewrite
// of the production run) takes its number here: reading CurrentSN,
// formatting the text with it, advancing it and recording the run's first and
// last serial is one step under g_serialNumberLock, so that sixteen workers
// writing CIS pages at once never get the same counter value.
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "drive/wall_clock.h"  // LocalTimeNow(), for a SerialRequest

struct MpSettings;

namespace qel {

// The process-wide lock of the serial counter; held only while a number is
// taken, never across a device command.
extern std::mutex g_serialNumberLock;

// Longest serial text a generated format produces; descriptor fields are
// sized for it. The device-name form takes the drive's own USB serial as it
// stands, which may be longer.
constexpr size_t kSerialMaxChars = 24;
// Most characters a serial-number string descriptor can carry: its length
// is one byte, 2 + 2 x 126 at most.
constexpr size_t kSerialDescriptorMaxChars = 126;

// Who asks: the CIS writers of the classes follow the table as it stands;
// the CIS rewrite of the production run has no device-name format (5 and -1
// give the date-and-slot text there; only 2 and VID 0x0951 give the MAC form).
// A class CIS writer without the device-name format takes 5 as the
// date-and-slot text.
enum class SerialWriter { ClassCis, ClassCisWithoutDeviceName, CisRewrite };

// What a number is built from besides the settings record.
struct SerialRequest {
  SerialWriter writer = SerialWriter::ClassCis;
  int slot = 0;            // 0-15; the slot character is '0' + slot
  std::string deviceName;  // format 5: the USB serial the drive already reported
  std::tm localTime{};     // read once when the page is built
};

// The settings a number depends on (a copy of the record's fields, so the
// formatting can be checked without the shared record).
struct SerialSettings {
  int32_t format = -1;        // [OEM] SN_Format
  int32_t increment = 1;      // [OEM] SN_INC
  uint16_t vid = 0;           // [OEM] VID
  uint8_t customerCode = 0;   // [OEM] SN_CustomerCode (low 4 bits)
  uint16_t pcNumber = 0;      // low 12 bits
  uint8_t hostMac[6] = {};
  std::string fixedString;    // [OEM] SN_FixedString
};
SerialSettings SerialSettingsFromRecord();

// The text for one drive and the counter after it; pure (no lock, no
// globals). counter is CurrentSN before, *next receives it after.
std::string FormatSerial(const SerialSettings& s, const SerialRequest& r, uint32_t counter, uint32_t* next);

// Takes the next number from g_mpSettings.CurrentSN under the lock and
// records it as the run's last (and, the first time, first) serial.
std::string TakeSerialNumber(const SerialRequest& r);

// Reads of the shared counter and records, under the lock (the UI thread
// saving CurrentSN must not race a worker taking a number).
uint32_t CurrentSerialCounter();
// A drive's own copy of the setting record, taken under the lock: another
// worker may be advancing CurrentSN while this one starts its Format.
MpSettings SettingsSnapshot();
std::string FirstSerial();
std::string LastSerial();
// Program start: no serial recorded yet.
void ClearSerialRecord();

}  // namespace qel

#include "drive/serial_number.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "settings/mp_settings.h"

namespace qel {

std::mutex g_serialNumberLock;

namespace {

// Guarded by g_serialNumberLock.
std::string g_firstSerial;
std::string g_lastSerial;

enum class Row { DeviceName, Mac, DateSlotCounter, Counter4, Fixed, Fixed9Counter, DateTimeSlotHex, DateTimeSlot };

Row RowFor(const SerialSettings& s, SerialWriter w) {
  const bool vd = s.vid == 0x0951;
  if (w == SerialWriter::CisRewrite) {
    if (s.format == 2 || vd) return Row::Mac;
  } else {
    if (s.format == 5) return w == SerialWriter::ClassCis ? Row::DeviceName : Row::DateTimeSlot;
    if (s.format == -1 || s.format == 2 || vd) return Row::Mac;
  }
  switch (s.format) {
    case 1: return Row::DateSlotCounter;
    case 4: return Row::Counter4;
    case 6: return Row::Fixed;
    case 7: return Row::Fixed9Counter;
    case 8: return Row::DateTimeSlotHex;
    default: return Row::DateTimeSlot;
  }
}

// The counter as a value of the format's range 0..m-1: a CurrentSN beyond the
// range (a hand-edited KLN2.INI, a format changed between runs) would
// otherwise print more digits than the format has room for.
int64_t InRange(uint32_t counter, int64_t m) {
  int64_t v = int64_t(int32_t(counter)) % m;
  return v < 0 ? v + m : v;
}

uint32_t Advance(int64_t value, int32_t inc, int64_t m) {
  if (inc == 0) return uint32_t(value);
  int64_t v = (value + inc) % m;
  while (v < 0) v += m;
  return uint32_t(v);
}

// Two decimal digits of a time field, whatever the field holds.
int Two(int v) {
  v %= 100;
  return v < 0 ? v + 100 : v;
}

std::string Printf(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
std::string Printf(const char* fmt, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return {};
  return std::string(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
}

}  // namespace

SerialSettings SerialSettingsFromRecord() {
  const MpSettings& m = g_mpSettings;
  SerialSettings s;
  s.format = m.SN_Format;
  s.increment = m.SN_INC;
  s.vid = m.VID;
  s.customerCode = m.SN_CustomerCode;
  s.pcNumber = m.PcNumber;
  std::memcpy(s.hostMac, m.HostMac, sizeof s.hostMac);
  s.fixedString.assign(m.SN_FixedString, strnlen(m.SN_FixedString, sizeof m.SN_FixedString));
  return s;
}

std::string FormatSerial(const SerialSettings& s, const SerialRequest& r, uint32_t counter, uint32_t* next) {
  const std::tm& t = r.localTime;
  const int year = Two(t.tm_year + 1900);
  const int month = t.tm_mon + 1;
  const int day = t.tm_mday;
  const char slotChar = char('0' + (r.slot & 0x0F));
  *next = counter;
  std::string text;
  Row row = RowFor(s, r.writer);
  if (row == Row::DeviceName) {
    // The drive keeps the serial it already reported, whole: cutting it
    // would give the produced drive another serial than the one it was
    // known by (the device table holds at most 31 characters).
    if (!r.deviceName.empty()) return r.deviceName;
    row = Row::Mac;
  }
  switch (row) {
    case Row::Mac: {
      const int64_t v = int64_t(counter & 0xFFFF);
      const char monthChar = month >= 1 && month <= 9 ? char('0' + month) : month >= 10 && month <= 12 ? char('A' + month - 10) : '0';
      char mac[13];
      std::snprintf(mac, sizeof mac, "%02X%02X%02X%02X%02X%02X", s.hostMac[0], s.hostMac[1], s.hostMac[2], s.hostMac[3],
                    s.hostMac[4], s.hostMac[5]);
      text = Printf("%12s%01X%01X%c%02X%03X%04X", mac, unsigned(s.customerCode & 0x0F), unsigned(year % 16), monthChar,
                    unsigned(day & 0xFF), unsigned(s.pcNumber & 0xFFF), unsigned(v));
      *next = uint32_t((v + s.increment) & 0xFFFF);
      break;
    }
    case Row::DateSlotCounter: {
      const int64_t v = InRange(counter, 10000);
      text = Printf("%02d%02d%02d%02d%c%04d", year, Two(month), Two(day), Two(t.tm_hour), slotChar, int(v));
      *next = Advance(v, s.increment, 10000);
      break;
    }
    case Row::Counter4: {
      const int64_t v = InRange(counter, 10000);
      text = Printf("000000000%04d", int(v));
      *next = Advance(v, s.increment, 10000);
      break;
    }
    case Row::Fixed:
      text = s.fixedString.substr(0, kSerialMaxChars);
      break;
    case Row::Fixed9Counter: {
      const int64_t v = InRange(counter, 100000);
      text = s.fixedString.substr(0, 9) + Printf("%05d", int(v));
      *next = Advance(v, s.increment, 100000);
      break;
    }
    case Row::DateTimeSlotHex:
      text = Printf("%02d%02d%02d%02d%02d%02d%02X", year, Two(month), Two(day), Two(t.tm_hour), Two(t.tm_min),
                    Two(t.tm_sec), unsigned(uint8_t(slotChar)));
      break;
    case Row::DateTimeSlot:
    case Row::DeviceName:
      text = Printf("%02d%02d%02d%02d%02d%02d%c", year, Two(month), Two(day), Two(t.tm_hour), Two(t.tm_min),
                    Two(t.tm_sec), slotChar);
      break;
  }
  if (text.size() > kSerialMaxChars) text.resize(kSerialMaxChars);
  return text;
}

std::string TakeSerialNumber(const SerialRequest& r) {
  std::lock_guard<std::mutex> lock(g_serialNumberLock);
  const SerialSettings s = SerialSettingsFromRecord();
  uint32_t next = 0;
  std::string text = FormatSerial(s, r, g_mpSettings.CurrentSN, &next);
  g_mpSettings.CurrentSN = next;
  g_lastSerial = text;
  if (g_firstSerial.empty()) g_firstSerial = text;
  return text;
}

uint32_t CurrentSerialCounter() {
  std::lock_guard<std::mutex> lock(g_serialNumberLock);
  return g_mpSettings.CurrentSN;
}

MpSettings SettingsSnapshot() {
  std::lock_guard<std::mutex> lock(g_serialNumberLock);
  return g_mpSettings;
}

std::string FirstSerial() {
  std::lock_guard<std::mutex> lock(g_serialNumberLock);
  return g_firstSerial;
}

std::string LastSerial() {
  std::lock_guard<std::mutex> lock(g_serialNumberLock);
  return g_lastSerial;
}

void ClearSerialRecord() {
  std::lock_guard<std::mutex> lock(g_serialNumberLock);
  g_firstSerial.clear();
  g_lastSerial.clear();
}

}  // namespace qel

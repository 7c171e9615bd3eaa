#include "controllers/k480_serial.h"

#include <ctime>

#include "app/settings/mp_settings.h"
#include "drive/device_table.h"
#include "drive/drive.h"
#include "drive/wall_clock.h"

namespace qel::k480 {
namespace {
// The date-and-slot text, which takes no counter.
std::string DateAndSlot(int slot) {
  const std::tm tm = qel::LocalTimeNow();
  char text[32];
  qel::FormatText(text, sizeof text, "%02d%02d%02d%02d%02d%02d%c",
                  {tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, '0' + slot});
  return text;
}
}  // namespace
}  // namespace qel::k480

#if __has_include("drive/serial_number.h")
#include "drive/serial_number.h"

namespace qel::k480 {

std::string TakeSerialText(int slot, UdiskHandle handle, bool deviceNameForm) {
  if (!deviceNameForm && g_mpSettings.SN_Format == 5) return DateAndSlot(slot);
  qel::SerialRequest r;
  r.writer = qel::SerialWriter::ClassCis;
  r.slot = slot;
  char name[256] = {};
  udisk_GetDeviceName(handle, name);
  r.deviceName = name;
  r.localTime = qel::LocalTimeNow();
  return qel::TakeSerialNumber(r);
}

}  // namespace qel::k480
#else
// Until the shared serial-number service is part of the build: the
// date-and-slot form, which takes no counter.
namespace qel::k480 {

std::string TakeSerialText(int slot, UdiskHandle, bool) { return DateAndSlot(slot); }

}  // namespace qel::k480
#endif

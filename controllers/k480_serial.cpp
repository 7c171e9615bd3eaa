/*
 * Gathers the slot, the local time and, for the device-name form alone, the name read from the
 * drive into one request, and returns the text the shared serial-number code gives for it.
 */
#include "controllers/k480_serial.h"

#include "settings/mp_settings.h"
#include "drive/device_table.h"
#include "drive/serial_number.h"
#include "drive/wall_clock.h"

namespace qel::k480 {

std::string TakeSerialText(int slot, UdiskHandle handle, bool deviceNameForm) {
  qel::SerialRequest r;
  r.writer = deviceNameForm ? qel::SerialWriter::ClassCis : qel::SerialWriter::ClassCisWithoutDeviceName;
  r.slot = slot;
  if (deviceNameForm) {
    char name[256] = {};
    udisk_GetDeviceName(handle, name);
    r.deviceName = name;
  }
  r.localTime = qel::LocalTimeNow();
  return qel::TakeSerialNumber(r);
}

}  // namespace qel::k480

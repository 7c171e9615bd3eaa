#pragma once
// The serial number a K480-family CIS page carries, taken from the shared
// counter in one step (see drive/serial_number.h).
#include <string>

#include "drive/scsi_types.h"

namespace qel::k480 {

// slot: the drive's slot index (0-15); handle: the drive, whose device name
// serves the device-name format. deviceNameForm false: the writer has no
// device-name format, and SN_Format 5 gives the date-and-slot text.
std::string TakeSerialText(int slot, UdiskHandle handle, bool deviceNameForm = true);

}  // namespace qel::k480

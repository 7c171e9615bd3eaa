#pragma once
// The host's USB topology, for placing drives by the hub port they sit on:
// a walk of every host controller's tree that records the first two
// external hubs, a scan that lists the devices on a recorded hub's ports
// into g_usbPorts (drive/usb_ports.h), and the host's network adapter
// address. Everything goes through the USB host (drive/usb_host.h); the
// walk and the scans run on the UI thread, without locks, like the device
// table that reads their results.
#include <cstdint>

#include "drive/scsi_types.h"
#include "drive/usb_ports.h"

// Clears every port entry's serial text and the recorded hub names, then
// walks every host controller ("\\.\HCD0" to "\\.\HCD9" and the
// host-controller interfaces), recording external hubs as it finds them.
// A controller reached under both names is walked once.
void usbtree_FindHubs();

// Fills g_usbPorts from recorded hub 0 (entries from 0) or hub 1 (entries
// from g_usbHub0PortCount); at most 32 entries. Returns 1 when the hub was
// opened and read, 0 otherwise (hubIndex outside 0-1, no such record, or a
// hub that cannot be opened or queried).
int usbtree_ScanHubPorts(int hubIndex);

// The walk of one hub's ports 1..portCount (hub open for writing): records
// and descends into the hubs on them. depth counts the hubs above this one.
// Returns 1.
int usbtree_EnumerateHubPorts(UdiskHandle hub, const char* hubName, int portCount, int depth = 0);

// The scan of one hub's ports 1..portCount into g_usbPorts from
// g_usbPortCursor on, while fewer than 32 entries are used. Returns the
// number of entries written.
int usbtree_ReadHubPorts(UdiskHandle hub, int portCount);

// The first network adapter's address into g_hostMacAddress and the
// settings record's HostMac: 1. Without an adapter six random bytes: 0.
int GetHostMacAddress();

// Removes trailing blanks in place.
void TrimTrailingSpaces(char* text);

#pragma once
// Ports of the recorded external hubs, as the host topology walk fills them.
// The device table matches a drive to a port by the serial text or the port
// tag of a port entry, so these records are shared with the disk layer.
#include <cstdint>

constexpr int USB_PORT_ENTRY_COUNT = 32;
constexpr int USB_HUB_RECORD_COUNT = 4;

struct UsbPortEntry {
  int32_t present = 0;      // 1 = a device is connected
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  char manufacturer[9] = {};  // 8 characters + NUL, trailing blanks removed
  char product[17] = {};      // 16 characters + NUL, trailing blanks removed
  char serial[31] = {};       // 30 characters + NUL
  int32_t speed = 0;          // 0 low, 1 full, 2 high speed
};

// Program lifetime. Written by the topology walk on the UI thread; read by
// the device table's placement, which runs on the same thread or while the
// walk is idle.
inline UsbPortEntry g_usbPorts[USB_PORT_ENTRY_COUNT];
inline int32_t g_usbPortCursor = 0;
inline int32_t g_usbHubCount = 0;
inline int32_t g_usbHub0PortCount = 0;

// Clears one entry to "no device".
inline void ResetUsbPortEntry(UsbPortEntry& e) { e = UsbPortEntry{}; }

#pragma once
// Ports of the recorded external hubs, as the host topology walk fills them.
// The device table matches a drive to a port by the serial text or the port
// tag of a port entry, so these records are shared with the disk layer.
#include <cstdint>

constexpr int USB_PORT_ENTRY_COUNT = 32;
constexpr int USB_HUB_RECORD_COUNT = 4;     // room for four; the walk fills two
constexpr int USB_HUB_RECORDED_MAX = 2;
constexpr int USB_HUB_NAME_SIZE = 512;      // characters, NUL included
constexpr int USB_HUB_INFO_SIZE = 1024;     // bytes of connection information
constexpr int HOST_MAC_SIZE = 6;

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
inline int32_t g_usbHubCount = 0;        // external hubs counted by the last walk
inline int32_t g_usbHub0PortCount = 0;   // ports of hub 0: where hub 1's entries begin
// The recorded external hubs: device names (without "\\.\"), device
// descriptions and the connection information of the port each sits on.
inline char g_usbHubNames[USB_HUB_RECORD_COUNT][USB_HUB_NAME_SIZE] = {};
inline char g_usbHubDescriptions[USB_HUB_RECORD_COUNT][USB_HUB_NAME_SIZE] = {};
inline uint8_t g_usbHubInfo[USB_HUB_RECORD_COUNT][USB_HUB_INFO_SIZE] = {};
inline uint32_t g_usbHubInfoLength[USB_HUB_RECORD_COUNT] = {};
// The host's network adapter address (random when it has none).
inline uint8_t g_hostMacAddress[HOST_MAC_SIZE] = {};

// Clears one entry to "no device".
inline void ResetUsbPortEntry(UsbPortEntry& e) { e = UsbPortEntry{}; }

// The shipped programs: every disk-layer OS call goes to Windows itself.
#include "app/win32/variants/program_variant.h"
#include "drive/fat_settings.h"
#include "drive/storage_host.h"
#include "drive/usb_host.h"
#include "drive/win32/fat_host_win32.h"
#include "drive/win32/win32_storage_host.h"
#include "drive/win32/win32_usb_host.h"

namespace {
Win32StorageHost g_realHost;
Win32FatHost g_fatHost;
Win32UsbHost g_realUsbHost;
}

bool QelInstallHost(const char*, std::string*) {
  udisk_SetHost(&g_realHost);
  qel::SetFatImportHost(&g_fatHost);
  usbhost_SetHost(&g_realUsbHost);
  return true;
}

bool QelHostIsSimulated() { return false; }

// Windows itself sends WM_DEVICECHANGE to top-level windows.
void QelHostAttachWindow(void*) {}

void QelHostShutdown() {
  udisk_SetHost(nullptr);
  qel::SetFatImportHost(nullptr);
  usbhost_SetHost(nullptr);
}

void QelHostDeliverDeviceChanges(void*) {}

// The real host has no test control line.
bool QelHostControl(const std::string&) { return false; }

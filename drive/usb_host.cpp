#include "drive/usb_host.h"

#include <atomic>

namespace {
std::atomic<IUsbHost*> g_usbHost{nullptr};
}

IUsbHost* usbhost_Host() { return g_usbHost.load(std::memory_order_acquire); }
void usbhost_SetHost(IUsbHost* host) { g_usbHost.store(host, std::memory_order_release); }

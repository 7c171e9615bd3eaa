#include "drive/storage_host.h"

#include <atomic>

namespace {
std::atomic<IStorageHost*> g_host{nullptr};
}

IStorageHost* udisk_Host() { return g_host.load(std::memory_order_acquire); }
void udisk_SetHost(IStorageHost* host) { g_host.store(host, std::memory_order_release); }

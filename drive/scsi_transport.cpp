#include "drive/scsi_transport.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "drive/storage_host.h"

void* g_aspiModule = nullptr;
uint8_t g_aspiAdapterCount = 0;
int32_t g_udiskHandleMode = 0;

namespace {

AspiGetSupportInfoFn g_aspiGetSupportInfo = nullptr;
AspiSendCommandFn g_aspiSendCommand = nullptr;

// Transfer blocks and ASPI requests are taken from a pool for the length of
// one command and given back, so a command in steady state allocates
// nothing and no block is tied to a thread. (Blocks held in thread-local
// storage were seen shared between two threads of a run with the mingw
// runtime under Wine, which mixed the data of two drives.) The pool takes
// no lock: each slot holds one block or none and is emptied and filled by
// one atomic exchange. A command starts its search at its device's own
// slot, so sixteen drives at once each find their block where they left it
// and never touch another drive's cache line.
template <class T>
class BlockPool {
 public:
  std::unique_ptr<T> Take(size_t start) {
    for (size_t i = 0; i < kSlots; ++i) {
      if (T* b = slots_[(start + i) % kSlots].p.exchange(nullptr, std::memory_order_acquire))
        return std::unique_ptr<T>(b);
    }
    return std::unique_ptr<T>(new (std::nothrow) T);
  }

  void Give(std::unique_ptr<T> b, size_t start) {
    if (!b) return;
    for (size_t i = 0; i < kSlots; ++i) {
      T* empty = nullptr;
      if (slots_[(start + i) % kSlots].p.compare_exchange_strong(empty, b.get(), std::memory_order_release,
                                                                  std::memory_order_relaxed)) {
        b.release();
        return;
      }
    }
  }

  static constexpr size_t kSlots = 32;  // more than the commands of a full line at once

 private:
  struct alignas(64) Slot {
    std::atomic<T*> p{nullptr};
  };
  Slot slots_[kSlots];
};

// The slot a device's commands start their search at.
size_t PoolSlotOf(UdiskHandle h) { return (uint32_t(h) * 2654435761u) >> 27; }
static_assert((uint64_t(1) << (32 - 27)) == 32, "one start slot per pool slot");

// A pool block for one command; given back when the command ends.
template <class T>
class Pooled {
 public:
  Pooled(BlockPool<T>& pool, size_t start) : pool_(pool), start_(start), block_(pool.Take(start)) {}
  ~Pooled() { pool_.Give(std::move(block_), start_); }
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;
  T* get() const { return block_.get(); }
  std::unique_ptr<T> Release() { return std::move(block_); }

 private:
  BlockPool<T>& pool_;
  size_t start_;
  std::unique_ptr<T> block_;
};

// 16-byte alignment matches what the storage stack expects of a buffer it
// DMAs through.
struct alignas(16) PassThroughBlock {
  uint8_t bytes[SPT_TRANSFER_BLOCK_SIZE];
};

// The pools live for the whole program: a worker may still be ending while
// static objects are destroyed.
BlockPool<PassThroughBlock>& PassThroughPool() {
  static BlockPool<PassThroughBlock>* pool = new BlockPool<PassThroughBlock>;
  return *pool;
}

// An ASPI request carries its own bounce buffer: a command still pending at
// the time-out may be completed by the manager later, and must then write
// memory we still own rather than the caller's (long gone) buffer.
struct AspiRequest {
  AspiExecSrb srb;
  uint8_t data[UDISK_MAX_TRANSFER + 4];
};

std::mutex g_abandonedLock;
std::vector<std::unique_ptr<AspiRequest>> g_abandoned;
// How many are abandoned, read without the lock: commands of a healthy
// line then never meet on it.
std::atomic<size_t> g_abandonedCount{0};

// SRB_Status is written by the manager, possibly from a thread of its own,
// while we poll it.
uint8_t SrbStatus(AspiExecSrb& srb) {
  return std::atomic_ref<uint8_t>(srb.SRB_Status).load(std::memory_order_acquire);
}

// Frees abandoned requests the manager has finished with since.
void ReclaimAbandoned() {
  if (g_abandonedCount.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> lk(g_abandonedLock);
  std::erase_if(g_abandoned, [](const std::unique_ptr<AspiRequest>& r) { return SrbStatus(r->srb) != SS_PENDING; });
  g_abandonedCount.store(g_abandoned.size(), std::memory_order_release);
}

BlockPool<AspiRequest>& AspiRequestPool() {
  static BlockPool<AspiRequest>* pool = new BlockPool<AspiRequest>;
  return *pool;
}

std::array<std::recursive_mutex, 64> g_deviceLocks;

}  // namespace

void AspiSrbSetBuffer(AspiExecSrb* srb, void* buffer) {
  uintptr_t p = reinterpret_cast<uintptr_t>(buffer);
  srb->SRB_BufPointer = uint32_t(p);
  srb->BufPointerHigh = uint32_t(uint64_t(p) >> 32);
}

void* AspiSrbGetBuffer(const AspiExecSrb* srb) {
  uint64_t p = uint64_t(srb->BufPointerHigh) << 32 | srb->SRB_BufPointer;
  return reinterpret_cast<void*>(uintptr_t(p));
}

int udisk_SendScsi(UdiskHandle handle, const CommandBlock* cdb, void* buffer, uint32_t length, int direction) {
  if (!cdb) return 0;
  if (length == 0) direction = DATA_NONE;
  // A device never gets more than one transfer block can carry; the old code
  // copied past the block instead of refusing.
  if (length > UDISK_MAX_TRANSFER) return 0;
  if (length && !buffer) return 0;
  if (!g_udiskHandleMode && handle == UDISK_ASPI_ADDRESS_ZERO) handle = 0;

  if (g_aspiModule) {
    uint8_t flags = 0;
    if (direction & DATA_IN) flags |= SRB_DIR_IN;
    if (direction & DATA_OUT) flags |= SRB_DIR_OUT;
    return udisk_AspiExecScsi(uint32_t(handle), cdb, buffer, length, flags, UDISK_SCSI_TIMEOUT) == SS_COMP;
  }
  uint8_t dataIn = (direction & DATA_IN) ? 1 : 0;
  return udisk_PassThroughScsi(handle, cdb, buffer, length, dataIn, UDISK_SCSI_TIMEOUT) == SPT_OK;
}

int udisk_PassThroughScsi(UdiskHandle handle, const CommandBlock* cdb, void* buffer, uint32_t length, uint8_t dataIn,
                          uint32_t timeoutSeconds) {
  if (length > UDISK_MAX_TRANSFER || (length && !buffer)) return SPT_FAILED;
  Pooled<PassThroughBlock> pooled(PassThroughPool(), PoolSlotOf(handle));
  PassThroughBlock* block = pooled.get();
  if (!block) return SPT_NO_MEMORY;
  uint8_t* bytes = block->bytes;
  std::fill(bytes, bytes + 52, uint8_t(0));

  // The storage stack will not move a single byte: ask for two and hand back one.
  const uint32_t transfer = (length == 1) ? 2 : length;
  if (length) {
    if (dataIn) {
      // Zero everything a short reply may leave untouched, so the caller
      // never sees the previous command's bytes.
      std::fill(bytes + SPT_DATA_OFFSET, bytes + SPT_DATA_OFFSET + transfer, uint8_t(0));
    } else {
      std::copy_n(static_cast<const uint8_t*>(buffer), length, bytes + SPT_DATA_OFFSET);
      if (transfer > length) bytes[SPT_DATA_OFFSET + length] = 0;
    }
  }

  auto* req = reinterpret_cast<ScsiPassThroughRequest*>(bytes);
  req->Length = sizeof(ScsiPassThroughRequest);
  req->CdbLength = 12;
  req->SenseInfoLength = 0;
  req->DataIn = dataIn;
  req->DataTransferLength = transfer;
  req->TimeOutValue = timeoutSeconds;
  req->DataBufferOffset = SPT_DATA_OFFSET;
  req->SenseInfoOffset = 0;
  std::copy_n(cdb->b, 12, req->Cdb);

  uint32_t inSize = sizeof(ScsiPassThroughRequest);
  uint32_t outSize = sizeof(ScsiPassThroughRequest);
  if (length) {
    if (dataIn) outSize = SPT_DATA_OFFSET + transfer;
    else inSize = SPT_DATA_OFFSET + transfer;
  }
  uint32_t returned = 0;
  IStorageHost* host = udisk_Host();
  if (!host || !host->DeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH, bytes, inSize, bytes, outSize, &returned))
    return SPT_FAILED;
  if (req->ScsiStatus != 0) return SPT_FAILED;
  if (length && dataIn) std::copy_n(bytes + SPT_DATA_OFFSET, length, static_cast<uint8_t*>(buffer));
  return SPT_OK;
}

int udisk_AspiExecScsi(uint32_t address, const CommandBlock* cdb, void* buffer, uint32_t length, uint8_t flags,
                       uint32_t timeoutSeconds) {
  if (!g_aspiSendCommand || !cdb || length > UDISK_MAX_TRANSFER || (length && !buffer)) return 0;
  ReclaimAbandoned();
  Pooled<AspiRequest> pooled(AspiRequestPool(), PoolSlotOf(UdiskHandle(address)));
  AspiRequest* r = pooled.get();
  if (!r) return 0;

  std::fill(reinterpret_cast<uint8_t*>(&r->srb), reinterpret_cast<uint8_t*>(&r->srb) + sizeof r->srb, uint8_t(0));
  r->srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
  r->srb.SRB_HaId = uint8_t(address >> 8);
  r->srb.SRB_Flags = flags;
  r->srb.SRB_Target = uint8_t(address);
  r->srb.SRB_Lun = uint8_t(address >> 16);
  r->srb.SRB_BufLen = length;
  r->srb.SRB_SenseLen = 0;
  r->srb.SRB_CDBLen = 12;
  std::copy_n(cdb->b, 12, r->srb.CDBByte);
  if (length) {
    if (flags & SRB_DIR_OUT) std::copy_n(static_cast<const uint8_t*>(buffer), length, r->data);
    else std::fill(r->data, r->data + length, uint8_t(0));
    AspiSrbSetBuffer(&r->srb, r->data);
  }

  g_aspiSendCommand(&r->srb);

  const uint32_t polls = timeoutSeconds * 1000;
  IStorageHost* host = udisk_Host();
  uint8_t result = SrbStatus(r->srb);
  for (uint32_t i = 0; result == SS_PENDING && i < polls; ++i) {
    if (host) host->Sleep(1);
    result = SrbStatus(r->srb);
  }
  if (result == SS_PENDING) {
    // The manager may still complete this request: keep the block (and its
    // bounce buffer) out of the pool until it does.
    std::lock_guard<std::mutex> lk(g_abandonedLock);
    g_abandoned.push_back(pooled.Release());
    g_abandonedCount.store(g_abandoned.size(), std::memory_order_release);
    return ASPI_TIMED_OUT;
  }
  if (result == SS_COMP && length && (flags & SRB_DIR_IN))
    std::copy_n(r->data, length, static_cast<uint8_t*>(buffer));
  return result;
}

size_t udisk_PendingAspiBlocks() {
  ReclaimAbandoned();
  std::lock_guard<std::mutex> lk(g_abandonedLock);
  return g_abandoned.size();
}

uint32_t udisk_LoadAspi() {
  udisk_UnloadAspi();
  IStorageHost* host = udisk_Host();
  if (!host) return ASPI_LOAD_NO_LIBRARY;
  void* module = host->LoadModule("WNASPI32.DLL");
  if (!module) return ASPI_LOAD_NO_LIBRARY;
  auto info = reinterpret_cast<AspiGetSupportInfoFn>(host->GetModuleProc(module, "GetASPI32SupportInfo"));
  auto send = reinterpret_cast<AspiSendCommandFn>(host->GetModuleProc(module, "SendASPI32Command"));
  if (!info || !send) {
    host->ReleaseModule(module);
    return ASPI_LOAD_NO_ENTRY;
  }
  uint32_t support = info();
  uint8_t status = uint8_t(support >> 8);
  uint8_t adapters = uint8_t(support);
  if (status != SS_COMP || adapters == 0) {
    host->ReleaseModule(module);
    return ASPI_LOAD_NO_ADAPTER;
  }
  g_aspiModule = module;
  g_aspiAdapterCount = adapters;
  g_aspiGetSupportInfo = info;
  g_aspiSendCommand = send;
  return ASPI_LOAD_OK;
}

void udisk_UnloadAspi() {
  if (g_aspiModule) {
    if (IStorageHost* host = udisk_Host()) host->ReleaseModule(g_aspiModule);
  }
  g_aspiModule = nullptr;
  g_aspiAdapterCount = 0;
  g_aspiGetSupportInfo = nullptr;
  g_aspiSendCommand = nullptr;
}

UdiskDeviceLock::UdiskDeviceLock(UdiskHandle h) : stripe_(uint32_t(h) * 2654435761u >> 26) {
  g_deviceLocks[stripe_].lock();
}

UdiskDeviceLock::~UdiskDeviceLock() { g_deviceLocks[stripe_].unlock(); }

// The rig's ASPI for Win32 manager: "WNASPI32.DLL" with its two entry points,
// host adapters and targets, and completion that may come later than the
// call (the host polls SRB_Status).
#include <atomic>
#include <cstring>
#include <thread>

#include "sim/rig.h"

namespace sim {
namespace {

// The manager's entry points are plain functions: they reach the rig that
// loaded the module through this pointer.
std::atomic<Rig*> g_aspiRig{nullptr};
int g_moduleToken;  // its address is the module handle

void SetStatus(AspiExecSrb* srb, uint8_t status) {
  std::atomic_ref<uint8_t>(srb->SRB_Status).store(status, std::memory_order_release);
}

bool NameIs(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = (*a >= 'a' && *a <= 'z') ? char(*a - 32) : *a;
    char y = (*b >= 'a' && *b <= 'z') ? char(*b - 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

}  // namespace

uint32_t Rig::AspiSupportInfoEntry() {
  Rig* r = g_aspiRig.load();
  return r ? r->AspiSupportInfo() : uint32_t(SIM_SS_NO_ADAPTERS) << 8;
}

uint32_t Rig::AspiSendCommandEntry(void* srb) {
  Rig* r = g_aspiRig.load();
  return r ? r->AspiSendCommand(srb) : uint32_t(SIM_SS_NO_DEVICE);
}

void* Rig::LoadModule(const char* name) {
  if (!name || !opt_.aspiInstalled || !NameIs(name, "WNASPI32.DLL")) return nullptr;
  g_aspiRig.store(this);
  ++moduleRefs_;
  return &g_moduleToken;
}

void* Rig::GetModuleProc(void* module, const char* name) {
  if (module != &g_moduleToken || !name) return nullptr;
  if (std::strcmp(name, "GetASPI32SupportInfo") == 0) return reinterpret_cast<void*>(&AspiSupportInfoEntry);
  if (std::strcmp(name, "SendASPI32Command") == 0) return reinterpret_cast<void*>(&AspiSendCommandEntry);
  return nullptr;
}

void Rig::ReleaseModule(void* module) {
  if (module != &g_moduleToken) return;
  if (--moduleRefs_ <= 0) {
    moduleRefs_ = 0;
    Rig* self = this;
    g_aspiRig.compare_exchange_strong(self, nullptr);
  }
}

uint32_t Rig::AspiSupportInfo() {
  if (opt_.aspiAdapters == 0) return uint32_t(SIM_SS_NO_ADAPTERS) << 8;
  return uint32_t(SS_COMP) << 8 | opt_.aspiAdapters;
}

uint32_t Rig::AspiSendCommand(void* p) {
  auto* srb = static_cast<AspiExecSrb*>(p);
  if (!srb) return SIM_SS_ERR;
  ProcessDue();
  if (srb->SRB_Cmd != SC_EXEC_SCSI_CMD) {
    SetStatus(srb, 0x80);  // SS_INVALID_CMD
    return 0x80;
  }
  if (srb->SRB_HaId >= opt_.aspiAdapters) {
    SetStatus(srb, SIM_SS_INVALID_HA);
    return SIM_SS_INVALID_HA;
  }
  Node* node = nullptr;
  uint32_t generation = 0;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    for (auto& n : nodes_)
      if (n->attached && n->ha == srb->SRB_HaId && n->tid == srb->SRB_Target && srb->SRB_Lun == 0) {
        node = n.get();
        generation = n->generation;
      }
  }
  if (!node) {
    SetStatus(srb, SIM_SS_NO_DEVICE);
    return SIM_SS_NO_DEVICE;
  }
  SetStatus(srb, SS_PENDING);
  if (opt_.aspiCompletionDelayMs == 0) {
    CompleteAspi(srb, node, generation);
    return srb->SRB_Status;
  }
  std::lock_guard<std::shared_mutex> lk(mu_);
  Schedule(opt_.aspiCompletionDelayMs, [this, srb, node, generation] { CompleteAspi(srb, node, generation); });
  return SS_PENDING;
}

void Rig::CompleteAspi(AspiExecSrb* srb, Node* node, uint32_t generation) {
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    if (!node->attached || node->generation != generation) {
      srb->SRB_HaStat = 0x11;  // selection time-out
      SetStatus(srb, SIM_SS_ERR);
      return;
    }
  }
  Command cmd;
  std::memcpy(cmd.cdb.b, srb->CDBByte, 12);
  cmd.length = srb->SRB_BufLen;
  const bool in = srb->SRB_Flags & SRB_DIR_IN, out = srb->SRB_Flags & SRB_DIR_OUT;
  cmd.direction = cmd.length == 0 ? DATA_NONE : in ? DATA_IN : out ? DATA_OUT : DATA_NONE;
  cmd.data = cmd.length ? static_cast<uint8_t*>(AspiSrbGetBuffer(srb)) : nullptr;
  if (cmd.length && !cmd.data) {
    SetStatus(srb, SIM_SS_ERR);
    return;
  }
  Outcome o = Run(node->target.get(), cmd);
  if (o.failRequest) {
    srb->SRB_HaStat = 0x12;
    SetStatus(srb, SIM_SS_ERR);
    return;
  }
  switch (o.status) {
    case Status::Good:
      srb->SRB_TargStat = 0;
      SetStatus(srb, SS_COMP);
      break;
    case Status::CheckCondition:
      srb->SRB_TargStat = 2;
      SetStatus(srb, SIM_SS_ERR);
      break;
    case Status::Timeout: {
      // Hangs past the host's patience, then fails; the host must keep the
      // block alive until then.
      std::lock_guard<std::shared_mutex> lk(mu_);
      Schedule(opt_.aspiLateCompletionMs, [srb] {
        srb->SRB_HaStat = 0x09;  // command time-out
        SetStatus(srb, SIM_SS_ERR);
      });
      break;
    }
    case Status::Gone: {
      std::vector<DeviceChange> changes;
      {
        std::lock_guard<std::shared_mutex> lk(mu_);
        DetachLocked(*node, changes);
      }
      Publish(changes);
      srb->SRB_HaStat = 0x11;
      SetStatus(srb, SIM_SS_ERR);
      break;
    }
  }
}

}  // namespace sim

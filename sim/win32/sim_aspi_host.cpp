#include "sim/win32/sim_aspi_host.h"

#include <windows.h>

namespace sim {

void* SimAspiDllHost::LoadModule(const char* name) {
  void* token = rig_->LoadModule(name);
  if (!token) return nullptr;
  HMODULE module = ::LoadLibraryA(name);
  if (!module) {
    rig_->ReleaseModule(token);
    return nullptr;
  }
  rigModule_ = token;
  if (auto attach = reinterpret_cast<AspiAttachFn>(
          reinterpret_cast<void*>(::GetProcAddress(module, SIM_ASPI_ATTACH_ENTRY))))
    attach(&Rig::AspiSupportInfoEntry, &Rig::AspiSendCommandEntry);
  return reinterpret_cast<void*>(module);
}

void* SimAspiDllHost::GetModuleProc(void* module, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

void SimAspiDllHost::ReleaseModule(void* module) {
  if (!module) return;
  ::FreeLibrary(static_cast<HMODULE>(module));
  if (rigModule_) rig_->ReleaseModule(rigModule_);
  rigModule_ = nullptr;
}

}  // namespace sim

#pragma once
// The storage host of the Win32 _sim programs: the simulated rig for every
// call except the ASPI manager, which is loaded as the product loads one,
// LoadLibraryA("WNASPI32.DLL"). The WNASPI32.DLL built beside the programs
// (sim/win32/wnaspi32) is then handed the rig's manager; another manager
// found instead (Wine's own, say) answers for itself.
#include "drive/storage_host.h"
#include "sim/rig.h"

namespace sim {

// Signature of the stand-in DLL's hand-over entry point.
using AspiAttachFn = void (*)(uint32_t (*supportInfo)(), uint32_t (*sendCommand)(void*));
constexpr const char* SIM_ASPI_ATTACH_ENTRY = "QelSimAspiAttach";

class SimAspiDllHost final : public IStorageHost {
 public:
  explicit SimAspiDllHost(Rig* rig) : rig_(rig) {}

  bool GetOsVersion(OsVersionInfo* out) override { return rig_->GetOsVersion(out); }
  uint32_t GetLogicalDrives() override { return rig_->GetLogicalDrives(); }
  uint32_t QueryDriveType(const char* root) override { return rig_->QueryDriveType(root); }
  UdiskHandle OpenVolume(const char* path) override { return rig_->OpenVolume(path); }
  void CloseHandle(UdiskHandle h) override { rig_->CloseHandle(h); }
  bool DeviceIoControl(UdiskHandle h, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                       uint32_t* returned) override {
    return rig_->DeviceIoControl(h, code, in, inSize, out, outSize, returned);
  }
  void Sleep(uint32_t ms) override { rig_->Sleep(ms); }

  // A rig without an ASPI manager installed has no WNASPI32.DLL to load.
  void* LoadModule(const char* name) override;
  void* GetModuleProc(void* module, const char* name) override;
  void ReleaseModule(void* module) override;

 private:
  Rig* rig_;
  void* rigModule_ = nullptr;  // the rig's own module token while a DLL is loaded
};

}  // namespace sim

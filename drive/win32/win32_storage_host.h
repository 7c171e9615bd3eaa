/*
 * Declares the stateless Win32 implementation of IStorageHost, through which code written against
 * that interface opens volumes, sends control codes and loads modules; handles and modules
 * obtained here must be given back through the same object's release methods.
 */
#pragma once
#include "drive/storage_host.h"

// The real operating system: every call goes straight to its Win32 namesake.
class Win32StorageHost final : public IStorageHost {
 public:
  bool GetOsVersion(OsVersionInfo* out) override;
  uint32_t GetLogicalDrives() override;
  uint32_t QueryDriveType(const char* root) override;
  UdiskHandle OpenVolume(const char* path) override;
  void CloseHandle(UdiskHandle h) override;
  bool DeviceIoControl(UdiskHandle h, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                       uint32_t* returned) override;
  void* LoadModule(const char* name) override;
  void* GetModuleProc(void* module, const char* name) override;
  void ReleaseModule(void* module) override;
  void Sleep(uint32_t ms) override;
};

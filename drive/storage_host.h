#pragma once
// The operating-system calls the disk layer needs, behind one interface: the
// Win32 implementation (drive/win32) for the product, the simulated rig (sim/)
// for the _sim programs and the tests. Nothing else of the disk layer touches
// the OS, so the same discovery and transport code runs against either.
#include <cstdint>

#include "drive/scsi_types.h"

struct OsVersionInfo {
  uint32_t platformId = 0;  // 1 = Windows 9x, 2 = NT family
  uint32_t major = 0;
  uint32_t minor = 0;
};

// Entry points of an ASPI for Win32 manager (cdecl, as WNASPI32.DLL exports them).
using AspiGetSupportInfoFn = uint32_t (*)();
using AspiSendCommandFn = uint32_t (*)(void* srb);

// Win32 drive types as GetDriveTypeA reports them.
enum : uint32_t { HOST_DRIVE_REMOVABLE = 2, HOST_DRIVE_FIXED = 3 };

class IStorageHost {
 public:
  virtual ~IStorageHost() = default;

  // GetVersionExA; false when the call fails.
  virtual bool GetOsVersion(OsVersionInfo* out) = 0;
  // GetLogicalDrives: bit i = drive letter 'A' + i.
  virtual uint32_t GetLogicalDrives() = 0;
  // GetDriveTypeA of a root text such as "E:".
  virtual uint32_t QueryDriveType(const char* root) = 0;
  // CreateFileA(path, read|write, share read|write, OPEN_EXISTING);
  // UDISK_NO_HANDLE on failure.
  virtual UdiskHandle OpenVolume(const char* path) = 0;
  virtual void CloseHandle(UdiskHandle h) = 0;
  // DeviceIoControl, synchronous.
  virtual bool DeviceIoControl(UdiskHandle h, uint32_t code, void* in, uint32_t inSize, void* out,
                               uint32_t outSize, uint32_t* returned) = 0;
  // LoadLibraryA / GetProcAddress / FreeLibrary, for the ASPI manager only.
  virtual void* LoadModule(const char* name) = 0;
  virtual void* GetModuleProc(void* module, const char* name) = 0;
  virtual void ReleaseModule(void* module) = 0;
  // Sleep. The simulated host may advance a virtual clock instead.
  virtual void Sleep(uint32_t ms) = 0;
};

// The host in force for the whole program (set once at start-up, before any
// device is touched).
IStorageHost* udisk_Host();
void udisk_SetHost(IStorageHost* host);

#pragma once
// Kernel handles as the disk layer carries them (UdiskHandle) and back.
// Kernel handles carry 32 significant bits even in a 64-bit process (the
// 64-bit test build relies on that); sign extension restores
// INVALID_HANDLE_VALUE from -1.
#include <windows.h>

#include <cstdint>

#include "drive/scsi_types.h"

inline HANDLE Win32HandleOf(UdiskHandle h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

inline UdiskHandle UdiskHandleOf(HANDLE h) {
  if (h == INVALID_HANDLE_VALUE) return UDISK_NO_HANDLE;
  return static_cast<UdiskHandle>(reinterpret_cast<intptr_t>(h));
}

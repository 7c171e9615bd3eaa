// WNASPI32.DLL of the simulated rig: an ASPI for Win32 manager with the two
// entry points a manager exports. The _sim programs load it the way the
// product loads any manager (LoadLibraryA, GetProcAddress) and then hand it
// the rig's manager through QelSimAspiAttach; every request goes there.
// Without that hand-over it is a manager with no host adapter.
#include <windows.h>

namespace {

using SupportInfoFn = DWORD (*)();
using SendCommandFn = DWORD (*)(void* srb);

// Status values of the ASPI for Win32 interface.
constexpr BYTE kNoDevice = 0x82;    // SS_NO_DEVICE
constexpr BYTE kNoAdapters = 0xE8;  // SS_NO_ADAPTERS

SupportInfoFn volatile g_supportInfo = nullptr;
SendCommandFn volatile g_sendCommand = nullptr;

}  // namespace

extern "C" {

DWORD GetASPI32SupportInfo() {
  SupportInfoFn fn = g_supportInfo;
  return fn ? fn() : DWORD(kNoAdapters) << 8;
}

DWORD SendASPI32Command(void* srb) {
  SendCommandFn fn = g_sendCommand;
  if (fn) return fn(srb);
  // SRB_Status is byte 1 of every request block.
  if (srb) static_cast<volatile BYTE*>(srb)[1] = kNoDevice;
  return kNoDevice;
}

void QelSimAspiAttach(SupportInfoFn supportInfo, SendCommandFn sendCommand) {
  g_supportInfo = supportInfo;
  g_sendCommand = sendCommand;
}

}  // extern "C"

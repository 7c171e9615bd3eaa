#pragma once
// What tells the four programs apart at run time. QEL_KLN2 and QEL_MP share
// every library; program_kln2.cpp / program_mp.cpp hand one of these to
// QelProgramMain, and host_real.cpp / host_sim.cpp pick the storage host.
// Portable: no <windows.h>.
#include <string>

#include "app/startup.h"

struct QelProgramInfo {
  const char* programName;  // "QEL_KLN2" or "QEL_MP"
  // Mp: no tester or sensor boards, no T2 pass, no suspend-current test;
  // global hot keys, Test USB, and Setting_Mode 8 kept as its own layout.
  ProgramVariant variant;
};

// The program that runs (QEL_KLN2 until SetCurrentProgram).
const QelProgramInfo& CurrentProgram();
void SetCurrentProgram(const QelProgramInfo& program);
inline bool IsPlainProgram() { return CurrentProgram().variant == ProgramVariant::Mp; }

// Implemented by host_real.cpp or host_sim.cpp.
// Installs the storage host (udisk_SetHost) before any device is touched.
// False with a reason when the host cannot be set up (a rig file that does
// not load, for instance).
bool QelInstallHost(const char* commandLine, std::string* error);
// Whether the program runs on the simulated rig.
bool QelHostIsSimulated();
// The window that device-change notifications go to; null detaches. Windows
// sends WM_DEVICECHANGE itself; the simulated rig posts
// QEL_MSG_HOST_DEVICE_CHANGE, and the window then calls
// QelHostDeliverDeviceChanges.
void QelHostAttachWindow(void* window);
// UI thread: sends the window one WM_DEVICECHANGE sequence per queued change
// (node change, then arrival or removal of the volume), as Windows would.
void QelHostDeliverDeviceChanges(void* window);
// The simulated rig's control line, reached through WM_COPYDATA (dwData
// QEL_COPYDATA_HOST_CONTROL) to the main window, so that a test can plug and
// pull devices or press a tester button in a running _sim program:
// "unplug NAME", "plug NAME", "button BOARD 1|0", "dump FILE" (one line per
// drive: attachment, LED, test state, boot, serial number). False (and nothing done)
// for an unknown command or device, and always for the real host.
bool QelHostControl(const std::string& command);
constexpr unsigned long QEL_COPYDATA_HOST_CONTROL = 0x51454C31;  // "QEL1"

// Releases the host at program end, after every device is closed.
void QelHostShutdown();

// Posted by the simulated rig when a device arrives or leaves (WM_APP range).
constexpr unsigned QEL_MSG_HOST_DEVICE_CHANGE = 0x8000 + 0x2E2;

#pragma once
// Power of the tester sockets and the state of USB devices: the rig's hubs
// are switched off and on through the device installer before and after a
// pass so that every drive enumerates afresh, and the drives themselves
// before the suspend-current test. The sleeps belong to the behaviour (the
// boards and the installer need them); they go through the storage host's
// Sleep, which the simulated rig turns into virtual time.
#include <cstdint>

#include "drive/usb_host.h"

// Switches every port of every present tester board (device-table slots
// 16-19) to `value`, and lights the port's LED when withLeds is set; 100 ms
// after each port. No board: nothing is sent and no time passes.
void SetTesterPortsPower(uint8_t value, int withLeds);

// Mode 0 disables the rig's hubs, 1 enables them, 2 enables them and the
// recognised drives, in the installer's order. False outside the NT family
// or when the device list cannot be built; true otherwise, whatever became
// of single devices.
bool SetUsbHubsState(int mode);

// Mode 0 disables the recognised drives, any other mode enables them; 1 s
// after each disable, 2 s after each enable. Results as SetUsbHubsState.
bool SetUsbDrivesState(int mode);

// Global then configuration-specific property change and the class
// installer, 300 ms after each step. True when every step succeeded and the
// device needs neither a restart nor a reboot.
bool ChangeDeviceStateByInstaller(DeviceListHandle list, uint32_t device, uint32_t state);

// Configuration-specific property change and SetupDiChangeState, then a
// wait for the device-change notification (g_deviceChangeSeen) of at most
// about 5 s, cut short by the stop request; mode 2 waits 100 ms instead.
// A state change that fails ends the call without a wait. False only when
// the parameters cannot be set.
bool ChangeDeviceStateAndWait(DeviceListHandle list, uint32_t device, uint32_t state, int mode);

// Instance-id rules. upperId is the upper-cased device instance id.
// A hub of the rig: the four fixed hub types or the configured
// [TESTER] HUB_VID / HUB_PID (both non-zero; never in QEL_MP).
bool IsRigHubInstance(const char* upperId);
// A drive of the recognised vendors.
bool IsRecognisedDriveInstance(const char* upperId);

// QEL_MP: always the change-state method, and no configured hub. Set once at
// start-up.
void portpower_SetPlainProgram(bool plain);
// Whether the handler link is retrying a run (the TCP link answers); before
// disabling drives the DUT slots are then closed in handle mode. Null: never.
using PortPowerRetryFn = bool (*)();
void portpower_SetRetryQuery(PortPowerRetryFn fn);

#include "drive/port_power.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "settings/mp_settings.h"
#include "drive/device_table.h"
#include "drive/pump.h"
#include "drive/scsi_transport.h"
#include "drive/storage_host.h"

namespace {

constexpr uint32_t kPortStepMs = 100;
constexpr uint32_t kInstallerStepMs = 300;
constexpr uint32_t kShortWaitMs = 100;
constexpr int kWaitRounds = 500;
constexpr uint32_t kWaitRoundMs = 10;
constexpr uint32_t kAfterDriveEnableMs = 2000;
constexpr uint32_t kAfterDriveDisableMs = 1000;
constexpr uint32_t kPlatformNt = 2;  // VER_PLATFORM_WIN32_NT
constexpr uint32_t kInstanceIdSize = 512;
// The installer's lists end with "no more items"; a list that keeps
// failing instead is not followed for ever.
constexpr uint32_t kMaxListMembers = 4096;

std::atomic<bool> g_plainProgram{false};
std::atomic<PortPowerRetryFn> g_retryQuery{nullptr};

void HostSleep(uint32_t ms) {
  if (IStorageHost* host = udisk_Host()) host->Sleep(ms);
}

bool IsNtFamily() {
  IStorageHost* host = udisk_Host();
  OsVersionInfo v;
  return host && host->GetOsVersion(&v) && v.platformId == kPlatformNt;
}

bool SetPropertyChange(IUsbHost* u, DeviceListHandle list, uint32_t device, uint32_t state, uint32_t scope) {
  DevicePropertyChangeParams p{};
  p.cbSize = DEVICE_CLASS_INSTALL_HEADER_SIZE;
  p.InstallFunction = INSTALL_PROPERTY_CHANGE;
  p.StateChange = state;
  p.Scope = scope;
  p.HwProfile = 0;  // the current profile
  return u->SetClassInstallParams(list, device, &p, sizeof p);
}

void ToUpper(char* s) {
  for (; *s; ++s)
    if (*s >= 'a' && *s <= 'z') *s = char(*s - 'a' + 'A');
}

bool Has(const char* id, const char* pattern) { return std::strstr(id, pattern) != nullptr; }

enum class Take { Hubs, HubsAndDrives, Drives };

bool Taken(const char* upperId, Take take) {
  switch (take) {
    case Take::Hubs: return IsRigHubInstance(upperId);
    case Take::HubsAndDrives: return IsRigHubInstance(upperId) || IsRecognisedDriveInstance(upperId);
    case Take::Drives: return IsRecognisedDriveInstance(upperId);
  }
  return false;
}

// Runs `change` on every present USB device that `take` selects, in list
// order; false when there is no list to walk.
template <typename Change>
bool ForEachUsbDevice(Take take, Change change) {
  if (!IsNtFamily()) return false;
  IUsbHost* u = usbhost_Host();
  if (!u) return false;
  DeviceListHandle list = u->GetClassDevs(&GUID_USB_DEVICE_CLASS, "USB", DEVLIST_PRESENT | DEVLIST_ALL_CLASSES);
  if (!list) return false;
  for (uint32_t i = 0; i < kMaxListMembers; ++i) {
    ListItem r = u->EnumDevice(list, i);
    if (r == ListItem::End) break;
    if (r == ListItem::Failed) continue;
    char id[kInstanceIdSize];
    if (!u->GetDeviceInstanceId(list, i, id, sizeof id)) continue;
    id[sizeof id - 1] = '\0';
    ToUpper(id);
    if (Taken(id, take)) change(list, i);
  }
  u->DestroyDeviceList(list);
  return true;
}

void ChangeState(DeviceListHandle list, uint32_t device, uint32_t state, int mode) {
  if (g_enableUsbMethod == 1 && !g_plainProgram.load())
    ChangeDeviceStateByInstaller(list, device, state);
  else
    ChangeDeviceStateAndWait(list, device, state, mode);
}

}  // namespace

void portpower_SetPlainProgram(bool plain) { g_plainProgram.store(plain); }
void portpower_SetRetryQuery(PortPowerRetryFn fn) { g_retryQuery.store(fn); }

bool IsRigHubInstance(const char* id) {
  if (!id) return false;
  if (Has(id, "VID_0409")) return true;
  if (Has(id, "VID_05E3") && Has(id, "PID_0605")) return true;
  if (Has(id, "VID_04CC") && Has(id, "PID_1520")) return true;
  if (Has(id, "VID_050D") && Has(id, "PID_0307")) return true;
  if (g_plainProgram.load()) return false;
  const unsigned vid = g_mpSettings.HUB_VID & 0xFFFF, pid = g_mpSettings.HUB_PID & 0xFFFF;
  if (vid == 0 || pid == 0) return false;
  char v[16], p[16];
  std::snprintf(v, sizeof v, "VID_%04X", vid);
  std::snprintf(p, sizeof p, "PID_%04X", pid);
  return Has(id, v) && Has(id, p);
}

bool IsRecognisedDriveInstance(const char* id) {
  return id && (Has(id, "VID_1E3D") || Has(id, "VID_0930") || Has(id, "VID_0951"));
}

void SetTesterPortsPower(uint8_t value, int withLeds) {
  for (int k = 0; k < UDISK_BOARD_SLOTS; ++k) {
    UdiskHandle h = udisk_GetDeviceHandle(UDISK_TESTER_SLOT_BASE + k);
    if (h == UDISK_NO_HANDLE) continue;
    for (int p = 0; p < 4; ++p) {
      udisk_SetTesterOutput(h, 1, uint8_t(4 + p), value);
      if (withLeds) udisk_SetTesterOutput(h, 3, uint8_t(7 - p), 1);
      HostSleep(kPortStepMs);
    }
  }
}

bool SetUsbHubsState(int mode) {
  const uint32_t state = mode == 0 ? DEVSTATE_DISABLE : DEVSTATE_ENABLE;
  const Take take = mode == 2 ? Take::HubsAndDrives : Take::Hubs;
  return ForEachUsbDevice(take, [&](DeviceListHandle list, uint32_t i) { ChangeState(list, i, state, mode); });
}

bool SetUsbDrivesState(int mode) {
  const uint32_t state = mode == 0 ? DEVSTATE_DISABLE : DEVSTATE_ENABLE;
  return ForEachUsbDevice(Take::Drives, [&](DeviceListHandle list, uint32_t i) {
    PortPowerRetryFn retry = g_retryQuery.load();
    if (mode == 0 && retry && retry()) {
      g_udiskHandleMode = 1;
      udisk_CloseDevice(UDISK_CLOSE_DUTS);
    }
    ChangeState(list, i, state, mode);
    HostSleep(state == DEVSTATE_ENABLE ? kAfterDriveEnableMs : kAfterDriveDisableMs);
  });
}

bool ChangeDeviceStateByInstaller(DeviceListHandle list, uint32_t device, uint32_t state) {
  IUsbHost* u = usbhost_Host();
  if (!u) return false;
  if (!SetPropertyChange(u, list, device, state, DEVSCOPE_GLOBAL)) return false;
  HostSleep(kInstallerStepMs);
  if (!SetPropertyChange(u, list, device, state, DEVSCOPE_CONFIGSPECIFIC)) return false;
  HostSleep(kInstallerStepMs);
  if (!u->CallClassInstaller(INSTALL_PROPERTY_CHANGE, list, device)) return false;
  HostSleep(kInstallerStepMs);
  uint32_t flags = 0;
  if (!u->GetInstallParamsFlags(list, device, &flags)) return false;
  return (flags & (INSTALL_NEED_RESTART | INSTALL_NEED_REBOOT)) == 0;
}

bool ChangeDeviceStateAndWait(DeviceListHandle list, uint32_t device, uint32_t state, int mode) {
  IUsbHost* u = usbhost_Host();
  if (!u) return false;
  g_deviceChangeSeen.store(0);
  if (!SetPropertyChange(u, list, device, state, DEVSCOPE_CONFIGSPECIFIC)) return false;
  HostSleep(kInstallerStepMs);
  // A refused change brings no notification: waiting for one would only
  // cost the full five seconds. Only parameters that cannot be set count as
  // a failure here.
  if (!u->ChangeState(list, device)) return true;
  if (mode == 2) {
    HostSleep(kShortWaitMs);
    return true;
  }
  for (int r = 0; r < kWaitRounds; ++r) {
    if (g_deviceChangeSeen.load() || g_stopRequest.load()) break;
    PumpMessages();
    HostSleep(kWaitRoundMs);
  }
  return true;
}

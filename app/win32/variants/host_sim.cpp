// The _sim programs: the disk layer talks to the simulated rig (drives,
// tester and sensor boards, storage stack) loaded from the rig file beside
// the .exe or named by QEL_SIM_RIG; the rig is the USB host as well (its hubs,
// the device installer). The rig's device changes reach the main window as
// the same WM_DEVICECHANGE sequence Windows sends.
#include <windows.h>
#include <dbt.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/run/run_clock.h"
#include "app/win32/variants/program_variant.h"
#include "drive/fat_settings.h"
#include "drive/storage_host.h"
#include "drive/win32/fat_host_win32.h"
#include "drive/usb_host.h"
#include "drive/wall_clock.h"
#include "sim/j90_firmware.h"
#include "sim/k450_firmware.h"
#include "sim/k470_firmware.h"
#include "sim/k480_firmware.h"
#include "sim/rig.h"
#include "sim/win32/sim_aspi_host.h"

namespace {

std::unique_ptr<sim::Rig> g_rig;
std::unique_ptr<sim::SimAspiDllHost> g_host;  // the rig, with a real WNASPI32.DLL load
// Copy folders are real folders of this PC, also when the drives are simulated.
Win32FatHost g_fatHost;
std::atomic<HWND> g_window{nullptr};

// The run clock is the rig's: a rig file's time_scale runs the run's long
// waits, the boards' delays and the drives' resets that much faster, all
// by the same factor.
class RigRunClock : public qel::run::IRunClock {
 public:
  uint64_t NowMs() override { return g_rig ? g_rig->NowMs() : 0; }
  void SleepMs(uint32_t ms) override {
    if (g_rig) g_rig->Sleep(ms);
  }
  void IdleMs(uint32_t ms, const std::function<bool()>& over) override {
    if (g_rig) g_rig->IdleWait(ms, over);
  }
  uint32_t WallMs(uint32_t ms) override {
    const uint32_t scale = g_rig ? std::max<uint32_t>(g_rig->Options().timeScale, 1) : 1;
    return ms / scale;
  }
};
RigRunClock g_rigClock;

// QEL_SIM_LOCAL_TIME="YYYY-MM-DD HH:MM:SS" sets the date and hour a simulated
// line starts at (the production day, log dates and serial numbers follow
// it); the time runs on from there on the rig's clock.
constexpr const char* kLocalTimeEnv = "QEL_SIM_LOCAL_TIME";
std::unique_ptr<qel::FixedWallClock> g_wallClock;

std::string ExeFolder() {
  char path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return ".";
  std::string s(path, n);
  size_t cut = s.find_last_of("\\/");
  return cut == std::string::npos ? std::string(".") : s.substr(0, cut);
}

}  // namespace

bool QelInstallHost(const char*, std::string* error) {
  std::string why;
  // The controller families whose firmware the rig builds by chip code; the
  // byte-bus families come from the rig file's flash keys instead.
  static const bool registered = [] {
    sim::RegisterJ90Firmware();
    sim::RegisterK470Firmware();
    sim::RegisterK480Firmware();
    sim::RegisterK450Firmware();
    return true;
  }();
  (void)registered;
  const char* localTime = std::getenv(kLocalTimeEnv);
  std::tm start{};
  if (localTime && *localTime && !qel::ParseCalendarTime(localTime, &start)) {
    if (error) *error = std::string(kLocalTimeEnv) + " is not YYYY-MM-DD HH:MM:SS: " + localTime;
    return false;
  }
  g_rig = sim::Rig::ForProgram(ExeFolder(), &why);
  if (!g_rig) {
    if (error) *error = "Simulated rig not loaded: " + why;
    return false;
  }
  // A program with windows runs in real time; the tests' virtual clock would
  // make every timed wait return at once.
  g_rig->Options().clock = sim::ClockMode::Real;
  g_rig->SetDeviceChangeListener([] {
    if (HWND w = g_window.load()) PostMessageA(w, QEL_MSG_HOST_DEVICE_CHANGE, 0, 0);
  });
  g_host = std::make_unique<sim::SimAspiDllHost>(g_rig.get());
  udisk_SetHost(g_host.get());
  qel::SetFatImportHost(&g_fatHost);
  usbhost_SetHost(g_rig.get());
  qel::run::SetRunClock(&g_rigClock);
  if (localTime && *localTime) {
    sim::Rig* rig = g_rig.get();
    g_wallClock = std::make_unique<qel::FixedWallClock>(start, [rig] { return rig->NowMs(); });
    qel::SetWallClock(g_wallClock.get());
  }
  return true;
}

bool QelHostIsSimulated() { return true; }

void QelHostAttachWindow(void* window) {
  g_window.store(static_cast<HWND>(window));
  // Changes queued before the window existed are the start-up plugging; the
  // first scan sees those devices anyway.
  if (window && g_rig) {
    sim::DeviceChange c;
    while (g_rig->PollDeviceChange(&c)) {
    }
  }
}

void QelHostDeliverDeviceChanges(void* window) {
  HWND w = static_cast<HWND>(window);
  if (!g_rig || !w) return;
  sim::DeviceChange c;
  while (g_rig->PollDeviceChange(&c)) {
    SendMessageA(w, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    if (c.nodeOnly) continue;  // a hub: no volume came or went
    DEV_BROADCAST_VOLUME vol = {};
    vol.dbcv_size = sizeof vol;
    vol.dbcv_devicetype = DBT_DEVTYP_VOLUME;
    if (c.letter >= 'A' && c.letter <= 'Z') vol.dbcv_unitmask = 1u << (c.letter - 'A');
    SendMessageA(w, WM_DEVICECHANGE, c.arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                 reinterpret_cast<LPARAM>(&vol));
  }
}

void QelHostShutdown() {
  qel::run::SetRunClock(nullptr);
  qel::SetWallClock(nullptr);
  g_window.store(nullptr);
  usbhost_SetHost(nullptr);
  udisk_SetHost(nullptr);
  qel::SetFatImportHost(nullptr);
  if (g_rig) g_rig->SetDeviceChangeListener(nullptr);
  g_host.reset();
  g_rig.reset();
}

bool QelHostControl(const std::string& command) {
  if (!g_rig) return false;
  size_t sp = command.find(' ');
  if (sp == std::string::npos) return false;
  std::string verb = command.substr(0, sp);
  std::string rest = command.substr(sp + 1);
  if (verb == "unplug" || verb == "plug") {
    if (!g_rig->Device(rest)) return false;
    if (verb == "unplug") {
      g_rig->Unplug(rest);
    } else {
      g_rig->Plug(rest);
    }
    return true;
  }
  if (verb == "dump") {
    // The rig's view of its drives, for tests: what a run left in them.
    FILE* f = std::fopen(rest.c_str(), "wb");
    if (!f) return false;
    const std::string text = g_rig->DescribeDrives();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return true;
  }
  if (verb == "button") {
    size_t sp2 = rest.find(' ');
    if (sp2 == std::string::npos) return false;
    sim::BoardDevice* board = g_rig->Board(rest.substr(0, sp2));
    if (!board) return false;
    board->SetButton(rest.substr(sp2 + 1) == "1");
    return true;
  }
  return false;
}

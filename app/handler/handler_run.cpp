#include "app/handler/handler_run.h"

#include <algorithm>
#include <atomic>

#include "app/handler/handler_windows.h"
#include "app/handler/hub_reset.h"
#include "app/handler/lan_handler.h"
#include "app/handler/rs232_handler.h"
#include "app/run/counters.h"
#include "app/run/run_host.h"
#include "app/run_state.h"
#include "settings/result_codes.h"
#include "drive/device_table.h"
#include "drive/serial_number.h"
#include "drive/usb_ports.h"
#include "drive/usb_tree.h"

namespace qel::handler {

namespace {

std::atomic<RestartHubTool> g_restartHub{nullptr};
std::atomic<DriveCountDisplay> g_driveCountDisplay{nullptr};

bool Mode8() { return run::GetRunEnv().settingMode == 8; }

void ShowDriveCount(int drives) {
  if (!Mode8()) return;
  if (DriveCountDisplay show = g_driveCountDisplay.load()) show(drives);
}

bool Stop() { return g_stopRequest.load() != 0; }

uint8_t CountedDrives() { return g_udiskDutCount; }

void ScanRecordedHubs() {
  for (int hub = 0; hub < std::min<int32_t>(g_usbHubCount, 2); ++hub) usbtree_ScanHubPorts(hub);
}

SiteResult SlotResult(int s) {
  SiteResult r;
  r.portState = g_portState[s].load();
  r.result = g_dutRecords[s].result;
  return r;
}

}  // namespace

bool HandlerLinkActive() { return g_rs232Handler.IsOpen() || g_lanHandler.StartFlag(); }
bool HandlerStartPending() { return g_lanHandler.StartFlag(); }

void SetRestartHubTool(RestartHubTool tool) { g_restartHub.store(tool); }
void SetDriveCountDisplay(DriveCountDisplay display) { g_driveCountDisplay.store(display); }

HandlerWait WaitForAnnouncedDrives(run::IRunHost& h) {
  if (!HandlerStartPending()) return HandlerWait::Go;
  g_abortFlag = 0;
  g_stopRequest = 0;
  const int expected = g_lanHandler.ExpectedDuts();
  ShowDriveCount(CountedDrives());
  h.SetStatus(std::string(g_lanHandler.IsRetry() ? "@Retry_TEST " : "@START_TEST ") +
              g_siteMask.Text().substr(0, 12) + "+");
  for (int cycle = 0; cycle < 200; ++cycle) {
    h.WaitPumping(100);
    if (Stop()) return HandlerWait::Stopped;
    if (cycle >= 100 && CountedDrives() >= expected) {
      for (int i = 0; i < 30; ++i) h.WaitPumping(100);
      break;
    }
    if (CountedDrives() < expected) ScanRecordedHubs();
  }
  return HandlerWait::Go;
}

HandlerWait WaitForSiteDrives(run::IRunHost& h, int dutCount) {
  if (!HandlerStartPending()) return HandlerWait::Go;
  const int expected = g_lanHandler.ExpectedDuts();
  const int duts = std::clamp(dutCount, 0, DUT_SLOT_COUNT);
  int limit = 200;
  int found = 0;
  bool toolRan = false;
  for (int cycle = 0; cycle < limit; ++cycle) {
    if (Stop()) return HandlerWait::Stopped;
    h.WaitPumping(200);
    found = 0;
    for (int s = 0; s < duts; ++s) {
      if (!g_siteMask.IsSelectedOne(s)) continue;
      if (udisk_IsDeviceOpen(s)) {
        ++found;
        g_dutRecords[s].result = 0;
      } else {
        g_dutRecords[s].result = RESULT_NOT_RECOGNIZED;
      }
    }
    if (found >= expected && CountedDrives() >= expected) {
      for (int i = 0; i < 25; ++i) {
        if (Stop()) return HandlerWait::Stopped;
        h.WaitPumping(200);
      }
      return HandlerWait::Go;
    }
    if (cycle == 50 && found == 0 && !toolRan) {
      if (RestartHubTool tool = g_restartHub.load()) tool();
      toolRan = true;
      limit += 150;
    }
  }
  if (found > 0) {
    if (Mode8()) {
      for (int i = 0; i < expected && CountedDrives() < expected; ++i) {
        if (Stop()) return HandlerWait::Stopped;
        h.WaitPumping(200);
        ScanRecordedHubs();
        udisk_RefreshDevices(nullptr, nullptr);
      }
      ShowDriveCount(CountedDrives());
    }
    return HandlerWait::Go;
  }
  // Nothing came: the handler hears every selected site failed. The
  // counters take them without a save; Setting_Mode 8 shows them.
  const std::string text = g_lanHandler.SendTestDone(g_dutRecords);
  h.SetStatus(text);
  run::g_testCount += uint32_t(std::max(expected, 0));
  run::g_failCount += uint32_t(std::max(expected, 0));
  if (Mode8()) {
    run::CounterTexts shown;
    shown.counter = run::Mode8CounterText();
    h.ShowCounters(shown);
  }
  return HandlerWait::NoDrive;
}

void ReportStartNotRun(run::IRunHost& h, int dutCount, const std::string& reason) {
  const bool lan = g_lanHandler.StartFlag();
  const bool rs232 = g_rs232Handler.IsOpen();
  if (!lan && !rs232) return;
  // A line of its own between the traffic lines: why the report says 23.
  AppendHandlerLog("\n" + FormatLocalTime("%Y-%m-%d %H:%M:%S", qel::LocalTimeNow()) + " " + reason);
  if (lan) h.SetStatus(g_lanHandler.SendNoRunReport());
  if (rs232) {
    SiteResult slots[16];
    for (SiteResult& s : slots) s.result = RESULT_NOT_RECOGNIZED;
    const std::string text = Rs232TestDoneReport(slots, g_siteMask.Text(), dutCount);
    g_rs232Handler.Send(text);
    h.SetStatus(text);
  }
}

void MarkHandlerSlots(int dutCount) {
  if (g_rs232Handler.IsOpen()) {
    for (int s = 0; s < DUT_SLOT_COUNT; ++s)
      if (g_siteMask.IsTested(s)) DutLabelText(&g_dutRecords[s], "Handler Seen");
  }
  if (HandlerStartPending()) {
    for (int s = 0; s < std::min(dutCount, DUT_SLOT_COUNT); ++s)
      if (g_siteMask.IsSelectedOne(s) && !udisk_IsDeviceOpen(s)) g_dutRecords[s].result = RESULT_NOT_RECOGNIZED;
  }
}

void HandlerRunStarting() { g_lanHandler.ClearSiteBits(); }

void HandlerWorkersStarted(uint16_t slots) { g_lanHandler.AddSiteBits(slots); }

void ReportRunToRs232(run::IRunHost& h, int dutCount) {
  if (!g_rs232Handler.IsOpen()) return;
  SiteResult slots[16];
  for (int s = 0; s < 16; ++s) slots[s] = SlotResult(s);
  const std::string text = Rs232TestDoneReport(slots, g_siteMask.Text(), dutCount);
  g_rs232Handler.Send(text);
  h.SetStatus(text);
}

void CountHandlerResults(int dutCount) {
  for (int s = 0; s < std::min(dutCount, DUT_SLOT_COUNT); ++s) {
    if (!g_siteMask.IsTested(s)) continue;
    const uint8_t st = g_portState[s].load();
    const uint8_t code = g_dutRecords[s].result;
    ++run::g_resultCodeCount[st == PORT_EXCLUDED && code == 0 ? 255 : code];
  }
}

void ReportRunToLan(run::IRunHost& h) {
  if (HandlerStartPending()) {
    bool stopped = false;
    for (int i = 0; i < 50 && !stopped; ++i) {
      stopped = Stop();
      if (!stopped) h.WaitPumping(100);
    }
    if (!stopped) h.SetStatus(g_lanHandler.SendTestDone(g_dutRecords));
  }
  // Hub resets the handler asked for during the run: now that the drives
  // are idle, answered after the report.
  ServicePendingHubResets();
}

}  // namespace qel::handler

#include "plain/plain_run.h"

#include <algorithm>
#include <ctime>

#include "app/handler/handler_run.h"
#include "app/handler/rs232_handler.h"
#include "app/result_display.h"
#include "app/run/check_workers.h"
#include "app/run/counters.h"
#include "app/run/mp_worker.h"
#include "app/run/power_on.h"
#include "app/run/run_clock.h"
#include "app/run/run_done.h"
#include "app/run/run_host.h"
#include "app/run/serial_save.h"
#include "app/run_state.h"
#include "app/summary_report.h"
#include "settings/mp_settings.h"
#include "drive/device_table.h"
#include "drive/pump.h"
#include "drive/serial_number.h"

namespace qel::plain {
namespace {

using qel::run::IRunHost;

bool Stop() { return g_stopRequest.load() != 0; }
int DutCount() { return std::clamp<int>(g_mpSettings.DutCount, 0, DUT_SLOT_COUNT); }

void Sounds(IRunHost& h, bool soundEnabled) {
  // The results alone decide: no stop captions and no stop beeps here. The
  // "Enable SOUND" box silences both kinds.
  if (!soundEnabled) return;
  bool anyFailure = false;
  for (int s = 0; s < DUT_SLOT_COUNT; ++s) anyFailure = anyFailure || g_dutRecords[s].result != 0;
  if (anyFailure) {
    for (int i = 0; i < 15; ++i) {
      h.Beep(1600, 60);
      h.Beep(1200, 40);
      h.Beep(1600, 60);
      h.WaitPumping(30);
    }
  } else {
    for (int sweep = 0; sweep < 3; ++sweep)
      for (uint32_t hz = 100; hz <= 1500; hz += 100) h.Beep(hz, 50);
  }
}

}  // namespace

uint16_t PlainSlotsToStart(int settingMode, int driveCount, int duts, const bool (&holdsDrive)[16]) {
  uint16_t mask = 0;
  const int n = settingMode == 8 ? DUT_SLOT_COUNT : std::clamp(std::min(driveCount, duts), 0, DUT_SLOT_COUNT);
  for (int k = 0; k < n; ++k)
    if (holdsDrive[k]) mask |= uint16_t(1u << k);
  return mask;
}

uint16_t PlainCountedSlots(bool handlerStart, uint16_t startedSlots) {
  if (!handlerStart) return startedSlots;
  uint16_t mask = 0;
  for (int s = 0; s < DUT_SLOT_COUNT; ++s)
    if (g_siteMask.IsSelectedOne(s)) mask |= uint16_t(1u << s);
  return mask;
}

PlainStartOutcome StartPlainRun(const PlainStartRequest& req) {
  PlainStartOutcome out;
  IRunHost& h = *qel::run::GetRunHost();
  if (g_runState.load() != RUN_IDLE || g_busyMask.load() != 0) return out;
  if (req.verboseBadBlocks) g_verboseBadBlockLog = 1;
  const bool handlerStart = req.handlerStart || qel::handler::HandlerStartPending();
  // 1. Status, DUTs, the setting's title; the scan.
  h.SetStatus("DISK preformat Processing", qel::run::kRunStatusColor);
  qel::run::g_runStartMs = qel::run::RunNowMs();
  qel::run::StoreDutCount(req.dutCount);
  if (req.saveDutText) req.saveDutText();
  qel::run::g_iniFileTitle = req.settingIniTitle;
  // The waits of a start the TCP handler asked for.
  if (qel::handler::WaitForAnnouncedDrives(h) != qel::handler::HandlerWait::Go) return out;
  const UdiskScanCounts counts =
      req.settingMode == 8 ? udisk_RefreshDevices(nullptr, nullptr) : udisk_ScanDevices();
  out.driveCount = UdiskDutCount(counts);
  if (qel::handler::WaitForSiteDrives(h, DutCount()) != qel::handler::HandlerWait::Go) return out;
  // 2. Nothing in the hubs: no run, no button changes.
  if (out.driveCount == 0) {
    out.result = PlainStartResult::NoDrive;
    return out;
  }
  // 3.
  qel::run::SaveCounters();
  g_runState = RUN_STARTING;
  g_abortFlag = 0;
  g_stopRequest = 0;
  h.EnableRunButtons(false);
  ResetSlotDisplays(req.shownSlots, req.statusPicture);
  if (qel::handler::g_rs232Handler.IsOpen()) {
    for (int s = 0; s < std::min(out.driveCount, DUT_SLOT_COUNT); ++s)
      if (g_siteMask.IsTested(s)) DutLabelText(&g_dutRecords[s], "Handler Seen");
  }
  if (handlerStart) {
    for (int s = 0; s < DutCount(); ++s)
      if (g_siteMask.IsSelectedOne(s) && !udisk_IsDeviceOpen(s)) g_dutRecords[s].result = 23;
  }
  // 4.
  const std::tm now = LocalTimeNow();
  qel::run::g_startTimeText = qel::run::RunFmt("Starting Time: %02d:%02d:%02d\r\n", now.tm_hour, now.tm_min, now.tm_sec);
  g_checkOnly = req.checkOnly ? 1 : 0;
  g_process = PROCESS_T1;
  // 5. Every drive in the hubs is produced; the handler's sites choose
  // only what the end of the run counts and reports.
  bool holds[DUT_SLOT_COUNT] = {};
  for (int k = 0; k < DUT_SLOT_COUNT; ++k) holds[k] = udisk_GetDeviceHandle(k) != UDISK_NO_HANDLE;
  const uint16_t mask = PlainSlotsToStart(req.settingMode, out.driveCount, DutCount(), holds);
  if (req.settingMode == 8)
    for (int k = 0; k < DUT_SLOT_COUNT; ++k)
      if (mask & (1u << k)) DutLabelText(&g_dutRecords[k], "Ready to MP");
  // 6. Port states, then the whole busy mask before the first worker.
  for (auto& p : g_portState) p = PORT_NONE;
  g_busyMask = mask;
  qel::handler::HandlerRunStarting();
  qel::handler::HandlerWorkersStarted(mask);
  out.slots = mask;
  qel::run::InstallDriveStatusSink();
  // 7.
  for (int k = 0; k < DUT_SLOT_COUNT; ++k) {
    if (!(mask & (1u << k))) continue;
    DutRecord* r = &g_dutRecords[k];
    // Slot k takes the drive of device-table slot k (the scan above opened
    // it anew; a handle the record kept from before is gone).
    r->handle = udisk_GetDeviceHandle(k);
    r->chipCode = udisk_GetDeviceType(k);
    if (req.checkOnly)
      h.StartThread([r] { qel::run::CheckThreadProc(r); });
    else
      h.StartThread([r] { qel::run::MpThreadProc(r); });
  }
  // 8.
  h.StartThread([] { qel::run::ProgressThreadProc(); });
  out.armCleaning = !handlerStart;
  out.result = PlainStartResult::Started;
  // Every drive vanished between the scan and the start: nothing will end
  // the pass, so it ends here.
  if (mask == 0) h.PostRunDone();
  return out;
}

void CompletePlainRun(const PlainRunDoneOptions& o) {
  IRunHost& h = *qel::run::GetRunHost();
  const qel::run::RunEnv& env = qel::run::GetRunEnv();
  const std::string& logDir = env.logDir;
  const int settingMode = env.settingMode;
  // 1. No wait for the drives, no T2 stage. A file that did not take the
  // number is logged now and shown once the run is over.
  const std::tm now = LocalTimeNow();
  const uint32_t sn = CurrentSerialCounter();
  const std::string unsaved = qel::run::ReportSerialNotSaved(h.SaveSerialNumber(sn), sn, logDir, env.snLog, now);
  qel::run::g_endTimeText = qel::run::RunFmt("Ending Time: %02d:%02d:%02d\r\n", now.tm_hour, now.tm_min, now.tm_sec);
  const bool stop = Stop();
  // 2.
  Sounds(h, o.soundEnabled);
  // 3.
  h.SetStatus("Loging ...");
  if (g_mpSettings.LogMode != 0)
    qel::run::AppendLog(logDir, "DEFECT.log", qel::run::DefectLogEntry(g_mpSettings.LogMode, now));
  // 4. No captions, pictures or LED commands here: the workers showed them.
  const bool handlerRun = o.handlerStart || qel::handler::HandlerStartPending();
  const uint16_t counted = PlainCountedSlots(handlerRun, o.startedSlots);
  if (!stop) {
    ++qel::run::g_runCount;
    for (int s = 0; s < DUT_SLOT_COUNT; ++s) {
      if (!(counted & (1u << s))) continue;
      ++qel::run::g_testCount;
      if (g_dutRecords[s].result != 0)
        ++qel::run::g_failCount;
      else
        ++qel::run::g_passCount;
    }
  }
  // 5.
  if (g_loopTestCountdown != 0)
    qel::run::AppendLog(logDir, "SAVELOG.log", qel::run::LoopTestLine(now, g_mpSettings.TESTER_LOOP_TEST, DutCount()));
  qel::handler::ReportRunToRs232(h, DutCount());
  if (qel::handler::HandlerLinkActive()) {
    qel::handler::CountHandlerResults(DutCount());
  } else {
    for (int s = 0; s < DUT_SLOT_COUNT; ++s)
      if (counted & (1u << s)) ++qel::run::g_resultCodeCount[g_dutRecords[s].result];
  }
  qel::summary::WriteSummaryReport(now);
  h.SetStatus("Process Done (SN=" + LastSerial() + ")");
  if (settingMode != 2) h.ShowDuration(double(qel::run::RunNowMs() - qel::run::g_runStartMs) * 0.001);
  // 6.
  bool allZero = true;
  for (int s = 0; s < DUT_SLOT_COUNT; ++s) allZero = allZero && g_dutRecords[s].result == 0;
  h.SetStatusPicture(stop ? qel::run::BMP_RUN_STOPPED : allZero ? qel::run::BMP_RUN_PASS : qel::run::BMP_RUN_FAIL);
  // 7.
  h.EnableRunButtons(true);
  g_runState = RUN_IDLE;
  qel::run::SaveCounters();
  if (!unsaved.empty()) h.Message(unsaved);
  if (!stop && g_loopTestCountdown > 0) {
    if (--g_loopTestCountdown > 0) {
      for (int i = 0; i < 30 && !Stop(); ++i) h.WaitPumping(100);
      if (!Stop()) h.PostStart();
    } else {
      g_loopTestCountdown = g_mpSettings.TESTER_LOOP_TEST;
    }
  }
  // The TCP report after a handler's run.
  qel::handler::ReportRunToLan(h);
}

}  // namespace qel::plain

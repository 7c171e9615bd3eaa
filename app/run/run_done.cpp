#include "app/run/run_done.h"

#include <algorithm>
#include <atomic>

#include "app/handler/handler_run.h"
#include "app/result_display.h"
#include "app/run/counters.h"
#include "app/run/end_of_pass.h"
#include "app/run/power_on.h"
#include "app/run/run_clock.h"
#include "app/run/run_host.h"
#include "app/run/serial_save.h"
#include "app/run_state.h"
#include "app/startup.h"
#include "app/summary_report.h"
#include "settings/mp_settings.h"
#include "drive/device_table.h"
#include "drive/serial_number.h"

namespace qel::run {

std::string g_endTimeText;

namespace {

std::atomic<IRunHost*> g_host{nullptr};
RunEnv g_env;

bool Stop() { return g_stopRequest.load() != 0; }
int DutCount() { return std::clamp<int>(g_mpSettings.DutCount, 0, DUT_SLOT_COUNT); }

bool Passed(int s) {
  return !(g_portState[s].load() & (PORT_NOT_ARRIVED | PORT_RESULT_SHOWN)) && g_dutRecords[s].result == 0;
}

void Sounds(IRunHost& h, bool stop, bool soundEnabled) {
  bool anyFailure = false;
  for (int s = 0; s < DUT_SLOT_COUNT; ++s) anyFailure = anyFailure || g_dutRecords[s].result != 0;
  if (stop) {
    for (int s = 0; s < DUT_SLOT_COUNT; ++s) DutLabelText(&g_dutRecords[s], " STOP ");
    for (int twice = 0; twice < 2; ++twice) {
      h.Beep(2000, 60);
      h.Beep(1000, 10);
      h.Beep(1600, 60);
      h.Beep(20, 300);
    }
  } else if (anyFailure) {
    if (soundEnabled) {
      for (int i = 0; i < 15; ++i) {
        h.Beep(1600, 60);
        h.Beep(1200, 40);
        h.Beep(1600, 60);
        h.WaitPumping(30);
      }
    }
  } else if (soundEnabled) {
    for (int sweep = 0; sweep < 3; ++sweep)
      for (uint32_t hz = 100; hz <= 1500; hz += 100) h.Beep(hz, 50);
  }
}

// A slot this run tested: not left out, and not an empty socket (an
// excluded socket with a result of its own still counts).
bool HeldADrive(int s) {
  const uint8_t st = g_portState[s].load();
  return !(st == PORT_NONE || (st == PORT_EXCLUDED && g_dutRecords[s].result == 0));
}

void CountSlots() {
  const int duts = DutCount();
  ++g_runCount;
  for (int s = 0; s < DUT_SLOT_COUNT; ++s) {
    DutRecord* r = &g_dutRecords[s];
    if (!HeldADrive(s)) continue;
    ++g_testCount;
    if (Passed(s)) {
      ++g_passCount;
      if (!g_checkOnly.load()) ++g_slotPassCount[s];
      DutLabelText(r, RunFmt("%.1f MB\r\n %d", double(r->capacity) * 0.0005, int(g_slotPassCount[s].load())).c_str());
      ShowDutResult(r, 0, 0);
    } else {
      ++g_failCount;
      ShowDutResult(r, 1, r->result);
      const UdiskHandle board = udisk_GetDeviceHandle(UDISK_TESTER_SLOT_BASE + s / 4);
      if (board != UDISK_NO_HANDLE) udisk_SetTesterOutput(board, 3, uint8_t(7 - s % 4), 0);
    }
  }
  (void)duts;
}

}  // namespace

void SetRunHost(IRunHost* host) { g_host.store(host); }
IRunHost* GetRunHost() { return g_host.load(); }
void SetRunEnv(const RunEnv& env) { g_env = env; }
const RunEnv& GetRunEnv() { return g_env; }

CounterEnv CurrentCounterEnv() {
  CounterEnv e;
  e.logDir = g_env.logDir;
  e.toolIni = g_env.toolIni;
  e.dutCount = DutCount();
  e.settingMode = g_env.settingMode;
  e.pcNumber = g_mpSettings.PcNumber;
  e.vdtKey = g_vdtCounterKey;
  e.io = g_env.io;
  return e;
}

void SaveCounters() {
  const CounterTexts t = UpdateMpLog(false, CurrentCounterEnv(), LocalTimeNow());
  if (IRunHost* h = GetRunHost()) h->ShowCounters(t);
}

bool CompleteRun(const RunDoneOptions& options) {
  IRunHost& h = *GetRunHost();
  const RunEnv& env = g_env;
  // 1.
  WaitDrivesRestored();
  // 2. The QC pass checks the drives that passed T1; the run stays active
  // (state 4) until the power-on thread binds them again.
  if (!Stop() && g_process.load() == PROCESS_T1 && g_mpSettings.T1T2Function == 2) {
    g_process = PROCESS_T2;
    bool anyPassed = false;
    for (int s = 0; s < DutCount(); ++s) anyPassed = anyPassed || Passed(s);
    if (anyPassed) {
      h.SetStatus("Process-T2:QC check");
      h.WaitPumping(1000);
      h.StartThread([] { PowerOnThreadProc(); });
      return false;
    }
  }
  // 3. A file that did not take the number is logged now and shown once
  // the drives show their results.
  const std::tm now = LocalTimeNow();
  const uint32_t sn = CurrentSerialCounter();
  const std::string unsaved = ReportSerialNotSaved(h.SaveSerialNumber(sn), sn, env.logDir, env.snLog, now);
  // 4.
  g_endTimeText = RunFmt("Ending Time: %02d:%02d:%02d\r\n", now.tm_hour, now.tm_min, now.tm_sec);
  // 5.
  const bool stop = Stop();
  Sounds(h, stop, options.soundEnabled);
  // 6.
  h.SetStatus("Loging ...");
  if (g_mpSettings.LogMode != 0) AppendLog(env.logDir, "DEFECT.log", DefectLogEntry(g_mpSettings.LogMode, now));
  // 7. A stopped run counts nothing.
  if (!stop) CountSlots();
  // 8.
  if (g_loopTestCountdown != 0) AppendLog(env.logDir, "SAVELOG.log", LoopTestLine(now, g_mpSettings.TESTER_LOOP_TEST, DutCount()));
  // 9.
  qel::handler::ReportRunToRs232(h, DutCount());
  // 10.
  if (qel::handler::HandlerLinkActive()) {
    qel::handler::CountHandlerResults(DutCount());
  } else {
    // The slots that held a drive, each under its own code. Counting the
    // first n records, n being the drives the last scan found, would count
    // an empty socket as a pass and drop the drives after it (and the last
    // one again when a drive left mid-run).
    for (int s = 0; s < DUT_SLOT_COUNT; ++s)
      if (HeldADrive(s)) ++g_resultCodeCount[g_dutRecords[s].result];
  }
  // 11.
  qel::summary::WriteSummaryReport(now);
  h.SetStatus("RegClean...");
  h.CleanRegistryAfterRun();
  // 12.
  h.SetStatus("Process Done (SN=" + LastSerial() + ")");
  // 13.
  if (env.settingMode != 2) h.ShowDuration(double(RunNowMs() - g_runStartMs) * 0.001);
  // 14.
  bool allZero = true, allExcluded = true;
  for (int s = 0; s < DUT_SLOT_COUNT; ++s) {
    allZero = allZero && g_dutRecords[s].result == 0;
    if (s < DutCount()) allExcluded = allExcluded && g_portState[s].load() == PORT_EXCLUDED;
  }
  h.SetStatusPicture(stop ? BMP_RUN_STOPPED : !allZero ? BMP_RUN_FAIL : allExcluded ? BMP_RUN_ALL_EXCLUDED : BMP_RUN_PASS);
  // 15. The one place the run returns to idle.
  h.EnableRunButtons(true);
  g_runState = RUN_IDLE;
  SaveCounters();
  // The run's drives are closed: a handler's next start waits for drives
  // found anew, not for this run's count.
  g_udiskDutCount = 0;
  // Before a loop test goes on: its next run would hand out numbers that a
  // restart could give again.
  if (!unsaved.empty()) h.Message(unsaved);
  // 16.
  if (!stop && g_loopTestCountdown > 0) {
    if (--g_loopTestCountdown > 0) {
      for (int i = 0; i < 30 && !Stop(); ++i) h.WaitPumping(100);
      if (!Stop()) h.PostStart();
    } else {
      g_loopTestCountdown = g_mpSettings.TESTER_LOOP_TEST;
    }
  }
  // 17.
  qel::handler::ReportRunToLan(h);
  return true;
}

}  // namespace qel::run

#include "app/run/power_on.h"

#include <algorithm>
#include <ctime>

#include "app/handler/handler_run.h"
#include "app/handler/hub_reset.h"
#include "app/result_display.h"
#include "app/run/check_workers.h"
#include "app/run/counters.h"
#include "app/run/mp_worker.h"
#include "app/run/run_clock.h"
#include "app/run/run_host.h"
#include "app/run_state.h"
#include "settings/mp_settings.h"
#include "settings/result_codes.h"
#include "settings/setting_decoders.h"
#include "drive/device_table.h"
#include "drive/pump.h"
#include "drive/scsi_transport.h"
#include "drive/storage_host.h"
#include "drive/wall_clock.h"

namespace qel::run {

std::string g_startTimeText;
uint64_t g_runStartMs = 0;

namespace {

IRunHost& Host() { return *GetRunHost(); }
bool Stop() { return g_stopRequest.load() != 0; }
bool T2() { return g_process.load() == PROCESS_T2; }
int DutCount() { return std::clamp<int>(g_mpSettings.DutCount, 0, DUT_SLOT_COUNT); }

UdiskHandle Board(int n) { return udisk_GetDeviceHandle(UDISK_TESTER_SLOT_BASE + n); }

uint8_t ReadCurrent(UdiskHandle board, int j) {
  uint8_t st[4] = {};
  if (!udisk_GetTesterStatus(board, st)) return 0;
  return udisk_PortCurrent(st, j);
}

uint32_t SystemDriveMask() {
  IStorageHost* h = udisk_Host();
  return h ? h->GetLogicalDrives() : 0;
}

int LowestBit(uint32_t m) {
  for (int i = 0; i < 32; ++i)
    if (m & (1u << i)) return i;
  return -1;
}

// A stop while the thread waits: every slot shows as stopped and the run
// ends through OnRunDone, which alone returns the run to idle.
void StopPass(bool portsOff) {
  for (int i = 0; i < DUT_SLOT_COUNT; ++i) g_dutRecords[i].result = RESULT_TERMINATED;
  if (portsOff) Host().SetTesterPortsPower(0, false);
  Host().PostRunDone();
}

enum class PortOutcome { Done, Stopped };

class PowerOn {
 public:
  void Run();

 private:
  bool Cycle();  // false: stopped (the pass is over)
  PortOutcome Port(int n, int j, UdiskHandle board);
  void Retest();
  bool Duplicates(uint16_t* dupSlots);
  void StartWorkers();

  const char* Proc() const { return T2() ? "T2" : "T1"; }
  int retest_ = 1;
  bool noDrive_ = true;
  uint16_t tried_ = 0;  // slots this cycle powered and waited for
};

PortOutcome PowerOn::Port(int n, int j, UdiskHandle board) {
  const int s = 4 * n + j;
  DutRecord* r = &g_dutRecords[s];
  const MpSettings& m = g_mpSettings;
  tried_ |= uint16_t(1u << s);
  DutLabelText(r, "Wait DISK");
  const int cycles = std::max<int>(m.POWER_ON_TIME, 10000) / 1000;
  uint8_t v = 0;
  int found = -1, kUsed = 0, iUsed = 0;
  for (int k = 0; k <= std::max<int32_t>(g_powerOnRetry, 0) && found < 0; ++k) {
    kUsed = k;
    udisk_SetTesterOutput(board, 1, uint8_t(4 + j), 1);
    for (int i = 0; i < cycles; ++i) {
      iUsed = i;
      DutLabelText(r, RunFmt("Wait DISK (%d,%d,%02X)", k, i, v).c_str());
      RunSleep(1000);
      if (Stop()) {
        StopPass(true);
        return PortOutcome::Stopped;
      }
      PumpMessages();
      if (i == 4) Host().SetUsbHubsState(2);
      else if (i > 4 && i % 2 == 0) Host().SetUsbHubsState(1);
      uint32_t removed = 0, added = 0;
      const UdiskScanCounts counts = udisk_RefreshDevices(&removed, &added);
      Host().SetStatus(RunFmt("%d Devices,%d Tester, %d Sensor", UdiskDutCount(counts), UdiskTesterCount(counts),
                              UdiskSensorCount(counts)));
      if (i >= 9) {
        v = ReadCurrent(board, j);
        if (v == 0 && !(added & 0xFFFF)) break;
      }
      if (added & 0xFFFF) {
        found = LowestBit(added & 0xFFFF);
        break;
      }
    }
    if (found < 0) {
      udisk_SetTesterOutput(board, 1, uint8_t(4 + j), 0);
      RunSleep(1000);
    }
  }
  if (found < 0) {
    udisk_SetTesterOutput(board, 3, uint8_t(7 - j), 0);
    ShowDutResult(r, 1, RESULT_NOT_RECOGNIZED);
    g_portState[s] = PORT_NOT_ARRIVED;
    DutLabelText(r, "Error-23\nDriver Not arrived");
    AppendDutLog(r, RunFmt("\nDevice-%d : Logic Disk is not recognized\r\n", s + 1));
    return PortOutcome::Done;
  }
  g_portState[s] = uint8_t(found);
  r->handle = udisk_GetDeviceHandle(found);
  r->chipCode = udisk_GetDeviceType(found);
  r->result = 0;
  noDrive_ = false;
  const int bit = LowestBit(udisk_GetDriveMask(found));
  const char letter = bit >= 0 && bit < 26 ? char('A' + bit) : '?';
  // The current is read now: the value of the wait may be from before the
  // drive drew any.
  v = ReadCurrent(board, j);
  if (m.POWER_CHECK_DISABLE == 0 && (v & 0x04)) {
    r->result = RESULT_OVER_CURRENT;
    g_busyMask.fetch_and(uint16_t(~(1u << s)));
    DutLabelText(r, RunFmt("Driver-%c (%d,%d,%02X) I>100mA", letter, kUsed, iUsed, v).c_str());
    AppendDutLog(r, RunFmt("\nDevice-%d : Operating Mode Current > 100mA\r\n", s + 1));
  }
  Host().SetSlotBitmap(s, BMP_NONE);
  uint8_t info[16] = {};
  udisk_GetDeviceInfo(r->handle, info, sizeof info);
  uint8_t speed = info[0] > 0x70 ? info[10] : info[2];
  if (info[0] < 0x60) speed = 'H';
  const char* usb = speed == 'H' ? "2.0" : "1.1";
  DutLabelText(r, RunFmt("Driver-%c (%d,%d,%02X) %02X-USB%s", letter, kUsed, iUsed, v, r->chipCode, usb).c_str());
  AppendDutLog(r, RunFmt("\nDevice-%d : Disk connects at speed of USB %s\r\n", s + 1, usb));
  PumpMessages();
  RunSleep(400);
  if (m.CheckUSBSpeed && r->result == 0 && speed != 'H') ShowDutResult(r, 1, RESULT_USB11);
  return PortOutcome::Done;
}

void PowerOn::Retest() {
  for (int s = 0; s < DUT_SLOT_COUNT; ++s) {
    // Only the slots this pass still waits for: a slot left out of the
    // pass (a T1 failure in the T2 pass, an excluded socket) keeps its state.
    if (!(tried_ & (1u << s)) || g_portState[s].load() == PORT_EXCLUDED) continue;
    if (Board(s / 4) == UDISK_NO_HANDLE) continue;
    DutRecord* r = &g_dutRecords[s];
    DutLabelText(r, "Re-test Power Check");
    // 0: waiting again (a T2 pass skips slots whose state has 0x80 or 0x40).
    g_portState[s] = 0;
    r->result = 0;
    Host().SetSlotBitmap(s, BMP_RETEST);
  }
}

bool PowerOn::Duplicates(uint16_t* dup) {
  *dup = 0;
  auto bound = [](int s) {
    const uint8_t st = g_portState[s].load();
    return g_siteMask.IsTested(s) && st != PORT_EXCLUDED && !(st & (PORT_NOT_ARRIVED | PORT_RESULT_SHOWN));
  };
  for (int a = 0; a < DUT_SLOT_COUNT; ++a) {
    if (!bound(a)) continue;
    for (int b = a + 1; b < DUT_SLOT_COUNT; ++b) {
      if (!bound(b)) continue;
      if (g_portState[a].load() == g_portState[b].load() || g_dutRecords[a].handle == g_dutRecords[b].handle)
        *dup |= uint16_t(1u << a | 1u << b);
    }
  }
  return *dup != 0;
}

bool PowerOn::Cycle() {
  IRunHost& h = Host();
  const MpSettings& m = g_mpSettings;
  tried_ = 0;
  // 2.
  h.SetTesterPortsPower(0, true);
  RunSleep(1000);
  // 3.
  if (g_enablePreMount) {
    const char* proc = T2() ? "Process-T2" : "Process-T1";
    h.SetStatus(RunFmt("%s Power ON DUTs\nDisable Method(%d)", proc, int(g_enableUsbMethod)), kRunStatusColor);
    h.SetUsbHubsState(0);
    RunSleep(2000);
    h.SetStatus(RunFmt("%s Power ON DUTs\nEnable Method(%d)", proc, int(g_enableUsbMethod)), kRunStatusColor);
    h.SetUsbHubsState(2);
    const int total = std::max<int32_t>(m.WaitAfterHubOn, 0);
    for (int waited = 0; waited < total; waited += 100) {
      h.SetStatus(RunFmt("Wait %d/%d", waited, total), kRunStatusColor);
      PumpMessages();
      RunSleep(100);
      if (Stop()) {
        StopPass(false);
        return false;
      }
    }
  }
  // 4.
  g_startDriveMask = SystemDriveMask();
  udisk_ScanDevices();
  g_runState = RUN_DUTS;
  h.SetStatus(RunFmt("%d,%s Power ON DUTs && Check\nDrive=%08X", retest_, Proc(), unsigned(g_startDriveMask.load())),
              kRunStatusColor);
  // 5.
  const int duts = DutCount();
  for (int n = 0; n < UDISK_BOARD_SLOTS; ++n) {
    const UdiskHandle board = Board(n);
    if (board == UDISK_NO_HANDLE) {
      for (int s = 4 * n; s < 4 * n + 4 && s < duts; ++s) {
        if (!g_siteMask.IsTested(s)) continue;
        ShowDutResult(&g_dutRecords[s], 1, RESULT_NOT_RECOGNIZED);
        g_portState[s] = PORT_NOT_ARRIVED;
      }
      continue;
    }
    udisk_SetTesterOutput(board, 1, 3, 0);
    RunSleep(100);
    const uint8_t sockets = SensorSocketMask(n);
    for (int j = 0; j < 4; ++j) {
      const int s = 4 * n + j;
      if (s >= duts || !g_siteMask.IsTested(s)) continue;
      if (!(sockets & (1u << j))) {
        g_portState[s] = PORT_EXCLUDED;
        g_dutRecords[s].result = 0;
        continue;
      }
      if (T2() && ((g_portState[s].load() & (PORT_NOT_ARRIVED | PORT_RESULT_SHOWN)) || g_dutRecords[s].result != 0))
        continue;
      if (Port(n, j, board) == PortOutcome::Stopped) return false;
    }
  }
  return true;
}

void PowerOn::StartWorkers() {
  IRunHost& h = Host();
  uint16_t mask = 0;
  for (int s = 0; s < DUT_SLOT_COUNT; ++s)
    if (!(g_portState[s].load() & PORT_NOT_ARRIVED) && g_dutRecords[s].result == 0) mask |= uint16_t(1u << s);
  if (mask == 0) {
    h.SetTesterPortsPower(0, false);
    h.PostRunDone();
    return;
  }
  // The status goes first: the workers may be done before a later one.
  h.SetStatus(T2() ? "T2 Checking ..." : "Pre-Format is processing.", kRunStatusColor);
  // The whole set before the first worker starts: none may see an empty
  // mask while others have yet to begin.
  g_busyMask = mask;
  qel::handler::HandlerWorkersStarted(mask);
  g_runState = RUN_DUTS;
  const bool checkOnly = g_checkOnly.load() != 0;
  for (int s = 0; s < DUT_SLOT_COUNT; ++s) {
    if (!(mask & (1u << s))) continue;
    DutRecord* r = &g_dutRecords[s];
    if (checkOnly)
      h.StartThread([r] { CheckThreadProc(r); });
    else if (T2())
      h.StartThread([r] { QcThreadProc(r); });
    else
      h.StartThread([r] { MpThreadProc(r); });
  }
}

void PowerOn::Run() {
  IRunHost& h = Host();
  // 1.
  h.SetStatus(RunFmt("%s Power ON DUTs\n", T2() ? "Process-T2" : "Process-T1"), kRunStatusColor);
  int duplicateRounds = 0;
  for (;;) {
    if (!Cycle()) return;
    // 6.
    if (noDrive_ && retest_ == 1) {
      Retest();
      retest_ = 0;
      udisk_CloseDevice(UDISK_CLOSE_DUTS);
      continue;
    }
    // 7.
    RunSleep(2000);
    uint16_t dup = 0;
    if (!Duplicates(&dup)) break;
    AppendLog(GetRunEnv().logDir, "SAVELOG.log", DeviceStatusLine());
    if (++duplicateRounds >= kMaxDuplicateRounds || Stop()) {
      // A drive two slots still claim after this many power cycles, or when
      // a stop ends the repetition, belongs to neither of them for this
      // pass: two workers must never share one drive.
      for (int s = 0; s < DUT_SLOT_COUNT; ++s) {
        if (!(dup & (1u << s))) continue;
        AppendDutLog(&g_dutRecords[s], RunFmt("\nDevice-%d : the same disk is seen in another slot\r\n", s + 1));
        ShowDutResult(&g_dutRecords[s], 1, RESULT_NOT_RECOGNIZED);
        g_portState[s] = PORT_NOT_ARRIVED;
      }
      break;
    }
    udisk_CloseDevice(UDISK_CLOSE_DUTS);
    // The handles are closed: the system may give their values to other
    // drives. A slot that fails in the next cycle signals nothing through
    // the old one.
    for (DutRecord& r : g_dutRecords) r.handle = UDISK_NO_HANDLE;
  }
  // 8-10. A stop that came since the last wait reaches the workers: they
  // end at once and the last one ends the pass.
  StartWorkers();
}

}  // namespace

uint8_t SensorSocketMask(int board) {
  const int kit = GetRunEnv().useSensorKit;
  if (kit == 0) return 0x0F;
  const UdiskHandle sensor = udisk_GetDeviceHandle(UDISK_SENSOR_SLOT_BASE + board);
  if (sensor == UDISK_NO_HANDLE) return kit == 2 ? 0 : 0x0F;
  // A failed read answers 0xFF: the board's four sockets all count.
  return udisk_GetSensorInputs(sensor) & 0x0F;
}

void StoreDutCount(const std::optional<int>& boxNumber) {
  // A count past the 16 slots would index past every slot table.
  if (boxNumber) g_mpSettings.DutCount = qel::settings::ClampDutCount(*boxNumber, false);
}

StartResult StartRun(const StartRequest& req) {
  IRunHost& h = Host();
  // 2. A hub reset under way closes the drive slots and switches the hubs:
  // the Start comes again when it is over.
  if (g_runState.load() != RUN_IDLE || g_busyMask.load() != 0) return StartResult::Ignored;
  if (qel::handler::PutOffStartDuringHubReset()) return StartResult::Ignored;
  const qel::handler::StartUnderWay starting;
  if (req.verboseBadBlocks) g_verboseBadBlockLog = 1;
  // 3.
  h.SetStatus("DISK preformat Processing", kRunStatusColor);
  g_runStartMs = RunNowMs();
  StoreDutCount(req.dutCount);
  if (req.saveDutText) req.saveDutText();
  g_iniFileTitle = req.settingIniTitle;
  // 4.
  if (qel::handler::WaitForAnnouncedDrives(h) != qel::handler::HandlerWait::Go) return StartResult::HandlerNoRun;
  // 5.
  const UdiskScanCounts counts = GetRunEnv().settingMode == 8 ? udisk_RefreshDevices(nullptr, nullptr) : udisk_ScanDevices();
  // 6.
  if (qel::handler::WaitForSiteDrives(h, DutCount()) != qel::handler::HandlerWait::Go) return StartResult::HandlerNoRun;
  // 7.
  if (UdiskTesterCount(counts) == 0) return StartResult::NoTester;
  // 8.
  if (GetRunEnv().useSensorKit == 2) {
    if (UdiskTesterCount(counts) != UdiskSensorCount(counts)) {
      h.Message("TESTER number is not equal to SENSOR");
      return StartResult::BoardsDiffer;
    }
    for (int n = 0; n < UDISK_BOARD_SLOTS; ++n) {
      const bool t = udisk_GetDeviceHandle(UDISK_TESTER_SLOT_BASE + n) != UDISK_NO_HANDLE;
      const bool s = udisk_GetDeviceHandle(UDISK_SENSOR_SLOT_BASE + n) != UDISK_NO_HANDLE;
      if (t != s) {
        h.Message("TESTER ID is not matched to SENSOR ID");
        return StartResult::BoardsDiffer;
      }
    }
  }
  // 9.
  SaveCounters();
  g_runState = RUN_STARTING;
  g_abortFlag = 0;
  g_stopRequest = 0;
  h.EnableRunButtons(false);
  ResetSlotDisplays(req.shownSlots, req.statusPicture);
  qel::handler::MarkHandlerSlots(DutCount());
  // 10.
  const std::tm now = LocalTimeNow();
  g_startTimeText = RunFmt("Starting Time: %02d:%02d:%02d\r\n", now.tm_hour, now.tm_min, now.tm_sec);
  g_checkOnly = req.checkOnly ? 1 : 0;
  g_process = PROCESS_T1;
  for (auto& p : g_portState) p = PORT_NONE;
  InstallDriveStatusSink();
  qel::handler::HandlerRunStarting();
  h.StartThread([] { PowerOnThreadProc(); });
  h.StartThread([] { ProgressThreadProc(); });
  return StartResult::Started;
}

void PowerOnThreadProc() {
  PowerOn p;
  p.Run();
}

void ProgressThreadProc() {
  if (g_progressBusy.exchange(1) != 0) return;
  IRunHost& h = Host();
  int position = 0;
  h.SetProgress(0);
  while (g_runState.load() != RUN_IDLE) {
    position += 5;
    if (position > 100) position = 0;
    RunIdle(3000, [] { return g_runState.load() == RUN_IDLE || Stop(); });
    h.SetProgress(position);
    PumpMessages();
    if (Stop()) {
      h.SetProgress(0);
      g_progressBusy = 0;
      return;
    }
  }
  h.SetProgress(100);
  g_progressBusy = 0;
}

}  // namespace qel::run

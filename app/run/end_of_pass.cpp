/*
 * Closes a pass in a fixed order: handles go first, one caller claims the rest by moving
 * g_runState to RUN_SUSPEND_TEST, and that caller measures the drives and posts the end message.
 * The socket mask of each board is taken once and passed to Good, which picks the slots still
 * worth measuring. CheckBoard then samples the board's status, PortDrawsCurrent decodes it and
 * FailSlot records a drive that fails. The early exit still switches the ports and posts the
 * message. WaitDrivesRestored is a separate wait on the logical drive mask.
 */
#include "app/run/end_of_pass.h"

#include <algorithm>
#include <cstdio>

#include "app/result_display.h"
#include "app/run/power_on.h"
#include "app/run/run_clock.h"
#include "app/run/run_host.h"
#include "app/run_state.h"
#include "settings/mp_settings.h"
#include "settings/result_codes.h"
#include "drive/device_table.h"
#include "drive/pump.h"
#include "drive/storage_host.h"

namespace qel::run {
namespace {

IRunHost& Host() { return *GetRunHost(); }
bool Stop() { return g_stopRequest.load() != 0; }
UdiskHandle Board(int n) { return udisk_GetDeviceHandle(UDISK_TESTER_SLOT_BASE + n); }
// The clamp keeps a setting outside 0 to DUT_SLOT_COUNT from admitting slots past the records.
int DutCount() { return std::clamp<int>(g_mpSettings.DutCount, 0, DUT_SLOT_COUNT); }

// sockets is the mask of the slot's own board: slot 6 is socket 2 of board 1, so bit 0x04 is
// tested. The port state is read before s is compared with DutCount(), so s must be a valid index
// either way.
bool Good(int s, uint8_t sockets) {
  const uint8_t st = g_portState[s].load();
  return s < DutCount() && (sockets & (1u << (s % 4))) && st != PORT_EXCLUDED && st != PORT_NOT_ARRIVED &&
         st != PORT_RESULT_SHOWN && g_dutRecords[s].result == 0;
}

void SuspendLog(const std::string& text) {
  if (!g_reportSuspendDetector) return;
  if (std::FILE* f = std::fopen("Suspend.LOG", "a")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

// Reads a board's status, at most 10 attempts 300 ms apart; a reply of FF
// FF in bytes 2 and 3 is no reply.
bool ReadStatus(UdiskHandle board, uint8_t st[4]) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt) RunSleep(300);
    if (udisk_GetTesterStatus(board, st) && !(st[2] == 0xFF && st[3] == 0xFF)) return true;
    // This runs after each failed attempt, the last included, so a silent board asks for about
    // 12.7 s of sleep: ten times 1000 ms plus nine times 300 ms.
    Host().SetTesterPortsPower(0, false);
    RunSleep(1000);
  }
  return false;
}

void FailSlot(int s, UdiskHandle board, const std::string& line) {
  DutRecord* r = &g_dutRecords[s];
  // The flag is ORed in so that the other bits of the port state survive.
  g_portState[s] = uint8_t(g_portState[s].load() | PORT_NOT_ARRIVED);
  // These outputs run against the socket order: sockets 0 to 3 use 7 down to 4. Step 6 makes the
  // same call for sockets whose drive is already out.
  udisk_SetTesterOutput(board, 3, uint8_t(7 - s % 4), 0);
  if (!line.empty()) AppendDutLog(r, line);
  ShowDutResult(r, 1, RESULT_SUSPEND_CURRENT);
}

void CheckBoard(int n, uint8_t sockets) {
  const UdiskHandle board = Board(n);
  uint8_t st[4] = {};
  if (!ReadStatus(board, st)) {
    Host().Message("### Reading current detector error ###");
    // No reply, no measurement: a drive whose suspend current was never
    // seen has not passed the test.
    for (int k = 0; k < 4; ++k)
      if (Good(4 * n + k, sockets))
        FailSlot(4 * n + k, board, RunFmt("\nDevice-%d : suspend current not measured\r\n", 4 * n + k + 1));
    udisk_SetTesterOutput(board, 1, 3, 0);
    return;
  }
  for (int k = 0; k < 4; ++k) {
    const int s = 4 * n + k;
    if (!Good(s, sockets)) continue;
    DutRecord* r = &g_dutRecords[s];
    // Up to ten samples, 100 ms apart, and one without current is enough to pass the drive. st is
    // shared by the four sockets, so the last status read for one socket is sample 0 of the next.
    for (int l = 0; l < 10; ++l) {
      const uint8_t d = uint8_t(st[3] ^ 0x08);
      DutLabelText(r, RunFmt("Suspend Detector %d-(%02X)", l, udisk_PortCurrent(st, k)).c_str());
      SuspendLog(l == 0 ? RunFmt("\nSlot-%d, Suspend-(%02X,%02X), ", s, d, st[2]) : RunFmt("%d(%02X,%02X), ", l, d, st[2]));
      if (!PortDrawsCurrent(st, k)) break;
      if (l < 9) {
        RunSleep(100);
        // A failed read counts as current drawn: with FF in st[2], PortDrawsCurrent is true for
        // all four sockets.
        if (!udisk_GetTesterStatus(board, st)) st[2] = st[3] = 0xFF;
        continue;
      }
      // Reached only when sample 9 still shows current. The empty line means that no extra text
      // goes to the drive's log.
      FailSlot(s, board, "");
    }
  }
  udisk_SetTesterOutput(board, 1, 3, 0);
}

}  // namespace

// Bit 3 of st[3] is inverted, so st[2] = 00 with st[3] = 08 means no current at any socket. With
// st[3] = 28, d is 20 and bit 5 reports socket 1. k must be 0 to 3.
bool PortDrawsCurrent(const uint8_t st[4], int k) {
  const uint8_t d = uint8_t(st[3] ^ 0x08);
  return ((d >> k) & 1) || ((d >> (k + 4)) & 1) || ((st[2] >> k) & 1);
}

int RunSuspendCurrentTest() {
  IRunHost& h = Host();
  // 1. The drive handles go, whoever the end of the pass turns out to be.
  udisk_CloseDevice(UDISK_CLOSE_DUTS);
  // 2. The rest runs once per pass.
  uint32_t state = g_runState.load();
  // A failed exchange reloads state, so the comparison is repeated on the fresh value and two
  // threads arriving together cannot both go on.
  do {
    if (state >= RUN_SUSPEND_TEST) return 0;
  } while (!g_runState.compare_exchange_weak(state, RUN_SUSPEND_TEST));
  // Every record's copy of its handle goes too: a later result display must
  // not send to a handle value the system may hand out again.
  for (int s = 0; s < DUT_SLOT_COUNT; ++s) g_dutRecords[s].handle = UDISK_NO_HANDLE;
  const MpSettings& m = g_mpSettings;
  // 3.
  uint8_t sockets[UDISK_BOARD_SLOTS] = {};
  bool any = false;
  for (int n = 0; n < UDISK_BOARD_SLOTS; ++n) {
    const UdiskHandle board = Board(n);
    if (board == UDISK_NO_HANDLE) {
      sockets[n] = 0xFF;
      continue;
    }
    // Steps 6 and 8 reuse this mask, so the sockets are not sensed again after the ports and hubs
    // have been switched.
    sockets[n] = SensorSocketMask(n);
    for (int k = 0; k < 4; ++k) {
      if (!Good(4 * n + k, sockets[n])) continue;
      DutLabelText(&g_dutRecords[4 * n + k], "Suspend...");
      any = true;
    }
    udisk_SetTesterOutput(board, 1, 3, 0);
  }
  // 4.
  if (m.CHECK_SUSPENDED == 0 || Stop() || !any) {
    // With nothing to measure the run must still be reported as done, and 1 is returned because
    // this call did end the pass.
    h.SetTesterPortsPower(0, false);
    h.PostRunDone();
    return 1;
  }
  // 5.
  h.SetStatus("Suspend Current Test");
  if (m.SuspendDUTFirst) {
    h.SetStatus("Suspend DUTs ...");
    h.SetUsbDrivesState(0);
    RunSleep(2000);
  }
  h.SetTesterPortsPower(0, false);
  RunSleep(1000);
  h.SetStatus("Suspend HUB");
  h.SetUsbHubsState(0);
  RunSleep(1000);
  // 6.
  for (int n = 0; n < UDISK_BOARD_SLOTS; ++n) {
    const UdiskHandle board = Board(n);
    if (board == UDISK_NO_HANDLE) continue;
    for (int k = 0; k < 4; ++k) {
      const int s = 4 * n + k;
      if (!(sockets[n] & (1u << k)) || g_portState[s].load() == PORT_EXCLUDED) continue;
      if (Good(s, sockets[n])) {
        DutLabelText(&g_dutRecords[s], "Suspend Current Check");
        udisk_SetTesterOutput(board, 1, uint8_t(4 + k), 1);
      } else {
        udisk_SetTesterOutput(board, 3, uint8_t(7 - k), 0);
      }
    }
  }
  // 7.
  RunSleep(2000);
  h.SetStatus("Activate Suspend Detector");
  // The detector output goes on only after the outputs of step 6 have had 2 s, and SUSPENDED_TIME
  // then passes before the first reading. CheckBoard switches it off again on both of its ways
  // out.
  for (int n = 0; n < UDISK_BOARD_SLOTS; ++n)
    if (Board(n) != UDISK_NO_HANDLE) udisk_SetTesterOutput(Board(n), 1, 3, 1);
  RunSleep(m.SUSPENDED_TIME);
  // 8.
  h.SetStatus("Checking Suspend Current...");
  for (int n = 0; n < UDISK_BOARD_SLOTS; ++n)
    if (Board(n) != UDISK_NO_HANDLE) CheckBoard(n, sockets[n]);
  // 9.
  if (!m.SuspendDUTFirst) {
    h.SetTesterPortsPower(0, false);
    // SUSPENDED_TIME is in milliseconds and is waited a second time here: 2500 gives 25 steps of
    // 100 ms, and 0 skips the loop.
    for (int left = m.SUSPENDED_TIME; left > 0; left -= 100) {
      h.SetStatus(RunFmt("T1 Stop(%d)", left));
      RunSleep(100);
    }
  }
  // 10.
  h.SetUsbHubsState(1);
  if (m.SuspendDUTFirst) {
    RunSleep(1000);
    h.SetUsbHubsState(2);
    RunSleep(2000);
    h.SetTesterPortsPower(0, false);
  }
  // 11.
  h.PostRunDone();
  return 1;
}

// Polls up to 100 times with 100 ms between, about 10 s, then returns without telling the caller
// that the masks still differ. The masks must be equal, so an additional drive letter prolongs the
// wait just as a missing one does.
void WaitDrivesRestored() {
  IRunHost& h = Host();
  IStorageHost* host = udisk_Host();
  const char* proc = g_process.load() == PROCESS_T2 ? "T2" : "T1";
  for (int attempt = 0; attempt < 100 && !Stop(); ++attempt) {
    const uint32_t mask = host ? host->GetLogicalDrives() : 0;
    const uint32_t want = g_startDriveMask.load();
    h.SetStatus(RunFmt("%s Closing (%d,%08X,%08x)", proc, attempt, unsigned(mask), unsigned(want)));
    if (mask == want) return;
    h.WaitPumping(100);
  }
}

}  // namespace qel::run

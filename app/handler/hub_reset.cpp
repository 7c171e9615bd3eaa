#include "app/handler/hub_reset.h"

#include <mutex>

#include "app/handler/lan_handler.h"
#include "app/run/run_host.h"
#include "app/run_state.h"

namespace qel::handler {

namespace {

// Everything here runs on the UI thread; the lock keeps the tests' reads
// and a second thread of a test host honest.
std::mutex g_lock;
HubResetAction g_action;
int g_pending = 0;   // requests not yet served by a reset that began after them
bool g_busy = false;  // a reset is under way (its pumps may bring new requests)
bool g_startPutOff = false;
int g_carriedOut = 0;

bool RunActive() { return g_runState.load() != RUN_IDLE || g_busyMask.load() != 0; }

}  // namespace

void SetHubResetAction(HubResetAction action) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_action = std::move(action);
}

void HubResetRequested() {
  {
    std::lock_guard<std::mutex> lk(g_lock);
    ++g_pending;
  }
  ServicePendingHubResets();
}

void ServicePendingHubResets() {
  HubResetAction action;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_busy || g_pending == 0 || RunActive()) return;
    g_busy = true;
    action = g_action;
  }
  bool closing = false;
  for (;;) {
    int served = 0;
    {
      std::lock_guard<std::mutex> lk(g_lock);
      // A run started meanwhile (a Start is put off while a reset runs, so
      // only from outside): the rest waits for its end.
      if (closing || g_pending == 0 || RunActive()) break;
      served = g_pending;
      g_pending = 0;
    }
    const bool done = action ? action() : true;
    if (!done) {
      closing = true;
      continue;
    }
    {
      std::lock_guard<std::mutex> lk(g_lock);
      ++g_carriedOut;
    }
    for (int i = 0; i < served; ++i) g_lanHandler.Send("@RESET_HUB_OK+");
  }
  bool postStart = false;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    g_busy = false;
    postStart = g_startPutOff && !closing;
    g_startPutOff = false;
  }
  if (postStart) {
    if (run::IRunHost* h = run::GetRunHost()) h->PostStart();
  }
}

bool PutOffStartDuringHubReset() {
  std::lock_guard<std::mutex> lk(g_lock);
  if (!g_busy) return false;
  g_startPutOff = true;
  return true;
}

int PendingHubResets() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_pending;
}

int HubResetsCarriedOut() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_carriedOut;
}

void ClearHubResets() {
  std::lock_guard<std::mutex> lk(g_lock);
  g_pending = 0;
  g_busy = false;
  g_startPutOff = false;
  g_carriedOut = 0;
}

}  // namespace qel::handler

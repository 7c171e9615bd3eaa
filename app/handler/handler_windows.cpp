#include "app/handler/handler_windows.h"

#include <atomic>
#include <mutex>

#include "app/handler/handler_text.h"
#include "app/run/counters.h"
#include "app/startup.h"

namespace qel::handler {

namespace {
std::atomic<IHandlerWindows*> g_windows{nullptr};
std::mutex g_displayLock;
std::string g_rxDisplay;
std::string g_txDisplay;
std::mutex g_logLock;
}  // namespace

void SetHandlerWindows(IHandlerWindows* windows) { g_windows.store(windows); }
IHandlerWindows* HandlerWindows() { return g_windows.load(); }

void SetRxDisplay(std::string_view text) {
  std::lock_guard<std::mutex> lk(g_displayLock);
  g_rxDisplay.assign(text.substr(0, kDisplayLimit));
}

void SetTxDisplay(std::string_view text) {
  std::lock_guard<std::mutex> lk(g_displayLock);
  g_txDisplay.assign(text.substr(0, kDisplayLimit));
}

std::string RxDisplay() {
  std::lock_guard<std::mutex> lk(g_displayLock);
  return g_rxDisplay;
}

std::string TxDisplay() {
  std::lock_guard<std::mutex> lk(g_displayLock);
  return g_txDisplay;
}

void AppendHandlerLog(const std::string& entry) {
  if (!g_logHandlerTraffic) return;
  // Both links and the UI thread write here: one line at a time.
  std::lock_guard<std::mutex> lk(g_logLock);
  qel::run::AppendLog(g_logDir, "Handler.log", entry);
}

}  // namespace qel::handler

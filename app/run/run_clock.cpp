#include "app/run/run_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

namespace qel::run {
namespace {

class SystemClock : public IRunClock {
 public:
  uint64_t NowMs() override {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
  }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

SystemClock g_systemClock;
std::atomic<IRunClock*> g_clock{nullptr};

}  // namespace

IRunClock& Clock() {
  IRunClock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : g_systemClock;
}

void SetRunClock(IRunClock* clock) { g_clock.store(clock, std::memory_order_release); }

std::string RunFmt(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return {};
  return std::string(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
}

}  // namespace qel::run

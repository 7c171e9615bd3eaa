#pragma once
// The one clock of a production run. Every wait, sleep and elapsed-time test
// of the run code goes through it, so a test rig can run the run's long
// waits (ten-second power-on cycles, thirty seconds of suspend) faster
// without touching the logic, and the native tests can run it on the
// simulated rig's virtual clock.
#include <cstdint>
#include <functional>
#include <string>

namespace qel::run {

class IRunClock {
 public:
  virtual ~IRunClock() = default;
  // Milliseconds of run time since some fixed point.
  virtual uint64_t NowMs() = 0;
  virtual void SleepMs(uint32_t ms) = 0;
  // A wait of a thread that only marks time (the progress bar): ms of run
  // time, or less once over() holds. A clock that runs on its waiting
  // threads' sleeps (a simulated rig's) lets it pass without pushing the
  // time on, which would only race the run's clock ahead and keep a core
  // busy; every other clock sleeps the whole wait.
  virtual void IdleMs(uint32_t ms, const std::function<bool()>& over) {
    (void)over;
    SleepMs(ms);
  }
  // How long a wait of ms run milliseconds lasts on the wall clock: the UI
  // thread's timed waits on window messages are wall-clock waits.
  virtual uint32_t WallMs(uint32_t ms) { return ms; }
};

// The clock in force; the system's steady clock until one is installed.
IRunClock& Clock();
// Installs a clock for the whole program (null: the system clock again).
// Installed before a run starts, never during one.
void SetRunClock(IRunClock* clock);

inline uint64_t RunNowMs() { return Clock().NowMs(); }
inline void RunSleep(uint32_t ms) { Clock().SleepMs(ms); }
inline void RunIdle(uint32_t ms, const std::function<bool()>& over) { Clock().IdleMs(ms, over); }

// printf into a std::string, bounded (no static buffer).
std::string RunFmt(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace qel::run

// A whole T1 run (power-on thread, one worker per drive, end of the pass,
// completion) on the simulated rig's virtual clock, with 1 and with 16
// identical byte-bus drives: the wall time of the workers' part (from the
// first worker's start to WM_QEL_RUN_DONE), the host CPU time per drive, and
// the parallel efficiency of sixteen workers against one.
//
// The power-on part powers the ports one after another by design; on the
// virtual clock its waits take no time, so what it costs is its own CPU.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/run_rig.h"

namespace {

struct RunFigures {
  double workersMs = 0;  // first worker start to WM_QEL_RUN_DONE, wall clock
  double wholeMs = 0;    // Start to the end of completion, wall clock
  double cpuMs = 0;      // process CPU time of the whole run
  double setupMs = 0;    // the rig built and the settings loaded, before Start
  double teardownMs = 0; // the rig and its scratch folder taken down after the run
};

double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

RunFigures OneRun(int drives) {
  std::vector<std::string> slots;
  for (int s = 0; s < drives; ++s) slots.push_back(qeltest::ByteBusDrive(0x81));
  RunFigures f;
  const double built = NowMs();
  auto rig = std::make_unique<qeltest::RunRig>(qeltest::RigText(slots),
                                               "[OPERATOR]\nDUTs=" + std::to_string(drives) + "\nLogMode=0\n", "bench");
  qeltest::RunRig& r = *rig;
  f.setupMs = NowMs() - built;
  std::atomic<int64_t> workersAt{0};
  r.host.onStatus = [&](const std::string& s) {
    if (s == "Pre-Format is processing.") workersAt = std::chrono::steady_clock::now().time_since_epoch().count();
  };
  const double t0 = NowMs();
  const std::clock_t c0 = std::clock();
  if (r.RunToIdle() != 1) throw std::runtime_error("the run did not end");
  f.cpuMs = double(std::clock() - c0) * 1000.0 / CLOCKS_PER_SEC;
  f.wholeMs = NowMs() - t0;
  f.workersMs = double(r.host.runDoneAt.load() - workersAt.load()) / 1e6;
  for (int s = 0; s < drives; ++s)
    if (g_dutRecords[s].result != 0) throw std::runtime_error("a drive failed in the benchmark");
  const double down = NowMs();
  rig.reset();
  f.teardownMs = NowMs() - down;
  return f;
}

void BM_ProductionRun(benchmark::State& state) {
  const int drives = int(state.range(0));
  RunFigures sum;
  int runs = 0;
  for (auto _ : state) {
    RunFigures f = OneRun(drives);
    sum.workersMs += f.workersMs;
    sum.wholeMs += f.wholeMs;
    sum.cpuMs += f.cpuMs;
    sum.setupMs += f.setupMs;
    sum.teardownMs += f.teardownMs;
    ++runs;
  }
  state.counters["workers_ms"] = sum.workersMs / runs;
  state.counters["run_ms"] = sum.wholeMs / runs;
  state.counters["cpu_ms_per_drive"] = sum.cpuMs / runs / drives;
  state.counters["setup_ms"] = sum.setupMs / runs;
  state.counters["teardown_ms"] = sum.teardownMs / runs;
}
BENCHMARK(BM_ProductionRun)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Sixteen workers against one on the same drives: 1.0 when sixteen drives
// take no longer than one, 1/16 when they take sixteen times as long.
void BM_ParallelEfficiency(benchmark::State& state) {
  double one = 0, sixteen = 0;
  int runs = 0;
  for (auto _ : state) {
    one += OneRun(1).workersMs;
    sixteen += OneRun(16).workersMs;
    ++runs;
  }
  state.counters["workers_ms_1"] = one / runs;
  state.counters["workers_ms_16"] = sixteen / runs;
  state.counters["efficiency"] = sixteen > 0 ? one / sixteen : 0;
  state.counters["speedup"] = sixteen > 0 ? 16 * one / sixteen : 0;
}
BENCHMARK(BM_ParallelEfficiency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

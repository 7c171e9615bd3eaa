// A whole T1 run (power-on thread, one worker per drive, end of the pass,
// completion) on the simulated rig's virtual clock, with 1 and with 16
// identical byte-bus drives: the wall time of the workers' part (from the
// first worker's start to WM_QEL_RUN_DONE), the host CPU time per drive, and
// sixteen drives against one beside what the machine itself gives sixteen
// threads of plain arithmetic against one.
//
// The power-on part powers the ports one after another by design; on the
// virtual clock its waits take no time, so what it costs is its own CPU.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

RunFigures OneRun(int drives, int blocks = 1024) {
  std::vector<std::string> slots;
  for (int s = 0; s < drives; ++s) slots.push_back(qeltest::ByteBusDrive(0x81, "", uint32_t(blocks)));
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

// What this machine gives sixteen threads against one when each thread does
// nothing but arithmetic for about as long as one drive's run takes: the
// floor under the drives' ratio. Started and joined as the run's threads are.
volatile uint64_t g_floorSink;

void Arithmetic(uint64_t steps) {
  uint64_t x = 1;
  for (uint64_t i = 0; i < steps; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  g_floorSink = x;
}

double FloorMs(int threads, uint64_t steps) {
  const double t0 = NowMs();
  {
    std::vector<std::unique_ptr<qeltest::RunThread>> v;
    for (int i = 0; i < threads; ++i) v.push_back(std::make_unique<qeltest::RunThread>([steps] { Arithmetic(steps); }));
  }
  return NowMs() - t0;
}

// Steps of Arithmetic that take `ms` of one thread's time here.
uint64_t StepsFor(double ms) {
  const uint64_t probe = 1u << 20;
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const double t0 = NowMs();
    Arithmetic(probe);
    best = std::min(best, NowMs() - t0);
  }
  return uint64_t(double(probe) * ms / std::max(best, 1e-3));
}

// Sixteen workers against one on the same drives, taken by turns with the
// arithmetic floor so that both see the machine in the same state. Sixteen
// drives on eight cores cannot do better than a ratio of 2.
void BM_ParallelEfficiency(benchmark::State& state) {
  double one = 0, sixteen = 0, whole1 = 0, whole16 = 0, floor1 = 0, floor8 = 0, floor16 = 0;
  int runs = 0;
  uint64_t steps = 0;
  for (auto _ : state) {
    const RunFigures a = OneRun(1, int(state.range(0)));
    const RunFigures b = OneRun(16, int(state.range(0)));
    one += a.wholeMs;
    sixteen += b.wholeMs;
    whole1 += a.setupMs + a.wholeMs + a.teardownMs;
    whole16 += b.setupMs + b.wholeMs + b.teardownMs;
    if (steps == 0) steps = StepsFor(a.wholeMs);
    floor1 += FloorMs(1, steps);
    floor8 += FloorMs(8, steps);
    floor16 += FloorMs(16, steps);
    ++runs;
  }
  state.counters["run_ms_1"] = one / runs;
  state.counters["run_ms_16"] = sixteen / runs;
  state.counters["ratio_run"] = one > 0 ? sixteen / one : 0;
  state.counters["ratio_with_setup"] = whole1 > 0 ? whole16 / whole1 : 0;
  state.counters["floor_ms_1"] = floor1 / runs;
  state.counters["floor_ms_16"] = floor16 / runs;
  state.counters["floor_ratio"] = floor1 > 0 ? floor16 / floor1 : 0;
  // One thread per core: 1 where every core gives what one alone gives.
  state.counters["floor_ratio_8"] = floor1 > 0 ? floor8 / floor1 : 0;
}
// Drives of 1,024 blocks, as above, and of 4,096, whose run is about 2.5
// times as long. Sixteen threads share eight cores in scheduler slices, and
// the shorter the run, the more those slices cost: the floor of a short run
// sits well above 2.
BENCHMARK(BM_ParallelEfficiency)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();

// A soak of the production line: 10,000 simulated byte-bus drives, sixteen
// to a run, a quarter of them with a fault drawn at random (seeded), and one
// restart of the program half-way (its memory lost, what it keeps in files
// loaded again as at start-up). Between runs the operator only swaps the
// drives: the program's memory carries over.
//
// At the end: every serial number a drive carries is unique; the counters
// in memory match the results of the runs since the restart; MP.log's run
// count and slot pass counts, DEFECT.log's lines and the serial counter in
// KLN2.INI and sn.log match the results of all runs. Any mismatch, a faulty
// drive counted a pass, or a run that does not end, fails the program.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/run/counters.h"
#include "app/run/run_host.h"
#include "tests/support/run_rig.h"

namespace {

constexpr int kSlots = 16;
constexpr uint32_t kSeed = 15;

// QEL_SOAK_DRIVES sets another number of drives for a short try.
int DriveCount() {
  const char* v = std::getenv("QEL_SOAK_DRIVES");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 10000;
}

// The faults a drive may bring; each ends the drive with a failure.
const char* const kFaults[] = {
    "flash_bad = 0-899\n",          "rom_fault = 1\n",
    "ram_fault = 1\n",              "cis_write_fails = 1\n",
    "fault = 2A fail always\n",     "fault = 2A check always\n",
    "fault = 2A timeout always\n",  "fault = 2A gone once skip=2\n",
};

// What the program keeps in memory only.
struct Memory {
  uint32_t test = 0, pass = 0, fail = 0, runs = 0;
  std::array<uint32_t, DUT_SLOT_COUNT> slotPass{};
  std::array<uint32_t, 256> codes{};
  void Save() {
    test = qel::run::g_testCount, pass = qel::run::g_passCount, fail = qel::run::g_failCount;
    runs = qel::run::g_runCount;
    for (int i = 0; i < DUT_SLOT_COUNT; ++i) slotPass[size_t(i)] = qel::run::g_slotPassCount[i];
    for (int i = 0; i < 256; ++i) codes[size_t(i)] = qel::run::g_resultCodeCount[i];
  }
  void Restore() const {
    qel::run::g_testCount = test, qel::run::g_passCount = pass, qel::run::g_failCount = fail;
    qel::run::g_runCount = runs;
    for (int i = 0; i < DUT_SLOT_COUNT; ++i) qel::run::g_slotPassCount[i] = slotPass[size_t(i)];
    for (int i = 0; i < 256; ++i) qel::run::g_resultCodeCount[i] = codes[size_t(i)];
  }
};

struct Tally {
  uint32_t drives = 0, passed = 0, failed = 0, faulty = 0;
  std::array<uint32_t, 256> codes{};
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

uint32_t IniNumber(const std::string& text, const std::string& key) {
  const size_t at = text.find(key + "=");
  if (at == std::string::npos) throw std::runtime_error(key + " missing");
  return uint32_t(std::stoul(text.substr(at + key.size() + 1)));
}

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("soak: " + what);
}

void BM_Soak(benchmark::State& state) {
  const int kDrives = DriveCount();
  const int kRuns = (kDrives + kSlots - 1) / kSlots;
  for (auto _ : state) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() /
                            ("qel_soak_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::mt19937 rng(kSeed);
    std::set<std::string> serials;
    Tally all, sinceRestart;
    Memory memory;
    const double t0 = double(std::clock());
    for (int run = 0; run < kRuns; ++run) {
      const int n = std::min(kSlots, kDrives - run * kSlots);
      std::vector<std::string> slots;
      std::vector<bool> faulty;
      for (int s = 0; s < n; ++s) {
        const uint32_t kind = rng() % 3;
        const bool bad = rng() % 4 == 0;
        const std::string extra = bad ? kFaults[rng() % std::size(kFaults)] : "";
        const uint8_t chip = kind == 1 ? 0x86 : 0x81;
        slots.push_back(kind == 2 ? qeltest::ParallelDrive(chip, extra) : qeltest::ByteBusDrive(chip, extra));
        faulty.push_back(bad);
      }
      const std::string ini = "[OPERATOR]\nDUTs=" + std::to_string(n) + "\n";
      qeltest::RunRig r(qeltest::RigText(slots), ini, "soak", qel::settings::ProgramVariant::Kln2, folder);
      if (run == kRuns / 2) {
        // The restart: memory gone, the counters of MP.log loaded as at start.
        qel::run::UpdateMpLog(true, qel::run::CurrentCounterEnv(), qel::LocalTimeNow());
        for (auto& c : qel::run::g_resultCodeCount) c = 0;
        sinceRestart = Tally{};
      } else {
        memory.Restore();
      }
      qel::run::StartRequest req;
      req.dutCount = n;
      Check(r.RunToIdle(req) == 1, "run " + std::to_string(run) + " did not end");
      for (int s = 0; s < n; ++s) {
        const int code = g_dutRecords[s].result;
        for (Tally* t : {&all, &sinceRestart}) {
          ++t->drives;
          ++t->codes[size_t(code)];
          (code == 0 ? t->passed : t->failed) += 1;
          t->faulty += faulty[size_t(s)] ? 1 : 0;
        }
        Check(faulty[size_t(s)] == (code != 0), (code ? "a good drive failed with " + std::to_string(code)
                                                       : std::string("a faulty drive passed")) +
                                                  " in run " + std::to_string(run));
      }
      std::istringstream drives(r.Rig().DescribeDrives());
      std::string line;
      while (std::getline(drives, line)) {
        const size_t at = line.find(" serial=");
        if (at == std::string::npos) continue;
        const std::string sn = line.substr(at + 8, line.find(' ', at + 8) - at - 8);
        if (sn == "-") continue;
        Check(serials.insert(sn).second, "serial number " + sn + " given twice");
      }
      memory.Save();
    }
    const double cpuS = (double(std::clock()) - t0) / CLOCKS_PER_SEC;

    // The program's memory: the runs since the restart.
    Check(memory.test == sinceRestart.drives && memory.pass == sinceRestart.passed &&
              memory.fail == sinceRestart.failed,
          "test/pass/fail counters");
    for (int c = 0; c < 256; ++c) Check(memory.codes[size_t(c)] == sinceRestart.codes[size_t(c)], "code counts");
    // What it keeps in files: all runs.
    Check(memory.runs == uint32_t(kRuns), "run count");
    uint32_t slotPass = 0;
    for (uint32_t p : memory.slotPass) slotPass += p;
    Check(slotPass == all.passed, "slot pass counts");
    qel::run::MpLogRecord mpLog;
    std::vector<uint8_t> bytes;
    {
      const std::string text = qeltest::ReadFile(folder / "MP.log");
      bytes.assign(text.begin(), text.end());
    }
    Check(qel::run::ParseMpLog(bytes, &mpLog) && mpLog.runCount == uint32_t(kRuns), "MP.log run count");
    uint32_t logged = 0;
    for (uint32_t p : mpLog.slotPass) logged += p;
    Check(logged == all.passed, "MP.log slot pass counts");
    Check(Count(qeltest::ReadFile(folder / "DEFECT.log"), "\tPort-") == all.passed, "DEFECT.log lines");
    const uint32_t sn = IniNumber(qeltest::ReadFile(folder / "KLN2.INI"), "CurrentSN");
    Check(sn == IniNumber(qeltest::ReadFile(folder / "sn.log"), "CurrentSN"), "sn.log and KLN2.INI");
    Check(sn - 100 == serials.size(), "serial counter against the serial numbers given");
    Check(serials.size() >= all.passed, "a passed drive without a serial number");

    std::printf("soak: seed %u, %d runs of up to %d drives, restart before run %d\n", kSeed, kRuns, kSlots, kRuns / 2);
    std::printf("soak: %u drives, %u passed, %u failed (%u with a fault), %zu serial numbers, all unique\n",
                all.drives, all.passed, all.failed, all.faulty, serials.size());
    std::printf("soak: codes:");
    for (int c = 0; c < 256; ++c)
      if (all.codes[size_t(c)]) std::printf(" %d:%u", c, all.codes[size_t(c)]);
    std::printf("\nsoak: CPU %.1f s, %.2f ms per drive\n", cpuS, cpuS * 1000.0 / all.drives);
    state.counters["drives"] = all.drives;
    state.counters["passed"] = all.passed;
    state.counters["serials"] = double(serials.size());
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
}

}  // namespace

BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();

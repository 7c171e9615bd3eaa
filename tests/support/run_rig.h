#pragma once
// A whole QEL_KLN2 run on a simulated rig, without windows: settings loaded
// from a KLN2.INI in a scratch folder by the real loader, the rig's virtual
// clock as the run clock, and a host that stands in for the main dialog
// (status line, captions, pictures, buttons, the message loop that hands
// WM_QEL_RUN_DONE and the loop test's Start back to the run code).
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/result_display.h"
#include "app/run/end_of_pass.h"
#include "app/run/lun_layout.h"
#include "app/run/power_on.h"
#include "app/run/run_clock.h"
#include "app/run/run_done.h"
#include "app/run/run_host.h"
#include "app/run_state.h"
#include "settings/ini_file_io.h"
#include "settings/mp_settings.h"
#include "drive/wall_clock.h"
#include "settings/preformat_options.h"
#include "settings/setting_decoders.h"
#include "settings/setting_loader.h"
#include "settings/tool_ini.h"
#include "drive/device_table.h"
#include "drive/disk_commands.h"
#include "drive/dos_format.h"
#include "drive/pump.h"
#include "drive/serial_number.h"
#include "drive/storage_host.h"
#include "drive/vd_drive.h"
#include "sim/rig.h"

namespace qeltest {

// ---------------------------------------------------------------------------
// Rig text: four combined tester/sensor boards; slot s sits in port s % 4 of
// board s / 4. A slot spec is the body of the drive's section, or "" for an
// empty socket.
inline std::string ByteBusDrive(uint8_t chip, const std::string& extra = "", uint32_t blocks = 1024) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "chip = 0x%02X\nflash = byte\nflash_blocks = %u\n", chip, unsigned(blocks));
  return std::string(buf) + extra;
}

// Two chips side by side on each chip enable.
inline std::string ParallelDrive(uint8_t chip, const std::string& extra = "") {
  char buf[96];
  std::snprintf(buf, sizeof buf, "chip = 0x%02X\nflash = parallel\nflash_blocks = 1024\n", chip);
  return std::string(buf) + extra;
}

inline std::string RigText(const std::vector<std::string>& slots, const std::string& rigExtra = "") {
  std::ostringstream t;
  t << "[rig]\nos = xp\nclock = virtual\nsystem_disk = C\n" << rigExtra << "\n";
  for (int n = 0; n < 4; ++n) {
    t << "[board" << n << "]\ntype = combined\nnumber = " << 15 - n << "\nid = " << n
      << "\npowered = 1\nattach_ms = 1500\ndetach_ms = 200\n";
    for (int j = 0; j < 4; ++j) {
      const size_t s = size_t(4 * n + j);
      if (s < slots.size() && !slots[s].empty()) t << "port" << j << " = dut" << (s < 10 ? "0" : "") << s << "\n";
    }
    t << "\n";
  }
  for (size_t s = 0; s < slots.size(); ++s) {
    if (slots[s].empty()) continue;
    t << "[dut" << (s < 10 ? "0" : "") << s << "]\ntype = drive\n" << slots[s] << "\n\n";
  }
  return t.str();
}

// Tool and setting INI of the run tests.
inline std::string BaseIni() {
  return "[INI]\nSetting_Mode=0\nLog_Path=.\n"
         "[OPERATOR]\nDUTs=16\nSOUND_ENABLE=0\nCurrentSN=100\nLogMode=2\n"
         "[ARCHAISM]\nUseSensorKit=1\nCheck_ROM=1\n"
         "[OEM]\nVID=0x13FE\nPID=0x1F00\nVENDOR_NAME=QELTEST\nPRODUCT_NAME=RUN DRIVE\nSN_Format=4\n"
         "[TESTER]\nT1/T2 Function=1\n";
}

// base with the keys of extra put in (a key of extra replaces the same key
// of base; new sections and keys are added).
inline std::string MergeIni(const std::string& base, const std::string& extra) {
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections;
  auto add = [&](const std::string& text) {
    std::istringstream in(text);
    std::string line;
    size_t cur = std::string::npos;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      if (line[0] == '[') {
        const std::string name = line.substr(1, line.find(']') - 1);
        cur = std::string::npos;
        for (size_t i = 0; i < sections.size(); ++i)
          if (sections[i].first == name) cur = i;
        if (cur == std::string::npos) {
          sections.push_back({name, {}});
          cur = sections.size() - 1;
        }
        continue;
      }
      const size_t eq = line.find('=');
      if (cur == std::string::npos || eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      auto& keys = sections[cur].second;
      bool replaced = false;
      for (auto& kv : keys)
        if (kv.first == key) kv.second = value, replaced = true;
      if (!replaced) keys.emplace_back(key, value);
    }
  };
  add(base);
  add(extra);
  std::string out;
  for (const auto& sec : sections) {
    out += "[" + sec.first + "]\n";
    for (const auto& kv : sec.second) out += kv.first + "=" + kv.second + "\n";
  }
  return out;
}

// ---------------------------------------------------------------------------
// A thread of the run (power-on, progress, a drive's worker) with the stack
// every thread of the shipped programs gets, their 2 MB reserve: a worker
// that needs more fails here as it would on the line, and sixteen of them
// fit the C library's cache of stacks, so a run does not map, fault in and
// unmap a fresh 8 MB stack for every worker.
class RunThread {
 public:
  static constexpr size_t kStackBytes = size_t(2) << 20;

  explicit RunThread(std::function<void()> fn) : fn_(std::move(fn)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackBytes);
    const int rc = pthread_create(&thread_, &attr, &Enter, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start a run thread");
  }
  RunThread(const RunThread&) = delete;
  RunThread& operator=(const RunThread&) = delete;
  ~RunThread() { Join(); }
  void Join() {
    if (joined_) return;
    pthread_join(thread_, nullptr);
    joined_ = true;
  }

 private:
  static void* Enter(void* self) {
    static_cast<RunThread*>(self)->fn_();
    return nullptr;
  }
  std::function<void()> fn_;
  pthread_t thread_{};
  bool joined_ = false;
};

class RigClock : public qel::run::IRunClock {
 public:
  explicit RigClock(sim::Rig& rig) : rig_(rig) {}
  uint64_t NowMs() override { return rig_.NowMs(); }
  void SleepMs(uint32_t ms) override { rig_.Sleep(ms); }
  void IdleMs(uint32_t ms, const std::function<bool()>& over) override { rig_.IdleWait(ms, over); }

 private:
  sim::Rig& rig_;
};

// Records what the worker asks of the partition builder, for the layout
// tests; the quick format goes to the drive core.
class RecordingLunBuilder : public qel::run::ILunBuilder {
 public:
  int DosFormat(UdiskHandle h, uint32_t capacity, bool fat32, bool verify) override {
    DosFormatVerify where;
    return udisk_DosFormat(h, capacity, 0, fat32 ? 1 : 0, verify ? &where : nullptr);
  }
  int CreatePartition(CVDDrive&, const qel::run::PartitionRequest& r) override {
    std::lock_guard<std::mutex> lk(mu);
    partitions.push_back(r);
    return 1;
  }
  int SecureConfig(CVDDrive&, uint32_t total, uint32_t disk2) override {
    std::lock_guard<std::mutex> lk(mu);
    twoDisks.emplace_back(total, disk2);
    return 1;
  }
  int SetPasswordTip(CVDDrive&, const std::string&) override { return 1; }
  int SetPasswordTip2(CVDDrive&, const std::string (&)[4]) override { return 1; }
  std::mutex mu;
  std::vector<qel::run::PartitionRequest> partitions;
  std::vector<std::pair<uint32_t, uint32_t>> twoDisks;
};

// The main dialog's part of a run.
class TestRunHost : public qel::run::IRunHost, public ISlotDisplaySink {
 public:
  // ISlotDisplaySink / IRunUi
  void SetCaption(uint32_t labelId, const char* text) override {
    std::function<void(uint32_t, const std::string&)> hook;
    std::string caption(text);
    {
      CaptionShard& c = ShardOf(labelId);
      std::lock_guard<std::mutex> lk(c.mu);
      c.now[labelId] = caption;
      c.history[labelId].push_back(std::move(caption));
      hook = onCaption;
    }
    if (hook) hook(labelId, text);
  }
  // Called on the thread that sets the caption, after it is recorded.
  std::function<void(uint32_t, const std::string&)> onCaption;
  void EndOfPass() override {
    ++endOfPassCalls;
    qel::run::RunSuspendCurrentTest();
  }
  void SetSlotPicture(const DutRecord&, SlotPicture) override {}
  void SetSlotBoxColor(int, uint32_t) override {}
  void ShowSlotControls(int, bool) override {}
  void SetStatusPicture(bool) override {}

  // IRunHost
  void SetStatus(const std::string& text, uint32_t) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lk(mu_);
      statuses_.push_back(text);
      hook = onStatus;
    }
    if (hook) hook(text);
  }
  // Called on the thread that sets the status, after it is recorded.
  std::function<void(const std::string&)> onStatus;
  void SetSlotBitmap(int slot, uint32_t bitmap) override {
    std::lock_guard<std::mutex> lk(mu_);
    slotBitmaps_[slot].push_back(bitmap);
  }
  void SetProgress(int) override {}
  void PostRunDone() override {
    runDoneAt = std::chrono::steady_clock::now().time_since_epoch().count();
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++runDonePosted_;
      runStateAtRunDone_.push_back(g_runState.load());
    }
    cv_.notify_all();
  }
  void Message(const std::string& text) override {
    std::lock_guard<std::mutex> lk(mu_);
    messages_.push_back(text);
  }
  // The tester ports as the port-power code switches them: every port of
  // every present board, 100 ms apart.
  void SetTesterPortsPower(uint8_t value, bool withLeds) override {
    for (int k = 0; k < UDISK_BOARD_SLOTS; ++k) {
      const UdiskHandle h = udisk_GetDeviceHandle(UDISK_TESTER_SLOT_BASE + k);
      if (h == UDISK_NO_HANDLE) continue;
      for (int p = 0; p < 4; ++p) {
        udisk_SetTesterOutput(h, 1, uint8_t(4 + p), value);
        if (withLeds) udisk_SetTesterOutput(h, 3, uint8_t(7 - p), 1);
        qel::run::RunSleep(100);
      }
    }
  }
  bool SetUsbHubsState(int) override { return true; }
  bool SetUsbDrivesState(int) override { return true; }
  void StartThread(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lk(threadsMu_);
    threads_.push_back(std::make_unique<RunThread>(std::move(fn)));
  }
  void WaitPumping(uint32_t ms) override { qel::run::RunSleep(ms); }
  void Beep(uint32_t hz, uint32_t ms) override {
    std::lock_guard<std::mutex> lk(mu_);
    beeps_.emplace_back(hz, ms);
  }
  void SetStatusPicture(uint32_t bitmap) override { statusPicture = bitmap; }
  void EnableRunButtons(bool enable) override { buttonsEnabled = enable; }
  void ShowDuration(double) override {}
  void ShowCounters(const qel::run::CounterTexts& t) override {
    std::lock_guard<std::mutex> lk(mu_);
    counterText_ = t.counter;
  }
  std::vector<std::string> SaveSerialNumber(uint32_t sn) override {
    return qel::settings::SaveSerialNumber(io, toolIni, snLog, sn);
  }
  void PostStart() override { ++startsPosted; }
  void CleanRegistryAfterRun() override {
    // The status of step 11 is up when the cleaning runs.
    std::lock_guard<std::mutex> lk(mu_);
    cleaningStatus_ = statuses_.empty() ? std::string() : statuses_.back();
    ++registryCleanings;
  }
  std::string CleaningStatus() {
    std::lock_guard<std::mutex> lk(mu_);
    return cleaningStatus_;
  }
  std::atomic<int> registryCleanings{0};

  // Waits (wall clock) until the run code posted WM_QEL_RUN_DONE once more.
  bool WaitRunDone(int consumed, int seconds = 300) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(seconds), [&] { return runDonePosted_ > consumed; });
  }
  void JoinThreads() {
    for (;;) {
      std::vector<std::unique_ptr<RunThread>> ts;
      {
        std::lock_guard<std::mutex> lk(threadsMu_);
        ts.swap(threads_);
      }
      if (ts.empty()) return;
      for (auto& t : ts) t->Join();
    }
  }
  std::string Caption(uint32_t labelId) {
    CaptionShard& c = ShardOf(labelId);
    std::lock_guard<std::mutex> lk(c.mu);
    return c.now[labelId];
  }
  std::vector<std::string> CaptionHistory(uint32_t labelId) {
    CaptionShard& c = ShardOf(labelId);
    std::lock_guard<std::mutex> lk(c.mu);
    return c.history[labelId];
  }
  std::vector<std::string> Statuses() {
    std::lock_guard<std::mutex> lk(mu_);
    return statuses_;
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lk(mu_);
    return messages_;
  }
  std::vector<uint32_t> SlotBitmaps(int slot) {
    std::lock_guard<std::mutex> lk(mu_);
    return slotBitmaps_[slot];
  }
  std::string CounterText() {
    std::lock_guard<std::mutex> lk(mu_);
    return counterText_;
  }
  int RunDonePosted() {
    std::lock_guard<std::mutex> lk(mu_);
    return runDonePosted_;
  }
  std::vector<uint32_t> RunStateAtRunDone() {
    std::lock_guard<std::mutex> lk(mu_);
    return runStateAtRunDone_;
  }

  qel::settings::IniFileSettingIo io;
  std::string toolIni, snLog;
  std::atomic<int> endOfPassCalls{0};
  std::atomic<int> startsPosted{0};
  std::atomic<uint32_t> statusPicture{0};
  std::atomic<bool> buttonsEnabled{true};
  std::atomic<int64_t> runDoneAt{0};  // steady clock of the last WM_QEL_RUN_DONE

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int runDonePosted_ = 0;
  std::vector<uint32_t> runStateAtRunDone_;
  // Captions kept apart by label: sixteen workers set their slots' labels
  // all through a run, and the dialog's labels never make one worker wait
  // for another.
  struct CaptionShard {
    std::mutex mu;
    std::map<uint32_t, std::string> now;
    std::map<uint32_t, std::vector<std::string>> history;
  };
  static constexpr unsigned kCaptionShardBits = 6;
  static constexpr size_t kCaptionShards = size_t(1) << kCaptionShardBits;
  // Fibonacci hashing: the top bits of the product spread neighbouring ids.
  CaptionShard& ShardOf(uint32_t labelId) { return captionShards_[(labelId * 2654435761u) >> (32 - kCaptionShardBits)]; }
  std::array<CaptionShard, kCaptionShards> captionShards_;
  std::map<int, std::vector<uint32_t>> slotBitmaps_;
  std::vector<std::string> statuses_;
  std::vector<std::string> messages_;
  std::vector<std::pair<uint32_t, uint32_t>> beeps_;
  std::string counterText_;
  std::string cleaningStatus_;
  std::mutex threadsMu_;
  std::vector<std::unique_ptr<RunThread>> threads_;
};

// ---------------------------------------------------------------------------
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One rig, one scratch folder, the run code wired to them. The setting is
// loaded as the program named by variant loads it.
class RunRig {
 public:
  // `folder`: a folder kept by the caller, whose files (settings, serial
  // number, counters, logs) a previous rig left; empty: a fresh one of this
  // rig's own.
  RunRig(const std::string& rigText, const std::string& iniExtra = "", const std::string& name = "run",
         qel::settings::ProgramVariant variant = qel::settings::ProgramVariant::Kln2,
         const std::filesystem::path& folder = {})
      : variant_(variant) {
    namespace fs = std::filesystem;
    std::string error;
    rig_ = sim::Rig::FromText(rigText, &error);
    if (!rig_) throw std::runtime_error("rig text: " + error);
    keepFolder_ = !folder.empty();
    if (keepFolder_) {
      folder_ = folder;
      fs::create_directories(folder_);
    } else {
      // Test programs run side by side: the folder is this run's alone.
      folder_ = fs::temp_directory_path() /
                ("qel_" + name + "_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                 "_" + std::to_string(reinterpret_cast<uintptr_t>(this)));
      fs::remove_all(folder_);
      fs::create_directories(folder_);
    }
    if (!fs::exists(folder_ / "KLN2.INI")) WriteIni(MergeIni(BaseIni(), iniExtra));
    clock_ = std::make_unique<RigClock>(*rig_);
    udisk_SetHost(rig_.get());
    qel::run::SetRunClock(clock_.get());
    // The date and hour stand still at a working hour of an ordinary day
    // unless a test sets them: a run does not depend on when it runs.
    wallClock_ = std::make_unique<qel::ScopedWallClock>(kRunDay);
    host.toolIni = ToolIni();
    host.snLog = (folder_ / "sn.log").string();
    LoadSettings();
    qel::run::RunEnv env;
    env.logDir = folder_.string();
    env.toolIni = host.toolIni;
    env.snLog = host.snLog;
    env.settingMode = 0;
    env.useSensorKit = 1;
    env.io = &host.io;
    qel::run::SetRunEnv(env);
    qel::run::SetRunHost(&host);
    SetSlotDisplay(&host);
    SetDutSignals(&DeviceDutSignals());
    qel::run::SetLunBuilder(nullptr);  // the drive core's volume writers
    // Any non-null picture control: the test host draws nothing.
    static int pictureControl;
    void* pictures[DUT_SLOT_COUNT];
    for (void*& p : pictures) p = &pictureControl;
    InitDutRecords(&g_mpSettings, pictures);
    for (auto& p : g_portState) p = PORT_NONE;
    g_siteMask.Clear();
    g_busyMask = 0;
    g_runState = RUN_IDLE;
    g_stopRequest = 0;
    g_abortFlag = 0;
    g_progressBusy = 0;
    qel::ClearSerialRecord();
    for (auto& c : qel::run::g_slotPassCount) c = 0;
    qel::run::g_testCount = qel::run::g_passCount = qel::run::g_failCount = qel::run::g_runCount = 0;
    InitDeviceTables();
    udisk_ScanDevices();
  }
  ~RunRig() {
    host.JoinThreads();
    udisk_CloseAll();
    qel::run::SetLunBuilder(nullptr);
    SetDutSignals(nullptr);
    SetSlotDisplay(nullptr);
    qel::run::SetRunHost(nullptr);
    qel::run::SetRunClock(nullptr);
    wallClock_.reset();
    udisk_SetHost(nullptr);
    rig_.reset();
    std::error_code ec;
    if (!keepFolder_) std::filesystem::remove_all(folder_, ec);
  }

  std::string ToolIni() const { return (folder_ / "KLN2.INI").string(); }
  void WriteIni(const std::string& text) {
    std::ofstream f(folder_ / "KLN2.INI", std::ios::binary | std::ios::trunc);
    f << text;
  }
  void LoadSettings() {
    qel::settings::SettingPaths paths;
    paths.settingIni = ToolIni();
    paths.toolIni = ToolIni();
    paths.startFolder = folder_.string();
    paths.snLog = (folder_ / "sn.log").string();
    paths.testerNoIni = (folder_ / "TesterNo.INI").string();
    paths.pcIni = (folder_ / "PC.INI").string();
    paths.variant = variant_;
    qel::settings::SettingLoadResult result;
    if (qel::settings::LoadSettingIni(host.io, paths, &result, nullptr) != 1)
      throw std::runtime_error("the setting INI did not load");
  }

  // Start, then WM_QEL_RUN_DONE and the loop test's Starts, until idle.
  // Returns the number of runs that ended, -1 when a run did not end in
  // time (it is then stopped).
  int RunToIdle(const qel::run::StartRequest& req = {}, std::function<void(int)> duringRun = nullptr) {
    int ended = 0;
    int starts = host.startsPosted.load();
    qel::run::StartResult r = qel::run::StartRun(req);
    if (r != qel::run::StartResult::Started) return 0;
    for (;;) {
      if (duringRun) duringRun(ended);
      if (!host.WaitRunDone(consumed_)) {
        g_stopRequest = 1;
        g_abortFlag = 1;
        host.WaitRunDone(consumed_, 60);
        host.JoinThreads();
        return -1;
      }
      ++consumed_;
      qel::run::RunDoneOptions o;
      // A T2 pass started: the run ends with the next WM_QEL_RUN_DONE.
      if (!qel::run::CompleteRun(o)) continue;
      ++ended;
      if (host.startsPosted.load() == starts) break;
      starts = host.startsPosted.load();
      if (qel::run::StartRun(req) != qel::run::StartResult::Started) break;
    }
    host.JoinThreads();
    return ended;
  }

  static UdiskScanCounts PackedCounts() {
    return UdiskScanCounts(g_udiskDutCount | g_udiskTesterCount << 8 | g_udiskSensorCount << 12);
  }

  // 2026-03-02 10:00:00, a Monday.
  static inline const std::tm kRunDay = qel::CalendarTime(2026, 3, 2, 10, 0, 0);
  qel::FixedWallClock& WallClock() { return *wallClock_; }
  sim::Rig& Rig() { return *rig_; }
  const std::filesystem::path& Folder() const { return folder_; }
  std::string Log(const char* name) const { return ReadFile(folder_ / name); }

  TestRunHost host;
  RecordingLunBuilder lun;

 private:
  qel::settings::ProgramVariant variant_;
  std::unique_ptr<sim::Rig> rig_;
  std::unique_ptr<RigClock> clock_;
  std::unique_ptr<qel::ScopedWallClock> wallClock_;
  std::filesystem::path folder_;
  bool keepFolder_ = false;
  int consumed_ = 0;
};

}  // namespace qeltest

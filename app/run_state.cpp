#include "app/run_state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app/run/run_host.h"
#include "app/run/serial_save.h"
#include "drive/serial_number.h"
#include "drive/wall_clock.h"

DutRecord g_dutRecords[DUT_RECORD_COUNT];
DutText g_runReport[DUT_SLOT_COUNT];
DutText g_cardInfo[DUT_SLOT_COUNT];

std::atomic<uint16_t> g_busyMask{0};
std::atomic<uint32_t> g_runState{RUN_IDLE};
std::atomic<uint32_t> g_process{PROCESS_T1};
std::atomic<uint32_t> g_checkOnly{0};
std::atomic<uint8_t> g_portState[DUT_SLOT_COUNT] = {};
std::atomic<uint32_t> g_progressBusy{0};
std::atomic<uint32_t> g_startDriveMask{0};
SiteMask g_siteMask;

namespace {
std::atomic<IRunUi*> g_runUi{nullptr};
}

// ---------------------------------------------------------------------------
DutText::~DutText() { std::free(data_); }

void DutText::Append(std::string_view s) {
  if (s.empty() || length_ >= kLimit) return;
  const uint32_t add = static_cast<uint32_t>(std::min<size_t>(s.size(), kLimit - length_));
  const uint32_t need = length_ + add + 1;
  if (need > capacity_) {
    uint32_t cap = std::max<uint32_t>(capacity_ ? capacity_ : 256, 256);
    while (cap < need) cap = cap > (kLimit + 1) / 2 ? kLimit + 1 : cap * 2;
    char* grown = static_cast<char*>(std::realloc(data_, cap));
    if (!grown) return;  // keep what is there rather than fail the run over a log line
    data_ = grown;
    capacity_ = cap;
  }
  std::memcpy(data_ + length_, s.data(), add);
  length_ += add;
  data_[length_] = '\0';
}

void DutText::Clear() {
  length_ = 0;
  if (data_) data_[0] = '\0';
}

// ---------------------------------------------------------------------------
void SiteMask::Clear() {
  for (auto& b : bytes_) b.store('\0');
}

void SiteMask::Set(std::string_view sites) {
  for (int i = 0; i < kSites; ++i) {
    const char c = i < static_cast<int>(sites.size()) && sites[i] != '\0' ? sites[i] : '0';
    bytes_[i].store(c);
  }
  bytes_[kSites].store('\0');
}

bool SiteMask::IsTested(int slot) const {
  if (slot < 0 || slot >= kSites) return false;
  if (IsEmpty()) return true;
  return bytes_[slot].load() != '0';
}

bool SiteMask::IsSelectedOne(int slot) const {
  if (slot < 0 || slot >= kSites) return false;
  return bytes_[slot].load() == '1';
}

std::string SiteMask::Text() const {
  std::string s;
  for (int i = 0; i < kSites; ++i) {
    const char c = bytes_[i].load();
    if (c == '\0') break;
    s.push_back(c);
  }
  return s;
}

// ---------------------------------------------------------------------------
void InitDutRecords(MpSettings* settings, void* const* pictures) {
  for (int i = 0; i < DUT_RECORD_COUNT; ++i) {
    DutRecord& r = g_dutRecords[i];
    r.slot = static_cast<uint8_t>(i);
    r.handle = UDISK_NO_HANDLE;
    r.settings = settings;
    r.result = 0;
    r.summary.Clear();
    if (i < DUT_SLOT_COUNT) {
      r.pictureControl = pictures ? pictures[i] : nullptr;
      r.report = &g_runReport[i];
      r.labelId = DUT_LABEL_ID_BASE + static_cast<uint32_t>(i);
    } else {
      r.pictureControl = nullptr;
      r.report = nullptr;
      r.labelId = 0;
    }
  }
}

void SetRunUi(IRunUi* ui) { g_runUi.store(ui, std::memory_order_release); }
IRunUi* GetRunUi() { return g_runUi.load(std::memory_order_acquire); }

bool ClearBusyBit(int slot) {
  if (slot < 0 || slot >= DUT_SLOT_COUNT) return false;
  const uint16_t bit = static_cast<uint16_t>(1u << slot);
  const uint16_t before = g_busyMask.fetch_and(static_cast<uint16_t>(~bit), std::memory_order_acq_rel);
  // Only the call that actually took the last bit away ends the pass; a
  // repeated call for a slot already cleared must not end it twice.
  return (before & bit) != 0 && (before & ~bit) == 0;
}

int EndDutThread(int slot) {
  if (ClearBusyBit(slot)) {
    if (IRunUi* ui = GetRunUi()) ui->EndOfPass();
  }
  return 0;
}

// ---------------------------------------------------------------------------
namespace {

class BoundedWriter {
 public:
  BoundedWriter(char* out, size_t capacity) : out_(out), capacity_(capacity) { out_[0] = '\0'; }
  void Put(const char* s, size_t n) {
    const size_t room = capacity_ - 1 - length_;
    const size_t take = std::min(n, room);
    std::memcpy(out_ + length_, s, take);
    length_ += take;
    out_[length_] = '\0';
  }
  size_t length() const { return length_; }

 private:
  char* out_;
  size_t capacity_;
  size_t length_ = 0;
};

bool IsFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }

}  // namespace

size_t FormatDutArgs(char* out, size_t capacity, const char* format, const int32_t (&args)[5]) {
  if (!out || capacity == 0) return 0;
  BoundedWriter w(out, capacity);
  if (!format) return 0;

  int used = 5;
  while (used > 0 && args[used - 1] == -1) --used;
  int next = 0;

  const char* p = format;
  while (*p) {
    if (*p != '%') {
      const char* run = p;
      while (*p && *p != '%') ++p;
      w.Put(run, static_cast<size_t>(p - run));
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      w.Put("%", 1);
      ++p;
      continue;
    }
    // Rebuild the conversion with only what snprintf needs for a 32-bit
    // value: flags, width, precision, h/hh; wider length modifiers dropped.
    char spec[48];
    size_t sl = 0;
    spec[sl++] = '%';
    int stars = 0;
    int32_t starValues[2] = {0, 0};
    bool bad = false;
    auto number = [&](bool allowStar) {
      if (allowStar && *p == '*') {
        ++p;
        if (next + stars < used) {
          starValues[stars] = std::clamp<int32_t>(args[next + stars], -999, 999);
          ++stars;
          spec[sl++] = '*';
        } else {
          bad = true;
        }
        return;
      }
      if (*p < '0' || *p > '9') return;
      int value = 0;
      while (*p >= '0' && *p <= '9') {
        value = std::min(value * 10 + (*p - '0'), 999);  // the output buffer is smaller anyway
        ++p;
      }
      sl += static_cast<size_t>(std::snprintf(spec + sl, sizeof spec - sl, "%d", value));
    };
    while (IsFlag(*p) && sl < 8) spec[sl++] = *p++;
    while (IsFlag(*p)) ++p;
    number(true);
    if (*p == '.') {
      spec[sl++] = *p++;
      number(true);
    }
    // Length modifiers.
    if (*p == 'h') {
      spec[sl++] = *p++;
      if (*p == 'h') spec[sl++] = *p++;
    } else if (*p == 'l') {
      ++p;
      if (*p == 'l') ++p;
    } else if (*p == 'I' && ((p[1] == '6' && p[2] == '4') || (p[1] == '3' && p[2] == '2'))) {
      p += 3;
    } else if (*p == 'L' || *p == 'j' || *p == 'z' || *p == 't') {
      ++p;
    }
    const char conv = *p;
    const bool integer = conv && std::strchr("diuxXoc", conv) != nullptr;
    if (conv) ++p;
    if (!integer || bad || next + stars >= used) {
      // No integer argument for it: show the conversion as written.
      w.Put(start, static_cast<size_t>(p - start));
      continue;
    }
    spec[sl++] = conv;
    spec[sl] = '\0';
    const int32_t value = args[next + stars];
    next += stars + 1;

    char tmp[1024];
    int n;
    const bool isSigned = conv == 'd' || conv == 'i' || conv == 'c';
    if (conv == 'c' && (value & 0xFF) == 0) continue;  // a NUL would end the text early
    if (stars == 0) {
      n = isSigned ? std::snprintf(tmp, sizeof tmp, spec, value)
                   : std::snprintf(tmp, sizeof tmp, spec, static_cast<uint32_t>(value));
    } else if (stars == 1) {
      n = isSigned ? std::snprintf(tmp, sizeof tmp, spec, starValues[0], value)
                   : std::snprintf(tmp, sizeof tmp, spec, starValues[0], static_cast<uint32_t>(value));
    } else {
      n = isSigned ? std::snprintf(tmp, sizeof tmp, spec, starValues[0], starValues[1], value)
                   : std::snprintf(tmp, sizeof tmp, spec, starValues[0], starValues[1],
                                   static_cast<uint32_t>(value));
    }
    if (n > 0) w.Put(tmp, std::min<size_t>(static_cast<size_t>(n), sizeof tmp - 1));
  }
  return w.length();
}

void ClearDutLog(DutRecord* record) {
  if (record && record->report) record->report->Clear();
}

void AppendDutLog(DutRecord* record, std::string_view text) {
  if (record && record->report) record->report->Append(text);
}

namespace qel_detail {

void DutLogFormatted(DutRecord* record, const char* format, const int32_t (&args)[5]) {
  if (!record || !record->report) return;
  char buf[DUT_LOG_BUFFER];
  const size_t n = FormatDutArgs(buf, sizeof buf, format, args);
  record->report->Append(std::string_view(buf, n));
}

void DutLabelFormatted(DutRecord* record, const char* format, const int32_t (&args)[5]) {
  if (!record || record->labelId == 0) return;
  char buf[DUT_LABEL_BUFFER];
  FormatDutArgs(buf, sizeof buf, format, args);
  if (IRunUi* ui = GetRunUi()) ui->SetCaption(record->labelId, buf);
}

}  // namespace qel_detail

void DutLabelText(DutRecord* record, const char* text) {
  if (!record || record->labelId == 0 || !text) return;
  if (IRunUi* ui = GetRunUi()) ui->SetCaption(record->labelId, text);
}

namespace qel_detail {

void CardInfoFormatted(int slot, const char* format, const int32_t (&args)[5]) {
  if (slot < 0 || slot >= DUT_SLOT_COUNT) return;
  char buf[CARD_INFO_BUFFER];
  const size_t n = FormatDutArgs(buf, sizeof buf, format, args);
  g_cardInfo[slot].Append(std::string_view(buf, n));
}

}  // namespace qel_detail

// ---------------------------------------------------------------------------
bool StartGate::TryEnter() {
  if (busy_ || g_runState.load() != RUN_IDLE || g_busyMask.load() != 0) return false;
  busy_ = true;
  return true;
}

// ---------------------------------------------------------------------------
bool RunActive() {
  return g_busyMask.load() != 0 || g_progressBusy.load() != 0 || g_runState.load() != RUN_IDLE;
}

namespace {
void SaveSerialForClose(IRunCloseHost& host) {
  const uint32_t sn = qel::CurrentSerialCounter();
  const qel::run::RunEnv& env = qel::run::GetRunEnv();
  const std::string unsaved =
      qel::run::ReportSerialNotSaved(host.SaveCurrentSerial(sn), sn, env.logDir, env.snLog, qel::LocalTimeNow());
  if (!unsaved.empty()) host.Message(unsaved);
}
}  // namespace

RunCloseResult StopRunForClose(IRunCloseHost& host, uint32_t maxWaitMs) {
  const bool wasActive = RunActive();
  g_abortFlag.store(1);
  g_stopRequest.store(1);
  const uint32_t start = host.NowMs();
  while (RunActive()) {
    if (host.NowMs() - start >= maxWaitMs) {
      // A worker still holds its handle: leave the devices alone, but keep
      // the numbers handed out so far.
      SaveSerialForClose(host);
      return RunCloseResult::TimedOut;
    }
    host.PumpMessages();
    host.WaitMs(50);
  }
  SaveSerialForClose(host);
  host.CloseAllDevices();
  return wasActive ? RunCloseResult::Stopped : RunCloseResult::Idle;
}

#pragma once
// Per-slot drive records and the process-wide run flags shared by the UI
// thread, the power-on thread and up to 16 drive workers.
//
// Threading rules: a worker touches only its own DutRecord and its own slot's
// texts; every flag below is a std::atomic written by one side and polled by
// the others. The busy mask is the one counter the workers share; its
// clear-and-test is a single atomic read-modify-write (EndDutThread).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "drive/pump.h"  // g_abortFlag, g_stopRequest and g_deviceChangeSeen live with the loops that poll them
#include "drive/scsi_types.h"

struct MpSettings;  // the production settings record (settings/)

constexpr int DUT_RECORD_COUNT = 24;  // records 16-23 exist but never get a worker
constexpr int DUT_SLOT_COUNT = 16;

// Control ids of a slot in the main dialog.
constexpr uint32_t DUT_LABEL_ID_BASE = 1012;    // captions 1012-1027
constexpr uint32_t DUT_PICTURE_ID_BASE = 1067;  // pass/fail pictures 1067-1082

// g_runState
enum : uint32_t {
  RUN_IDLE = 0,
  RUN_STARTING = 1,      // Start accepted
  RUN_DUTS = 2,          // power-on thread binding drives, workers running
  RUN_SUSPEND_TEST = 4,  // end of pass running; device changes ignored
};

// g_process
enum : uint32_t { PROCESS_T1 = 1, PROCESS_T2 = 2 };

// g_portState entries: a device-table index below 0x40, or one of these.
enum : uint8_t {
  PORT_NONE = 0xFF,
  PORT_EXCLUDED = 0xFE,
  PORT_NOT_ARRIVED = 0x80,
  PORT_RESULT_SHOWN = 0x40,
};

// Private messages to the main dialog.
constexpr uint32_t WM_QEL_HANDLER_START = 0x3E9;
constexpr uint32_t WM_QEL_RUN_DONE = 0x405;
constexpr uint32_t WM_QEL_RESET_HUB = 0x406;
constexpr uint32_t WM_QEL_HANDLER_STOP = 0x448;
constexpr uint32_t QEL_RUN_DONE_WPARAM = 0x55;
constexpr uint32_t QEL_RUN_DONE_LPARAM = 0xAA;

// A growable text with a hard size limit: a slot's report, summary or card
// information. Appends beyond the limit are cut, never reallocated past it.
// Not thread-safe; each instance belongs to one slot's worker while a run is
// active and to the UI thread otherwise.
class DutText {
 public:
  static constexpr uint32_t kLimit = 1u << 20;

  DutText() = default;
  ~DutText();
  DutText(const DutText&) = delete;
  DutText& operator=(const DutText&) = delete;

  void Append(std::string_view s);
  void Clear();
  const char* c_str() const { return data_ ? data_ : ""; }
  std::string_view view() const { return {c_str(), length_}; }
  uint32_t size() const { return length_; }
  bool empty() const { return length_ == 0; }

 private:
  char* data_ = nullptr;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
};

// Field order as the run code documents it. On a 32-bit program (the shipped
// builds) the record is 56 bytes; on the 64-bit test builds the four pointers
// (settings, picture control, report and the summary's storage) widen, so the
// layout asserts below hold for 4-byte pointers only.
struct DutRecord {
  uint8_t slot = 0;                       // 0-23, fixed at start-up
  UdiskHandle handle = UDISK_NO_HANDLE;   // from the device table; -1 = none
  MpSettings* settings = nullptr;         // always &g_mpSettings
  void* pictureControl = nullptr;         // the slot's picture control window; null for 16-23
  uint32_t labelId = 0;                   // caption control id, 1012 + slot
  uint8_t result = 0;                     // ErrorCode; 0 = pass or not yet failed
  DutText* report = nullptr;              // &g_runReport[slot]
  uint8_t chipCode = 0;                   // first byte of AsicInfo
  uint32_t capacity = 0;                  // sectors
  int32_t badBlocks = 0;
  int32_t totalBlocks = 0;
  DutText summary;                         // one-line summary of the production worker
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(DutText) == 12);
static_assert(offsetof(DutRecord, handle) == 4);
static_assert(offsetof(DutRecord, settings) == 8);
static_assert(offsetof(DutRecord, pictureControl) == 12);
static_assert(offsetof(DutRecord, labelId) == 16);
static_assert(offsetof(DutRecord, result) == 20);
static_assert(offsetof(DutRecord, report) == 24);
static_assert(offsetof(DutRecord, chipCode) == 28);
static_assert(offsetof(DutRecord, capacity) == 32);
static_assert(offsetof(DutRecord, badBlocks) == 36);
static_assert(offsetof(DutRecord, totalBlocks) == 40);
static_assert(offsetof(DutRecord, summary) == 44);
static_assert(sizeof(DutRecord) == 56);
#endif

extern DutRecord g_dutRecords[DUT_RECORD_COUNT];
extern DutText g_runReport[DUT_SLOT_COUNT];  // per-slot report of the last run
extern DutText g_cardInfo[DUT_SLOT_COUNT];   // per-slot card information

// Run flags.
extern std::atomic<uint16_t> g_busyMask;
extern std::atomic<uint32_t> g_runState;
extern std::atomic<uint32_t> g_process;
extern std::atomic<uint32_t> g_checkOnly;
extern std::atomic<uint8_t> g_portState[DUT_SLOT_COUNT];
extern std::atomic<uint32_t> g_progressBusy;
extern std::atomic<uint32_t> g_startDriveMask;

// Handler site selection: 16 bytes, '0' = leave the slot out. Empty (every
// slot tested) until a handler link fills it.
class SiteMask {
 public:
  static constexpr int kSites = 16;
  void Clear();
  // Takes the "@START_TEST" selection: at most 16 bytes, padded with '0'.
  void Set(std::string_view sites);
  bool IsEmpty() const { return bytes_[0].load() == '\0'; }
  // Whether slot is tested: an empty mask tests every slot.
  bool IsTested(int slot) const;
  // The TCP start path counts a slot only when its byte is '1'.
  bool IsSelectedOne(int slot) const;
  std::string Text() const;

 private:
  std::atomic<char> bytes_[kSites + 1] = {};
};
extern SiteMask g_siteMask;

// Fills every record for a new program: index, handle -1, result 0, the
// settings pointer; slots 0-15 also get their report, label id and the
// picture control the dialog passes (pictures[slot], may be null).
void InitDutRecords(MpSettings* settings, void* const* pictures);

// ---------------------------------------------------------------------------
// The UI side of the run code. The dialog implements it and installs it once
// (SetRunUi) before any worker starts; calls come from worker threads.
class IRunUi {
 public:
  virtual ~IRunUi() = default;
  // Sets the caption control's text in the main window; returns after the
  // UI thread has taken it.
  virtual void SetCaption(uint32_t labelId, const char* text) = 0;
  // The end of a pass, on the thread of the worker that cleared the last busy
  // bit: QEL_KLN2 runs the suspend-current test, QEL_MP posts WM_QEL_RUN_DONE.
  virtual void EndOfPass() = 0;
};
void SetRunUi(IRunUi* ui);
IRunUi* GetRunUi();

// Clears the slot's busy bit and tests the mask for zero in one atomic step;
// the caller that cleared the last set bit runs the end of the pass. A slot
// outside 0-15, or whose bit was already clear, changes nothing and never
// runs the end of a pass a second time. Returns 0.
int EndDutThread(int slot);
// The clear-and-test itself: true when this call cleared the last set bit.
bool ClearBusyBit(int slot);

// ---------------------------------------------------------------------------
// Slot texts. Every format takes up to five integer arguments; a trailing -1
// marks an argument as absent (e = -1 formats with a-d, ..., all five -1
// formats the text alone), so -1 cannot be printed in the last used position.
// Only integer conversions (d i u x X o c, with flags, width, precision and
// h/l length) consume arguments; any other conversion, and a conversion that
// has no argument left, is copied as it stands. Output is cut to the buffer
// size (399 or 199 characters), never overrun.
constexpr size_t DUT_LOG_BUFFER = 400;
constexpr size_t DUT_LABEL_BUFFER = 200;
constexpr size_t CARD_INFO_BUFFER = 400;

// Formats into out (capacity bytes including the NUL); returns the length.
size_t FormatDutArgs(char* out, size_t capacity, const char* format, const int32_t (&args)[5]);

void ClearDutLog(DutRecord* record);
void AppendDutLog(DutRecord* record, std::string_view text);

namespace qel_detail {
template <typename T>
constexpr bool kDutArg = (std::is_integral_v<T> || std::is_enum_v<T>) && sizeof(T) <= 4 &&
                         !std::is_same_v<T, bool>;

template <typename... Args>
void PackDutArgs(int32_t (&out)[5], Args... args) {
  static_assert(sizeof...(Args) <= 5, "at most five arguments");
  static_assert((kDutArg<Args> && ...), "arguments are 32-bit integers");
  for (int32_t& v : out) v = -1;
  int i = 0;
  ((out[i++] = static_cast<int32_t>(args)), ...);
}

void DutLogFormatted(DutRecord* record, const char* format, const int32_t (&args)[5]);
void DutLabelFormatted(DutRecord* record, const char* format, const int32_t (&args)[5]);
void CardInfoFormatted(int slot, const char* format, const int32_t (&args)[5]);
}  // namespace qel_detail

// Appends to the record's report.
template <typename... Args>
void DutLogPrintf(DutRecord* record, const char* format, Args... args) {
  int32_t a[5];
  qel_detail::PackDutArgs(a, args...);
  qel_detail::DutLogFormatted(record, format, a);
}

// Sets the record's caption in the main window.
template <typename... Args>
void DutLabelPrintf(DutRecord* record, const char* format, Args... args) {
  int32_t a[5];
  qel_detail::PackDutArgs(a, args...);
  qel_detail::DutLabelFormatted(record, format, a);
}

// Sets the record's caption to a text formatted elsewhere (real numbers,
// texts: what the five-integer form cannot print).
void DutLabelText(DutRecord* record, const char* text);

// Appends to g_cardInfo[slot]; a slot outside 0-15 is ignored.
template <typename... Args>
void CardInfoPrintf(int slot, const char* format, Args... args) {
  int32_t a[5];
  qel_detail::PackDutArgs(a, args...);
  qel_detail::CardInfoFormatted(slot, format, a);
}

// ---------------------------------------------------------------------------
// Start requests reach the UI thread from the Start button, the handlers'
// start message, the tester button and the loop test. The waits inside a
// start pump messages, so a second request can arrive while the first is
// still on the stack, long before the run state says a run has begun: the
// gate refuses it from the first step. UI thread only.
class StartGate {
 public:
  // False while another start is on the stack or a run is alive (run state
  // not idle, or a worker still busy).
  bool TryEnter();
  void Leave() { busy_ = false; }
  bool Busy() const { return busy_; }

  // Holds the gate for one start; false when the start must not go on.
  class Scope {
   public:
    explicit Scope(StartGate& gate) : gate_(gate), entered_(gate.TryEnter()) {}
    ~Scope() {
      if (entered_) gate_.Leave();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    explicit operator bool() const { return entered_; }

   private:
    StartGate& gate_;
    bool entered_;
  };

 private:
  bool busy_ = false;
};

// ---------------------------------------------------------------------------
// Closing the program while a run is active (Quit, "@CLOSE_AP"). The order
// matters: devices closed under a live worker would let its next command go
// to whatever the handle value means by then, and a serial number saved
// before the last worker took its number would be handed out again on the
// next start.
class IRunCloseHost {
 public:
  virtual ~IRunCloseHost() = default;
  // Dispatches the UI thread's waiting messages (workers wait on it).
  virtual void PumpMessages() = 0;
  // A short timed wait (at most a few hundred ms).
  virtual void WaitMs(uint32_t ms) = 0;
  virtual uint32_t NowMs() = 0;
  // Saves currentSn to the tool INI and "sn.log"; returns the files that did
  // not take it.
  virtual std::vector<std::string> SaveCurrentSerial(uint32_t currentSn) = 0;
  // A message the operator must close before the program ends.
  virtual void Message(const std::string& text) = 0;
  virtual void CloseAllDevices() = 0;
};

enum class RunCloseResult {
  Idle,       // no run was active; serial saved, devices closed
  Stopped,    // the run stopped in time; serial saved, devices closed
  TimedOut,   // workers still running at the deadline: serial saved, devices left open
};

// True while any part of a run is alive: a worker, the progress thread, or a
// run state other than idle.
bool RunActive();

// Requests a stop (g_abortFlag, g_stopRequest), waits for every worker and
// the end of the pass with pumping in steps of at most 100 ms, saves the
// serial number and only then closes the devices. A file that did not take
// the number is named in SAVELOG.log and to the operator.
RunCloseResult StopRunForClose(IRunCloseHost& host, uint32_t maxWaitMs = 120000);

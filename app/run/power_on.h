#pragma once
// The start of a QEL_KLN2 run: OnStart's checks and set-up, the power-on
// thread that powers each tester port in turn, binds the drive that shows
// up to the port's slot and starts one worker per good slot, and the
// progress bar's thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qel::run {

// What the UI read from its controls for a Start.
struct StartRequest {
  std::optional<int> dutCount;  // the number in edit 1120; none keeps [OPERATOR] DUTs
  bool checkOnly = false;       // check box 1117
  bool verboseBadBlocks = false;  // left Ctrl held
  std::string settingIniTitle;  // file title of the setting INI
  int shownSlots = 16;          // the dialog's slot count
  bool statusPicture = true;    // status picture 1084 shown at reset
  // Writes the box text as [OPERATOR] DUTs, once the start is taken: a start
  // ignored during a run leaves the INI as it was.
  std::function<void()> saveDutText;
};

enum class StartResult {
  Started,     // the power-on and progress threads run
  Ignored,     // a run is active
  NoTester,    // no tester board present: nothing happens
  BoardsDiffer,  // UseSensorKit 2 and the boards do not pair (message shown)
  HandlerNoRun,  // a handler start stopped, or its drives never came (reported)
};

// OnStart's DUT count, in both programs: the number in edit 1120 becomes
// DutCount as QEL_KLN2's loader takes [OPERATOR] DUTs (its low byte; a byte
// above 16 counts as 16, or as 1 for a negative number). QEL_MP's loader
// reads the stored key back as 8 or 16 at its next start.
void StoreDutCount(const std::optional<int>& boxNumber);

// OnStart without its handler waits (UI thread).
StartResult StartRun(const StartRequest& request);

// The sockets of tester board `board` to test, bit j = port j, from the
// sensor board of the same number: all four with UseSensorKit 0; otherwise
// its inputs, and without a sensor board none (UseSensorKit 2) or all.
uint8_t SensorSocketMask(int board);

// Thread bodies.
void PowerOnThreadProc();
void ProgressThreadProc();

// Repetitions of the duplicate-drive check before the slots that still
// share a drive are failed instead.
constexpr int kMaxDuplicateRounds = 3;

// The start-time text of the report dialog ("Starting Time: ...") and the
// run clock's time at Start.
extern std::string g_startTimeText;
extern uint64_t g_runStartMs;

}  // namespace qel::run

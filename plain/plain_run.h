#pragma once
// QEL_MP's own run: no tester boards, no power-on thread, no T2 pass and no
// end-of-pass current test. Start tests the drives that sit in the hubs,
// one worker per drive, slot k always with the drive of device-table slot k;
// the last worker posts WM_QEL_RUN_DONE and the run closes in a short form.
// Portable: the program reaches the window through qel::run::IRunHost.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qel::plain {

struct PlainStartRequest {
  std::optional<int> dutCount;    // the number in edit 1120; none keeps [OPERATOR] DUTs
  bool checkOnly = false;         // check box 1117
  bool verboseBadBlocks = false;  // left Ctrl held
  std::string settingIniTitle;
  int shownSlots = 16;
  bool statusPicture = true;
  int settingMode = 0;
  bool handlerStart = false;      // the TCP link's start flag (also taken from the link itself)
  std::function<void()> saveDutText;  // the box text into [OPERATOR] DUTs, once the start is taken
};

enum class PlainStartResult {
  Started,
  Ignored,  // a run is active
  NoDrive,  // nothing in the hubs: nothing changes
};

struct PlainStartOutcome {
  PlainStartResult result = PlainStartResult::Ignored;
  uint16_t slots = 0;       // the workers started (the busy mask as it was set)
  int driveCount = 0;       // drives found by the scan
  bool armCleaning = false; // a start without the TCP link's start flag arms the registry cleaning
};

// OnStart (UI thread). Scans, sets the run flags and the busy mask in full,
// then starts the workers and the progress thread.
PlainStartOutcome StartPlainRun(const PlainStartRequest& request);

// The slots a start gives a worker: in Setting_Mode 8 every slot whose
// device-table slot holds a drive; otherwise slots 0 .. n - 1 with n the
// smallest of the drive count, 16 and DUTs, each only when its device-table
// slot holds a drive (an empty slot has nothing to produce and must not end
// a run as a pass).
uint16_t PlainSlotsToStart(int settingMode, int driveCount, int duts, const bool (&holdsDrive)[16]);

struct PlainRunDoneOptions {
  bool soundEnabled = false;
  uint16_t startedSlots = 0;  // the workers this run started
  bool handlerStart = false;  // the TCP link's start flag
};

// OnRunDone (UI thread).
void CompletePlainRun(const PlainRunDoneOptions& options);

// Which slots the end of a run counts: with the TCP link's start flag the
// slots whose site is '1', otherwise the slots this run started.
uint16_t PlainCountedSlots(bool handlerStart, uint16_t startedSlots);

}  // namespace qel::plain

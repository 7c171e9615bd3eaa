#pragma once
// The end of a run, on the UI thread (WM_QEL_RUN_DONE): the serial number
// saved, the result sounds, the logs, every slot's final result, the
// counters, the status picture, the buttons, and the loop test's next Start.
#include <string>

namespace qel::run {

struct RunDoneOptions {
  bool soundEnabled = false;  // [OPERATOR] SOUND_ENABLE
};

// True when the run closed; false when the T2 pass was started instead
// (it ends in another WM_QEL_RUN_DONE).
bool CompleteRun(const RunDoneOptions& options);

// The end-time text of the report dialog ("Ending Time: ...").
extern std::string g_endTimeText;

}  // namespace qel::run

#pragma once
// The end of a QEL_KLN2 pass, on the thread of the worker that cleared the
// last busy bit: every drive handle is closed, the good drives' current is
// measured with the USB bus suspended (a drive that keeps drawing current
// fails with code 15), the tester ports go off and WM_QEL_RUN_DONE is posted.
#include <cstdint>

namespace qel::run {

// 1 when it ran, 0 when the end of this pass had already run.
int RunSuspendCurrentTest();

// OnRunDone's wait until the system shows the logical drives it showed when
// the power-on thread started (UI thread).
void WaitDrivesRestored();

// Whether a port draws current in a tester-board status reply.
bool PortDrawsCurrent(const uint8_t status[4], int k);

}  // namespace qel::run

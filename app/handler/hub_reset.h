#pragma once
// The handler's hub-reset requests ("@RESET_HUB" on the TCP link). A reset
// closes the drive slots and switches the hubs off and on for several
// seconds, pumping messages meanwhile: it never runs under a run's workers,
// and requests that arrive while one is under way are not carried out one
// by one (a burst of dozens would take minutes and nest in the pumps).
//
// Every request is answered once with "@RESET_HUB_OK+", after a reset that
// began after it arrived: requests during a run wait for the run's end
// (their answers follow its "@TEST_DONE" report); requests during a reset
// are served together by one more reset after it.
#include <functional>

namespace qel::handler {

// The reset itself (the main dialog's hub reset, UI thread). False when it
// was cut short because the program is closing: its requests then go
// unanswered, the link closes with the program.
using HubResetAction = std::function<bool()>;
void SetHubResetAction(HubResetAction action);

// WM_QEL_RESET_HUB arrived (UI thread): counts the request and carries out
// what is pending unless a run is active or a reset is already under way.
void HubResetRequested();
// Carries out pending requests when no run is active and no reset is under
// way (the end of a run calls it after its reports).
void ServicePendingHubResets();

// A reset is under way: a Start now waits for its end (the reset posts it
// again when done). Returns true when the Start is put off.
bool PutOffStartDuringHubReset();

// For the tests: requests not yet answered, resets carried out.
int PendingHubResets();
int HubResetsCarriedOut();
void ClearHubResets();

}  // namespace qel::handler

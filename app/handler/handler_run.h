#pragma once
// What a run tells the handler links and asks them: the waits of a start
// the handler asked for, the "Handler Seen" captions, the sites a pass
// started, the end-of-run reports and the result counting of a handler run.
// The run code calls these; they reach the links (app/handler/*_handler.h)
// and the run's host, never a window directly.
#include <cstdint>
#include <string>

namespace qel::run {
class IRunHost;
}

namespace qel::handler {

// True while a handler link steers the runs: the RS232 port is open or the
// TCP link's start flag is set.
bool HandlerLinkActive();
// The TCP link's start flag: this start came from the handler.
bool HandlerStartPending();

// The hub-restart tool the waits run when no drive shows up (the program's
// RESTARTHUB.EXE through the command interpreter). Set by the program.
using RestartHubTool = void (*)();
void SetRestartHubTool(RestartHubTool tool);

// Setting_Mode 8's large drive counter (label 1211 of the main dialog), set
// by the program; the waits show the drives counted so far in it.
using DriveCountDisplay = void (*)(int drives);
void SetDriveCountDisplay(DriveCountDisplay display);

enum class HandlerWait {
  Go,       // go on with the start
  Stopped,  // a stop was requested: no run
  NoDrive,  // no drive came: the handler has its report, no run
};

// Before the scan of a handler start: status "@START_TEST <12 sites>+" (or
// "@Retry_TEST "), then up to 20 s for the announced drives to be counted.
// UI thread. Does nothing and returns Go when the start is not the
// handler's.
HandlerWait WaitForAnnouncedDrives(run::IRunHost& host);
// After the scan: up to 40 s (70 more once the hub tool ran) for the drives
// of the selected sites to be open; the slots without one get 23. With none
// at all the handler is told every site failed and the counters count them.
// In Setting_Mode 8, with some but not all found, the hubs and the device
// table are scanned again for up to one 200 ms round per expected drive.
HandlerWait WaitForSiteDrives(run::IRunHost& host, int dutCount);

// A start the handler asked for that is refused because the setting cannot
// produce drives: the reason goes to Handler.log and the handler gets the
// report it would have had from a run that found none of its drives, every
// site it loaded failed with 23 (the TCP report when its start flag is set,
// the RS232 report when the port is open), instead of waiting for a run
// that never comes. Nothing is counted: no drive was tested.
void ReportStartNotRun(run::IRunHost& host, int dutCount, const std::string& reason);

// Start step 9: "Handler Seen" in every slot tested while the RS232 link is
// open; for a handler start, 23 in every selected slot below dutCount
// without an open drive.
void MarkHandlerSlots(int dutCount);
// A run starts: the TCP link's confirmed sites are cleared.
void HandlerRunStarting();
// A pass started the workers of these slots.
void HandlerWorkersStarted(uint16_t slots);

// The end of a run: the RS232 report when the port is open (shown in the
// status line).
void ReportRunToRs232(run::IRunHost& host, int dutCount);
// Result counting with a handler link: every tested slot below dutCount
// counts its result, an excluded one as 255.
void CountHandlerResults(int dutCount);
// The TCP report after a handler run: up to 5 s for the handler to be
// ready, a stop ends it without a report. Then the hub resets the handler
// asked for during the run are carried out and answered.
void ReportRunToLan(run::IRunHost& host);

}  // namespace qel::handler

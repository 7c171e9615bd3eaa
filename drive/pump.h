#pragma once
// What the long block loops need from the program around them: the run's
// stop flag, a way to keep the calling thread's window messages moving, and
// a way to tell the operator about a fatal condition. The Win32 build
// installs the message pump and the message box; the portable core and the
// tests run with none (or their own).
#include <atomic>
#include <cstdint>

// Set by the Stop command and the handler links; every block loop polls it.
extern std::atomic<int32_t> g_abortFlag;
// Extra bad-block lines in the Parallel scans.
extern std::atomic<int32_t> g_verboseBadBlockLog;
// The run's stop request (Stop, the handler links); the power-on and
// device-state waits end early on it.
extern std::atomic<uint32_t> g_stopRequest;
// Set by the main window on every device-change notification; a device
// state change clears it and waits for it.
extern std::atomic<uint32_t> g_deviceChangeSeen;

namespace qel {

using PumpHookFn = void (*)();
using MessageBoxHookFn = void (*)(const char* text, bool stopIcon);

void SetPumpHook(PumpHookFn hook);
void SetMessageBoxHook(MessageBoxHookFn hook);
void ShowFatalMessage(const char* text);

}  // namespace qel

// Removes and dispatches every message waiting in the calling thread's
// queue (through the installed hook); returns 1.
int PumpMessages();

#pragma once
// The mass-production (T1) worker: one thread per drive, given its slot's
// DutRecord. It checks the controller against the settings, picks and runs
// the drive class, checks the capacity, runs the configured write tests,
// lays out the logical units and ends through EndDutThread. A failure is one
// ShowDutResult with its code; a drive that passes every step ends with code
// 0 and no result call (the end of the run shows the pass).
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include "app/run_state.h"

namespace qel::run {

// Set by OnStart while no worker runs: the setting file's title and the
// window the drive classes' status captions go to.
extern std::string g_iniFileTitle;

// Thread entry; returns 0.
int MpThreadProc(DutRecord* record);

// QEL_MP's form of the worker (set once at start-up): it binds its record to
// device-table slot k itself, shows the capacity in its caption after the
// capacity line and its own pass after the summary line.
extern std::atomic<bool> g_plainWorkerForm;
// The QEL_MP caption of a produced drive: "%.1f MB" (capacity x 0.0005) when
// [OPERATOR] ShowPhysicalDiskSize is set and no "DiskSize-%d" entry clipped
// the capacity, else "%d MB" (capacity / 2048).
std::string PlainCapacityCaption(uint32_t capacity, bool showPhysicalSize, bool clipped);

// Routes the drive classes' status captions (CDrive::ShowStatus) to the
// run's UI. Called once before the first worker starts.
void InstallDriveStatusSink();

// "HH:MM:SS" of a duration.
std::string ElapsedText(uint64_t ms);

struct FormatOutcome;
// The slot's result after a class's Format: its code when Format returned
// 0, 255 (with a log line) when it returned 0 without a code, else 0.
uint8_t ResultOfFormat(const FormatOutcome& out, const char* className, std::string* line);

// The worker's own checks that need no device, as table-friendly pieces.
// Boundary check of step 21: 0 or code 8 with the message.
uint8_t BoundaryCheck(uint32_t capacity, int32_t high200, int32_t low200, std::string* message);
// The summary line of step 29.
std::string SummaryLine(const std::tm& now, int slot, uint32_t capacity, int32_t bad, int32_t total);
// The capacity line of step 28.
std::string CapacityLine(uint32_t capacity);
// Whether "MPOK" may go to LBA 1: only when LBA 1 lies before the first
// partition of the master boot record in sector0.
bool MpokFitsBeforePartition(const uint8_t* sector0);

}  // namespace qel::run

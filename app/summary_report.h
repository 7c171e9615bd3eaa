#pragma once
// The SUMMARY report: with [OPERATOR] SummaryReport set, every run
// completion rewrites "<log folder>\SUMMARY_<date>-<index>.log" with the
// program's work since it started (identification, expected firmware and
// flash, first and last serial number, totals and a count per result code).
#include <cstdint>
#include <ctime>
#include <string>

namespace qel::summary {

struct SummaryInputs {
  std::string settingIniPath;
  std::string commandLine;
  std::string lot[4];  // OP NUM, SUB_Lot, PC NUM, Handler NUM
  uint16_t vid = 0, pid = 0;
  uint8_t fwVersion = 0;   // the expected chip code
  std::string flashText;   // [FEATURE_SETTING] FLASH as written
  int32_t flashSizeMb = 0;
  std::tm sessionStart{};
  std::tm now{};
  std::string firstSerial, lastSerial;
  uint32_t tested = 0, passed = 0, failed = 0;
  uint32_t codeCounts[256] = {};
};

std::string SummaryReportText(const SummaryInputs& in);
// "SUMMARY_%Y%m%d-%03d.log" in the log folder.
std::string SummaryReportPath(const std::string& logDir, const std::tm& day, int index);
// The first index from 0 whose file does not exist yet on that day.
int FirstFreeSummaryIndex(const std::string& logDir, const std::tm& day);

// What the main dialog fixes when it starts.
struct SessionContext {
  bool enabled = false;  // [OPERATOR] SummaryReport
  int index = 0;
  std::string logDir;
  std::string settingIniPath;
  std::string commandLine;
  std::string flashText;
  std::tm sessionStart{};
};
void SetSessionContext(const SessionContext& context);

// At a run's completion (UI thread): the report with the current counters,
// serial numbers and "@LOT" texts. False when it is off or the file does not
// open (nothing is written then).
bool WriteSummaryReport(const std::tm& now);

}  // namespace qel::summary

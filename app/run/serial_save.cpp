#include "app/run/serial_save.h"

#include <algorithm>

#include "app/run/counters.h"

namespace qel::run {

std::string SerialNotSavedText(const std::vector<std::string>& files, uint32_t currentSn) {
  if (files.empty()) return {};
  // As the files hold it ("%d").
  const std::string value = "CurrentSN=" + std::to_string(int32_t(currentSn));
  std::string text = "########## Error ###########\n\nThe serial number was not saved:\n";
  for (const std::string& f : files) text += value + " could not be written to [" + f + "]\n";
  text += "\nPut " + value + " into [OPERATOR] of " + (files.size() > 1 ? "these files" : "this file") +
          " before the next start, or serial numbers of this run will be given out again.\n\n"
          "###########################";
  return text;
}

std::string ReportSerialNotSaved(const std::vector<std::string>& files, uint32_t currentSn, const std::string& logDir,
                                 const std::string& snLog, const std::tm& now) {
  if (files.empty()) return {};
  std::string lines;
  for (const std::string& f : files)
    lines += "\n" + Timestamp(now) + "\tCurrentSN=" + std::to_string(int32_t(currentSn)) + " not saved to [" + f + "]";
  AppendLog(logDir, "SAVELOG.log", lines);
  const bool nextStartGoesBack = snLog.empty() || std::find(files.begin(), files.end(), snLog) != files.end();
  return nextStartGoesBack ? SerialNotSavedText(files, currentSn) : std::string();
}

}  // namespace qel::run

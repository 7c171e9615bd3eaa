#pragma once
// The end of a run, and the program's close during one, keep CurrentSN in
// the tool INI and in "sn.log". A file that did not take it gives the next
// start an older number, and the serial numbers handed out since would be
// printed again: every such file is named in SAVELOG.log and to the
// operator, who can still put the number in by hand. The drives of the run
// keep their results: their numbers were taken and are right.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace qel::run {

// The operator's text for the files that did not take currentSn; "" when
// there are none.
std::string SerialNotSavedText(const std::vector<std::string>& files, uint32_t currentSn);

// Appends one SAVELOG.log line per file to the log folder and returns the
// operator's text ("" when every file took the number).
std::string ReportSerialNotSaved(const std::vector<std::string>& files, uint32_t currentSn, const std::string& logDir,
                                 const std::tm& now);

}  // namespace qel::run

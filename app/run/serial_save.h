#pragma once
// The end of a run, and the program's close during one, keep CurrentSN in
// the tool INI and in "sn.log". Every file that did not take it is named in
// SAVELOG.log. "sn.log" is what the next start reads first: when it did not
// take the number, that start gets an older one and the serial numbers
// handed out since would be printed again, so the operator is told too and
// can still put the number in by hand. A tool INI that refused alone is
// what "sn.log" is there for (a write-protected KLN2.INI), and is only
// logged. The drives of the run keep their results: their numbers were
// taken and are right.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace qel::run {

// The operator's text for the files that did not take currentSn; "" when
// there are none.
std::string SerialNotSavedText(const std::vector<std::string>& files, uint32_t currentSn);

// Appends one SAVELOG.log line per file to the log folder and returns the
// operator's text: "" unless snLog is among the files (or no snLog is known
// and any file refused).
std::string ReportSerialNotSaved(const std::vector<std::string>& files, uint32_t currentSn, const std::string& logDir,
                                 const std::string& snLog, const std::tm& now);

}  // namespace qel::run

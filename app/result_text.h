#pragma once
// The texts of the test-result dialog: the last run's per-slot reports
// between its start and end times (mode 0), or the card information read
// from the attached drives (mode 1), as the dialog shows and saves them.
#include <string>

namespace qel::resulttext {

enum Mode : int { MODE_TEST_RESULT = 0, MODE_CARD_INFO = 1 };

// What the multi-line box shows: the texts as they stand, between CR LFs.
std::string DialogText(int mode);
// What "Save To File" writes: the mode's 16 texts one after the other,
// empty ones skipped, no separators and no time lines.
std::string SaveText(int mode);
const char* Caption(int mode);
const char* DefaultFileName(int mode);

}  // namespace qel::resulttext

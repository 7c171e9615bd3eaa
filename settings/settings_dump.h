#pragma once
// Field-by-field text of the settings records and the loose settings, for
// the dump tool and the golden files of the loader tests.
#include <string>

struct MpSettings;
struct PreformatOptions;

namespace qel::settings {

// One line per field: "<record>+0x<offset> <name> = <value>"; integers in hex
// and decimal, text quoted (with any non-zero bytes after its terminator),
// byte arrays (reserved ones included) in hex.
std::string DumpRecords(const MpSettings& mp, const PreformatOptions& pf);
std::string DumpLooseSettings();

// The whole outcome of one load as the dump tool prints it: result lines,
// the messages shown (one line each, "\n" escaped), both records and the
// loose settings.
struct LoadReport {
  int opened = 0;
  bool usable = false;
  std::string reason;
  bool checkOnly = false;
  bool checkOnlyLocked = false;
  std::string messages;  // already formatted by AppendMessageLine
};
void AppendMessageLine(std::string* messages, const std::string& text, bool stopIcon);
std::string FormatLoadReport(const LoadReport& report);

// Replaces every occurrence of `from`, ignoring case and treating '/' and
// '\' alike: machine-specific folders become a placeholder in golden text.
std::string ReplaceIgnoreCase(std::string text, const std::string& from, const std::string& to);

}  // namespace qel::settings

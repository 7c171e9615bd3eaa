/*
 * Turns rows of kResultCodes into operator legend lines and fixed-layout SUMMARY labels, passing
 * over rows whose text is nullptr.
 */
#include "settings/result_codes.h"

#include <cstdio>
#include <cstring>

size_t ResultLegendCount() {
  size_t n = 0;
  for (const ResultCodeInfo& r : kResultCodes)
    if (r.legend) ++n;
  return n;
}

const char* ResultLegendAt(size_t index) {
  for (const ResultCodeInfo& r : kResultCodes) {
    // Rows without a line use up no index: codes 26 and 27 have none, so index 26 yields the line
    // of code 28.
    if (!r.legend) continue;
    if (index == 0) return r.legend;
    --index;
  }
  return nullptr;
}

size_t FormatSummaryLabel(uint8_t code, char* out, size_t outSize) {
  if (code >= kSummaryLabelCount || !out) return 0;
  const ResultCodeInfo* r = FindResultCode(code);
  if (!r || !r->summary) return 0;
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%02u. %s", unsigned(code), r->summary);
  if (n < 0 || size_t(n) >= sizeof buf) return 0;
  size_t len = size_t(n);
  if (code == RESULT_OVER_CURRENT) {
    // This label was always laid out with tabs rather than blanks; the
    // report's columns depend on it.
    for (int i = 0; i < 5 && len + 1 < sizeof buf; ++i) buf[len++] = '\t';
  } else {
    while (len < kSummaryLabelWidth) buf[len++] = ' ';
  }
  buf[len] = '\0';
  // The terminator counts too, so a 47-character label needs 48 bytes; a smaller out is left
  // untouched.
  if (len + 1 > outSize) return 0;
  std::memcpy(out, buf, len + 1);
  return len;
}

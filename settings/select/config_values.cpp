/*
 * Moves values between the settings records and a dialog's text and checks what was typed.
 * ConfigFromSettings fills a ConfigValues from the two records, and ApplyConfig parses that text
 * and writes it back only when all four numeric fields are usable. The decimal checks share one
 * parser, which GetBoundary also uses before it looks the size up in the boundary table.
 */
#include "settings/select/config_values.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "settings/select/vdt_file.h"

namespace qel::select {

const BoundaryRow g_boundaryTable[6] = {
    {64, 630, 625}, {128, 1260, 1250}, {256, 2520, 2452}, {512, 5040, 5000}, {1024, 10080, 10000}, {2048, 20160, 20000},
};

// The match is exact, with no rounding to a neighbour: 256 gives the row 2520/2452, 300 gives
// none.
std::optional<BoundaryRow> LookupBoundary(int32_t sizeMb) {
  for (const BoundaryRow& r : g_boundaryTable)
    if (r.sizeMb == sizeMb) return r;
  return std::nullopt;
}

ConfigValues ConfigFromSettings(const MpSettings& mp, const PreformatOptions& po) {
  ConfigValues v;
  char buf[32];
  snprintf(buf, sizeof buf, "%04X", mp.VID);
  v.vid = buf;
  snprintf(buf, sizeof buf, "%04X", mp.PID);
  v.pid = buf;
  // As the records hold them, the loader's blank padding included: an OK
  // without edits must store the same bytes.
  v.vendor.assign(mp.VENDOR_NAME, strnlen(mp.VENDOR_NAME, 8));
  // The scan stops at 16 characters, so a field filled to its width is not read past that limit.
  v.product.assign(mp.PRODUCT_NAME, strnlen(mp.PRODUCT_NAME, 16));
  v.feature = mp.FEATURE;
  v.test = po.TEST != 0;
  v.testAllBlock = po.TEST_ALLBLOCK != 0;
  v.deviceSize = std::to_string(mp.NicknameMB);
  v.high = std::to_string(mp.BOUNDARY_CHECK);
  v.low = std::to_string(mp.BOUNDARY_CHECK_LOW);
  // A stored value other than 2 is shown as 1; ApplyConfig folds it the same way.
  v.t1t2 = mp.T1T2Function == 2 ? 2 : 1;
  return v;
}

namespace {

// Decimal digits between blanks, at most nine of them.
std::optional<int32_t> ParseDecimal(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  size_t end = text.size();
  while (end > i && text[end - 1] == ' ') --end;
  // Nine digits reach 999999999 at most, which fits in 32 bits, so the loop below cannot overflow.
  // Blank or empty text has no value.
  if (i == end || end - i > 9) return std::nullopt;
  int32_t v = 0;
  for (size_t k = i; k < end; ++k) {
    // A sign, a point or an inner blank ends here, so a result is never negative and callers test
    // only the upper limit.
    if (!std::isdigit(static_cast<unsigned char>(text[k]))) return std::nullopt;
    v = v * 10 + (text[k] - '0');
  }
  return v;
}

}  // namespace

std::optional<int32_t> ParseConfigNumber(const std::string& text) {
  const auto v = ParseDecimal(text);
  if (!v || *v > kConfigNumberMax) return std::nullopt;
  return v;
}

GetBoundaryOutcome GetBoundary(const std::string& sizeText) {
  GetBoundaryOutcome out;
  const auto size = ParseDecimal(sizeText);
  out.refusedByDataCheck = !size || *size > kConfigNumberMax;
  // Text that is no number leaves no value to look at.
  if (!size) return out;
  // 40000 is refused and gets both messages without a table lookup; ten digits or more have
  // already returned with no message.
  if (*size >= kConfigNumberMax) {
    out.messages = {kConfigNumberMessage, kConfigCapacityMessage};
    return out;
  }
  out.row = LookupBoundary(*size);
  if (!out.row) out.messages = {kConfigCapacityMessage};
  return out;
}

std::string SettingChoiceTitle(bool plain, int t1t2) {
  const std::string head = std::string("USB Mass Production Test(m) Utility ver ") + kProgramVersion;
  if (plain) return head + "  ";
  return head + (t1t2 == 2 ? "      \t     <T1+T2>     (Tester Automation)"
                           : "\t              <T1 only>   (Tester Automation)");
}

std::optional<uint16_t> ParseHex16(const std::string& text) {
  // Four digits are at most 0xFFFF, so the final cast loses nothing. "1aF" gives 431; a "0x"
  // prefix or a blank is refused.
  if (text.empty() || text.size() > 4) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                   : std::toupper(c) - 'A' + 10);
  }
  return static_cast<uint16_t>(v);
}

// The field must have width + 1 bytes: clearing them all first leaves a terminator even after a
// name cut to width.
void StoreTypedName(char* field, size_t width, const std::string& text) {
  std::memset(field, 0, width + 1);
  std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

bool ApplyConfig(const ConfigValues& v, uint8_t dutCount, MpSettings* mp, PreformatOptions* po, std::string* message) {
  // All four are parsed before the first store, so a refusal leaves both records untouched.
  const auto vid = ParseHex16(v.vid);
  const auto pid = ParseHex16(v.pid);
  const auto high = ParseConfigNumber(v.high);
  const auto low = ParseConfigNumber(v.low);
  // Only the first unusable field is named, in this order.
  const char* bad = !vid ? "VID" : !pid ? "PID" : !high ? "Boundary High" : !low ? "Boundary Low" : nullptr;
  if (bad) {
    if (message) {
      *message = std::string(bad) + ": ";
      *message += (bad[0] == 'V' || bad[0] == 'P') ? "please enter 1 to 4 hexadecimal digits"
                                                    : kConfigNumberMessage;
    }
    return false;
  }
  mp->VID = *vid;
  mp->PID = *pid;
  mp->BOUNDARY_CHECK = *high;
  mp->BOUNDARY_CHECK_LOW = *low;
  // The count comes from the caller, not from the dialog values; v.deviceSize is not written back
  // at all.
  mp->DutCount = dutCount;
  StoreTypedName(mp->VENDOR_NAME, 8, v.vendor);
  StoreTypedName(mp->PRODUCT_NAME, 16, v.product);
  po->TEST = v.test ? 1 : 0;
  po->TEST_ALLBLOCK = v.testAllBlock ? 1 : 0;
  // A feature outside 0 to 4 leaves the record's own value standing.
  if (v.feature >= 0 && v.feature <= 4) mp->FEATURE = static_cast<uint8_t>(v.feature);
  mp->T1T2Function = v.t1t2 == 2 ? 2 : 1;
  return true;
}

}  // namespace qel::select

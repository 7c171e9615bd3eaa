#pragma once
// The configuration dialog's values and rules, without the window: what it
// shows from the settings records, the boundary table, the checks of what
// the operator typed, and what OK writes back.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"

namespace qel::select {

struct BoundaryRow {
  int16_t sizeMb, high, low;  // high and low in units of 100 KB
};
extern const BoundaryRow g_boundaryTable[6];
// The row for a device size in MB, or none.
std::optional<BoundaryRow> LookupBoundary(int32_t sizeMb);

constexpr int32_t kConfigNumberMax = 32767;

struct ConfigValues {
  std::string vid, pid;           // hexadecimal text, at most 4 characters
  std::string vendor, product;    // at most 8 and 16 characters
  int32_t feature = 0;            // 0-3 shown by the radio group; 4 kept as it is
  bool test = false, testAllBlock = false;
  std::string deviceSize, high, low;  // decimal text, 0 to 32767
  int32_t t1t2 = 1;               // 1 T1, 2 T1+T2
};
ConfigValues ConfigFromSettings(const MpSettings& mp, const PreformatOptions& po);

// A number edit: decimal 0 to 32767, nothing else.
std::optional<int32_t> ParseConfigNumber(const std::string& text);

// "&Get Boundary" over the device-size text: whether the data check refuses
// it, the messages that follow, in order, and the row whose bounds fill the
// edits. A number above the range is refused and still looked at, as the
// value the check left behind.
constexpr const char* kConfigNumberMessage = "Pleaese Enter Integer Value Between 0 to 32767";
constexpr const char* kConfigCapacityMessage = "Please Enter Appropriate Capacity";
struct GetBoundaryOutcome {
  bool refusedByDataCheck = false;
  std::vector<const char*> messages;
  std::optional<BoundaryRow> row;
};
GetBoundaryOutcome GetBoundary(const std::string& sizeText);

// The main dialog's title after the Setting dialog's OK.
std::string SettingChoiceTitle(bool plain, int t1t2);
// VID and PID: 1 to 4 hexadecimal digits.
std::optional<uint16_t> ParseHex16(const std::string& text);

// What OK does. On an unusable value nothing is written and the message
// says which field.
bool ApplyConfig(const ConfigValues& v, uint8_t dutCount, MpSettings* mp, PreformatOptions* po,
                 std::string* message);

// A name as the operator typed it: cut to the field, never blank-padded
// (unlike the loader's).
void StoreTypedName(char* field, size_t width, const std::string& text);

}  // namespace qel::select

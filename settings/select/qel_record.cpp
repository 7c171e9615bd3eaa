/*
 * Decodes a setting file into one record layout and renders that record as list columns, INI text
 * or a log entry. ParseQelFile picks the version from the file size, unscrambles the bytes, checks
 * their XOR and brings version 1.0 into the 2.0 layout, so later steps handle a single form. The
 * three renderers read the record through QelRecordValues. Only QelRowTexts looks at the valid
 * flag; the INI and log functions take a bare record, so their caller must have checked it.
 */
#include "settings/select/qel_record.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "settings/byte_order.h"

namespace qel::select {

namespace {

// A field filled to its last byte has no NUL; the width keeps the scan from running into the next
// field.
std::string FieldText(const char* p, size_t width) { return std::string(p, strnlen(p, width)); }

int32_t I32(const uint8_t* p) { return static_cast<int32_t>(GetLE32(p)); }

// Text written into an INI line: a control character (a line break above
// all) would start a line of its own and plant keys the record never had.
std::string IniSafe(const std::string& s) {
  // The unsigned cast below keeps bytes from 0x80 up, which a signed char would make negative and
  // drop. Tabs are dropped with the other control characters.
  std::string out;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  return out;
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  // A longer result is cut to 511 characters plus the terminator.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The 64-bit parameter takes signed and unsigned fields alike without changing their value: 65535
// is unset, -1 is not.
bool Unset16(int64_t v) { return v == static_cast<int64_t>(kQelUnset16); }
bool Unset8(int64_t v) { return v == static_cast<int64_t>(kQelUnset8); }

}  // namespace

// The key position counts from the start of the buffer, so the bytes must be passed from the
// file's first byte on, not in pieces of arbitrary length.
void QelScramble(uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) bytes[i] ^= kQelKey[i % 5];
}

// Expects a record that is already unscrambled. Unset markers are passed through as plain numbers,
// and the renderers decide what to do with them.
QelValues QelRecordValues(const QelSettingRecord& r) {
  QelValues v;
  v.pn = FieldText(r.pn, sizeof r.pn);
  v.vendor = FieldText(r.vendor, sizeof r.vendor);
  v.product = FieldText(r.product, sizeof r.product);
  v.location = FieldText(r.location, sizeof r.location);
  v.nickname = FieldText(r.nickname, sizeof r.nickname);
  v.flashOp = FieldText(r.flashOp, sizeof r.flashOp);
  v.note = FieldText(r.note, sizeof r.note);
  v.vid = GetLE16(r.vid);
  v.pid = GetLE16(r.pid);
  v.boundaryHigh = I32(r.boundaryHigh);
  v.boundaryLow = I32(r.boundaryLow);
  v.clip = I32(r.clip);
  v.checkSettingOnly = I32(r.checkSettingOnly);
  v.fat32 = I32(r.fat32);
  v.chipCode = r.chipCode;
  v.stringDesc = I32(r.stringDesc);
  v.highPower = I32(r.highPower);
  v.test = I32(r.test);
  v.testAllBlock = I32(r.testAllBlock);
  v.feature = r.feature;
  v.powerOnTime = GetLE16(r.powerOnTime);
  v.suspendedTime = GetLE16(r.suspendedTime);
  v.checkSuspended = I32(r.checkSuspended);
  v.powerCheckDisable = I32(r.powerCheckDisable);
  v.dutCount = I32(r.dutCount);
  v.t1t2Mode = I32(r.t1t2Mode);
  for (int i = 0; i < 30; ++i) v.ids[i] = I32(r.ids[i]);
  return v;
}

// The defaults already say not opened and not valid, so QelRowTexts gives such a file its failure
// row.
QelFile UnreadableQelFile() { return QelFile{}; }

QelFile ParseQelFile(const std::vector<uint8_t>& bytes) {
  QelFile f;
  f.opened = true;
  uint8_t* out = reinterpret_cast<uint8_t*>(&f.record);
  // Size alone decides the version: 360 bytes are read as 1.0, 361 as a truncated 2.0.
  if (bytes.size() > kQelV1MaxSize) {
    f.version = 2;
    // Bytes past 368 are ignored and do not enter the XOR.
    f.lengthRead = bytes.size() < kQelRecordSize ? bytes.size() : kQelRecordSize;
    std::memcpy(out, bytes.data(), f.lengthRead);
    QelScramble(out, f.lengthRead);
    // The XOR runs over the unscrambled bytes, so it must follow QelScramble. It includes the
    // closing check byte, which brings an intact record to 0.
    for (size_t i = 0; i < f.lengthRead; ++i) f.xorByte ^= out[i];
    // 361 to 367 bytes: the record's end is missing, whatever the XOR says.
    f.valid = f.lengthRead == kQelRecordSize && f.xorByte == 0;
    return f;
  }
  f.version = 1;
  f.lengthRead = bytes.size();
  // Zeroed and of full size, so the fixed-length copies below can read all of it even when the
  // file is short.
  uint8_t v1[kQelV1MaxSize] = {};
  if (!bytes.empty()) std::memcpy(v1, bytes.data(), bytes.size());
  // Only the bytes read are unscrambled; running over the padding would turn its zeros into key
  // bytes.
  QelScramble(v1, f.lengthRead);
  for (size_t i = 0; i < f.lengthRead; ++i) f.xorByte ^= v1[i];
  f.valid = f.lengthRead >= kQelMinFileSize && f.xorByte == 0;
  // Bytes 0-85 as they are; three 16-bit boundaries widened; the rest moved.
  std::memcpy(out, v1, 86);
  // Each boundary grows from two bytes to four and two reserved bytes precede them, so what
  // followed at 92 now starts at 100. The last copy moves 268 bytes and ends exactly at 368. A
  // stored FF FF becomes 65535, still the unset marker.
  PutLE32(f.record.boundaryHigh, GetLE16(v1 + 86));
  PutLE32(f.record.boundaryLow, GetLE16(v1 + 88));
  PutLE32(f.record.clip, GetLE16(v1 + 90));
  std::memcpy(out + 100, v1 + 92, kQelV1MaxSize - 92);
  return f;
}

// The order must match the indexes used in QelRowTexts: 15 fixed columns, the IDs at 15 to 44,
// then file name and version at 45 and 46.
const QelColumn kQelColumns[kQelColumnCount] = {
    {"No", 36},        {"PN", 72},       {"Note", 180},    {"Vendor", 108},  {"Product", 180},
    {"VID", 60},       {"PID", 60},      {"Boundary", 108}, {"Clip", 60},    {"FAT", 60},
    {"ASIC", 60},      {"Feature", 72},  {"Flash_OP", 84}, {"Power On Check", 144},
    {"Suspend Check", 132},
    {"ID0", 48},  {"ID1", 48},  {"ID2", 48},  {"ID3", 48},  {"ID4", 48},  {"ID5", 48},  {"ID6", 48},
    {"ID7", 48},  {"ID8", 48},  {"ID9", 48},  {"ID10", 48}, {"ID11", 48}, {"ID12", 48}, {"ID13", 48},
    {"ID14", 48}, {"ID15", 48}, {"ID16", 48}, {"ID17", 48}, {"ID18", 48}, {"ID19", 48}, {"ID20", 48},
    {"ID21", 48}, {"ID22", 48}, {"ID23", 48}, {"ID24", 48}, {"ID25", 48}, {"ID26", 48}, {"ID27", 48},
    {"ID28", 48}, {"ID29", 48},
    {"FileName", 480}, {"Version", 72},
};

std::vector<std::string> QelRowTexts(const QelFile& file, const std::string& path) {
  // Columns start empty, and an unset value simply stays so. Column 0 is not filled here.
  std::vector<std::string> c(kQelColumnCount);
  if (!file.valid) {
    // Shows the byte count and the XOR result, which tells a short file from a damaged one.
    c[kQelFileNameColumn] = Format("%s(CheckSum Failed %d,%02X )", path.c_str(), static_cast<int>(file.lengthRead),
                                   file.xorByte);
    return c;
  }
  const QelValues v = QelRecordValues(file.record);
  c[1] = v.pn;
  c[2] = v.note;
  c[3] = v.vendor;
  c[4] = v.product;
  c[5] = Format("%04X", v.vid);
  c[6] = Format("%04X", v.pid);
  // Left empty only when both bounds are unset; with one set, the other appears as its marker, as
  // in "2520-65535".
  if (!(Unset16(v.boundaryHigh) && Unset16(v.boundaryLow))) c[7] = Format("%d-%d", v.boundaryHigh, v.boundaryLow);
  if (!Unset16(v.clip)) c[8] = Format("%d", v.clip);
  if (!Unset8(v.fat32)) c[9] = v.fat32 != 0 ? "FAT32" : "AUTO";
  if (!Unset8(v.chipCode)) c[10] = Format("%02X", v.chipCode);
  if (!Unset8(v.feature)) c[11] = Format("%02X", v.feature);
  c[12] = v.flashOp;
  // The stored flag disables the check, so nonzero reads OFF here, the reverse of the suspend
  // column below.
  c[13] = Format("%s/%u ms", v.powerCheckDisable != 0 ? "OFF" : "ON", v.powerOnTime);
  c[14] = Format("%s/%u ms", v.checkSuspended != 0 ? "ON" : "OFF", v.suspendedTime);
  for (int i = 0; i < 30; ++i) {
    const int32_t id = v.ids[i];
    if (Unset16(id)) continue;
    // IDs are shown in hexadecimal, two digits below 256 and at least four from there on: 152
    // gives "98", 300 gives "012C". The unsigned comparison sends a negative value to the longer
    // form.
    c[15 + i] = static_cast<uint32_t>(id) < 256 ? Format("%02X", static_cast<unsigned>(id))
                                                : Format("%04X", static_cast<unsigned>(id));
  }
  c[kQelFileNameColumn] = path;
  c[46] = file.version == 2 ? "2.0" : "1.0";
  return c;
}

// Unset numbers get no line at all, so a reader of the INI sees the key as absent rather than as
// 255 or 65535.
std::string QelSettingIniText(const QelSettingRecord& record) {
  const QelValues v = QelRecordValues(record);
  std::string t;
  auto line = [&t](const std::string& s) { t += s + "\r\n"; };
  // The caller passes the unset test because the marker depends on the field: 0xFFFF for some,
  // 0xFF for others.
  auto num = [&line](const char* key, int64_t value, bool unset) {
    if (!unset) line(Format("%s=%lld", key, static_cast<long long>(value)));
  };
  line("[OEM]");
  // VID and PID have no unset test and are written even when they hold 0xFFFF.
  line(Format("VID=0x%04X", v.vid));
  line(Format("PID=0x%04X", v.pid));
  num("BOUNDARY_CHECK", v.boundaryHigh, Unset16(v.boundaryHigh));
  num("BOUNDARY_CHECK_LOW", v.boundaryLow, Unset16(v.boundaryLow));
  num("BOUNDARY_CLIP", v.clip, Unset16(v.clip));
  num("FAT32", v.fat32, Unset8(v.fat32));
  if (!Unset8(v.chipCode)) line(Format("FW_VERSION=0x%02X", v.chipCode));
  num("CHECK_SETTING_ONLY", v.checkSettingOnly, Unset8(v.checkSettingOnly));
  line("VENDOR_NAME=" + IniSafe(v.vendor));
  line("PRODUCT_NAME=" + IniSafe(v.product));
  num("STRING_DESC_ENABLE", v.stringDesc, Unset8(v.stringDesc));
  // The length is taken after control characters are dropped, and two characters or fewer count as
  // no text: "AB" is left out, "ABC" is written.
  if (IniSafe(v.location).size() > 2) line("Location=" + IniSafe(v.location));
  if (IniSafe(v.nickname).size() > 2) line("Nickname=" + IniSafe(v.nickname));
  num("HIGH_POWER_ENABLE", v.highPower, Unset8(v.highPower));
  num("TEST", v.test, Unset8(v.test));
  num("TEST_ALLBLOCK", v.testAllBlock, Unset8(v.testAllBlock));

  line("");
  line("[FEATURE_SETTING]");
  num("FEATURE", v.feature, Unset8(v.feature));
  line("FLASH_OP=" + IniSafe(v.flashOp));
  for (int i = 0; i < 30; ++i) {
    if (Unset16(v.ids[i])) continue;
    // ID0 is quoted and padded to two digits, the others are bare: 5 gives ID0="05" but ID1=5.
    // These are decimal, unlike the hexadecimal of the list columns.
    if (i == 0)
      line(Format("ID0=\"%02d\"", v.ids[0]));
    else
      line(Format("ID%d=%d", i, v.ids[i]));
  }

  line("");
  line("[TESTER]");
  num("POWER_ON_TIME", v.powerOnTime, Unset16(v.powerOnTime));
  num("SUSPENDED_TIME", v.suspendedTime, Unset16(v.suspendedTime));
  num("POWER_CHECK_DISABLE", v.powerCheckDisable, Unset8(v.powerCheckDisable));
  num("CHECK_SUSPENDED", v.checkSuspended, Unset8(v.checkSuspended));

  line("");
  line("[OPERATOR]");
  num("DUTs", v.dutCount, Unset8(v.dutCount));
  num("T1/T2 Function", v.t1t2Mode, Unset8(v.t1t2Mode));
  return t;
}

// The entry begins with its line break and ends without one. Unset bounds are not filtered and
// appear as 65535, and the PN is padded to 50 characters so that the fields after it line up.
std::string QelSelectLogEntry(const QelSettingRecord& record, const std::string& timeText) {
  const QelValues v = QelRecordValues(record);
  return "\n" + timeText + Format("\tPN:%-50s", v.pn.c_str()) +
         Format("\tVendor:%-8s\tProduct:%-16s\tVID/PID=%04X/%04X", v.vendor.c_str(), v.product.c_str(), v.vid, v.pid) +
         Format("\tBoundary(%d,%d,%d)", v.boundaryHigh, v.boundaryLow, v.clip);
}

}  // namespace qel::select

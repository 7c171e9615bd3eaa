/*
 * Describes the columns of two setting lists as compact text specs and produces the cell texts for
 * them. A spec is parsed into a ColumnDesc, whose type letter then decides how ColumnValue reads
 * the setting through ISettingIo and formats it. Finished rows are sorted and searched by their
 * second cell, the PN. The remaining functions build date texts, log entries and paths from their
 * arguments alone.
 */
#include "settings/select/column_table.h"

#include <cstdio>
#include <cstring>

namespace qel::select {

namespace {

// PN must stay second: Pn() takes cell 1 of a row as the sort and search key.
std::vector<std::string> CommonHead() {
  return {"R.No.",
          "L.OEM$PN$S",
          "L.OEM$Note$S",
          "C.OEM$VID$H",
          "C.OEM$PID$H",
          "C.OEM$BOUNDARY_CHECK$W",
          "C.OEM$BOUNDARY_CHECK_LOW$W",
          "C.OEM$BOUNDARY_CLIP$W",
          "C.OEM$FAT32$W",
          "C.OEM$FW_VERSION$B",
          "C.OEM$CHECK_SETTING_ONLY$W",
          "L.OEM$VENDOR_NAME$S",
          "L.OEM$PRODUCT_NAME$S",
          "C.OEM$STRING_DESC_ENABLE$W",
          "C.OEM$Location$S",
          "C.OEM$HIGH_POWER_ENABLE$X",
          "C.OEM$TEST$W",
          "C.OEM$TEST_ALLBLOCK$W"};
}

void AddIds(std::vector<std::string>& v) {
  for (int i = 1; i <= 29; ++i) {
    // These IDs show as two hex digits, the others as decimal: 38 reads "26h" for ID2 but "38" for
    // ID3.
    const bool hex = i == 1 || i == 2 || i == 4 || i == 7 || i == 8 || i == 15 || i == 16;
    v.push_back("C.FEATURE_SETTING$ID" + std::to_string(i) + (hex ? "$B" : "$W"));
  }
}

void AddTail(std::vector<std::string>& v) {
  for (const char* s : {"C.TESTER$POWER_ON_TIME$W", "C.TESTER$SUSPENDED_TIME$W", "C.TESTER$POWER_CHECK_DISABLE$W",
                        "C.TESTER$CHECK_SUSPENDED$W", "C.PLRW$Production_Place$S", "L.PLRW$iProduct$S",
                        "L.PLRW$iManufacturer$S", "L.PLRW$CIS_File$S"})
    v.push_back(s);
}

constexpr const char* kAbsent = "{{qel-absent}}";  // no value is ever this

// The order matters: the comment after ';' goes first, then trailing blanks, then the quotes, so
// blanks inside quotes survive. For example, "AB " ; x in the file gives AB with its blank.
std::string CleanText(std::string s) {
  if (s.size() > 60) s.resize(60);
  const size_t semi = s.find(';');
  if (semi != std::string::npos) s.resize(semi);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.pop_back();
  const size_t q1 = s.find('"');
  if (q1 != std::string::npos) {
    const size_t q2 = s.find('"', q1 + 1);
    // Without a closing quote, which the cut at 60 bytes or at ';' may have removed, the text runs
    // to the end.
    s = s.substr(q1 + 1, q2 == std::string::npos ? std::string::npos : q2 - q1 - 1);
  }
  return s;
}

}  // namespace

// "C.OEM$VID$H" gives centre alignment, section OEM, key VID and type H. An unknown alignment
// letter also means centre.
ColumnDesc ParseColumnSpec(const std::string& spec) {
  ColumnDesc c;
  const char a = spec.empty() ? 'C' : spec[0];
  c.align = a == 'L' ? ColumnAlign::Left : a == 'R' ? ColumnAlign::Right : ColumnAlign::Center;
  const std::string rest = spec.size() > 2 ? spec.substr(2) : std::string();
  const size_t d1 = rest.find('$');
  const size_t d2 = d1 == std::string::npos ? std::string::npos : rest.find('$', d1 + 1);
  // Fewer than two '$' marks a column with no INI key: "R.No." keeps "No." as its key, and section
  // and type stay at their defaults.
  if (d2 == std::string::npos) {
    c.key = rest;
    return c;
  }
  c.section = rest.substr(0, d1);
  c.key = rest.substr(d1 + 1, d2 - d1 - 1);
  // '?' matches no case in ColumnValue, so a spec with an empty type is reported through ok.
  c.type = d2 + 1 < rest.size() ? rest[d2 + 1] : '?';
  return c;
}

const std::vector<std::string>& VdtColumnSpecs() {
  // Built once on the first call; the returned reference stays valid afterwards.
  static const std::vector<std::string> specs = [] {
    std::vector<std::string> v = CommonHead();
    v.push_back("C.FEATURE_SETTING$FEATURE$W");
    v.push_back("C.FEATURE_SETTING$FLASH_OP$S");
    v.push_back("C.FEATURE_SETTING$ID0$S");
    AddIds(v);
    AddTail(v);
    for (const char* s : {"L.INI FileName", "L.INI FileDate", "L.VDT FileName", "L.VDT FileDate", "L.OEM$Version$S"})
      v.push_back(s);
    return v;
  }();
  return specs;
}

const std::vector<std::string>& IniColumnSpecs() {
  static const std::vector<std::string> specs = [] {
    std::vector<std::string> v = CommonHead();
    // This extra column shifts what follows: FEATURE is at index 18 in the VDT list but 19 here.
    v.push_back("C.OEM$DOS_Volume$S");
    v.push_back("C.FEATURE_SETTING$FEATURE$W");
    v.push_back("C.FEATURE_SETTING$FLASH_OP$S");
    v.push_back("C.FEATURE_SETTING$FLASH$S");
    v.push_back("C.FEATURE_SETTING$ID0$S");
    AddIds(v);
    AddTail(v);
    v.push_back("L.INI FileName");
    v.push_back("L.INI FileDate");
    return v;
  }();
  return specs;
}

// An empty result is a valid cell; only an unknown type sets ok to false. ok may be null.
std::string ColumnValue(settings::ISettingIo& io, const std::string& ini, const ColumnDesc& c,
                        const KeylessValues& keyless, bool* ok) {
  if (ok) *ok = true;
  if (!c.IsKey()) {
    if (c.key == "INI FileName") return keyless.iniFileName;
    if (c.key == "INI FileDate") return keyless.iniFileDate;
    if (c.key == "VDT FileName") return keyless.vdtFileName;
    if (c.key == "VDT FileDate") return keyless.vdtFileDate;
    return {};  // "No.": numbered by the list
  }
  const char* sec = c.section.c_str();
  const char* key = c.key.c_str();
  char buf[32];
  switch (c.type) {
    case 'S': {
      const std::string raw = io.ProfileString(sec, key, kAbsent, ini, 256);
      return raw == kAbsent ? std::string() : CleanText(raw);
    }
    case 'H':
    case 'B':
    case 'W': {
      // -1 stands for a missing key, so a value that reads as -1 also leaves the cell empty.
      const int32_t v = io.ProfileInt(sec, key, -1, ini);
      if (v == -1) return {};
      // The widths are minimums: 2334 as H gives "091Eh", while 300 as B grows to "12Ch".
      snprintf(buf, sizeof buf, c.type == 'H' ? "%04Xh" : c.type == 'B' ? "%02Xh" : "%d",
               c.type == 'W' ? v : static_cast<int32_t>(static_cast<uint32_t>(v)));
      return buf;
    }
    // Only the section comes from the column; the name searched for is fixed, so c.key plays no
    // part.
    case 'X':
      // The name anywhere in the section's first 200 bytes turns the
      // high-power mode on, whatever stands around it.
      return io.ProfileSection(sec, ini, 200).find("HIGH_POWER_ENABLE") == std::string::npos ? std::string() : "On";
    default:
      if (ok) *ok = false;
      return {};
  }
}

int ColumnTextWidth(const std::string& text, int shortFactor) {
  const int n = static_cast<int>(text.size());
  // Counts bytes. With a shortFactor of 12, five bytes give 60 and six also give 60.
  return n * (n < 6 ? shortFactor : 10);
}

namespace {
// Unsigned byte order over at most 80 bytes; a shorter text sorts first.
int ComparePn(const std::string& a, const std::string& b) {
  const size_t na = a.size() < 80 ? a.size() : 80;
  const size_t nb = b.size() < 80 ? b.size() : 80;
  const size_t n = na < nb ? na : nb;
  const int c = std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c;
  // Reached when the common part is equal: "AB" sorts before "ABC". Texts alike in their first 80
  // bytes count as equal.
  return na < nb ? -1 : na > nb ? 1 : 0;
}

const std::string& Pn(const TextRow& r) {
  // Static because a reference is returned; rows without a PN cell compare as empty and sort
  // first.
  static const std::string empty;
  return r.size() > 1 ? r[1] : empty;
}
}  // namespace

void SortRowsByPn(std::vector<TextRow>& rows) {
  // Selection sort as the operators know it, made stable: the smallest is
  // taken from the remaining rows and moved up, the others keep their order.
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    size_t best = i;
    for (size_t j = i + 1; j < rows.size(); ++j)
      if (ComparePn(Pn(rows[j]), Pn(rows[best])) < 0) best = j;
    if (best != i) {
      // Taken out before the erase, which shifts the later rows down over its place. Since best is
      // greater than i, position i is still right for the insert.
      TextRow moved = std::move(rows[best]);
      rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(best));
      rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(i), std::move(moved));
    }
  }
}

PnMatch MatchPn(const std::vector<TextRow>& rows, const std::string& filter) {
  PnMatch m;
  // Every text starts with the empty string, so without this exit an empty filter would match all
  // rows.
  if (filter.empty()) return m;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string& pn = Pn(rows[i]);
    // Collects prefix matches up to and including the first exact one. Filter "AB" over "ABC",
    // "AB", "ABD" gives scrolled 0, 1 and pick 1; the last row is not visited.
    if (pn.compare(0, filter.size(), filter) == 0) m.scrolled.push_back(static_cast<int>(i));
    if (pn == filter) {
      m.pick = static_cast<int>(i);
      break;
    }
  }
  return m;
}

std::string FileDateText(int year, int month, int day, int hour, int minute, int second) {
  char buf[64];
  // Zero padding keeps four-digit years and the other fields at fixed width, so these texts sort
  // in time order.
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
  return buf;
}

std::string VdtSelectLogEntry(const std::string& timeText, const std::string& pn, const std::string& note,
                              const std::string& vdtFile) {
  // The leading line breaks set the entry apart from the one before; none is added at the end.
  return "\n\n" + timeText + "\n\t   PN  : " + pn + "\n\t   Note: " + note + "\n\t   VDT_File=" + vdtFile;
}

std::string IniSelectLogEntry(const std::string& timeText, const std::string& pn, const std::string& note,
                              const std::string& iniFile) {
  return "\n\n" + timeText + "\n\t   PN  : " + pn + "\n\t   Note: " + note + "\n\t   INI_File=" + iniFile;
}

std::string JoinFolder(const std::string& folder, const std::string& name) {
  // Avoids a doubled separator. An empty folder still gets one, giving "\name".
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder + name;
  return folder + "\\" + name;
}

bool JoinSettingPath(const std::string& folder, const std::string& file, std::string* out) {
  const std::string p = folder + "\\" + file;
  // Checked before the assignment, so *out keeps its old value on failure. A path of exactly
  // kSettingPathMax bytes is accepted.
  if (p.size() > kSettingPathMax) return false;
  *out = p;
  return true;
}

}  // namespace qel::select

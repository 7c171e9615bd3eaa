#include "app/settings/ini_file_io.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

static_assert(sizeof(std::streamoff) >= 8, "file offsets must be 64-bit");

namespace qel::settings {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return s.substr(b, e - b);
}

// The Windows readers hand values back as C strings: a NUL ends the value.
std::string CutAtNul(std::string s) {
  const size_t z = s.find('\0');
  if (z != std::string::npos) s.resize(z);
  return s;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

// Profile files: "[section]" lines and "key=value" lines; the value is
// trimmed and loses one pair of matching quotes.
bool FindProfileValue(const std::string& text, const std::string& section, const std::string& key,
                      std::string* value) {
  bool in = false;
  for (const std::string& raw : SplitLines(text)) {
    std::string line = Trim(raw);
    if (!line.empty() && line[0] == '[') {
      size_t close = line.find(']');
      in = Lower(Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1))) == section;
      continue;
    }
    if (!in) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (Lower(Trim(line.substr(0, eq))) != key) continue;
    std::string v = Trim(CutAtNul(line.substr(eq + 1)));
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
    *value = v;
    return true;
  }
  return false;
}

}  // namespace

bool IniFileSettingIo::LoadText(const std::string& path, std::string* out) {
  std::ifstream f(HostPath(path), std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

bool IniFileSettingIo::StoreText(const std::string& path, const std::string& text) {
  std::ofstream f(HostPath(path), std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f << text;
  return bool(f);
}

std::string IniFileSettingIo::HostPath(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

std::optional<int32_t> IniFileSettingIo::ParseProfileInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  unsigned base = 10;
  if (i + 1 < text.size() && text[i] == '0') {
    char p = char(std::tolower(static_cast<unsigned char>(text[i + 1])));
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) i += 2;
  }
  uint32_t v = 0;
  for (; i < text.size(); ++i) {
    int d = -1;
    char c = char(std::tolower(static_cast<unsigned char>(text[i])));
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    if (d < 0 || unsigned(d) >= base) break;
    v = v * base + unsigned(d);
  }
  return int32_t(neg ? 0u - v : v);
}

std::string IniFileSettingIo::ProfileString(const char* section, const char* key, const char* def,
                                            const std::string& file, size_t bufChars) {
  std::string text, value;
  if (!LoadText(file, &text) || !FindProfileValue(text, Lower(section), Lower(key), &value)) {
    // The default comes back as given but for its trailing blanks, as the
    // Windows function returns it: callers tell an absent key by a marker.
    value = def ? def : "";
    while (!value.empty() && value.back() == ' ') value.pop_back();
  }
  if (bufChars > 0 && value.size() > bufChars - 1) value.resize(bufChars - 1);
  return value;
}

std::string IniFileSettingIo::ProfileSection(const char* section, const std::string& file, size_t bufChars) {
  std::string text, out;
  if (bufChars < 2 || !LoadText(file, &text)) return {};
  const std::string sec = Lower(section);
  bool in = false;
  for (const std::string& raw : SplitLines(text)) {
    const std::string line = Trim(raw);
    if (!line.empty() && line[0] == '[') {
      const size_t close = line.find(']');
      in = Lower(Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1))) == sec;
      continue;
    }
    if (!in || line.empty()) continue;
    const size_t eq = line.find('=');
    out += eq == std::string::npos ? line : Trim(line.substr(0, eq)) + "=" + Trim(line.substr(eq + 1));
    out += '\0';
  }
  if (out.size() > bufChars - 2) out.resize(bufChars - 2);
  return out;
}

int32_t IniFileSettingIo::ProfileInt(const char* section, const char* key, int32_t def, const std::string& file) {
  std::string text, value;
  if (!LoadText(file, &text) || !FindProfileValue(text, Lower(section), Lower(key), &value) || value.empty())
    return def;
  return *ParseProfileInt(value);
}

bool IniFileSettingIo::WriteProfileValue(const char* section, const char* key, const char* value,
                                          const std::string& file) {
  std::string text;
  LoadText(file, &text);
  std::vector<std::string> lines = SplitLines(text);
  const std::string sec = Lower(section), k = Lower(key);
  const std::string entry = std::string(key) + "=" + Trim(value);
  int secLine = -1, lastInSec = -1;
  bool in = false, done = false;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::string line = Trim(lines[i]);
    if (!line.empty() && line[0] == '[') {
      size_t close = line.find(']');
      in = Lower(Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1))) == sec;
      if (in && secLine < 0) secLine = lastInSec = int(i);
      continue;
    }
    if (!in) continue;
    if (!line.empty()) lastInSec = int(i);
    size_t eq = line.find('=');
    if (eq != std::string::npos && Lower(Trim(line.substr(0, eq))) == k) {
      lines[i] = entry;
      done = true;
    }
  }
  if (!done) {
    if (secLine < 0) {
      std::string header(1, '[');  // built by appends: GCC 12 misreads "[" + string at -O2
      header += section;
      header += ']';
      lines.push_back(header);
      lines.push_back(entry);
    } else {
      lines.insert(lines.begin() + lastInSec + 1, entry);
    }
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\r\n";
  return StoreText(file, out);
}

bool IniFileSettingIo::InfOpen(const std::string& path) {
  inf_.reset();
  std::string text;
  if (!LoadText(path, &text)) return false;
  InfSections sections;
  std::vector<InfLine>* current = nullptr;
  for (const std::string& raw : SplitLines(text)) {
    // Fields split at ',' and end at ';' outside quotes; quotes are removed
    // and "" inside quotes is one quote.
    std::vector<std::string> parts(1);
    bool quoted = false, sawEq = false;
    std::string key;
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '"') {
        if (quoted && i + 1 < raw.size() && raw[i + 1] == '"') {
          parts.back() += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        continue;
      }
      if (!quoted && c == ';') break;
      if (!quoted && c == '=' && !sawEq && parts.size() == 1) {
        sawEq = true;
        key = Trim(parts.back());
        parts.back().clear();
        continue;
      }
      if (!quoted && c == ',') {
        parts.emplace_back();
        continue;
      }
      parts.back() += c;
    }
    std::string first = Trim(raw);
    if (!first.empty() && first[0] == '[') {
      size_t close = first.find(']');
      if (close == std::string::npos) return false;  // the parser refuses the file
      current = &sections[Lower(first.substr(1, close - 1))];
      continue;
    }
    for (std::string& p : parts) p = Trim(CutAtNul(p));
    if (!sawEq && parts.size() == 1 && parts[0].empty()) continue;
    if (!current) continue;
    current->push_back(InfLine{Lower(key), parts});
  }
  inf_ = std::move(sections);
  return true;
}

void IniFileSettingIo::InfClose() { inf_.reset(); }

const IniFileSettingIo::InfLine* IniFileSettingIo::FindInfLine(const char* section, const char* key) const {
  if (!inf_) return nullptr;
  auto s = inf_->find(Lower(section));
  if (s == inf_->end()) return nullptr;
  const std::string k = Lower(key);
  for (const InfLine& l : s->second)
    if (l.key == k) return &l;
  return nullptr;
}

bool IniFileSettingIo::InfHasKey(const char* section, const char* key) { return FindInfLine(section, key) != nullptr; }

bool IniFileSettingIo::InfInt(const char* section, const char* key, unsigned field, int32_t* value) {
  std::string text;
  if (!InfString(section, key, field, &text) || text.empty()) return false;
  // strtol with base 0: the whole field must be the number.
  const char* b = text.c_str();
  char* end = nullptr;
  long long v = std::strtoll(b, &end, 0);
  if (end == b || *end != '\0') return false;
  *value = int32_t(uint32_t(uint64_t(v)));
  return true;
}

bool IniFileSettingIo::InfString(const char* section, const char* key, unsigned field, std::string* value) {
  const InfLine* l = FindInfLine(section, key);
  if (!l || field == 0 || field > l->fields.size()) return false;
  *value = l->fields[field - 1];
  return true;
}

bool IniFileSettingIo::FileSize(const std::string& path, uint64_t* size) {
  // 64-bit on every target: CD-ROM images of 2 GB and more are normal.
  std::ifstream f(HostPath(path), std::ios::binary | std::ios::ate);
  if (!f) return false;
  std::streamoff n = f.tellg();
  if (n < 0) return false;
  *size = uint64_t(n);
  return true;
}

bool IniFileSettingIo::ReadFileRange(const std::string& path, uint64_t offset, size_t maxBytes,
                                     std::vector<uint8_t>* out) {
  std::ifstream f(HostPath(path), std::ios::binary);
  if (!f) return false;
  out->assign(maxBytes, 0);
  f.seekg(std::streamoff(offset));
  if (!f) {
    out->clear();
    return true;
  }
  f.read(reinterpret_cast<char*>(out->data()), std::streamsize(maxBytes));
  out->resize(size_t(f.gcount()));
  return true;
}

bool IniFileSettingIo::ForEachFileBlock(const std::string& path,
                                        const std::function<void(const uint8_t*, size_t)>& fn) {
  std::FILE* f = std::fopen(HostPath(path).c_str(), "rb");
  if (!f) return false;
  uint8_t buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) fn(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

int32_t IniFileSettingIo::RandomNumber() {
  // The MSVC rand() sequence, so a fixed seed gives the same numbers here
  // as in a test under Windows seeded the same way.
  rand_ = rand_ * 214013u + 2531011u;
  return int32_t((rand_ >> 16) & 0x7FFF);
}

}  // namespace qel::settings

#include "settings/ini_file_io.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

static_assert(sizeof(std::streamoff) >= 8, "file offsets must be 64-bit");

namespace qel::settings {
namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return s.substr(b, e - b);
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

std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return s.substr(b, e - b);
}

// tolower of the "C" locale (the programs never set another): A-Z only.
// Every key looked up goes through here, so eight bytes at a time: a byte
// below 0x80 whose low seven bits lie in 'A'..'Z' gains 0x20.
uint64_t LowerWord(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const uint64_t seven = x & ~kHigh;
  const uint64_t atLeastA = seven + kOnes * (0x80 - 'A');
  const uint64_t aboveZ = seven + kOnes * (0x80 - 'Z' - 1);
  return x | ((atLeastA & ~aboveZ & ~x & kHigh) >> 2);
}

void LowerInto(char* d, std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    w = LowerWord(w);
    std::memcpy(d + i, &w, 8);
  }
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    w = LowerWord(w);
    std::memcpy(d + i, &w, s.size() - i);
  }
}

std::string Lower(std::string s) {
  LowerInto(s.data(), s);
  return s;
}

void AppendLower(std::string* out, std::string_view s) {
  const size_t at = out->size();
  out->resize(at + s.size());
  LowerInto(out->data() + at, s);
}

// Profile files: "[section]" lines and "key=value" lines; the value is
// trimmed and loses one pair of matching quotes. The first line of a key
// counts, in whichever block of its section it stands. Lines split at LF;
// the trim takes the CR of a CR LF with the other blanks.
IniFileSettingIo::ProfileIndex IndexProfile(std::string_view text) {
  IniFileSettingIo::ProfileIndex index;
  std::string name;  // the section's part of the name, with its NUL
  bool inSection = false, sectionNamed = false;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    const std::string_view line = TrimView(text.substr(0, lf));
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line[0] == '[') {
      const size_t close = line.find(']');
      const std::string_view section =
          TrimView(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      name.clear();
      AppendLower(&name, section);
      // A lookup names its section as a C string: one with a NUL is never asked for.
      sectionNamed = section.find('\0') == std::string_view::npos;
      name += '\0';
      inSection = true;
      continue;
    }
    if (!inSection || !sectionNamed) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = TrimView(line.substr(0, eq));
    if (key.find('\0') != std::string_view::npos) continue;
    const std::string_view v = IniFileSettingIo::ProfileValue(line.substr(eq + 1));
    const size_t sectionChars = name.size();
    AppendLower(&name, key);
    index.try_emplace(name, v);
    name.resize(sectionChars);
  }
  return index;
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

std::string_view IniFileSettingIo::ProfileValue(std::string_view raw) {
  // The Windows readers hand values back as C strings: a NUL ends the value.
  std::string_view v = TrimView(raw.substr(0, raw.find('\0')));
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
  return v;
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

const IniFileSettingIo::ProfileIndex* IniFileSettingIo::Profile(const std::string& file) {
  // The loader asks for hundreds of keys of a few files, in turn: each file
  // is read every time (another program may have changed it) and parsed
  // again only when it has.
  const uint64_t stamp = TextStamp(file);
  ProfileCache* cache = last_ && lastFile_ == file ? last_ : nullptr;
  if (!cache) {
    auto it = profiles_.find(file);
    if (it != profiles_.end()) cache = &it->second;
  }
  if (cache && stamp != 0 && cache->stamp == stamp) return Remember(file, cache);
  std::string text;
  if (!LoadText(file, &text)) return nullptr;
  if (!cache) {
    if (profiles_.size() >= kProfileCacheFiles) {
      profiles_.clear();
      last_ = nullptr;
    }
    cache = &profiles_.emplace(file, ProfileCache{}).first->second;
  } else if (cache->text == text) {
    cache->stamp = stamp;
    return Remember(file, cache);
  }
  cache->stamp = stamp;
  cache->index = IndexProfile(text);
  cache->text = std::move(text);
  return Remember(file, cache);
}

const IniFileSettingIo::ProfileIndex* IniFileSettingIo::Remember(const std::string& file, ProfileCache* cache) {
  if (last_ != cache) {
    last_ = cache;
    lastFile_ = file;
  }
  return &cache->index;
}

bool IniFileSettingIo::FindProfileValue(const std::string& file, const char* section, const char* key,
                                        std::string* value) {
  std::lock_guard<std::mutex> lock(profileLock_);
  const ProfileIndex* index = Profile(file);
  if (!index) return false;
  // Section and key are C strings: the name is built on the stack but for
  // names longer than any the programs use.
  const std::string_view sec(section), k(key);
  const size_t n = sec.size() + 1 + k.size();
  char small[128];
  std::string large;
  char* name = small;
  if (n > sizeof small) {
    large.resize(n);
    name = large.data();
  }
  LowerInto(name, sec);
  name[sec.size()] = '\0';
  LowerInto(name + sec.size() + 1, k);
  auto it = index->find(std::string_view(name, n));
  if (it == index->end()) return false;
  *value = it->second;
  return true;
}

std::string IniFileSettingIo::ProfileString(const char* section, const char* key, const char* def,
                                            const std::string& file, size_t bufChars) {
  std::string value;
  if (!FindProfileValue(file, section, key, &value)) {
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
  std::string value;
  if (!FindProfileValue(file, section, key, &value) || value.empty()) return def;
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
  std::string_view rest(text);
  while (!rest.empty()) {
    // Lines end at LF, and lose the CR before it.
    const size_t lf = rest.find('\n');
    std::string_view raw = rest.substr(0, lf);
    if (lf == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(lf + 1);
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    }
    const std::string_view first = TrimView(raw);
    if (!first.empty() && first[0] == '[') {
      const size_t close = first.find(']');
      if (close == std::string_view::npos) return false;  // the parser refuses the file
      std::string name;
      AppendLower(&name, first.substr(1, close - 1));
      current = &sections[name];
      continue;
    }
    InfLine line;
    bool sawEq = false;
    SplitInfLine(raw, &line, &sawEq);
    if (!sawEq && line.fields.size() == 1 && line.fields[0].empty()) continue;
    if (!current) continue;
    current->push_back(std::move(line));
  }
  inf_ = std::move(sections);
  return true;
}

// Fields split at ',' and end at ';' outside quotes; quotes are removed and
// "" inside quotes is one quote. The first '=' of the first field ends the
// key. Each field, handed back as a C string, ends at a NUL and loses its
// blanks.
void IniFileSettingIo::SplitInfLine(std::string_view raw, InfLine* line, bool* sawEq) {
  std::vector<std::string>& parts = line->fields;
  parts.assign(1, std::string());
  bool quoted = false;
  size_t i = 0;
  while (i < raw.size()) {
    // Ordinary characters go in as a run.
    size_t j = i;
    while (j < raw.size() && !(raw[j] == '"' || (!quoted && (raw[j] == ';' || raw[j] == '=' || raw[j] == ','))))
      ++j;
    parts.back().append(raw.data() + i, j - i);
    if (j == raw.size()) break;
    const char c = raw[j];
    i = j + 1;
    if (c == '"') {
      if (quoted && i < raw.size() && raw[i] == '"') {
        parts.back() += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == ';') {
      break;
    } else if (c == '=' && !*sawEq && parts.size() == 1) {
      *sawEq = true;
      AppendLower(&line->key, TrimView(parts.back()));
      parts.back().clear();
    } else if (c == ',') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  for (std::string& p : parts) {
    const std::string_view kept = TrimView(std::string_view(p).substr(0, p.find('\0')));
    if (kept.size() != p.size()) p = std::string(kept);
  }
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

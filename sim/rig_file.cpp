#include "sim/rig_file.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>

#include "sim/rig.h"

namespace sim {
namespace {

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ParseNumber(const std::string& s, long long lo, long long hi, long long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (!end || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool ParseBool(const std::string& s, bool* out) {
  std::string l = Lower(s);
  if (l == "1" || l == "yes" || l == "true" || l == "on") return *out = true, true;
  if (l == "0" || l == "no" || l == "false" || l == "off") return *out = false, true;
  return false;
}

// "123", "128M", "4G": sectors, or bytes with a suffix.
bool ParseCapacity(const std::string& s, uint32_t* out) {
  if (s.empty()) return false;
  char suffix = char(std::toupper(static_cast<unsigned char>(s.back())));
  uint64_t mul = suffix == 'M' ? (1u << 20) / 512 : suffix == 'G' ? (1u << 30) / 512 : 1;
  long long v;
  if (!ParseNumber(mul == 1 ? s : s.substr(0, s.size() - 1), 1, 0xFFFFFFFFll, &v)) return false;
  uint64_t sectors = uint64_t(v) * mul;
  if (sectors == 0 || sectors > 0xFFFFFFFFull) return false;
  *out = uint32_t(sectors);
  return true;
}

bool ParseLetter(const std::string& s, char* out) {
  if (s.empty()) return *out = 0, true;
  char c = char(std::toupper(static_cast<unsigned char>(s[0])));
  if (c < 'A' || c > 'Z' || (s.size() > 1 && !(s.size() == 2 && s[1] == ':'))) return false;
  *out = c;
  return true;
}

bool ParseAspiAddress(const std::string& s, int* ha, int* t) {
  size_t colon = s.find(':');
  long long a, b;
  if (colon == std::string::npos || !ParseNumber(s.substr(0, colon), 0, 255, &a) ||
      !ParseNumber(s.substr(colon + 1), 0, 7, &b))
    return false;
  *ha = int(a);
  *t = int(b);
  return true;
}

// "00:1A:4D:5C:6E:7F" or "00-1A-..." (1 to 8 bytes); empty: no adapter.
bool ParseMac(const std::string& s, std::vector<uint8_t>* out) {
  out->clear();
  if (s.empty()) return true;
  std::string part;
  std::stringstream ss(s);
  while (std::getline(ss, part, s.find('-') != std::string::npos ? '-' : ':')) {
    long long v;
    if (part.size() > 2 || !ParseNumber("0x" + part, 0, 255, &v)) return false;
    out->push_back(uint8_t(v));
  }
  return !out->empty() && out->size() <= 8;
}

// "EC F1 10 95 44 00" or "EC:F1:10": up to six bytes, the rest 0xFF.
bool ParseIdBytes(const std::string& s, uint8_t* out6) {
  std::string t = s;
  for (char& c : t)
    if (c == ':' || c == ',') c = ' ';
  std::istringstream in(t);
  std::string tok;
  int i = 0;
  uint8_t bytes[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  while (in >> tok) {
    long long v;
    if (i >= 6 || !ParseNumber("0x" + tok, 0, 255, &v)) return false;
    bytes[i++] = uint8_t(v);
  }
  if (i == 0) return false;
  std::memcpy(out6, bytes, 6);
  return true;
}

// "5, 77, 100-399": block numbers and inclusive ranges.
bool ParseBlockList(const std::string& s, std::vector<uint32_t>* out) {
  std::string t = s;
  for (char& c : t)
    if (c == ',') c = ' ';
  std::istringstream in(t);
  std::string tok;
  while (in >> tok) {
    size_t dash = tok.find('-');
    long long a, b;
    if (dash == std::string::npos) {
      if (!ParseNumber(tok, 0, 1 << 20, &a)) return false;
      b = a;
    } else if (!ParseNumber(tok.substr(0, dash), 0, 1 << 20, &a) || !ParseNumber(tok.substr(dash + 1), a, 1 << 20, &b)) {
      return false;
    }
    for (long long x = a; x <= b; ++x) out->push_back(uint32_t(x));
  }
  return true;
}

bool ParseOs(const std::string& s, OsVersionInfo* os) {
  std::string l = Lower(s);
  if (l == "xp") *os = {2, 5, 1};
  else if (l == "2000") *os = {2, 5, 0};
  else if (l == "2003") *os = {2, 5, 2};
  else if (l == "vista") *os = {2, 6, 0};
  else if (l == "7") *os = {2, 6, 1};
  else if (l == "nt4") *os = {2, 4, 0};
  else if (l == "98") *os = {1, 4, 10};
  else if (l == "me") *os = {1, 4, 90};
  else if (l == "none") *os = {0, 0, 0};
  else return false;
  return true;
}

}  // namespace

const std::string* IniSection::Find(const std::string& lowerKey) const {
  for (const IniEntry& e : entries)
    if (e.key == lowerKey) return &e.value;
  return nullptr;
}

bool ParseIni(const std::string& text, std::vector<IniSection>* out, std::string* error) {
  out->clear();
  std::istringstream in(text);
  std::string raw;
  int line = 0;
  while (std::getline(in, raw)) {
    ++line;
    std::string s = raw;
    size_t c = s.find_first_of(";#");
    if (c != std::string::npos) s.resize(c);
    s = Trim(s);
    if (s.empty()) continue;
    if (s.front() == '[') {
      if (s.back() != ']' || s.size() < 3) {
        if (error) *error = "line " + std::to_string(line) + ": bad section header";
        return false;
      }
      out->push_back(IniSection{Trim(s.substr(1, s.size() - 2)), {}});
      continue;
    }
    size_t eq = s.find('=');
    if (eq == std::string::npos || out->empty()) {
      if (error) *error = "line " + std::to_string(line) + ": expected key = value inside a section";
      return false;
    }
    out->back().entries.push_back(IniEntry{Lower(Trim(s.substr(0, eq))), Trim(s.substr(eq + 1)), line});
  }
  return true;
}

bool ParseFaultRule(const std::string& text, FaultRule* out, std::string* error) {
  std::istringstream in(text);
  std::string match, kind, tok;
  in >> match >> kind;
  FaultRule r;
  // opcode[:byte1[:byte2]], hexadecimal.
  std::vector<long> bytes;
  std::stringstream ms(match);
  std::string part;
  while (std::getline(ms, part, ':')) {
    char* end = nullptr;
    long v = std::strtol(part.c_str(), &end, 16);
    if (part.empty() || *end || v < 0 || v > 255) {
      if (error) *error = "fault: bad command match '" + match + "'";
      return false;
    }
    bytes.push_back(v);
  }
  if (bytes.empty() || bytes.size() > 3) {
    if (error) *error = "fault: expected opcode[:byte1[:byte2]]";
    return false;
  }
  r.opcode = uint8_t(bytes[0]);
  if (bytes.size() > 1) r.sub = int(bytes[1]);
  if (bytes.size() > 2) r.param = int(bytes[2]);
  std::string k = Lower(kind);
  if (k == "fail") r.kind = FaultKind::Fail;
  else if (k == "check") r.kind = FaultKind::CheckCondition;
  else if (k == "timeout") r.kind = FaultKind::Timeout;
  else if (k == "gone") r.kind = FaultKind::Gone;
  else {
    if (error) *error = "fault: kind must be fail, check, timeout or gone";
    return false;
  }
  while (in >> tok) {
    std::string t = Lower(tok);
    long long n;
    if (t == "once") r.once = true;
    else if (t == "always") r.once = false;
    else if (t.rfind("skip=", 0) == 0 && ParseNumber(t.substr(5), 0, 1000000, &n)) r.skip = uint32_t(n);
    else {
      if (error) *error = "fault: unknown word '" + tok + "'";
      return false;
    }
  }
  *out = r;
  return true;
}

std::unique_ptr<Rig> BuildRig(const std::string& text, std::string* error) {
  std::vector<IniSection> sections;
  if (!ParseIni(text, &sections, error)) return nullptr;
  std::string err;
  auto fail = [&](const IniSection& s, const IniEntry* e, const std::string& what) -> std::unique_ptr<Rig> {
    if (error)
      *error = "[" + s.name + "]" + (e ? " line " + std::to_string(e->line) + " " + e->key : std::string()) + ": " + what;
    return nullptr;
  };

  RigOptions opt;
  char systemDisk = 'C', cdrom = 0;
  for (const IniSection& s : sections) {
    if (Lower(s.name) != "rig") continue;
    for (const IniEntry& e : s.entries) {
      long long n;
      bool b;
      if (e.key == "os") {
        if (!ParseOs(e.value, &opt.os)) return fail(s, &e, "unknown system");
      } else if (e.key == "aspi") {
        if (!ParseBool(e.value, &b)) return fail(s, &e, "expected 0 or 1");
        opt.aspiInstalled = b;
      } else if (e.key == "aspi_adapters") {
        if (!ParseNumber(e.value, 0, 8, &n)) return fail(s, &e, "expected 0-8");
        opt.aspiAdapters = uint8_t(n);
      } else if (e.key == "aspi_delay_ms") {
        if (!ParseNumber(e.value, 0, 60000, &n)) return fail(s, &e, "expected milliseconds");
        opt.aspiCompletionDelayMs = uint32_t(n);
      } else if (e.key == "aspi_late_ms") {
        if (!ParseNumber(e.value, 0, 600000, &n)) return fail(s, &e, "expected milliseconds");
        opt.aspiLateCompletionMs = uint32_t(n);
      } else if (e.key == "clock") {
        std::string v = Lower(e.value);
        if (v == "virtual") opt.clock = ClockMode::Virtual;
        else if (v == "real") opt.clock = ClockMode::Real;
        else return fail(s, &e, "expected virtual or real");
      } else if (e.key == "system_disk") {
        if (!ParseLetter(e.value, &systemDisk)) return fail(s, &e, "expected a drive letter");
      } else if (e.key == "cdrom") {
        if (!ParseLetter(e.value, &cdrom)) return fail(s, &e, "expected a drive letter");
      } else if (e.key == "reenumerate_ms") {
        if (!ParseNumber(e.value, 0, 60000, &n)) return fail(s, &e, "expected milliseconds");
        opt.reenumerateAttachMs = uint32_t(n);
      } else if (e.key == "usb_controllers") {
        if (!ParseNumber(e.value, 1, 10, &n)) return fail(s, &e, "expected 1-10");
        opt.usbControllers = int(n);
      } else if (e.key == "usb_connection_ex") {
        if (!ParseBool(e.value, &b)) return fail(s, &e, "expected 0 or 1");
        opt.usbConnectionEx = b;
      } else if (e.key == "usb_enumerate_ms") {
        if (!ParseNumber(e.value, 0, 60000, &n)) return fail(s, &e, "expected milliseconds");
        opt.usbEnumerateMs = uint32_t(n);
      } else if (e.key == "usb_veto") {
        if (!ParseBool(e.value, &b)) return fail(s, &e, "expected 0 or 1");
        opt.usbVetoOpenHandles = b;
      } else if (e.key == "mac") {
        if (!ParseMac(e.value, &opt.adapterAddress)) return fail(s, &e, "expected hexadecimal bytes separated by ':' or '-'");
      } else if (e.key == "time_scale") {
        if (!ParseNumber(e.value, 1, 1000, &n)) return fail(s, &e, "expected 1-1000");
        opt.timeScale = uint32_t(n);
      } else {
        return fail(s, &e, "unknown key");
      }
    }
  }

  auto rig = std::make_unique<Rig>(opt);

  for (const IniSection& s : sections) {
    if (Lower(s.name) == "rig") continue;
    const std::string* type = s.Find("type");
    if (!type) return fail(s, nullptr, "missing type");
    std::string t = Lower(*type);
    if (rig->Device(s.name) || rig->HasHub(s.name)) return fail(s, nullptr, "device name used twice");
    if (t == "drive") {
      DriveConfig c;
      c.name = s.name;
      bool byteBus = false;
      ByteBusConfig bc;
      bc.nand.pageSize = 2048;
      const uint8_t defaultId[6] = {0xEC, 0xF1, 0x10, 0x95, 0x44, 0x00};
      std::memcpy(bc.id.bytes, defaultId, 6);
      for (const IniEntry& e : s.entries) {
        long long n;
        bool b;
        FaultRule fr;
        const std::string& v = e.value;
        if (e.key == "type") continue;
        else if (e.key == "letter") { if (!ParseLetter(v, &c.letter)) return fail(s, &e, "expected a drive letter"); }
        else if (e.key == "chip") { if (!ParseNumber(v, 0, 255, &n)) return fail(s, &e, "expected 0-255"); c.chip = uint8_t(n); }
        else if (e.key == "options") { if (!ParseNumber(v, 0, 255, &n)) return fail(s, &e, "expected 0-255"); c.asicOptions = uint8_t(n); }
        else if (e.key == "speed") {
          std::string l = Lower(v);
          if (l != "high" && l != "full") return fail(s, &e, "expected high or full");
          c.highSpeed = l == "high";
        }
        else if (e.key == "vid") { if (!ParseNumber(v, 0, 0xFFFF, &n)) return fail(s, &e, "expected 16 bits"); c.vid = uint16_t(n); }
        else if (e.key == "pid") { if (!ParseNumber(v, 0, 0xFFFF, &n)) return fail(s, &e, "expected 16 bits"); c.pid = uint16_t(n); }
        else if (e.key == "vendor") c.vendor = v;
        else if (e.key == "product") c.product = v;
        else if (e.key == "tag") c.tag = v;
        else if (e.key == "capacity") { if (!ParseCapacity(v, &c.capacitySectors)) return fail(s, &e, "expected sectors or a size"); }
        else if (e.key == "serial") c.usbSerial = v;
        else if (e.key == "serial_len") { if (!ParseNumber(v, 0, 255, &n)) return fail(s, &e, "expected 0-255"); c.serialDescLength = int(n); }
        else if (e.key == "port_tag") { if (v.size() != 2 && !v.empty()) return fail(s, &e, "expected 2 characters"); c.portTag = v; }
        else if (e.key == "write_protect") { if (!ParseBool(v, &b)) return fail(s, &e, "expected 0 or 1"); c.writeProtect = b; }
        else if (e.key == "soft_write_protect") { if (!ParseBool(v, &b)) return fail(s, &e, "expected 0 or 1"); c.softWriteProtect = b; }
        else if (e.key == "over_current") { if (!ParseBool(v, &b)) return fail(s, &e, "expected 0 or 1"); c.overCurrent = b; }
        else if (e.key == "suspend_leak") { if (!ParseBool(v, &b)) return fail(s, &e, "expected 0 or 1"); c.suspendLeak = b; }
        else if (e.key == "suspend_leak_samples") { if (!ParseNumber(v, 0, 1000, &n)) return fail(s, &e, "expected 0-1000"); c.suspendLeakSamples = uint32_t(n); }
        else if (e.key == "attached") { if (!ParseBool(v, &b)) return fail(s, &e, "expected 0 or 1"); c.attached = b; }
        else if (e.key == "drive_type") {
          std::string l = Lower(v);
          if (l == "removable") c.driveType = HOST_DRIVE_REMOVABLE;
          else if (l == "fixed") c.driveType = HOST_DRIVE_FIXED;
          else return fail(s, &e, "expected removable or fixed");
        }
        else if (e.key == "device_type") {
          std::string l = Lower(v);
          if (l == "disk") c.deviceType = 0;
          else if (l == "cdrom") c.deviceType = 5;
          else return fail(s, &e, "expected disk or cdrom");
        }
        else if (e.key == "reenumerate_ms") { if (!ParseNumber(v, 0, 60000, &n)) return fail(s, &e, "expected milliseconds"); c.reenumerateDelayMs = uint32_t(n); }
        else if (e.key == "seed") { if (!ParseNumber(v, 0, 0xFFFFFFFFll, &n)) return fail(s, &e, "expected 32 bits"); c.seed = uint32_t(n); }
        else if (e.key == "aspi") { if (!ParseAspiAddress(v, &c.aspiAdapter, &c.aspiTarget)) return fail(s, &e, "expected adapter:target"); }
        else if (e.key == "fault") { if (!ParseFaultRule(v, &fr, &err)) return fail(s, &e, err); c.faults.push_back(fr); }
        else if (e.key == "hub") c.hub = v;
        else if (e.key == "hub_port") { if (!ParseNumber(v, 1, 255, &n)) return fail(s, &e, "expected 1-255"); c.hubPort = int(n); }
        else if (e.key == "usb_manufacturer") c.usbManufacturer = v;
        else if (e.key == "usb_product") c.usbProduct = v;
        else if (e.key == "enumerates") { if (!ParseBool(v, &b)) return fail(s, &e, "expected 0 or 1"); c.enumerates = b; }
        else if (e.key == "flash") {
          const std::string l = Lower(v);
          if (l != "byte" && l != "parallel") return fail(s, &e, "expected byte or parallel");
          byteBus = true;
          bc.bus = l == "parallel" ? FlashBus::Parallel : FlashBus::Byte;
        }
        else if (e.key == "flash_ce") { if (!ParseNumber(v, 1, 8, &n)) return fail(s, &e, "expected 1-8"); bc.nand.ceCount = uint32_t(n); }
        else if (e.key == "flash_blocks") { if (!ParseNumber(v, 1, 16384, &n)) return fail(s, &e, "expected 1-16384"); bc.nand.blocksPerCe = uint32_t(n); }
        else if (e.key == "flash_pages") { if (!ParseNumber(v, 1, 256, &n)) return fail(s, &e, "expected 1-256"); bc.nand.pagesPerBlock = uint32_t(n); }
        else if (e.key == "flash_id") { if (!ParseIdBytes(v, bc.id.bytes)) return fail(s, &e, "expected up to six hexadecimal bytes"); }
        else if (e.key == "flash_bad") { if (!ParseBlockList(v, &bc.factoryBad)) return fail(s, &e, "expected block numbers and ranges"); }
        else if (e.key == "rom_fault") { if (!ParseBool(v, &b)) return fail(s, &e, "expected 0 or 1"); bc.romFault = b; }
        else if (e.key == "ram_fault") { if (!ParseBool(v, &b)) return fail(s, &e, "expected 0 or 1"); bc.ramFault = b; }
        else if (e.key == "cis_write_fails") { if (!ParseBool(v, &b)) return fail(s, &e, "expected 0 or 1"); bc.cisWriteFails = b; }
        else return fail(s, &e, "unknown key");
      }
      if (byteBus && bc.bus == FlashBus::Parallel) {
        // Two chips on every chip enable; the controller lists eight chips at most.
        if (bc.nand.ceCount > 4) {
          const IniEntry* at = nullptr;
          for (const IniEntry& e : s.entries)
            if (e.key == "flash_ce") at = &e;
          return fail(s, at, "expected 1-4 on the parallel bus");
        }
        bc.nand.ceCount *= 2;
      }
      rig->AddDrive(c);
      if (byteBus) {
        bc.chipCode = c.chip;
        bc.seed = c.seed ? c.seed : uint32_t(std::hash<std::string>{}(c.name)) | 1u;
        rig->InstallByteBus(c.name, bc);
      }
    } else if (t == "tester" || t == "sensor" || t == "combined") {
      BoardConfig c;
      c.name = s.name;
      c.tester = t != "sensor";
      c.sensor = t != "tester";
      for (const IniEntry& e : s.entries) {
        long long n;
        bool b;
        FaultRule fr;
        const std::string& v = e.value;
        if (e.key == "type") continue;
        else if (e.key == "letter") { if (!ParseLetter(v, &c.letter)) return fail(s, &e, "expected a drive letter"); }
        else if (e.key == "tag") c.tag = v;
        else if (e.key == "number" && c.tester) { if (!ParseNumber(v, 0, 15, &n)) return fail(s, &e, "expected 0-15"); c.testerNumber = uint8_t(n); }
        else if (e.key == "id" && c.sensor) { if (!ParseNumber(v, 0, 3, &n)) return fail(s, &e, "expected 0-3"); c.sensorId = uint8_t(n); }
        else if (e.key.size() == 5 && e.key.rfind("port", 0) == 0 && e.key[4] >= '0' && e.key[4] <= '3' && c.tester) c.sockets[e.key[4] - '0'] = v;
        else if (e.key == "senses" && !c.tester) c.sensesTester = v;
        else if (e.key == "sockets" && c.sensor) { if (!ParseNumber(v, 0, 15, &n)) return fail(s, &e, "expected 0-15"); c.socketMask = int(n); }
        else if (e.key == "attach_ms") { if (!ParseNumber(v, 0, 600000, &n)) return fail(s, &e, "expected milliseconds"); c.attachDelayMs = uint32_t(n); }
        else if (e.key == "detach_ms") { if (!ParseNumber(v, 0, 600000, &n)) return fail(s, &e, "expected milliseconds"); c.detachDelayMs = uint32_t(n); }
        else if (e.key == "powered") { if (!ParseBool(v, &b)) return fail(s, &e, "expected 0 or 1"); c.powered = b; }
        else if (e.key == "button") { if (!ParseBool(v, &b)) return fail(s, &e, "expected 0 or 1"); c.buttonHeld = b; }
        else if (e.key == "aspi") { if (!ParseAspiAddress(v, &c.aspiAdapter, &c.aspiTarget)) return fail(s, &e, "expected adapter:target"); }
        else if (e.key == "fault") { if (!ParseFaultRule(v, &fr, &err)) return fail(s, &e, err); c.faults.push_back(fr); }
        else if (e.key == "vid") { if (!ParseNumber(v, 0, 0xFFFF, &n)) return fail(s, &e, "expected 16 bits"); c.vid = uint16_t(n); }
        else if (e.key == "pid") { if (!ParseNumber(v, 0, 0xFFFF, &n)) return fail(s, &e, "expected 16 bits"); c.pid = uint16_t(n); }
        else if (e.key == "hub") c.hub = v;
        else if (e.key == "hub_port") { if (!ParseNumber(v, 1, 255, &n)) return fail(s, &e, "expected 1-255"); c.hubPort = int(n); }
        else if (e.key == "socket_hub_vid" && c.tester) { if (!ParseNumber(v, 0, 0xFFFF, &n)) return fail(s, &e, "expected 16 bits"); c.socketHubVid = uint16_t(n); }
        else if (e.key == "socket_hub_pid" && c.tester) { if (!ParseNumber(v, 0, 0xFFFF, &n)) return fail(s, &e, "expected 16 bits"); c.socketHubPid = uint16_t(n); }
        else return fail(s, &e, "unknown key for a " + t + " board");
      }
      if (c.tester && rig->HasHub(c.name + "-hub")) return fail(s, nullptr, "name " + c.name + "-hub is a hub already");
      rig->AddBoard(c);
    } else if (t == "hub") {
      HubConfig c;
      c.name = s.name;
      for (const IniEntry& e : s.entries) {
        long long n;
        const std::string& v = e.value;
        if (e.key == "type") continue;
        else if (e.key == "vid") { if (!ParseNumber(v, 0, 0xFFFF, &n)) return fail(s, &e, "expected 16 bits"); c.vid = uint16_t(n); }
        else if (e.key == "pid") { if (!ParseNumber(v, 0, 0xFFFF, &n)) return fail(s, &e, "expected 16 bits"); c.pid = uint16_t(n); }
        else if (e.key == "ports") { if (!ParseNumber(v, 1, 255, &n)) return fail(s, &e, "expected 1-255"); c.ports = int(n); }
        else if (e.key == "parent") c.parent = v;
        else if (e.key == "parent_port") { if (!ParseNumber(v, 1, 255, &n)) return fail(s, &e, "expected 1-255"); c.parentPort = int(n); }
        else if (e.key == "controller") { if (!ParseNumber(v, 0, 9, &n)) return fail(s, &e, "expected 0-9"); c.controller = int(n); }
        else if (e.key == "speed") {
          std::string l = Lower(v);
          if (l != "high" && l != "full") return fail(s, &e, "expected high or full");
          c.highSpeed = l == "high";
        }
        else if (e.key == "description") c.description = v;
        else if (e.key == "instance") c.instance = v;
        else return fail(s, &e, "unknown key for a hub");
      }
      rig->AddHub(c);
    } else {
      return fail(s, nullptr, "unknown type '" + *type + "'");
    }
  }
  // Last, so that they take no ASPI address a device above is configured to.
  if (systemDisk) rig->AddSystemDisk(systemDisk);
  if (cdrom) rig->AddCdrom(cdrom);
  return rig;
}

std::unique_ptr<Rig> Rig::FromText(const std::string& text, std::string* error) { return BuildRig(text, error); }

std::unique_ptr<Rig> Rig::FromFile(const std::string& path, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (error) *error = "cannot open " + path;
    return nullptr;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return BuildRig(ss.str(), error);
}

std::unique_ptr<Rig> Rig::ForProgram(const std::string& exeDir, std::string* error) {
  if (const char* env = std::getenv(SIM_RIG_ENV); env && *env) return FromFile(env, error);
  std::string dir = exeDir;
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return FromFile(dir + SIM_RIG_FILE_NAME, error);
}

}  // namespace sim

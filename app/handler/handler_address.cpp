#include "app/handler/handler_address.h"

#include <cstdio>

namespace qel::handler {

namespace {
bool Digit(char c) { return c >= '0' && c <= '9'; }
constexpr int32_t kPortSaturation = 1000000;
}  // namespace

bool ParseDottedQuad(std::string_view text, uint8_t out[4]) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    int value = 0, digits = 0;
    while (i < text.size() && Digit(text[i])) {
      if (++digits > 3) return false;
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    if (digits == 0 || value > 255) return false;
    out[part] = static_cast<uint8_t>(value);
  }
  return i == text.size();
}

int32_t ParseHandlerPort(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  int32_t value = 0;
  size_t digits = 0;
  while (i < text.size() && Digit(text[i])) {
    value = value >= kPortSaturation ? kPortSaturation : value * 10 + (text[i] - '0');
    if (value > kPortSaturation) value = kPortSaturation;
    ++digits;
    ++i;
  }
  if (digits == 0) return -1;
  if (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != ';') return -1;
  return value;
}

CheckedAddress CheckHandlerAddress(std::string_view ip, int32_t port) {
  CheckedAddress a;
  uint8_t b[4];
  char text[160];
  if (!ParseDottedQuad(ip, b)) {
    // The address file is the operator's to mend: show what it holds, cut.
    std::snprintf(text, sizeof text,
                  "c:\\HandlerIP.txt: IP \"%.60s\" is not an address of four numbers 0-255; "
                  "the handler link is not opened.",
                  std::string(ip).c_str());
    a.message = text;
    return a;
  }
  if (port < 1 || port > 65535) {
    std::snprintf(text, sizeof text,
                  "c:\\HandlerIP.txt: PORT is not a port number from 1 to 65535; the handler link is not opened.");
    a.message = text;
    return a;
  }
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  a.ip = text;
  a.port = static_cast<uint16_t>(port);
  a.ok = true;
  return a;
}

}  // namespace qel::handler

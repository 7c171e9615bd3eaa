#pragma once
// The handler's address file ("c:\HandlerIP.txt") is written by hand on the
// production PC: its values are checked before the link tries anything, and
// a value that is not an address is told to the operator instead of being
// bent into one (a port of 70000 is not port 4464).
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::handler {

// "a.b.c.d": four decimal numbers 0-255 of one to three digits. The bytes
// go to *out. Octal or hex forms, fewer or more parts, signs and blanks
// inside are not addresses.
bool ParseDottedQuad(std::string_view text, uint8_t out[4]);

// The PORT value as written: blanks, an optional '+', decimal digits, then
// nothing or a blank or ';' and anything. Returns the number (saturated at
// 1,000,000), or -1 when the text does not start with one.
int32_t ParseHandlerPort(std::string_view text);

struct CheckedAddress {
  bool ok = false;
  std::string ip;      // canonical dotted text ("010.0.0.1" becomes "10.0.0.1")
  uint16_t port = 0;
  std::string message; // why the link is not opened
};
// The address as the link uses it, or the operator's message.
CheckedAddress CheckHandlerAddress(std::string_view ip, int32_t port);

}  // namespace qel::handler

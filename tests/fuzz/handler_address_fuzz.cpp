// libFuzzer target: "c:\HandlerIP.txt" values as an engineer may type them.
// The bytes are the IP text and the PORT text (cut at the first newline),
// read as the reader cleans them; whatever the check lets through must be a
// dotted address and a port from 1 to 65535. In memory, no file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/handler/handler_address.h"
#include "settings/ini_file_io.h"
#include "settings/setting_decoders.h"

using namespace qel::handler;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find('\n');
  const std::string_view ipText = all.substr(0, cut);
  const std::string_view portText = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  const std::string ip = qel::settings::CleanProfileText(ipText);
  const int32_t port = ParseHandlerPort(portText);
  if (port < -1 || port > 1000000) std::abort();
  (void)qel::settings::IniFileSettingIo::ParseProfileInt(std::string(portText));
  const CheckedAddress a = CheckHandlerAddress(ip, port);
  if (a.ok) {
    uint8_t b[4];
    if (!ParseDottedQuad(a.ip, b) || a.port < 1 || !a.message.empty()) std::abort();
    if (port != a.port) std::abort();
  } else if (a.message.empty() || a.message.size() > 200) {
    std::abort();
  }
  uint8_t b[4];
  if (ParseDottedQuad(ipText, b) && ipText.size() > 15) std::abort();
  return 0;
}

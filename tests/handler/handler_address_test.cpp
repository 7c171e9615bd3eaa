#include "app/handler/handler_address.h"

#include <gtest/gtest.h>

#include <string>

using namespace qel::handler;

namespace {

TEST(HandlerAddress, OnlyAPortFromOneTo65535AndAFourPartAddressAreUsed) {
  struct Case {
    std::string ip;
    std::string port;  // PORT as written in the file
    bool ok;
    std::string usedIp;
    int usedPort;
  };
  const Case cases[] = {
      {"127.0.0.1", "7000", true, "127.0.0.1", 7000},
      {"192.168.001.010", " 65535 ", true, "192.168.1.10", 65535},  // decimal, never octal
      {"10.0.0.1", "1 ; the handler", true, "10.0.0.1", 1},
      {"10.0.0.1", "+80", true, "10.0.0.1", 80},
      {"10.0.0.1", "0", false, "", 0},
      {"10.0.0.1", "65536", false, "", 0},  // would wrap to port 0
      {"10.0.0.1", "70000", false, "", 0},  // would wrap to 4464
      {"10.0.0.1", "4294974296", false, "", 0},  // would wrap to 7000 in 32 bits
      {"10.0.0.1", "-1", false, "", 0},
      {"10.0.0.1", "0x1B58", false, "", 0},
      {"10.0.0.1", "", false, "", 0},
      {"256.0.0.1", "7000", false, "", 0},
      {"10.0.0", "7000", false, "", 0},
      {"10.0.0.1.5", "7000", false, "", 0},
      {"10.0.0.1 ", "7000", false, "", 0},
      {"0x7f.0.0.1", "7000", false, "", 0},
      {"1000.0.0.1", "7000", false, "", 0},
      {"a.b.c.d", "7000", false, "", 0},
      {"", "7000", false, "", 0},
      {"-1.0.0.1", "7000", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + " : " + c.port);
    const CheckedAddress a = CheckHandlerAddress(c.ip, ParseHandlerPort(c.port));
    EXPECT_EQ(a.ok, c.ok);
    if (!c.ok) {
      EXPECT_NE(a.message.find("c:\\HandlerIP.txt"), std::string::npos);
      continue;
    }
    EXPECT_EQ(a.ip, c.usedIp);
    EXPECT_EQ(a.port, c.usedPort);
  }
}

TEST(HandlerAddress, TheMessageSaysWhichValueIsWrong) {
  EXPECT_NE(CheckHandlerAddress("1.2.3", 7000).message.find("IP \"1.2.3\""), std::string::npos);
  EXPECT_NE(CheckHandlerAddress("1.2.3.4", 70000).message.find("PORT"), std::string::npos);
}

}  // namespace

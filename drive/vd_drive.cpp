#include "drive/vd_drive.h"

#include <cstdio>

#include "settings/preformat_options.h"

CVDDrive::CVDDrive(UdiskHandle handle) {
  deviceHandle = handle;
  asicCode = GetAsicCode();
}

CVDDrive::~CVDDrive() = default;

int CVDDrive::Format() {
  char text[kTextCap];
  qel::FormatText(text, sizeof text,
                  "CVDDrive::Format(): Should not come here!\nYou must overload Format() in your %s class!\n",
                  {qel::FmtArg(static_cast<const char*>(className))});
  std::fputs(text, stdout);
  std::fflush(stdout);
  return 0;
}

int CVDDrive::GetProgress() { return 0; }

void CVDDrive::BeginFormat() {
  errorCode = 0;
  testEnabled = g_preformatOptions.TEST ? 1 : 0;
  testAllBlocks = g_preformatOptions.TEST_ALLBLOCK ? 1 : 0;
}

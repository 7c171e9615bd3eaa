#include "controllers/k480_error_msg.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "controllers/k480_family.h"
#include "drive/drive.h"
#include "drive/wall_clock.h"

namespace qel::k480 {
namespace {
std::tm LocalNow() { return LocalTimeNow(); }
}  // namespace

void BuildErrorMsgPage(uint8_t* page, uint8_t code, const char* message, const std::string& log,
                       const std::string& iniPath, const char* resultForm) {
  std::memset(page, 0, K480_PAGE_DATA);
  const std::tm tm = LocalNow();
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  char text[ERROR_MSG_TEXT_SIZE];
  qel::FormatText(text, sizeof text, resultForm ? resultForm : "QEL_MP(V%s) %s, ### Err:%d %s ###",
                  {TOOL_VERSION, when, int(code), message ? message : ""});
  std::memcpy(page, text, std::strlen(text) + 1);
  std::memcpy(page + ERROR_MSG_LOG_OFFSET, log.data(), std::min<size_t>(log.size(), ERROR_MSG_LOG_SIZE));
  if (!iniPath.empty()) {
    if (std::FILE* f = std::fopen(iniPath.c_str(), "rb")) {
      const size_t n = std::fread(page + ERROR_MSG_INI_OFFSET, 1, ERROR_MSG_INI_SIZE, f);
      (void)n;
      std::fclose(f);
    }
  }
}

}  // namespace qel::k480

int CK480Family::StoreErrorMsg(uint8_t code, const char* message) {
  errorCode = code;
  if (code) Log("\t### Error: %s ###\r\n", message);
  else Log("\t%s\r\n", message);
  if (!bootHeader.HasBootBlock()) return 1;
  std::memset(pageBuffer, 0, sizeof pageBuffer);
  const uint32_t boot = uint32_t(bootHeader.thisBlock);
  Log("\tStore INI/ERROR MSG to Block-0x%04X:%d.\r\n", boot / PageStride(),
      SlotPage(K480_SLOT_ERROR_MSG));
  static const std::string kNoLog;
  qel::k480::BuildErrorMsgPage(pageBuffer, code, message, logText ? *logText : kNoLog,
                               settingIniPath);
  WritePage(boot + SlotPage(K480_SLOT_ERROR_MSG), pageBuffer, spareBuffer);
  return 1;
}

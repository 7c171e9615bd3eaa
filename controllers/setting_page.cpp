/*
 * Prepares the production records of a drive as 2 KB system pages, with the spare bytes behind the
 * data in one buffer. The SETTING page and the INI copy are only built in the caller's memory,
 * while an error line is formatted, put into a page read from flash and written back with it. No
 * state is kept between calls.
 */
#include "controllers/setting_page.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "controllers/k480_error_msg.h"
#include "settings/byte_order.h"
#include "drive/flash_drive.h"
#include "drive/wall_clock.h"

namespace qel {

namespace {

std::tm LocalNow() { return LocalTimeNow(); }

}  // namespace

// With a = b = 128, slot 0 begins 80 00 F0 and slots 1-3 begin 80 00 80.
void FillSpare(uint8_t* page, uint16_t a, uint16_t b) {
  uint8_t* s = page + SYS_PAGE_DATA;
  PutLE16(s, a);
  s[2] = 0xF0;
  for (int slot = 1; slot < 4; ++slot) {
    uint8_t* p = s + 16 * slot;
    PutLE16(p, b);
    p[2] = uint8_t((b & 0xFF) ^ (b >> 8));
  }
}

void BuildSettingPage(const PreformatOptions& options, const MpSettings& settings, uint8_t* page) {
  // Must precede FillSpare, which sets only three bytes per slot and leaves the others at this
  // 0xFF.
  std::memset(page, 0xFF, SYS_PAGE_BUFFER);
  SettingPage sp;
  std::memcpy(sp.preformatOptions, &options, sizeof sp.preformatOptions);
  std::memset(sp.fill, 0xFF, sizeof sp.fill);
  std::memcpy(sp.mpSettings, &settings, sizeof sp.mpSettings);
  std::memcpy(page, &sp, sizeof sp);
  FillSpare(page, SETTING_PAGE_SPARE, SETTING_PAGE_SPARE);
}

bool ReadSettingIniCopy(const std::string& path, uint8_t* data) {
  if (path.empty()) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[SYS_PAGE_DATA];
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  std::memset(data, 0xFF, SYS_PAGE_DATA);
  std::memcpy(data, buf, n);
  return true;
}

std::string ErrorMsgLine(uint8_t code, const char* message, const std::tm& when) {
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &when);
  char text[ERROR_MSG_SLOT_SIZE];
  FormatText(text, sizeof text, "QEL_MP(V%s) %s, ### Err:%d %s ###",
             {k480::TOOL_VERSION, stamp, int(code), message ? message : ""});
  return text;
}

int AppendErrorMsgLine(uint8_t* data, const std::string& line) {
  for (uint32_t k = 0; k < ERROR_MSG_SLOTS; ++k) {
    uint8_t* slot = data + k * ERROR_MSG_SLOT_SIZE;
    if (slot[0] != 0xFF) continue;
    // One byte is kept for the NUL: a 200-character line is stored as 127.
    const size_t n = std::min<size_t>(line.size(), ERROR_MSG_SLOT_SIZE - 1);
    std::memcpy(slot, line.data(), n);
    slot[n] = 0;
    return int(k);
  }
  return -1;
}

int StoreErrorMsgOldForm(CFlashDrive& d, uint8_t code, const char* message, uint32_t areaPage,
                         uint32_t sectorsPerPage) {
  // Code and log are set before any check, so they hold even when nothing is stored.
  d.errorCode = code;
  d.Log(code ? "\t### Error: " : "\t");
  d.Log("%s", message ? message : "");
  d.Log("\r\n");
  const uint16_t block = d.sortTableBlock[0];
  if (!d.sortTableUsed || block == 0xFFFF || d.pagesPerBlock == 0 || areaPage >= d.pagesPerBlock) return 0;
  d.Log("\tStore ERROR MSG to Block-0x%04X.\r\n", block);
  // Block 3, 128 pages per block, page 10, 4 sectors per page: (3 x 128 + 10) x 4 = sector 1576.
  const uint32_t sector = (uint32_t(block) * d.pagesPerBlock + areaPage) * sectorsPerPage;
  std::vector<uint8_t> page(SYS_PAGE_BUFFER, 0xFF);
  if (!d.ReadPages(sector, 4, page.data(), 1)) return 0;
  if (AppendErrorMsgLine(page.data(), ErrorMsgLine(code, message, LocalNow())) < 0) return 0;
  return d.WritePages(sector, 4, page.data(), 1) ? 1 : 0;
}

}  // namespace qel

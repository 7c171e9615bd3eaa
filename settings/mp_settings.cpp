/*
 * Defines the two settings records and the loose settings, with the values they hold before a
 * load.
 */
#include "settings/mp_settings.h"
#include "settings/preformat_options.h"

#include <cstring>

MpSettings g_mpSettings;
PreformatOptions g_preformatOptions;

int32_t g_powerOnRetry = 2;
int32_t g_enableUsbMethod = 1;
int32_t g_enablePreMount = 1;
int32_t g_doNotUseBlock0 = 0;
uint8_t g_showPhysicalDiskSize = 1;
int32_t g_reportSuspendDetector = 0;
int32_t g_loopTestCountdown = 0;
int32_t g_ispBlock = -1;
uint8_t g_settingFlashMaker = 0;
int32_t g_settingFlashSize = 0;
int32_t g_settingFlashCount = 0;
uint8_t g_cisNamesMp = 0;

void ResetMpSettings(MpSettings* s) {
  std::memset(s, 0, sizeof *s);
  // Must follow the memset, which zeroes this field along with the reserved gaps.
  s->RecordSize = MP_SETTINGS_SIZE;
}

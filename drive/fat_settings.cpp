/*
 * Collects the settings, a fresh seed and the current time into the FAT builder's options, and
 * holds the file system host that imports use. The host is one atomic pointer for the whole
 * process, read anew on each request.
 */
#include "drive/fat_settings.h"

#include <atomic>
#include <cstring>
#include <ctime>

#include "settings/mp_settings.h"
#include "drive/crypto_random.h"
#include "drive/fat/fat_host_std.h"

namespace qel {
namespace {

std::atomic<IFatHost*> g_importHost{nullptr};

FatTimestamp UtcNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  FatTimestamp s;
  // tm counts years from 1900 and months from 0.
  s.year = uint16_t(tm.tm_year + 1900);
  s.month = uint8_t(tm.tm_mon + 1);
  s.day = uint8_t(tm.tm_mday);
  s.hour = uint8_t(tm.tm_hour);
  s.minute = uint8_t(tm.tm_min);
  s.second = uint8_t(tm.tm_sec);
  return s;
}

}  // namespace

FatBuildOptions FatOptionsFromSettings() {
  const MpSettings& mp = g_mpSettings;
  FatBuildOptions o;
  o.alignReserved = mp.ID45 != 0;
  o.forceActive = mp.VID == 0x0951;
  o.oemFat32 = mp.FAT32 == 1;
  // The code may fill its array with no terminator, so the length is bounded by the array size.
  o.ispCodeName.assign(mp.IspCode, strnlen(mp.IspCode, sizeof mp.IspCode));
  o.layoutOverride = mp.ID47 != 0 && mp.ID48 != 0;
  o.overrideReserved = mp.ID47;
  o.overrideFatSectors = uint32_t(mp.ID48);
  o.randomSeed = FreshRandomSeed();
  o.now = UtcNow();
  return o;
}

// The host is not owned and must outlive its use; null brings back the standard one.
void SetFatImportHost(IFatHost* host) { g_importHost.store(host); }

IFatHost& FatImportHost() {
  if (IFatHost* h = g_importHost.load()) return *h;
  static CStdFatHost standard;  // stateless: shared by every worker
  return standard;
}

}  // namespace qel

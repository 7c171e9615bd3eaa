#include "settings/setting_loader.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/setting_decoders.h"
#include "settings/win_path.h"

namespace qel::settings {
namespace {

constexpr size_t kProfileBuffer = 200;  // characters the profile reader asks for
constexpr size_t kInfBuffer = 80;       // characters an INF string field may hold

const char* const kOem = "OEM";
const char* const kFeature = "FEATURE_SETTING";
const char* const kTester = "TESTER";
const char* const kOperator = "OPERATOR";
const char* const kArchaism = "ARCHAISM";
const char* const kSecure = "SECURE";

void Show(const SettingMessageFn& show, const std::string& text, MessageIcon icon) {
  if (show) show(text, icon);
}

std::string Format(const char* fmt, const std::string& arg) {
  std::string out(std::strlen(fmt) + arg.size() + 1, '\0');
  int n = std::snprintf(out.data(), out.size(), fmt, arg.c_str());
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

// The loader's view of the open setting INI through the INF parser.
struct InfReader {
  ISettingIo& io;
  // Absent or unreadable = 0.
  int32_t Int(const char* section, const char* key, unsigned field = 1) {
    int32_t v = 0;
    return io.InfInt(section, key, field, &v) ? v : 0;
  }
  // The text as an 80-character buffer would hold it; false when absent.
  // It ends at a NUL, as every profile read does, and at a line end: an
  // unclosed quote runs to the end of its line and the parser hands back
  // the CR, which would go into the drives' INQUIRY and CIS names.
  bool Text(const char* section, const char* key, std::string* out) {
    if (!io.InfString(section, key, 1, out)) return false;
    if (out->size() > kInfBuffer - 1) out->resize(kInfBuffer - 1);
    const size_t end = out->find_first_of(std::string_view("\0\r\n", 3));
    if (end != std::string::npos) out->resize(end);
    return true;
  }
};

// Narrow fields keep the low bits of what the profile function returned.
template <typename T>
void Store(T* field, int32_t v) {
  *field = static_cast<T>(v);
}
void StoreU8(uint8_t* p, int32_t v) { *p = uint8_t(v); }

// One numbered [FEATURE_SETTING] key of step 10 that is a plain value.
struct IdKey {
  const char* key;
  int32_t def;
  bool inMp;      // MpSettings rather than PreformatOptions
  size_t offset;  // into the record
  size_t width;   // 1, 2 or 4 bytes
};

#define PFO(k, d, f) {k, d, false, offsetof(PreformatOptions, f), sizeof(PreformatOptions::f)}
#define MPS(k, d, f) {k, d, true, offsetof(MpSettings, f), sizeof(MpSettings::f)}
// Step 10 in number order; keys that build bit-field bytes or need a rule
// are handled around this table, in the same order.
const IdKey kIdKeys[] = {
    PFO("ID1", 66, ID1),     PFO("ID2", 38, ID2),       PFO("ID3", 0xFFFF, ID3),  PFO("ID4", 255, ID4),
    PFO("ID5", 0, ID5),      PFO("ID6", 4, ID6),        PFO("ID7", 66, ID7),      PFO("ID8", 38, ID8),
    PFO("ID9", 1, ID9),      PFO("ID10", 7, ID10),      PFO("ID11", 0, ID11),     PFO("ID12", 0, ID12),
    PFO("ID13", 1, ID13),    PFO("ID14", 255, ID14),    /* ID15: rule */          PFO("ID16", 0, ID16),
    PFO("ID17", 0, ID17),    PFO("ID18", 0, ID18),      PFO("ID19", 0, ID19),     PFO("ID20", 0, ID20),
    PFO("ID21", 0, ID21),    PFO("ID22", 0xD3, ID22),   PFO("ID23", 0, ID23),     PFO("ID24", 1, ID24),
    /* ID25 and ID27-ID31, ID33: bit fields */          PFO("ID26", 255, ID26),
    PFO("ID32", 15, ID32),   PFO("ID32", -1, ID32Long), PFO("ID34", 255, ID34),
    /* ID35-ID37: bit field */                          PFO("ID38", 0, ID38),     PFO("ID39", 0xFFFF, ID39),
    PFO("ID40", 1, ID40),    MPS("ID41", 0, ID41),      PFO("ID42", 0xD7, ID42),  PFO("ID43", 255, ID43),
    PFO("ID44", -1, ID44),   MPS("ID45", 0, ID45),      PFO("ID46", -1, ID46),    MPS("ID47", 0, ID47),
    MPS("ID48", 0, ID48),    MPS("ID49", 0, ID49),      PFO("ID50", 0, ID50),     PFO("ID51", -1, ID51),
    PFO("ID52", -1, ID52),   MPS("ID53", 0, ID53),      MPS("ID54", 0, ID54),     MPS("ID55", 1, ID55),
    MPS("ACTL", -1, ACTL),   MPS("FastInit", 0, FastInit), MPS("SortFlash", 1, SortFlash),
};
#undef PFO
#undef MPS

void PutLowBytes(uint8_t* p, size_t width, int32_t v) {
  uint32_t u = uint32_t(v);
  for (size_t i = 0; i < width; ++i) p[i] = uint8_t(u >> (8 * i));
}

void LoadNumberedKeys(ISettingIo& io, const std::string& ini, int32_t id0) {
  MpSettings& mp = g_mpSettings;
  PreformatOptions& pf = g_preformatOptions;
  auto get = [&](const char* key, int32_t def) { return io.ProfileInt(kFeature, key, def, ini); };

  pf.ID0 = Id0Code(id0);
  for (const IdKey& k : kIdKeys) {
    uint8_t* base = k.inMp ? reinterpret_cast<uint8_t*>(&mp) : reinterpret_cast<uint8_t*>(&pf);
    PutLowBytes(base + k.offset, k.width, get(k.key, k.def));
  }
  pf.ID15 = ApplyId15Rule(uint32_t(get("ID15", 0)));
  pf.ID25Flags = ComposeByte58(get("ID25", 1), get("ID29", 1), get("ID30", 0), get("ID31", 0), get("ID33", 0));
  pf.ID27Flags = ComposeByte5A(pf.ID27Flags, get("ID27", 0), get("ID28", 1));
  pf.ID35Flags = ComposeByte61(get("ID35", 0), get("ID36", 0), get("ID37", 0));
}

// Step 11, the [TESTER] keys: tool INI first, the setting INI's value wins.
void LoadTesterKeys(ISettingIo& io, const SettingPaths& paths) {
  MpSettings& mp = g_mpSettings;
  auto get = [&](const char* key, int32_t def) {
    int32_t tool = io.ProfileInt(kTester, key, def, paths.toolIni);
    return io.ProfileInt(kTester, key, tool, paths.settingIni);
  };
  Store(&mp.POWER_ON_TIME, get("POWER_ON_TIME", 10000));
  Store(&mp.SUSPENDED_TIME, get("SUSPENDED_TIME", 30000));
  mp.CHECK_SUSPENDED = get("CHECK_SUSPENDED", 0);
  mp.POWER_CHECK_DISABLE = get("POWER_CHECK_DISABLE", 1);
  mp.CheckUSBSpeed = get("CheckUSBSpeed", 1);
  g_enableUsbMethod = get("EnableUSBMethod", 1);
  g_enablePreMount = get("EnablePreMount", 1);
  mp.T1T2Function = get("T1/T2 Function", 1);
  mp.SuspendDUTFirst = get("SuspendDUTFirst", 1);
  mp.WaitAfterHubOn = get("WaitAfterHubOn", 1000);
  Store(&mp.HUB_VID, get("HUB_VID", 0));
  Store(&mp.HUB_PID, get("HUB_PID", 0));
  g_powerOnRetry = get("PowerOnRetry", 2);
}

void LoadDutCount(ISettingIo& io, const SettingPaths& paths) {
  g_mpSettings.DutCount =
      ClampDutCount(io.ProfileInt(kOperator, "DUTs", kDefaultDuts, paths.toolIni), paths.variant == ProgramVariant::Mp);
}

void LoadOperatorKeys(ISettingIo& io, const SettingPaths& paths) {
  MpSettings& mp = g_mpSettings;
  const std::string& tool = paths.toolIni;
  mp.SOUND_ENABLE = io.ProfileInt(kOperator, "SOUND_ENABLE", 1, tool) != 0 ? 1 : 0;
  mp.TESTER_LOOP_TEST = io.ProfileInt(kArchaism, "TESTER_LOOP_TEST", 0, tool);
  g_loopTestCountdown = mp.TESTER_LOOP_TEST;
  mp.Check_ROM = io.ProfileInt(kArchaism, "Check_ROM", 1, tool);
  mp.DelayBeforeFlashFormat = io.ProfileInt(kArchaism, "DelayBeforeFlashFormat", 700, tool);
  g_reportSuspendDetector = io.ProfileInt(kArchaism, "ReportSuspendDetector", 0, tool);
  g_doNotUseBlock0 = io.ProfileInt("KEYPRO", "DoNotUseBlock0", 0, paths.settingIni);
  mp.LogMode = io.ProfileInt(kOperator, "LogMode", 0, tool);
  mp.LogRegClean = io.ProfileInt(kOperator, "LogRegClean", 0, tool);
  mp.DisplayTestingTime = io.ProfileInt(kOperator, "DisplayTestingTime", 120, tool);
  mp.EnableUSBPortAlignment = io.ProfileInt(kOperator, "EnableUSBPortAlignment", 0, tool);
  mp.SummaryReport = io.ProfileInt(kOperator, "SummaryReport", 0, tool);
  StoreU8(&mp.Language, io.ProfileInt(kOperator, "Language", 0, tool));
  LoadDutCount(io, paths);
  g_showPhysicalDiskSize = uint8_t(io.ProfileInt(kOperator, "ShowPhysicalDiskSize", 1, tool) & 1);
}

void LoadSecureGroup(ISettingIo& io, const std::string& ini, const std::string& tempFolder) {
  MpSettings& mp = g_mpSettings;
  mp.SecureEnable = io.ProfileInt(kSecure, "SecureEnable", 0, ini);
  mp.SetMaxRetryCount = io.ProfileInt(kSecure, "SetMaxRetryCount", 5, ini);
  auto text = [&](const char* key, char* field, size_t size, int n) {
    ReadProfileString(io, kSecure, key, field, size, n, ini, false);
  };
  if (mp.SecureEnable != 0) {
    text("SecurePassword", mp.SecurePassword, sizeof mp.SecurePassword, 20);
    text("SecurePasswordHint", mp.SecurePasswordHint, sizeof mp.SecurePasswordHint, 32);
    mp.SecureSizeMB = io.ProfileInt(kSecure, "SecurePartitionSizeMB", 0, ini);
    mp.PublicSizeMB = io.ProfileInt(kSecure, "PublicPartitionSizeMB", 0, ini);
    text("SecureCopyFolder", mp.SecureCopyFolder, sizeof mp.SecureCopyFolder, 120);
    text("PublicCopyFolder", mp.PublicCopyFolder, sizeof mp.PublicCopyFolder, 120);
    mp.PublicAESEnable = io.ProfileInt(kSecure, "PublicAESEnable", 0, ini);
    mp.PublicAESKey = io.ProfileInt(kSecure, "PublicAESKey", 128, ini);
    mp.PublicSoftwareWP = io.ProfileInt(kSecure, "PublicSoftwareWP", 0, ini);
    mp.SecureAESEnable = io.ProfileInt(kSecure, "SecureAESEnable", 1, ini);
    mp.SecureAESKey = io.ProfileInt(kSecure, "SecureAESKey", 128, ini);
    mp.SecureSoftwareWP = io.ProfileInt(kSecure, "SecureSoftwareWP", 0, ini);
    UserPasswordEntry& e0 = mp.UserPasswords[0];
    CopyToField(e0.Password, sizeof e0.Password, mp.SecurePassword, 20, false);
    CopyToField(e0.Hint, sizeof e0.Hint, mp.SecurePasswordHint, 32, false);
    static const char* const kUserKeys[3][2] = {{"User1Password", "User1PasswordHint"},
                                                {"User2Password", "User2PasswordHint"},
                                                {"User3Password", "User3PasswordHint"}};
    for (int u = 0; u < 3; ++u) {
      UserPasswordEntry& e = mp.UserPasswords[u + 1];
      text(kUserKeys[u][0], e.Password, sizeof e.Password, 20);
      text(kUserKeys[u][1], e.Hint, sizeof e.Hint, 32);
    }
    text("DOS_Volume", mp.SecureDosVolume, sizeof mp.SecureDosVolume, 19);
    mp.Uart_BaudRate = io.ProfileInt(kSecure, "Uart_BaudRate", 9600, ini);
  } else {
    std::memset(mp.SecurePassword, 0, sizeof mp.SecurePassword);
    std::memset(mp.SecurePasswordHint, 0, sizeof mp.SecurePasswordHint);
    std::memset(mp.SecureCopyFolder, 0, sizeof mp.SecureCopyFolder);
    std::memset(mp.SecureDosVolume, 0, sizeof mp.SecureDosVolume);
    std::memset(mp.UserPasswords, 0, sizeof mp.UserPasswords);
    mp.SecureSizeMB = mp.PublicSizeMB = 0;
    mp.PublicAESEnable = mp.PublicSoftwareWP = mp.SecureAESEnable = mp.SecureSoftwareWP = 0;
    mp.PublicAESKey = mp.SecureAESKey = 128;
    mp.Uart_BaudRate = 9600;
  }
  if (!tempFolder.empty()) CopyToField(mp.PublicCopyFolder, sizeof mp.PublicCopyFolder, tempFolder, 120, false);
  StoreU8(&mp.HID_Enable, io.ProfileInt(kSecure, "HID_Enable", 255, ini));
}

// Step 15. The copy in "sn.log" wins over the tool INI's whenever it holds
// one, so a replaced or write-protected KLN2.INI cannot take the number back.
// [OPERATOR] SN is only a starting value for a PC that has never kept a
// serial number: read at every start it would hand out the same numbers
// again.
// A counter text the end of a run cannot have written (empty, "12abc",
// 4294967296) is a damaged file: the integer reading would take it for some
// other number (12, 0) and the numbering would start again from there without
// a word. Such a file keeps no counter, the other file's (or the starting
// value) is used, and the operator is told what the file held and what is
// used instead.
void LoadSerialNumber(ISettingIo& io, const SettingPaths& paths, const SettingMessageFn& show) {
  MpSettings& mp = g_mpSettings;
  mp.SN_Format = io.ProfileInt(kOem, "SN_Format", -1, paths.settingIni);
  mp.SN_INC = io.ProfileInt(kOem, "SN_INC", 1, paths.settingIni);
  struct Counter {
    const std::string* file = nullptr;
    bool present = false;  // the key is there, whatever it holds
    bool readable = false;
    int32_t value = 0;
    std::string text;
  };
  auto read = [&](const std::string& file) {
    Counter c;
    c.file = &file;
    if (file.empty()) return c;
    // The profile functions have no "is it there": a default no value can
    // equal tells an absent key from an empty one.
    static constexpr const char* kAbsent = "\x01<absent>\x01";
    const std::string raw = io.ProfileString(kOperator, "CurrentSN", kAbsent, file, kProfileBuffer);
    if (raw == kAbsent) return c;
    c.present = true;
    c.text = CleanProfileText(raw);
    c.readable = ParseSerialCounterText(c.text, &c.value);
    return c;
  };
  const Counter tool = read(paths.toolIni);
  const Counter snLog = read(paths.snLog);
  const bool kept = tool.readable || snLog.readable;
  int32_t sn = tool.readable ? tool.value : kept ? 0 : io.RandomNumber();
  if (snLog.readable) sn = snLog.value;
  if (mp.SN_Format < 0) {
    mp.SN_Format = io.ProfileInt(kOperator, "SN_Format", mp.SN_Format, paths.toolIni);
    if (!kept) sn = io.ProfileInt(kOperator, "SN", sn, paths.toolIni);
    mp.SN_INC = io.ProfileInt(kOperator, "SN_INC", mp.SN_INC, paths.toolIni);
  }
  mp.CurrentSN = uint32_t(sn);
  // A counter beyond the format's range (a hand-edited file, a format changed
  // since) would be printed as some other number: the loaded value is the
  // one that will be used, so the status line shows what the drives get.
  const uint32_t range = SerialCounterRange(mp.SN_Format, mp.VID);
  const uint32_t used = SerialCounterInRange(mp.CurrentSN, range);
  for (const Counter* c : {&tool, &snLog}) {
    if (!c->present || c->readable) continue;
    Show(show,
         "CurrentSN \"" + c->text + "\" in [" + *c->file + "] is not a whole number from -2147483648 to 2147483647: " +
             std::to_string(used) + " is used",
         MessageIcon::Plain);
  }
  if (used != mp.CurrentSN) {
    char text[160];
    // The value as the files hold it ("%d", as the end of a run writes it).
    std::snprintf(text, sizeof text, "CurrentSN %d is outside the range of SN_Format %d (0 to %u): %u is used",
                  int(sn), int(mp.SN_Format), unsigned(range - 1), unsigned(used));
    Show(show, text, MessageIcon::Plain);
    mp.CurrentSN = used;
  }
}

void LoadPcNumber(ISettingIo& io, const SettingPaths& paths) {
  int32_t no = io.ProfileInt(kOperator, "TesterNo", -1, paths.toolIni);
  if (!paths.testerNoIni.empty()) no = io.ProfileInt("NO", "TesterNo", no, paths.testerNoIni);
  if (no == -1) no = io.RandomNumber();
  std::vector<uint8_t> head;
  if (!paths.pcIni.empty() && io.ReadFileRange(paths.pcIni, 0, 256, &head)) {
    uint32_t v = 0;
    if (ScanFirstHex(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()), &v))
      no = int32_t(v);
  }
  g_mpSettings.PcNumber = uint16_t(uint32_t(no) & 0x0FFF);
}

// Step 18. Returns false when the ISP code must not be used.
bool LoadIspCode(ISettingIo& io, const SettingPaths& paths, std::string* reason, const SettingMessageFn& show) {
  MpSettings& mp = g_mpSettings;
  ReadProfileString(io, "ISP", "CODE", mp.IspCode, sizeof mp.IspCode, 199, paths.settingIni, false);
  g_ispBlock = io.ProfileInt("ISP", "Block", -1, paths.settingIni);
  const std::string name(mp.IspCode);
  if (name.empty() || !HasVerifiedIspPrefix(name)) return true;
  if (IspNameHasPathParts(name)) {
    // Never opened: the setting is refused and no path of it is kept.
    CopyToField(mp.IspCode, sizeof mp.IspCode, "", 0, false);
    *reason = Format("ISP code [%s] is not a file name in ISP_CODE", name);
    Show(show, *reason, MessageIcon::Stop);
    return false;
  }

  std::string full = JoinPath(JoinPath(paths.startFolder, "ISP_CODE"), name);
  if (full.size() > sizeof mp.IspCode - 1) {
    // A cut path would name some other file; refuse the setting instead.
    Show(show, Format("########## Error ###########\n\nISP code [%s] is crashed\n\n###########################", full),
         MessageIcon::Plain);
    *reason = Format("ISP code path is too long: %s", full);
    return false;
  }
  bool good = CheckBinChecksum(io, &full, show) == 1;
  CopyToField(mp.IspCode, sizeof mp.IspCode, full, sizeof mp.IspCode - 1, false);
  if (!good)
    Show(show, Format("########## Error ###########\n\nISP code [%s] is crashed\n\n###########################", full),
         MessageIcon::Plain);
  std::string version = IspVersionFromName(FileNamePart(full), sizeof mp.IspVersion - 1);
  CopyToField(mp.IspVersion, sizeof mp.IspVersion, version, sizeof mp.IspVersion - 1, false);
  if (!good) *reason = Format("ISP code [%s] is crashed", full);
  return good;
}

std::mutex g_loadedIniLock;
std::string g_loadedIni;  // guarded by g_loadedIniLock

}  // namespace

std::string LoadedSettingIniPath() {
  std::lock_guard<std::mutex> lk(g_loadedIniLock);
  return g_loadedIni;
}

std::string ReadProfileText(ISettingIo& io, const char* section, const char* key, const std::string& file) {
  return CleanProfileText(io.ProfileString(section, key, " ", file, kProfileBuffer));
}

void ReadProfileString(ISettingIo& io, const char* section, const char* key, char* dest, size_t destSize, int n,
                       const std::string& file, bool pad) {
  std::string text = ReadProfileText(io, section, key, file);
  size_t limit = size_t(n < 0 ? -int64_t(n) : n);
  limit = std::min(limit, kProfileBuffer);
  CopyToField(dest, destSize, text, limit, n > 0 && pad);
}

int CheckBinChecksum(ISettingIo& io, std::string* path, const SettingMessageFn& show) {
  uint16_t sum = 0;
  uint64_t bytes = 0;
  if (!io.ForEachFileBlock(*path, [&](const uint8_t* p, size_t n) {
        sum = AddByteSum(sum, p, n);
        bytes += n;
      }))
    return 0;
  for (char& c : *path) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (bytes == 0) {
    // An empty file sums to 0 and would pass a name ending in "0000".
    Show(show, Format("ISP code file [%s] is empty", *path), MessageIcon::Plain);
    return 0;
  }
  uint16_t stated = 0;
  // A name without a readable checksum can not be trusted: it fails like a
  // wrong sum would.
  bool named = ChecksumFromBinName(*path, &stated);
  if (named && stated == sum) return 1;
  char text[64];
  std::snprintf(text, sizeof text, "Checksum should be 0x%04X, but find 0x%04X", unsigned(stated), unsigned(sum));
  Show(show, text, MessageIcon::Plain);
  return 0;
}

std::string CopyFolderRootText(const std::string& folder) {
  return "The copy folder [" + folder +
         "] is not copied: the copy source is a drive root.\nNo drive is produced with this setting: name a folder "
         "of files as the copy folder.";
}

std::string CopyFolderPartialText(const std::string& folder, const std::string& tempFolder) {
  return "The copy folder [" + folder + "] is not copied: part of it could not be copied to [" + tempFolder +
         "].\nNo drive is produced with this setting: every file of the copy folder must be readable, and no "
         "link in it may lead back into it.";
}

namespace {
// The public copy folder as the workers would import it: refused, and
// cleared, when it names a whole volume (here or at the pre-copy) or the
// pre-copy did not take all of it; the refusal's text, or "".
std::string RefuseUncopiedCopyFolder(const SettingPaths& paths, const SettingMessageFn& show) {
  MpSettings& mp = g_mpSettings;
  std::string refused = paths.refusedCopyFolder;
  const std::string folder(mp.PublicCopyFolder, strnlen(mp.PublicCopyFolder, sizeof mp.PublicCopyFolder));
  if (refused.empty() && paths.tempFolder.empty() && IsVolumeRoot(NormalizeWinPath(folder, paths.startFolder)))
    refused = folder;
  if (refused.empty()) return {};
  std::memset(mp.PublicCopyFolder, 0, sizeof mp.PublicCopyFolder);
  const std::string text = paths.refusedCopyPartial && !paths.refusedCopyFolder.empty()
                               ? CopyFolderPartialText(refused, paths.tempFolder)
                               : CopyFolderRootText(refused);
  Show(show, text, MessageIcon::Stop);
  return text;
}
}  // namespace

int LoadSettingIni(ISettingIo& io, const SettingPaths& paths, SettingLoadResult* result,
                   const SettingMessageFn& show) {
  SettingLoadResult local;
  SettingLoadResult& res = result ? *result : local;
  res = SettingLoadResult{};

  // 2. Nothing is touched until the file has opened (step 1 waits for it
  // too), so a missing setting leaves the records and the loose settings as
  // they were; the result still blocks a run.
  if (!io.InfOpen(paths.settingIni)) {
    std::string msg = Format("INI file [%s] is missing", paths.settingIni);
    Show(show, msg, MessageIcon::Stop);
    res.usable = false;
    res.reason = msg;
    return 0;
  }
  {
    std::lock_guard<std::mutex> lk(g_loadedIniLock);
    g_loadedIni = paths.settingIni;
  }
  // 1.
  res.shownSlotCount = 16;
  g_showPhysicalDiskSize = 0;
  MpSettings& mp = g_mpSettings;
  PreformatOptions& pf = g_preformatOptions;
  pf.ID25Flags = 1;
  pf.ID35Flags = 0;

  const std::string& ini = paths.settingIni;
  const bool plain = paths.variant == ProgramVariant::Mp;
  // The CIS every drive gets names the program that produced it.
  g_cisNamesMp = plain ? 1 : 0;
  InfReader inf{io};
  std::string text;

  // 3.
  ResetMpSettings(&mp);
  // 4.
  ReadProfileString(io, kOem, "Version", mp.Version, sizeof mp.Version, 10, ini, true);

  // 5. The [OEM] identity keys through the INF parser.
  Store(&mp.VID, inf.Int(kOem, "VID"));
  Store(&mp.PID, inf.Int(kOem, "PID"));
  mp.BOUNDARY_CHECK = inf.Int(kOem, "BOUNDARY_CHECK");
  mp.BOUNDARY_CHECK_LOW = inf.Int(kOem, "BOUNDARY_CHECK_LOW");
  for (auto [key, field] : {std::pair{"COMPUTER_NAME", mp.COMPUTER_NAME}, {"PRODUCTION_PLACE", mp.PRODUCTION_PLACE}}) {
    if (inf.Text(kOem, key, &text))
      CopyToField(field, 5, text, 4, true);
    else
      CopyToField(field, 5, "0000", 4, false);
  }
  res.checkOnly = inf.Int(kOem, "CHECK_SETTING_ONLY", 1) != 0;
  res.checkOnlyLocked = inf.Int(kOem, "CHECK_SETTING_ONLY", 2) != 0;
  mp.BOUNDARY_CLIP = inf.Int(kOem, "BOUNDARY_CLIP");
  pf.BOUNDARY_CLIP = mp.BOUNDARY_CLIP;
  mp.FAT32 = inf.Int(kOem, "FAT32") == 1 ? 1 : 0;
  pf.FAT32 = uint32_t(mp.FAT32);
  StoreU8(&mp.FW_VERSION, inf.Int(kOem, "FW_VERSION"));
  mp.CONFIGURE_ONLY = inf.Int(kOem, "CONFIGURE_ONLY") == 1 ? 1 : 0;
  (void)inf.Int(kOem, "PASSWORD");
  mp.PASSWORD = 0;
  StoreU8(&mp.DutCount, inf.Int(kOem, "TEST_DEVICE_NUMBER"));
  pf.HIGH_POWER_ENABLE = io.InfHasKey(kOem, "HIGH_POWER_ENABLE") ? 0x55 : 0;
  mp.NicknameMB = inf.Text(kOem, "Nickname", &text) ? DecodeNickname(text) : 0;
  if (inf.Text(kOem, "Location", &text)) CopyToField(mp.Location, sizeof mp.Location, text, 7, false);
  if (inf.Text(kOem, "VENDOR_NAME", &text)) CopyToField(mp.VENDOR_NAME, sizeof mp.VENDOR_NAME, text, 8, true);
  if (inf.Text(kOem, "PRODUCT_NAME", &text)) CopyToField(mp.PRODUCT_NAME, sizeof mp.PRODUCT_NAME, text, 16, true);
  pf.TEST = inf.Int(kOem, "TEST") != 0 ? 1 : 0;
  pf.TEST_ALLBLOCK = inf.Int(kOem, "TEST_ALLBLOCK") != 0 ? 1 : 0;

  // 6.
  mp.STRING_DESC_ENABLE = io.ProfileInt(kOem, "STRING_DESC_ENABLE", 1, ini);
  mp.Support_All_VD_Model = io.ProfileInt(kOem, "Support_All_VD_Model", 1, ini);
  mp.Support_PLRW2 = io.ProfileInt(kOem, "Support_PLRW2", 1, ini);
  mp.CHS_Mode = io.ProfileInt(kOem, "CHS_Mode", 0, ini);
  ReadProfileString(io, kOem, "DOS_Volume", mp.DOS_Volume, sizeof mp.DOS_Volume, -11, ini, false);
  for (const char* key : {"RewriteTestFolder", "PreCopyFolder"}) {
    std::string folder = ReadProfileText(io, kOem, key, ini);
    if (!folder.empty()) CopyToField(mp.PublicCopyFolder, sizeof mp.PublicCopyFolder, folder, 120, false);
  }
  if (!paths.tempFolder.empty())
    CopyToField(mp.PublicCopyFolder, sizeof mp.PublicCopyFolder, paths.tempFolder, 120, false);
  ReadProfileString(io, kOem, "CustomerString", mp.CustomerString, sizeof mp.CustomerString, -16, ini, false);

  // 7.
  FlashExpectation flash = DecodeFlashSetting(ReadProfileText(io, kFeature, "FLASH", ini));
  g_settingFlashMaker = flash.maker;
  g_settingFlashSize = flash.sizeMB;
  g_settingFlashCount = flash.count;

  // 8.
  int32_t feature = inf.Int(kFeature, "FEATURE");
  mp.FEATURE = uint32_t(feature) > 4 ? 0 : uint8_t(feature);
  mp.FLASH_OP = inf.Text(kFeature, "FLASH_OP", &text) ? DecodeFlashOp(text) : 2;
  if (FlashOpForcesToshiba(mp.FLASH_OP)) {
    CopyToField(mp.VENDOR_NAME, sizeof mp.VENDOR_NAME, "TOSHIBA", 8, false);
    CopyToField(mp.PRODUCT_NAME, sizeof mp.PRODUCT_NAME, "TransMemory", 16, false);
    mp.VID = 0x0930;
  }

  // 9.
  mp.EraseAllFirst = io.ProfileInt(kFeature, "EraseAllFirst", 0, ini);
  mp.TestFlash = io.ProfileInt(kFeature, "TestFlash", 0, ini);
  mp.DefectTableFilterMode = io.ProfileInt(kFeature, "DefectTableFilterMode", 0, ini);
  mp.DefectTableFormat = io.ProfileInt(kFeature, "DefectTableFormat", 0, ini);

  // 10.
  int32_t id0 = inf.Text(kFeature, "ID0", &text) ? ScanId0Text(text) : 0;
  LoadNumberedKeys(io, ini, id0);

  // 11.
  if (plain) {
    mp.T1T2Function = 1;  // the plain build has no tester: the [TESTER] fields stay 0
  } else {
    LoadTesterKeys(io, paths);
  }
  LoadOperatorKeys(io, paths);

  // 12.
  ReadProfileString(io, "PLRW", "iManufacturer", mp.iManufacturer, sizeof mp.iManufacturer, 7, ini, true);
  ReadProfileString(io, "PLRW", "iProduct", mp.iProduct, sizeof mp.iProduct, 14, ini, true);
  ReadProfileString(io, "PLRW", "Production_Place", mp.Production_Place, sizeof mp.Production_Place, 1, ini, true);
  ReadProfileString(io, "PLRW", "CIS_File", mp.CIS_File, sizeof mp.CIS_File, -80, ini, false);

  // 13.
  ReadProfileString(io, "CDROM", "CDROM_ISO", mp.CDROM_ISO, sizeof mp.CDROM_ISO, 120, ini, false);
  uint64_t isoBytes = 0;
  bool isoOpened = mp.CDROM_ISO[0] != '\0' && io.FileSize(mp.CDROM_ISO, &isoBytes);
  mp.CdromSectors = CdromSectorsFor(isoOpened, isoBytes, io.ProfileInt("CDROM", "CDROM_Size", -1, ini));

  // 14.
  LoadSecureGroup(io, ini, paths.tempFolder);
  const std::string copyRefusal = RefuseUncopiedCopyFolder(paths, show);

  // 15, 16.
  LoadSerialNumber(io, paths, show);
  mp.SN_CustomerCode = uint8_t(io.ProfileInt(kOem, "SN_CustomerCode", 15, ini) & 0x0F);
  ReadProfileString(io, kOem, "SN_FixedString", mp.SN_FixedString, sizeof mp.SN_FixedString, 24, ini, false);

  // 17.
  LoadPcNumber(io, paths);

  // 18.
  std::string ispReason;
  bool ispGood = LoadIspCode(io, paths, &ispReason, show);

  // 19.
  mp.Enable2Disks = io.ProfileInt("TWO_DISKS", "Enable2Disks", 0, ini);
  if (mp.Enable2Disks != 0) {
    mp.PublicSizeMB = io.ProfileInt("TWO_DISKS", "Disk1SizeMB", 0, ini);
    mp.SecureSizeMB = io.ProfileInt("TWO_DISKS", "Disk2SizeMB", 0, ini);
  }
  // 20.
  for (int n = 1; n <= 20; ++n) {
    char key[16];
    std::snprintf(key, sizeof key, "DiskSize-%d", n);
    mp.DiskSize[n - 1] = io.ProfileInt("AUTO DISK SIZE", key, 0, ini);
  }
  // 21.
  mp.CopyTestPercent = io.ProfileInt("CopyTest", "CopyTestPercent", 0, ini);
  ReadProfileString(io, "CopyTest", "CopyTestPatternFile", mp.CopyTestPatternFile, sizeof mp.CopyTestPatternFile,
                    199, ini, false);
  mp.CopyTestMBytes = io.ProfileInt("CopyTest", "CopyTestMBytes", -1, ini);
  mp.CopyTestTimeOut = io.ProfileInt("CopyTest", "TimeOut", 20000, ini);
  // 22.
  for (int n = 1; n <= 10; ++n) {
    char key[16];
    std::snprintf(key, sizeof key, "MarkBad%d", n);
    std::string range = ReadProfileText(io, "Block Manager", key, ini);
    if (range.size() > kInfBuffer - 1) range.resize(kInfBuffer - 1);
    MarkBadRange r = DecodeMarkBad(range);
    mp.MarkBadFirst[n - 1] = r.first;
    mp.MarkBadLast[n - 1] = r.last;
  }
  // 23.
  StoreU8(&mp.LED_Period, io.ProfileInt("LED", "LED_Period", 0, ini));
  StoreU8(&mp.LED_DutyCycle, io.ProfileInt("LED", "LED_DutyCycle", 0, ini));
  // 24.
  mp.ForceChip = io.ProfileInt("FLASH", "ForceChip", 0, ini);
  std::string forced = ReadProfileText(io, "FLASH", "ForceFlashID", ini);
  if (forced.size() > kInfBuffer - 1) forced.resize(kInfBuffer - 1);
  ForcedFlashId fid = DecodeForceFlashId(forced);
  mp.ForceFlashIdEnable = fid.enable;
  std::memcpy(mp.ForceFlashIdBytes, fid.bytes, sizeof mp.ForceFlashIdBytes);

  mp.RecordSize = MP_SETTINGS_SIZE;
  // 25.
  io.InfClose();
  res.usable = ispGood && copyRefusal.empty();
  res.reason = ispGood ? copyRefusal : ispReason;
  return 1;
}

}  // namespace qel::settings

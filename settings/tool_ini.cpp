/*
 * Reads and writes the tool INI and the files used with it through the ISettingIo passed in, and
 * keeps no state between calls. Start-up reads its keys in one go, with the mode first because
 * later defaults depend on it. The write functions each store a key and report whether that
 * worked, and the checksum check compares a file's bytes with the sum stated in its trailer.
 */
#include "settings/tool_ini.h"

#include <cstdio>
#include <vector>

#include "settings/ini_file_io.h"
#include "settings/setting_decoders.h"

namespace qel::settings {

std::string ToolIniPath(const std::string& startFolder) { return JoinPath(startFolder, kToolIniName); }
std::string SnLogPath(const std::string& logDir) { return JoinPath(logDir, kSnLogName); }

ToolIniStartup ReadToolIniStartup(ISettingIo& io, const std::string& toolIni, ProgramVariant variant,
                                  const std::string& startFolder, bool (*isLeadByte)(uint8_t)) {
  ToolIniStartup t;
  t.settingMode = io.ProfileInt("INI", "Setting_Mode", 0, toolIni);
  // settingMode keeps the number as read, while the choices below use effectiveMode. For Kln2 an 8
  // therefore gets the mode 6 font default of 16; another variant keeps 8 and gets 12.
  t.effectiveMode = (variant == ProgramVariant::Kln2 && t.settingMode == 8) ? 6 : t.settingMode;
  int32_t fontDefault = t.effectiveMode == 5 ? 20 : t.effectiveMode == 6 ? 16 : 12;
  t.fontSize = io.ProfileInt("INI", "FontSize", fontDefault, toolIni);
  t.color = uint32_t(io.ProfileInt("INI", "Color", 0x2010F0, toolIni));
  t.enableMouseSelect = io.ProfileInt("INI", "EnableMouseSelect", 0, toolIni);
  std::string log = CleanProfileText(io.ProfileString("INI", "Log_Path", ".", toolIni, 260));
  // The "." default of the read covers a missing key; the test here covers a value that is empty
  // after cleaning. Normalising comes before the start folder is applied.
  t.logDir = ResolveInStartFolder(NormaliseLogPath(log.empty() ? "." : log, isLeadByte), startFolder);
  std::string temp = CleanProfileText(io.ProfileString("INI", "TempFolder", "C:\\VD_TEMP", toolIni, 260));
  t.tempFolder = temp;
  t.logHandler = io.ProfileInt("OPERATOR", "LogHandler", 0, toolIni);
  t.useSensorKit = io.ProfileInt("ARCHAISM", "UseSensorKit", 1, toolIni);
  // Also applies when the key is absent, since its default is 1. Other values, such as 0, are
  // kept.
  if (t.effectiveMode == 5 && t.useSensorKit == 1) t.useSensorKit = 2;
  t.regCleanCycle = io.ProfileInt("ARCHAISM", "RegCleanCycle", 1, toolIni);
  t.enableVdtDatabaseCheck = io.ProfileInt("VDT Database", "EnableVDTDataBaseCheck", 1, toolIni);
  return t;
}

std::string ReadSettingFolder(ISettingIo& io, const std::string& toolIni, const char* def) {
  return io.ProfileString("INI", "Path", def, toolIni, 260);
}

std::vector<std::string> SaveSerialNumber(ISettingIo& io, const std::string& toolIni, const std::string& snLog,
                                          uint32_t currentSn) {
  char text[16];
  // Numbers above 0x7FFFFFFF are written as negative: 4294967295 is stored as -1. The longest
  // result has 11 characters and fits.
  std::snprintf(text, sizeof text, "%d", int32_t(currentSn));
  std::vector<std::string> failed;
  // A failure on the first file does not stop the second from being written.
  for (const std::string* file : {&toolIni, &snLog})
    if (!io.WriteProfileValue("OPERATOR", "CurrentSN", text, *file)) failed.push_back(*file);
  return failed;
}

bool WriteDutCount(ISettingIo& io, const std::string& toolIni, const std::string& dutBoxText) {
  return io.WriteProfileValue("OPERATOR", "DUTs", dutBoxText.c_str(), toolIni);
}
int32_t DutBoxNumber(const std::string& dutBoxText) {
  const std::string value(IniFileSettingIo::ProfileValue(dutBoxText));
  // The empty case must be handled first, as the parse result is dereferenced without a test and
  // so has to hold a value.
  return value.empty() ? kDefaultDuts : *IniFileSettingIo::ParseProfileInt(value);
}
bool WriteSoundEnable(ISettingIo& io, const std::string& toolIni, bool on) {
  return io.WriteProfileValue("OPERATOR", "SOUND_ENABLE", on ? "1" : "0", toolIni);
}
bool WriteT1T2Function(ISettingIo& io, const std::string& toolIni, int32_t mode) {
  // Any mode other than 2 is stored as 1.
  return io.WriteProfileValue("OPERATOR", "T1/T2 Function", mode == 2 ? "2" : "1", toolIni);
}

HandlerAddress ReadHandlerAddress(ISettingIo& io, const std::string& path) {
  HandlerAddress h;
  std::vector<uint8_t> probe;
  // Reading a single byte serves as the existence test; without the file the defaults are returned
  // and no key is read.
  h.present = io.ReadFileRange(path, 0, 1, &probe);
  if (!h.present) return h;
  h.ip = CleanProfileText(io.ProfileString("Handler", "IP", kDefaultHandlerHost, path, 261));
  if (h.ip.empty()) h.ip = kDefaultHandlerHost;
  h.port = io.ProfileInt("Handler", "PORT", kDefaultHandlerPort, path);
  // Reads PORT a second time as text. Its default must stay in step with kDefaultHandlerPort.
  h.portText = io.ProfileString("Handler", "PORT", "7000", path, 32);
  return h;
}

int VerifyIniChecksum(ISettingIo& io, const std::string& path, const SettingMessageFn& show) {
  uint64_t size = 0;
  if (!io.FileSize(path, &size)) return 0;
  // Keeps the start from wrapping below zero: a 100-byte file is read from 68, a 20-byte one from
  // 0.
  const uint64_t tailStart = size > 32 ? size - 32 : 0;
  std::vector<uint8_t> tail;
  if (!io.ReadFileRange(path, tailStart, 32, &tail)) return 0;
  // The last argument is the file offset just past the bytes actually read.
  ChecksumTrailer t = FindChecksumTrailer(tail.data(), tail.size(), tailStart + tail.size());
  if (!t.found) return 1;
  uint16_t sum = 0;
  uint64_t left = t.coveredBytes;
  bool read = io.ForEachFileBlock(path, [&](const uint8_t* p, size_t n) {
    // left counts down across blocks, so bytes after the covered part add nothing. With 5000
    // covered bytes and blocks of 4096, the calls take 4096, then 904, then 0.
    size_t take = left < n ? size_t(left) : n;
    sum = AddByteSum(sum, p, take);
    left -= take;
  });
  if (!read) return 0;
  if (sum == t.stated) return 1;
  char text[64];
  std::snprintf(text, sizeof text, "Checksum should be 0x%04X, but find 0x%04X", unsigned(t.stated), unsigned(sum));
  // The callback may be empty; a mismatch returns 0 either way.
  if (show) show(text, MessageIcon::Plain);
  return 0;
}

std::string IniCrashedMessage(const std::string& path) {
  return "########## Error ###########\n\nINI File [" + path + "] is crashed\n\n###########################";
}

}  // namespace qel::settings

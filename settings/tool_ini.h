#pragma once
// The tool INI (KLN2.INI) and the side files beside it: what start-up reads,
// what the run writes back, and the checksum trailer of a setting INI.
// Everything goes through the profile functions so the other readers and
// writers of these files (handler links, setting records, counters) see one
// set of semantics.
#include <cstdint>
#include <string>
#include <vector>

#include "settings/setting_io.h"
#include "settings/setting_loader.h"

namespace qel::settings {

constexpr const char* kToolIniName = "KLN2.INI";
constexpr const char* kSnLogName = "sn.log";
constexpr const char* kHandlerIpPath = "c:\\HandlerIP.txt";
constexpr const char* kDefaultHandlerHost = "192.168.1.100";
constexpr int32_t kDefaultHandlerPort = 7000;
constexpr const char* kDefaultOperatorPassword = "3904172";

// "<start folder>\KLN2.INI".
std::string ToolIniPath(const std::string& startFolder);
// "<log folder>\sn.log".
std::string SnLogPath(const std::string& logDir);

// Start-up keys of the tool INI.
struct ToolIniStartup {
  int32_t settingMode = 0;       // [INI] Setting_Mode as written
  int32_t effectiveMode = 0;     // QEL_KLN2 reads 8 as 6
  int32_t fontSize = 12;         // [INI] FontSize, default by mode
  uint32_t color = 0x2010F0;     // [INI] Color
  int32_t enableMouseSelect = 0; // [INI] EnableMouseSelect
  std::string logDir = ".";      // [INI] Log_Path, trailing '\' removed unless after ':', taken
                                 // in the start folder when relative
  std::string tempFolder = "C:\\VD_TEMP";  // [INI] TempFolder
  int32_t logHandler = 0;        // [OPERATOR] LogHandler
  int32_t useSensorKit = 1;      // [ARCHAISM] UseSensorKit, 1 becomes 2 in mode 5
  int32_t regCleanCycle = 1;     // [ARCHAISM] RegCleanCycle
  int32_t enableVdtDatabaseCheck = 1;  // [VDT Database] EnableVDTDataBaseCheck
};
// startFolder: where a relative Log_Path is taken (empty: left relative).
// isLeadByte: the lead bytes of the ANSI code page, when it is a
// double-byte one.
ToolIniStartup ReadToolIniStartup(ISettingIo& io, const std::string& toolIni, ProgramVariant variant,
                                  const std::string& startFolder = std::string(),
                                  bool (*isLeadByte)(uint8_t) = nullptr);

// [INI] Path: the folder of the setting INI files. The RS232 link defaults
// to "." and the INI selection to "".
std::string ReadSettingFolder(ISettingIo& io, const std::string& toolIni, const char* def);

// Written at the end of a run: [OPERATOR] CurrentSN as "%d" into the tool
// INI and into "sn.log". Returns the files that did not take it (tool INI
// first); empty when both did.
[[nodiscard]] std::vector<std::string> SaveSerialNumber(ISettingIo& io, const std::string& toolIni,
                                                        const std::string& snLog, uint32_t currentSn);
// The other keys the dialogs write back.
bool WriteDutCount(ISettingIo& io, const std::string& toolIni, const std::string& dutBoxText);
// The number the DUT-count box's text stands for: the one the next start
// reads back from [OPERATOR] DUTs once the text is stored there, so that a
// run and the next start agree ("0x10" is 16, an empty box the key's
// default).
int32_t DutBoxNumber(const std::string& dutBoxText);
bool WriteSoundEnable(ISettingIo& io, const std::string& toolIni, bool on);
bool WriteT1T2Function(ISettingIo& io, const std::string& toolIni, int32_t mode);

// "c:\HandlerIP.txt": the TCP handler link is tried only when it exists.
struct HandlerAddress {
  bool present = false;
  std::string ip;
  int32_t port = kDefaultHandlerPort;
  std::string portText = "7000";  // PORT as written (the link checks its range)
};
HandlerAddress ReadHandlerAddress(ISettingIo& io, const std::string& path = kHandlerIpPath);

// 1 = valid or no trailer; 0 = mismatch (the checksum message is shown) or
// the file does not open (no message).
int VerifyIniChecksum(ISettingIo& io, const std::string& path, const SettingMessageFn& show);
// The start-up message for a 0 from VerifyIniChecksum.
std::string IniCrashedMessage(const std::string& path);

}  // namespace qel::settings

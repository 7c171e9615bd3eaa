#pragma once
// The registry cleaning over the real device installer (SetupAPI) and the
// registry under HKEY_LOCAL_MACHINE. Runs on the UI thread.
#include <windows.h>

#include <functional>
#include <string>

#include "plain/registry_clean.h"

namespace qel::plain {

class Win32RegistryCleanHost : public IRegistryCleanHost {
 public:
  // status: shows a text in the main dialog's status line and redraws it.
  explicit Win32RegistryCleanHost(std::function<void(const std::string&)> status);
  ~Win32RegistryCleanHost() override;
  Win32RegistryCleanHost(const Win32RegistryCleanHost&) = delete;
  Win32RegistryCleanHost& operator=(const Win32RegistryCleanHost&) = delete;

  void SetStatus(const std::string& text) override;
  void Pump() override;
  std::tm LocalNow() override;

  bool OpenDevices(const char* enumerator) override;
  ItemRead DeviceId(int index, std::string* id) override;
  bool DeviceService(int index, std::string* service) override;
  bool RemoveDevice(int index) override;
  void CloseDevices() override;

  bool OpenInterfaces(int classIndex) override;
  ItemRead InterfacePath(int index, std::string* path) override;
  bool RemoveInterface(int index) override;
  void CloseInterfaces() override;

  bool OpenClassKey(const std::string& path) override;
  ItemRead SubkeyName(int index, std::string* name) override;
  bool DeleteSubkeyTree(const std::string& name) override;
  void CloseClassKey() override;

 private:
  std::function<void(const std::string&)> status_;
  void* devices_ = nullptr;     // HDEVINFO
  void* interfaces_ = nullptr;  // HDEVINFO
  GUID interfaceClass_{};
  HKEY classKey_ = nullptr;
};

// The class GUID of a "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" text; false
// when the text is not one.
bool ParseGuidText(const char* text, GUID* out);

// RegCleanCycle from the tool INI (read at each call), LogRegClean as the
// settings hold it, the log in the log folder.
RegCleanConfig ReadRegCleanConfig(const std::string& toolIni, const std::string& logDir, int32_t logRegClean);

}  // namespace qel::plain

#pragma once
// Registry cleaning: after a run the station removes what USB mass-storage
// devices and the recognised vendors' devices left in Windows, present or
// absent: their device entries (CleanUsbRegistry), their device interfaces
// and the matching keys under the device-class branch (CleanUsbInterfaces).
//
// The walks, counters, log lines and decisions live here; the device
// installer and the registry are reached through IRegistryCleanHost, which
// plain/win32/registry_clean_win32.cpp implements over SetupAPI and the
// registry. No <windows.h>.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace qel::plain {

// The device-interface classes, in the order they are walked; the registry
// keys cleaned are one per class, under kDeviceClassesKey.
constexpr int kInterfaceClassCount = 5;
extern const char* const kInterfaceClassGuids[kInterfaceClassCount];  // "{53f56307-...}", lower case
constexpr const char* kDeviceClassesKey = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";
// "SYSTEM\CurrentControlSet\Control\DeviceClasses\{guid}" of class index.
std::string DeviceClassKeyPath(int classIndex);

// What reading one entry of a list gave.
enum class ItemRead {
  End,         // the index runs past the list
  Unreadable,  // the entry exists but its id, path or name cannot be read
  Read,
};

class IRegistryCleanHost {
 public:
  virtual ~IRegistryCleanHost() = default;

  // Status line of the main dialog, redrawn at once; the UI thread's pump.
  virtual void SetStatus(const std::string& text) = 0;
  virtual void Pump() = 0;
  virtual std::tm LocalNow() = 0;

  // Every device of one enumerator ("USBSTOR", "USB", ...), present or not.
  // False: the list cannot be built.
  virtual bool OpenDevices(const char* enumerator) = 0;
  virtual ItemRead DeviceId(int index, std::string* id) = 0;
  // SPDRP_SERVICE of the device; false when it has none or it cannot be read.
  virtual bool DeviceService(int index, std::string* service) = 0;
  // Removes the device; on success the list closes up over it.
  virtual bool RemoveDevice(int index) = 0;
  virtual void CloseDevices() = 0;

  // Every interface of one class (index into kInterfaceClassGuids), present or not.
  virtual bool OpenInterfaces(int classIndex) = 0;
  virtual ItemRead InterfacePath(int index, std::string* path) = 0;
  // Removes the interface; on success the list closes up over it.
  virtual bool RemoveInterface(int index) = 0;
  virtual void CloseInterfaces() = 0;

  // A key under HKEY_LOCAL_MACHINE opened with full access; false when it
  // cannot be (missing, too few rights).
  virtual bool OpenClassKey(const std::string& path) = 0;
  virtual ItemRead SubkeyName(int index, std::string* name) = 0;
  // Deletes the subkey with everything below it, depth first; false (and
  // the subkey stays) when some part of it cannot be deleted.
  virtual bool DeleteSubkeyTree(const std::string& name) = 0;
  virtual void CloseClassKey() = 0;
};

struct RegCleanConfig {
  int32_t cycle = 1;     // [ARCHAISM] RegCleanCycle, read at each call; 0 = never
  int32_t logLevel = 0;  // [OPERATOR] LogRegClean: 0 none, 1 removed items and totals, 2+ every item looked at
  std::string logPath;   // "<log folder>\RegClean.log"
};

// 1 when it cleaned, 0 when the run count is below the cycle (or the cycle is 0).
int CleanUsbRegistry(IRegistryCleanHost& host, const RegCleanConfig& config, uint32_t runCount);
// The number of interfaces and keys removed.
int CleanUsbInterfaces(IRegistryCleanHost& host, const RegCleanConfig& config);

// ---- the decisions, on their own
std::string UpperAscii(std::string_view s);
// Passes 2 and 4 (enumerators "USB" and "HID"): service "USBSTOR" (any case)
// or one of the recognised ids in the upper-cased id.
bool RemoveUsbOrHidDevice(const std::string& upperId, bool hasService, const std::string& service);
// Pass 3 ("STORAGE"): the id as read, not upper-cased.
bool RemoveStorageDevice(const std::string& idAsRead);
// An interface of class 0-3 (disk, partition, volume, USB device) or 4 (HID).
bool RemoveInterfaceOfClass(int classIndex, const std::string& upperPath);
// A subkey of a device-class key.
bool RemoveClassSubkey(const std::string& upperName);

// Timer 1000 of QEL_MP: whether the cleaning armed at Start may run now.
struct IdleCleaningState {
  uint32_t runState = 0;        // g_runState
  bool pending = false;         // armed by a Start without the TCP link's start flag
  int driveCount = 0;           // drives of the last scan
  int settingMode = 0;
  bool shownPortConnected = false;  // Setting_Mode 8: a shown slot's port holds a device
  bool busy = false;            // a worker still runs or a start is on its way
};
bool IdleCleaningDue(const IdleCleaningState& s);

}  // namespace qel::plain

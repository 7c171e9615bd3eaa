#include "plain/registry_clean.h"

#include <cstdio>

namespace qel::plain {

const char* const kInterfaceClassGuids[kInterfaceClassCount] = {
    "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",  // disk
    "{53f5630a-b6bf-11d0-94f2-00a0c91efb8b}",  // partition
    "{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}",  // volume
    "{a5dcbf10-6530-11d2-901f-00c04fb951ed}",  // USB device
    "{4d1e55b2-f16f-11cf-88cb-001111000030}",  // HID
};

namespace {

const char* const kVendorPatterns[] = {"VID_1E3D", "VID_0930", "VID_0951", "VID_0A16"};
const char* const kUsbHidIds[] = {"VID_0000&PID_0000", "VID_1E3D&PID_0005", "VID_0951", "VID_0A16", "VID_0930"};
const char* const kClassKeyNames[] = {"REMOVABLEMEDIA", "PROD_USB_MASS_STORAGE", "VID_1E3D&PID_0005", "VID_0930",
                                      "VID_0951",       "VID_0A16",              "USBSTOR",           "VID_0000"};

bool Contains(const std::string& s, const char* pattern) { return s.find(pattern) != std::string::npos; }

template <size_t N>
bool ContainsAny(const std::string& s, const char* const (&patterns)[N]) {
  for (const char* p : patterns)
    if (Contains(s, p)) return true;
  return false;
}

std::string Fmt(const char* format, int a, int b) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

// RegClean.log, opened for appending by each operation and closed at its
// end. A log that cannot be opened only means nothing is logged.
class CleanLog {
 public:
  CleanLog(const RegCleanConfig& c) : level_(c.logLevel) {
    if (level_ != 0 && !c.logPath.empty()) f_ = std::fopen(c.logPath.c_str(), "a+");
  }
  ~CleanLog() {
    if (f_) std::fclose(f_);
  }
  CleanLog(const CleanLog&) = delete;
  CleanLog& operator=(const CleanLog&) = delete;
  bool Open() const { return f_ != nullptr; }
  // Removed items and totals.
  void Item(const std::string& s) {
    if (f_) std::fwrite(s.data(), 1, s.size(), f_);
  }
  // Every item looked at (LogRegClean 2 and above).
  void Look(const std::string& s) {
    if (level_ > 1) Item(s);
  }

 private:
  int level_;
  std::FILE* f_ = nullptr;
};

// One pass of CleanUsbRegistry.
enum class PassRule { Always, UsbOrHid, Storage };
struct DevicePass {
  const char* enumerator;
  const char* status;   // (removed, seen)
  char itemLetter;
  bool indexInLook;     // pass 1 logs the list index too
  PassRule rule;
  bool upperInItem;     // the item line shows the upper-cased id
};
const DevicePass kPasses[] = {
    {"USBSTOR", "1 Reg. Cleaning ... %d/%d", 'A', true, PassRule::Always, false},
    {"USB", "2 Reg. Cleaning ... %d/%d", 'B', false, PassRule::UsbOrHid, true},
    {"STORAGE", "3 Reg. Cleaning ... %d/%d", 'C', false, PassRule::Storage, false},
    {"HID", "4 Reg. Cleaning ... %d/%d", 'H', false, PassRule::UsbOrHid, true},
};

// Removals of devices without a readable id that one list index may see in
// a row: such a device cannot be told from the one that closes up behind
// it, and a list that does not close up would offer it for ever.
constexpr int kIdlessRemovalsPerIndex = 64;

void RunPass(IRegistryCleanHost& host, CleanLog& log, const DevicePass& p, int* seen, int* removed) {
  if (!host.OpenDevices(p.enumerator)) return;
  std::string lastRemoved;
  int idlessRemovals = 0;
  int index = 0;
  for (;;) {
    std::string id;
    const ItemRead read = host.DeviceId(index, &id);
    if (read == ItemRead::End) break;
    // A list that did not close up over a removed device would show it at
    // this index for ever; it is gone, so the walk moves on.
    if (read == ItemRead::Read && !lastRemoved.empty() && id == lastRemoved) {
      lastRemoved.clear();
      idlessRemovals = 0;
      ++index;
      continue;
    }
    lastRemoved.clear();
    ++*seen;
    host.SetStatus(Fmt(p.status, *removed, *seen));
    host.Pump();
    // An id that cannot be read is never taken for another device's: it is
    // empty, so only the service can mark it, and it is left where the id
    // decides alone.
    if (read == ItemRead::Unreadable) id.clear();
    if (read == ItemRead::Read) {
      char head[48];
      if (p.indexInLook)
        std::snprintf(head, sizeof head, "\n\t%d-A%d-", *seen, index);
      else
        std::snprintf(head, sizeof head, "\n\t%d-", *seen);
      log.Look(head + id);
    }
    const std::string upper = UpperAscii(id);
    bool remove = false;
    switch (p.rule) {
      case PassRule::Always: remove = read == ItemRead::Read; break;
      case PassRule::Storage: remove = read == ItemRead::Read && RemoveStorageDevice(id); break;
      case PassRule::UsbOrHid: {
        std::string service;
        const bool hasService = host.DeviceService(index, &service);
        remove = RemoveUsbOrHidDevice(upper, hasService, service);
        break;
      }
    }
    if (remove) {
      char head[24];
      std::snprintf(head, sizeof head, "\n%c%d-", p.itemLetter, *removed);
      const std::string line = head + (p.upperInItem ? upper : id);
      if (host.RemoveDevice(index)) {
        log.Item(line);
        ++*removed;
        // The same index again: the list has closed up.
        if (read == ItemRead::Read) {
          lastRemoved = id;
          continue;
        }
        if (++idlessRemovals <= kIdlessRemovalsPerIndex) continue;
      }
    }
    idlessRemovals = 0;
    ++index;
  }
  host.CloseDevices();
}

}  // namespace

std::string DeviceClassKeyPath(int classIndex) {
  if (classIndex < 0 || classIndex >= kInterfaceClassCount) return {};
  return std::string(kDeviceClassesKey) + kInterfaceClassGuids[classIndex];
}

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

bool RemoveUsbOrHidDevice(const std::string& upperId, bool hasService, const std::string& service) {
  if (hasService && UpperAscii(service) == "USBSTOR") return true;
  return ContainsAny(upperId, kUsbHidIds);
}

bool RemoveStorageDevice(const std::string& idAsRead) { return Contains(idAsRead, "REMOVABLEMEDIA"); }

bool RemoveInterfaceOfClass(int classIndex, const std::string& upperPath) {
  if (classIndex >= 0 && classIndex <= 3) return Contains(upperPath, "REMOVABLEMEDIA") || Contains(upperPath, "USBSTOR");
  if (classIndex == 4) return ContainsAny(upperPath, kVendorPatterns);
  return false;
}

bool RemoveClassSubkey(const std::string& upperName) { return ContainsAny(upperName, kClassKeyNames); }

int CleanUsbRegistry(IRegistryCleanHost& host, const RegCleanConfig& config, uint32_t runCount) {
  // 1.
  if (config.cycle <= 0 || runCount < uint32_t(config.cycle)) return 0;
  // 2.
  host.SetStatus("Reg. Cleaning ...");
  // 3.
  CleanLog log(config);
  if (log.Open()) {
    const std::tm now = host.LocalNow();
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &now);
    log.Item(std::string("\n\n\n") + stamp);
  }
  // 4.
  int seen = 0, removed = 0;
  for (const DevicePass& p : kPasses) RunPass(host, log, p, &seen, &removed);
  // 5.
  log.Item("\n==> Total " + std::to_string(seen) + " Registration Items found");
  // 6.
  return 1;
}

int CleanUsbInterfaces(IRegistryCleanHost& host, const RegCleanConfig& config) {
  // 1, 2.
  CleanLog log(config);
  int removed = 0, seen = 0;
  // 3.
  for (int c = 0; c < kInterfaceClassCount; ++c) {
    if (!host.OpenInterfaces(c)) continue;
    std::string lastRemoved;
    int index = 0;
    for (;;) {
      std::string path;
      const ItemRead read = host.InterfacePath(index, &path);
      if (read == ItemRead::End) break;
      if (read == ItemRead::Read && !lastRemoved.empty() && path == lastRemoved) {
        lastRemoved.clear();
        ++index;
        continue;
      }
      lastRemoved.clear();
      bool again = false;
      if (read == ItemRead::Read) {
        char head[32];
        std::snprintf(head, sizeof head, "\n\tD%d-%d-", c, seen);
        log.Look(head + path);
        const std::string upper = UpperAscii(path);
        if (RemoveInterfaceOfClass(c, upper) && host.RemoveInterface(index)) {
          ++removed;
          log.Item("\nD" + std::to_string(removed) + "-" + upper);
          lastRemoved = path;
          again = true;
        }
      }
      ++seen;
      host.SetStatus(Fmt("5 INT Clean...%d/%d", removed, seen));
      host.Pump();
      if (!again) ++index;
    }
    host.CloseInterfaces();
  }
  // 4.
  log.Item("\n==> Total " + std::to_string(seen) + " Interface Items found");
  // 5.
  int keys = 0;
  for (int c = 0; c < kInterfaceClassCount; ++c) {
    if (!host.OpenClassKey(DeviceClassKeyPath(c))) continue;
    int index = 0;
    for (;;) {
      std::string name;
      const ItemRead read = host.SubkeyName(index, &name);
      if (read == ItemRead::End) break;
      ++keys;
      host.SetStatus(Fmt("6 Reg Delete...%d/%d", removed, keys));
      host.Pump();
      // A name that cannot be read cannot be deleted by name either.
      if (read != ItemRead::Read) {
        ++index;
        continue;
      }
      log.Look("\n\tE" + std::to_string(keys) + "-" + name);
      const std::string upper = UpperAscii(name);
      if (RemoveClassSubkey(upper) && host.DeleteSubkeyTree(name)) {
        ++removed;
        log.Item("\nE" + std::to_string(removed) + "-" + upper);
        continue;  // the same index again
      }
      ++index;
    }
    host.CloseClassKey();
  }
  // 6.
  log.Item("\n==> Total " + std::to_string(keys) + " [DeviceClasses] Items found");
  // 7.
  return removed;
}

bool IdleCleaningDue(const IdleCleaningState& s) {
  if (s.runState != 0 || s.busy || !s.pending || s.driveCount != 0) return false;
  if (s.settingMode == 8 && s.shownPortConnected) return false;
  return true;
}

}  // namespace qel::plain

#include "plain/win32/registry_clean_win32.h"

#include <setupapi.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "app/win32/dialog.h"
#include "drive/wall_clock.h"

namespace qel::plain {
namespace {

constexpr DWORD kIdChars = 260;       // instance ids and key names
constexpr DWORD kMaxDetailBytes = 4096;  // a device path longer than this is not one we clean

HDEVINFO Set(void* p) { return static_cast<HDEVINFO>(p); }
bool Valid(void* p) { return p != nullptr && p != INVALID_HANDLE_VALUE; }

bool HexField(const char* p, int digits, unsigned long* out) {
  char buf[9] = {};
  for (int i = 0; i < digits; ++i) {
    const char c = p[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    buf[i] = c;
  }
  *out = std::strtoul(buf, nullptr, 16);
  return true;
}

// Deletes name below parent with everything below it, depth first: the
// first child goes until none is left; a child that cannot be deleted ends
// the deletion with its error and the key stays.
LONG DeleteTree(HKEY parent, const char* name) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(parent, name, 0, KEY_READ | KEY_WRITE, &key);
  if (rc != ERROR_SUCCESS) return rc;
  for (;;) {
    char child[kIdChars + 1];
    DWORD len = sizeof child;
    rc = RegEnumKeyExA(key, 0, child, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_SUCCESS) rc = DeleteTree(key, child);
    if (rc != ERROR_SUCCESS) {
      RegCloseKey(key);
      return rc;
    }
  }
  RegCloseKey(key);
  return RegDeleteKeyA(parent, name);
}

}  // namespace

bool ParseGuidText(const char* t, GUID* out) {
  if (!t || std::strlen(t) != 38 || t[0] != '{' || t[37] != '}' || t[9] != '-' || t[14] != '-' || t[19] != '-' ||
      t[24] != '-')
    return false;
  unsigned long v = 0;
  GUID g{};
  if (!HexField(t + 1, 8, &v)) return false;
  g.Data1 = v;
  if (!HexField(t + 10, 4, &v)) return false;
  g.Data2 = static_cast<unsigned short>(v);
  if (!HexField(t + 15, 4, &v)) return false;
  g.Data3 = static_cast<unsigned short>(v);
  static const int kByteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!HexField(t + kByteAt[i], 2, &v)) return false;
    g.Data4[i] = static_cast<unsigned char>(v);
  }
  *out = g;
  return true;
}

RegCleanConfig ReadRegCleanConfig(const std::string& toolIni, const std::string& logDir, int32_t logRegClean) {
  RegCleanConfig c;
  c.cycle = static_cast<int32_t>(GetPrivateProfileIntA("ARCHAISM", "RegCleanCycle", 1, toolIni.c_str()));
  c.logLevel = logRegClean;
  c.logPath = logDir + "\\RegClean.log";
  return c;
}

Win32RegistryCleanHost::Win32RegistryCleanHost(std::function<void(const std::string&)> status)
    : status_(std::move(status)) {}

Win32RegistryCleanHost::~Win32RegistryCleanHost() {
  CloseDevices();
  CloseInterfaces();
  CloseClassKey();
}

void Win32RegistryCleanHost::SetStatus(const std::string& text) {
  if (status_) status_(text);
}

void Win32RegistryCleanHost::Pump() { Win32PumpMessages(); }

std::tm Win32RegistryCleanHost::LocalNow() { return qel::LocalTimeNow(); }

bool Win32RegistryCleanHost::OpenDevices(const char* enumerator) {
  CloseDevices();
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, enumerator, nullptr, DIGCF_ALLCLASSES);
  if (set == INVALID_HANDLE_VALUE) return false;
  devices_ = set;
  return true;
}

ItemRead Win32RegistryCleanHost::DeviceId(int index, std::string* id) {
  if (!Valid(devices_) || index < 0) return ItemRead::End;
  SP_DEVINFO_DATA d{};
  d.cbSize = sizeof d;
  if (!SetupDiEnumDeviceInfo(Set(devices_), DWORD(index), &d)) return ItemRead::End;
  char buf[kIdChars + 1] = {};
  if (!SetupDiGetDeviceInstanceIdA(Set(devices_), &d, buf, kIdChars, nullptr)) return ItemRead::Unreadable;
  buf[kIdChars] = '\0';
  *id = buf;
  return ItemRead::Read;
}

bool Win32RegistryCleanHost::DeviceService(int index, std::string* service) {
  service->clear();
  SP_DEVINFO_DATA d{};
  d.cbSize = sizeof d;
  if (!Valid(devices_) || !SetupDiEnumDeviceInfo(Set(devices_), DWORD(index), &d)) return false;
  BYTE buf[kIdChars + 1] = {};
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyA(Set(devices_), &d, SPDRP_SERVICE, &type, buf, kIdChars, nullptr))
    return false;
  buf[kIdChars] = 0;
  *service = reinterpret_cast<const char*>(buf);
  return !service->empty();
}

bool Win32RegistryCleanHost::RemoveDevice(int index) {
  SP_DEVINFO_DATA d{};
  d.cbSize = sizeof d;
  if (!Valid(devices_) || !SetupDiEnumDeviceInfo(Set(devices_), DWORD(index), &d)) return false;
  return SetupDiRemoveDevice(Set(devices_), &d) != FALSE;
}

void Win32RegistryCleanHost::CloseDevices() {
  if (Valid(devices_)) SetupDiDestroyDeviceInfoList(Set(devices_));
  devices_ = nullptr;
}

bool Win32RegistryCleanHost::OpenInterfaces(int classIndex) {
  CloseInterfaces();
  if (classIndex < 0 || classIndex >= kInterfaceClassCount) return false;
  if (!ParseGuidText(kInterfaceClassGuids[classIndex], &interfaceClass_)) return false;
  HDEVINFO set = SetupDiGetClassDevsA(&interfaceClass_, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return false;
  interfaces_ = set;
  return true;
}

ItemRead Win32RegistryCleanHost::InterfacePath(int index, std::string* path) {
  if (!Valid(interfaces_) || index < 0) return ItemRead::End;
  SP_DEVICE_INTERFACE_DATA ifd{};
  ifd.cbSize = sizeof ifd;
  if (!SetupDiEnumDeviceInterfaces(Set(interfaces_), nullptr, &interfaceClass_, DWORD(index), &ifd))
    return ItemRead::End;
  // The detail record is sized by a first query; a size out of all
  // proportion is no path of ours.
  DWORD need = 0;
  SetupDiGetDeviceInterfaceDetailA(Set(interfaces_), &ifd, nullptr, 0, &need, nullptr);
  if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || need > kMaxDetailBytes) return ItemRead::Unreadable;
  std::vector<DWORD> storage(need / sizeof(DWORD) + 2, 0);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  if (!SetupDiGetDeviceInterfaceDetailA(Set(interfaces_), &ifd, detail, need, nullptr, nullptr))
    return ItemRead::Unreadable;
  const char* p = detail->DevicePath;
  const size_t room = storage.size() * sizeof(DWORD) - size_t(p - reinterpret_cast<const char*>(storage.data()));
  *path = std::string(p, strnlen(p, room));
  return ItemRead::Read;
}

bool Win32RegistryCleanHost::RemoveInterface(int index) {
  SP_DEVICE_INTERFACE_DATA ifd{};
  ifd.cbSize = sizeof ifd;
  if (!Valid(interfaces_) || !SetupDiEnumDeviceInterfaces(Set(interfaces_), nullptr, &interfaceClass_, DWORD(index), &ifd))
    return false;
  return SetupDiRemoveDeviceInterface(Set(interfaces_), &ifd) != FALSE;
}

void Win32RegistryCleanHost::CloseInterfaces() {
  if (Valid(interfaces_)) SetupDiDestroyDeviceInfoList(Set(interfaces_));
  interfaces_ = nullptr;
}

bool Win32RegistryCleanHost::OpenClassKey(const std::string& path) {
  CloseClassKey();
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return false;
  classKey_ = key;
  return true;
}

ItemRead Win32RegistryCleanHost::SubkeyName(int index, std::string* name) {
  if (!classKey_ || index < 0) return ItemRead::End;
  char buf[kIdChars + 1] = {};
  DWORD len = sizeof buf;
  const LONG rc = RegEnumKeyExA(classKey_, DWORD(index), buf, &len, nullptr, nullptr, nullptr, nullptr);
  if (rc == ERROR_MORE_DATA) return ItemRead::Unreadable;
  if (rc != ERROR_SUCCESS) return ItemRead::End;
  *name = std::string(buf, strnlen(buf, sizeof buf));
  return ItemRead::Read;
}

bool Win32RegistryCleanHost::DeleteSubkeyTree(const std::string& name) {
  return classKey_ && DeleteTree(classKey_, name.c_str()) == ERROR_SUCCESS;
}

void Win32RegistryCleanHost::CloseClassKey() {
  if (classKey_) RegCloseKey(classKey_);
  classKey_ = nullptr;
}

}  // namespace qel::plain

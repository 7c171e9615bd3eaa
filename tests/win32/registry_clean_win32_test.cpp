// The registry cleaning against the registry and device installer of the
// Wine prefix the test runs in: devices, interfaces and device-class keys of
// our own making are created, cleaned, and looked for afterwards.
#include <windows.h>
#include <setupapi.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plain/registry_clean.h"
#include "plain/win32/registry_clean_win32.h"

namespace {

using namespace qel::plain;

// Runs the registry cleaning on real devices, device interfaces and device-class keys made for the
// purpose, then looks up what is gone and what is left. The helpers create and look up these items
// through SetupDi and registry calls, and the large test uses them in a fixed order: remove
// leftovers, create, clean devices, clean interfaces, check, clean again, remove the rest. The
// items live in the machine's registry, not in the process, so they outlast a test that stops
// early. Two smaller tests cover the parsing of GUID texts and the reading of the cleaning
// settings.
const GUID kDiskDriveClass = {0x4d36e967, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// EXPECT is used because ASSERT cannot stand in a function that returns a value; a text that does
// not parse fails the test but lets it run on.
GUID Guid(int classIndex) {
  GUID g{};
  EXPECT_TRUE(ParseGuidText(kInterfaceClassGuids[classIndex], &g));
  return g;
}

// Opening the id in an empty set succeeds only for a device the registry knows. Destroying the set
// afterwards frees the list, not the device.
bool DeviceExists(const char* instanceId) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  SP_DEVINFO_DATA d{};
  d.cbSize = sizeof d;
  const bool found = SetupDiOpenDeviceInfoA(set, instanceId, nullptr, 0, &d) != FALSE;
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

// Leftovers of an earlier run of this test in the same prefix go first.
void RemoveIfPresent(const char* instanceId) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  SP_DEVINFO_DATA d{};
  d.cbSize = sizeof d;
  if (SetupDiOpenDeviceInfoA(set, instanceId, nullptr, 0, &d)) SetupDiRemoveDevice(set, &d);
  SetupDiDestroyDeviceInfoList(set);
}

// A device of the given instance id, registered; with an interface of
// interfaceClass (-1: none), whose path ends in reference when that is set,
// and, when service is set, that service.
bool MakeDevice(const char* instanceId, int interfaceClass, const char* service, const char* reference = nullptr) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(&kDiskDriveClass, nullptr);
  if (set == INVALID_HANDLE_VALUE) return false;
  SP_DEVINFO_DATA d{};
  d.cbSize = sizeof d;
  // Creation alone puts the device only in this set; registering it is what makes it last after
  // the set is destroyed. The id is taken as given, so creation fails if the device is already
  // there, which is why the test calls RemoveIfPresent first.
  bool ok = SetupDiCreateDeviceInfoA(set, instanceId, &kDiskDriveClass, nullptr, nullptr, 0, &d) &&
            SetupDiRegisterDeviceInfo(set, &d, 0, nullptr, nullptr, nullptr);
  // A string property is stored with its terminating zero, hence the + 1.
  if (ok && service)
    ok = SetupDiSetDeviceRegistryPropertyA(set, &d, SPDRP_SERVICE, reinterpret_cast<const BYTE*>(service),
                                           DWORD(strlen(service) + 1));
  if (ok && interfaceClass >= 0) {
    const GUID g = Guid(interfaceClass);
    SP_DEVICE_INTERFACE_DATA ifd{};
    ifd.cbSize = sizeof ifd;
    ok = SetupDiCreateDeviceInterfaceA(set, &d, &g, reference, 0, &ifd);
  }
  SetupDiDestroyDeviceInfoList(set);
  return ok;
}

std::vector<std::string> InterfacePaths(int classIndex) {
  std::vector<std::string> out;
  const GUID g = Guid(classIndex);
  // DIGCF_PRESENT is left out on purpose: the test devices have no hardware behind them, and their
  // interfaces would not be listed as present.
  HDEVINFO set = SetupDiGetClassDevsA(&g, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return out;
  SP_DEVICE_INTERFACE_DATA ifd{};
  ifd.cbSize = sizeof ifd;
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &g, i, &ifd); ++i) {
    char buf[1024] = {};
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf);
    // cbSize takes the size of the fixed structure, not of the buffer; the call fails otherwise.
    // The buffer's size goes in as an argument, and a path too long for it is left out of the
    // result.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (SetupDiGetDeviceInterfaceDetailA(set, &ifd, detail, sizeof buf, nullptr, nullptr)) out.push_back(detail->DevicePath);
  }
  SetupDiDestroyDeviceInfoList(set);
  return out;
}

// Only the path is passed through UpperAscii, so sub must be given in capitals.
bool HasPathWith(const std::vector<std::string>& paths, const char* sub) {
  for (const std::string& p : paths)
    if (UpperAscii(p).find(sub) != std::string::npos) return true;
  return false;
}

std::string ClassKeyPath(int classIndex, const char* sub) {
  return DeviceClassKeyPath(classIndex) + "\\" + sub;
}

// Missing parent keys are created on the way, so making rawGoes + "\\#" also makes rawGoes. An
// existing key is simply opened, which lets a repeated run pass.
bool MakeKey(const std::string& path) {
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const char v[] = "qel";
  RegSetValueExA(k, "SymbolicLink", 0, REG_SZ, reinterpret_cast<const BYTE*>(v), sizeof v);
  RegCloseKey(k);
  return true;
}

// Any failure to open counts as absent, a refused access too.
bool KeyExists(const std::string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

std::string TempLogPath() {
  char dir[MAX_PATH] = {};
  GetTempPathA(sizeof dir, dir);
  std::string p = std::string(dir) + "QEL_RegClean_test.log";
  // An old log would let the searches in the new one succeed on stale lines.
  DeleteFileA(p.c_str());
  return p;
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(RegistryCleanWin32, GuidTexts) {
  GUID g{};
  ASSERT_TRUE(ParseGuidText("{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", &g));
  EXPECT_EQ(g.Data1, 0x53f56307u);
  EXPECT_EQ(g.Data2, 0xb6bf);
  EXPECT_EQ(g.Data3, 0x11d0);
  EXPECT_EQ(g.Data4[0], 0x94);
  EXPECT_EQ(g.Data4[7], 0x8b);
  // Each text breaks the form in one way: empty, no braces, a last digit that is not hexadecimal,
  // a plus for a hyphen, no closing brace.
  for (const char* bad : {"", "53f56307-b6bf-11d0-94f2-00a0c91efb8b", "{53f56307-b6bf-11d0-94f2-00a0c91efb8x}",
                          "{53f56307+b6bf-11d0-94f2-00a0c91efb8b}", "{53f56307-b6bf-11d0-94f2-00a0c91efb8b"})
    EXPECT_FALSE(ParseGuidText(bad, &g)) << bad;
}

// Devices of every pass, interfaces of three classes and raw device-class
// keys (one with subkeys of its own) are made in the prefix; the cleaning
// must take exactly the ones its rules name and leave the rest.
TEST(RegistryCleanWin32, CleansWhatItNamesAndLeavesTheRest) {
  struct Dev {
    const char* id;
    int interfaceClass;
    const char* service;
    // Whether CleanUsbRegistry must remove the device; the check after the first cleaning expects
    // DeviceExists to be the opposite.
    bool goes;
  };
  const Dev devs[] = {
      {"USBSTOR\\DISK&VEN_QELT&PROD_STALE&REV_1.00\\QEL0001&0", 0, nullptr, true},
      {"USB\\VID_13FE&PID_1E00\\QELT0002", 3, "USBSTOR", true},
      {"USB\\VID_0951&PID_1643\\QELT0003", 3, nullptr, true},
      {"USB\\VID_1234&PID_5678\\QELKEEP1", 3, nullptr, false},
      {"STORAGE\\REMOVABLEMEDIA\\QELT0004", 2, nullptr, true},
      {"STORAGE\\VOLUME\\QELKEEP2", 2, nullptr, false},
      {"HID\\VID_1E3D&PID_0005\\QELT0005", 4, nullptr, true},
      {"HID\\VID_04F2&PID_0112\\QELKEEP3", 4, nullptr, false},
      {"ROOT\\QELKEEP\\0000", 0, nullptr, false},
  };
  const char* const ifaceDevs[] = {"ROOT\\QELIFACE\\0000", "ROOT\\QELIFACE\\0001", "ROOT\\QELIFACE\\0002"};
  for (const Dev& d : devs) RemoveIfPresent(d.id);
  for (const char* id : ifaceDevs) RemoveIfPresent(id);
  for (const Dev& d : devs) ASSERT_TRUE(MakeDevice(d.id, d.interfaceClass, d.service)) << d.id << " " << GetLastError();
  for (const Dev& d : devs) ASSERT_TRUE(DeviceExists(d.id)) << d.id;
  ASSERT_TRUE(HasPathWith(InterfacePaths(0), "USBSTOR#DISK&VEN_QELT"));
  // Interfaces whose devices no pass removes: the interface walk alone must
  // take them, by the reference string at the end of their paths.
  ASSERT_TRUE(MakeDevice("ROOT\\QELIFACE\\0000", 0, nullptr, "qel_usbstor_ref"));
  ASSERT_TRUE(MakeDevice("ROOT\\QELIFACE\\0001", 4, nullptr, "vid_0951_ref"));
  ASSERT_TRUE(MakeDevice("ROOT\\QELIFACE\\0002", 3, nullptr, "vid_0951_ref"));
  ASSERT_TRUE(HasPathWith(InterfacePaths(0), "QEL_USBSTOR_REF"));
  ASSERT_TRUE(HasPathWith(InterfacePaths(4), "VID_0951_REF"));

  // These keys are written straight into the registry, with no device behind them, so only the
  // walk over the class keys can find them. rawGoes gets nested subkeys because RegDeleteKey
  // refuses a key that still has any: the cleaning has to work from the bottom up.
  const std::string rawGoes = ClassKeyPath(0, "##?#USBSTOR#Disk&Ven_QELRAW#1&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  const std::string rawKeeps = ClassKeyPath(0, "##?#IDE#DiskQELKEEP#5&1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  const std::string rawVid = ClassKeyPath(3, "##?#USB#Vid_0000&Pid_0000#QELRAW#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
  ASSERT_TRUE(MakeKey(rawGoes + "\\#"));
  ASSERT_TRUE(MakeKey(rawGoes + "\\#\\Control"));
  ASSERT_TRUE(MakeKey(rawGoes + "\\#\\Device Parameters"));
  ASSERT_TRUE(MakeKey(rawKeeps + "\\#"));
  ASSERT_TRUE(MakeKey(rawVid));

  RegCleanConfig config;
  config.cycle = 1;
  config.logLevel = 1;
  config.logPath = TempLogPath();
  std::vector<std::string> status;
  // The callback holds status by reference, so status is declared first and outlives the host.
  Win32RegistryCleanHost host([&](const std::string& s) { status.push_back(s); });
  ASSERT_EQ(CleanUsbRegistry(host, config, 1), 1);
  for (const Dev& d : devs) EXPECT_EQ(DeviceExists(d.id), !d.goes) << d.id;
  const int removed = CleanUsbInterfaces(host, config);
  // The two interfaces and the two raw keys at least (the keys of the
  // removed interfaces may be counted as well).
  EXPECT_GE(removed, 4);
  EXPECT_FALSE(HasPathWith(InterfacePaths(0), "QEL_USBSTOR_REF"));
  EXPECT_FALSE(HasPathWith(InterfacePaths(4), "VID_0951_REF"));
  EXPECT_TRUE(HasPathWith(InterfacePaths(3), "VID_0951_REF")) << "class 3 is not cleaned by vendor";
  // Taking an interface away must leave the device that carried it.
  for (const char* id : {"ROOT\\QELIFACE\\0000", "ROOT\\QELIFACE\\0001", "ROOT\\QELIFACE\\0002"})
    EXPECT_TRUE(DeviceExists(id)) << id;

  EXPECT_FALSE(KeyExists(rawGoes));
  EXPECT_TRUE(KeyExists(rawKeeps + "\\#"));
  EXPECT_FALSE(KeyExists(rawVid));
  EXPECT_FALSE(HasPathWith(InterfacePaths(0), "USBSTOR#DISK&VEN_QELT"));
  EXPECT_TRUE(HasPathWith(InterfacePaths(0), "ROOT#QELKEEP"));
  EXPECT_TRUE(HasPathWith(InterfacePaths(4), "VID_04F2&PID_0112"));
  EXPECT_FALSE(HasPathWith(InterfacePaths(4), "VID_1E3D&PID_0005"));

  const std::string log = ReadText(config.logPath);
  EXPECT_NE(log.find("USBSTOR\\DISK&VEN_QELT&PROD_STALE&REV_1.00\\QEL0001&0"), std::string::npos) << log;
  EXPECT_NE(log.find("B"), std::string::npos);
  EXPECT_NE(log.find("==> Total"), std::string::npos);
  EXPECT_NE(log.find("[DeviceClasses] Items found"), std::string::npos);
  // The four kept devices and the kept raw key all have QELKEEP in their names, so one search
  // covers them.
  EXPECT_EQ(log.find("QELKEEP"), std::string::npos) << "a kept item is logged only at LogRegClean 2";
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.front(), "Reg. Cleaning ...");

  // Nothing of ours is left for a second cleaning.
  config.logLevel = 0;
  // The result is 1 again although the devices went in the first cleaning, so it is no count of
  // removed devices. CleanUsbInterfaces does count, and must now find nothing.
  EXPECT_EQ(CleanUsbRegistry(host, config, 1), 1);
  EXPECT_EQ(CleanUsbInterfaces(host, config), 0);
  for (const char* keep : {"USB\\VID_1234&PID_5678\\QELKEEP1", "STORAGE\\VOLUME\\QELKEEP2", "HID\\VID_04F2&PID_0112\\QELKEEP3",
                           "ROOT\\QELKEEP\\0000"})
    EXPECT_TRUE(DeviceExists(keep)) << keep;
  for (const Dev& d : devs) RemoveIfPresent(d.id);
  for (const char* id : ifaceDevs) RemoveIfPresent(id);
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, DeviceClassKeyPath(0).c_str(), 0, KEY_ALL_ACCESS, &k) == ERROR_SUCCESS) {
    // The subkey goes first, since a key with subkeys cannot be deleted this way. The size of the
    // class path plus 1 skips that path and its backslash, leaving the name relative to the opened
    // key.
    RegDeleteKeyA(k, (rawKeeps.substr(DeviceClassKeyPath(0).size() + 1) + "\\#").c_str());
    RegDeleteKeyA(k, rawKeeps.substr(DeviceClassKeyPath(0).size() + 1).c_str());
    RegCloseKey(k);
  }
}

TEST(RegistryCleanWin32, CycleFromTheToolIni) {
  char dir[MAX_PATH] = {};
  GetTempPathA(sizeof dir, dir);
  // GetTempPathA ends its result with a backslash, so the name is simply appended. The full path
  // matters: the profile functions look for a bare file name in the Windows directory.
  const std::string ini = std::string(dir) + "QEL_regclean_tool.ini";
  WritePrivateProfileStringA("ARCHAISM", "RegCleanCycle", "3", ini.c_str());
  RegCleanConfig c = ReadRegCleanConfig(ini, "C:\\logs", 2);
  EXPECT_EQ(c.cycle, 3);
  EXPECT_EQ(c.logLevel, 2);
  EXPECT_EQ(c.logPath, "C:\\logs\\RegClean.log");
  DeleteFileA(ini.c_str());
  c = ReadRegCleanConfig(ini, ".", 0);
  EXPECT_EQ(c.cycle, 1);  // the default when the key is absent
}

}  // namespace

/*
 * Checks the USB registry cleaning against in-memory lists of devices, interfaces and class keys;
 * only the log is a real file, in a temporary folder. A test fills a FakeHost and passes it with a
 * RegCleanConfig to CleanUsbRegistry, which walks the device lists, and to CleanUsbInterfaces,
 * which walks interfaces and then class keys. The host records what was removed, and the tests
 * compare those records, what is left in the lists, the status lines and the log text. Both calls
 * add to the same log, so their order shows in the expected text. The tests at the end call the
 * matching rules directly, without a host.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "plain/registry_clean.h"

namespace {

namespace fs = std::filesystem;
using namespace qel::plain;

// A device installer and registry of our own: lists that close up over a
// removed entry (or, with keepRemoved, do not), entries whose id cannot be
// read, removals that fail.
struct FakeDevice {
  // Not explicit, and with defaults after the id, so that the tests can write a list entry as
  // {"id"} or {"id", "service", unreadable, removeFails}.
  FakeDevice(const char* i, const char* s = "", bool u = false, bool f = false)
      : id(i), service(s), unreadable(u), removeFails(f) {}
  // For an interface entry this holds the path instead.
  std::string id;
  std::string service;  // empty: none
  // The entry exists and counts as seen, but reading its id gives Unreadable.
  bool unreadable = false;
  bool removeFails = false;
};
// Same brace form as FakeDevice: {"name"} is a key that can be deleted, {"name", true} one whose
// deletion fails.
struct FakeKey {
  FakeKey(const char* n, bool f = false) : name(n), deleteFails(f) {}
  std::string name;
  bool deleteFails = false;
};

// Stands in for the system behind IRegistryCleanHost. One device or interface list and one class
// key can be open at a time; the index calls work on whatever was opened last, so they are valid
// only between a successful Open and its Close.
class FakeHost : public IRegistryCleanHost {
 public:
  std::map<std::string, std::vector<FakeDevice>> devices;  // by enumerator
  // The array index is the interface class number, the same number that DeviceClassKeyPath takes.
  std::vector<FakeDevice> interfaces[kInterfaceClassCount];  // id = path
  std::map<std::string, std::vector<FakeKey>> keys;          // by key path
  // When true, a removal is recorded and reported as done but the entry stays at its index, so a
  // loop that waits for the list to shrink would not end. Class keys are not affected.
  bool keepRemoved = false;
  std::vector<std::string> status;
  // In order of removal and spelled as the host holds them, while the log may show the same id in
  // upper case.
  std::vector<std::string> removedDevices, removedInterfaces, deletedKeys;
  int pumps = 0;

  void SetStatus(const std::string& t) override { status.push_back(t); }
  void Pump() override { ++pumps; }
  // A fixed clock, so that the log's stamp can be compared as text: year 1900 + 126 and month 11
  // counted from 0 give 2026-12-12 21:30:05.
  std::tm LocalNow() override {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 12;
    t.tm_hour = 21;
    t.tm_min = 30;
    t.tm_sec = 5;
    return t;
  }

  // An enumerator without an entry in the map fails to open and leaves list_ as it was, so nothing
  // may be read after a false.
  bool OpenDevices(const char* e) override {
    auto it = devices.find(e);
    if (it == devices.end()) return false;
    list_ = &it->second;
    return true;
  }
  ItemRead DeviceId(int i, std::string* id) override { return Read(*list_, i, id); }
  // Works for an unreadable entry too, which is how a device without an id can still be matched.
  // The index is not checked here: it must be one that DeviceId did not answer with End.
  bool DeviceService(int i, std::string* s) override {
    *s = (*list_)[size_t(i)].service;
    return !s->empty();
  }
  bool RemoveDevice(int i) override { return Remove(*list_, i, &removedDevices); }
  void CloseDevices() override { list_ = nullptr; }

  // Unlike a device list, a class with no interfaces still opens; its first read gives End.
  bool OpenInterfaces(int c) override {
    list_ = &interfaces[c];
    return true;
  }
  ItemRead InterfacePath(int i, std::string* p) override { return Read(*list_, i, p); }
  bool RemoveInterface(int i) override { return Remove(*list_, i, &removedInterfaces); }
  void CloseInterfaces() override { list_ = nullptr; }

  bool OpenClassKey(const std::string& path) override {
    auto it = keys.find(path);
    if (it == keys.end()) return false;
    key_ = &it->second;
    return true;
  }
  ItemRead SubkeyName(int i, std::string* name) override {
    if (size_t(i) >= key_->size()) return ItemRead::End;
    *name = (*key_)[size_t(i)].name;
    return ItemRead::Read;
  }
  // Takes a name, not an index. A deleted key closes up the list, so the next key moves to the
  // index just read; a key that refuses stays in place and is not recorded.
  bool DeleteSubkeyTree(const std::string& name) override {
    for (auto it = key_->begin(); it != key_->end(); ++it) {
      if (it->name != name) continue;
      if (it->deleteFails) return false;
      deletedKeys.push_back(name);
      key_->erase(it);
      return true;
    }
    return false;
  }
  void CloseClassKey() override { key_ = nullptr; }

 private:
  // The range is tested first, so End means past the last entry, while Unreadable means that an
  // entry is there and later ones may follow. In both cases the output string is left untouched.
  static ItemRead Read(const std::vector<FakeDevice>& l, int i, std::string* out) {
    if (size_t(i) >= l.size()) return ItemRead::End;
    if (l[size_t(i)].unreadable) return ItemRead::Unreadable;
    *out = l[size_t(i)].id;
    return ItemRead::Read;
  }
  bool Remove(std::vector<FakeDevice>& l, int i, std::vector<std::string>* done) {
    FakeDevice& d = l[size_t(i)];
    if (d.removeFails) return false;
    // Recorded before the erase, because d refers into the list and would no longer name the
    // removed entry afterwards.
    done->push_back(d.id);
    if (!keepRemoved) l.erase(l.begin() + i);
    return true;
  }
  std::vector<FakeDevice>* list_ = nullptr;
  std::vector<FakeKey>* key_ = nullptr;
};

// Drops carriage returns so that the expected texts need only "\n". A file that is not there reads
// as an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  std::erase(s, '\r');
  return s;
}

class RegistryClean : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's address keeps the folder names of fixtures alive at the same time apart. An
    // address can come back in a later run, hence the remove_all before the folder is made.
    dir_ = fs::temp_directory_path() / ("qel_regclean_" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_.logPath = (dir_ / "RegClean.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Log() const { return ReadFile(config_.logPath); }

  // Two stale USB storage entries, the USB side of drives (one by service,
  // one by vendor id), a foreign USB mouse, a removable-media volume, a
  // fixed disk, a recognised HID device and a foreign keyboard.
  void Populate(FakeHost& h) {
    // Other tests depend on these totals: 9 devices of which 6 match (2 USBSTOR, 2 USB, 1 STORAGE,
    // 1 HID), 5 interfaces of which 3 match, and 3 class keys of which 2 match. An entry added
    // here changes the expected counts, status lines and logs below.
    h.devices["USBSTOR"] = {{"USBSTOR\\DISK&VEN_QEL&PROD_A\\0001"}, {"USBSTOR\\DISK&VEN_QEL&PROD_B\\0002"}};
    h.devices["USB"] = {{"USB\\VID_046D&PID_C077\\5&1", ""},
                        {"USB\\VID_13FE&PID_1E00\\QEL01", "USBSTOR"},
                        {"usb\\vid_0951&pid_1643\\abc", ""}};
    h.devices["STORAGE"] = {{"STORAGE\\VOLUME\\1&30A96598&0&SIGNATURE12345678"},
                            {"STORAGE\\REMOVABLEMEDIA\\7&1F2&0&RM"}};
    h.devices["HID"] = {{"HID\\VID_1E3D&PID_0005\\7&2", ""}, {"HID\\VID_04F2&PID_0112\\7&3", ""}};
    h.interfaces[0] = {{"\\\\?\\usbstor#disk&ven_qel#0001#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"},
                       {"\\\\?\\ide#diskst3500#5&1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"}};
    h.interfaces[2] = {{"\\\\?\\storage#removablemedia#7&1f2#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}"}};
    h.interfaces[4] = {{"\\\\?\\hid#vid_0930&pid_6545#7&4#{4d1e55b2-f16f-11cf-88cb-001111000030}"},
                       {"\\\\?\\hid#vid_04f2&pid_0112#7&3#{4d1e55b2-f16f-11cf-88cb-001111000030}"}};
    h.keys[DeviceClassKeyPath(0)] = {{"##?#USBSTOR#Disk&Ven_QEL#0001#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"},
                                     {"##?#IDE#DiskST3500#5&1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"}};
    h.keys[DeviceClassKeyPath(3)] = {{"##?#USB#Vid_0000&Pid_0000#5&9#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"}};
  }

  fs::path dir_;
  RegCleanConfig config_;
};

// The cleaning is due once the run count reaches a positive cycle and stays due beyond it: with
// cycle 3, runs 1 and 2 do nothing while 3 and 4 clean. A cycle of 0 or below turns it off at any
// count.
TEST_F(RegistryClean, RunCountAgainstCycle) {
  struct Case {
    int32_t cycle;
    uint32_t runs;
    int cleaned;
  };
  const Case cases[] = {{0, 0, 0}, {0, 1, 0}, {0, 100, 0}, {3, 1, 0}, {3, 2, 0}, {3, 3, 1}, {3, 4, 1}, {1, 1, 1}, {-1, 5, 0}};
  for (const Case& c : cases) {
    FakeHost h;
    Populate(h);
    config_.cycle = c.cycle;
    EXPECT_EQ(CleanUsbRegistry(h, config_, c.runs), c.cleaned) << "cycle " << c.cycle << " runs " << c.runs;
    // A call that does not clean touches nothing, not even the status line.
    EXPECT_EQ(h.status.empty(), c.cleaned == 0);
    EXPECT_EQ(h.removedDevices.empty(), c.cleaned == 0);
  }
}

TEST_F(RegistryClean, PassesRemoveWhatTheirRulesName) {
  FakeHost h;
  Populate(h);
  // The cycle is left at the config's default, which a run count of 1 already meets.
  ASSERT_EQ(CleanUsbRegistry(h, config_, 1), 1);
  const std::vector<std::string> want = {
      "USBSTOR\\DISK&VEN_QEL&PROD_A\\0001", "USBSTOR\\DISK&VEN_QEL&PROD_B\\0002", "USB\\VID_13FE&PID_1E00\\QEL01",
      "usb\\vid_0951&pid_1643\\abc",       "STORAGE\\REMOVABLEMEDIA\\7&1F2&0&RM", "HID\\VID_1E3D&PID_0005\\7&2"};
  EXPECT_EQ(h.removedDevices, want);
  EXPECT_EQ(h.devices["USB"].size(), 1u);
  EXPECT_EQ(h.devices["STORAGE"].size(), 1u);
  EXPECT_EQ(h.devices["HID"].size(), 1u);
  // Status per item: (removed, seen) over all four passes; the pump after each.
  EXPECT_EQ(h.status.front(), "Reg. Cleaning ...");
  // The status is set when an item is looked at, before its removal: the first USBSTOR entry shows
  // 0/1 although it is then removed, and the second shows 1/2. The leading number is the pass, and
  // the counts carry on into the next one, as 2/3 shows.
  EXPECT_EQ(h.status[1], "1 Reg. Cleaning ... 0/1");
  EXPECT_EQ(h.status[2], "1 Reg. Cleaning ... 1/2");
  EXPECT_EQ(h.status[3], "2 Reg. Cleaning ... 2/3");
  EXPECT_EQ(h.status.back(), "4 Reg. Cleaning ... 6/9");
  EXPECT_EQ(h.pumps, 9);
}

TEST_F(RegistryClean, LogLevelOneHoldsStampRemovedItemsAndTotals) {
  FakeHost h;
  Populate(h);
  config_.logLevel = 1;
  ASSERT_EQ(CleanUsbRegistry(h, config_, 1), 1);
  // The result adds up both phases: 3 interfaces and 2 class keys. Looked-at items that stay are
  // only in the totals of the log.
  EXPECT_EQ(CleanUsbInterfaces(h, config_), 5);
  // Device item numbers start at 0 and run over all passes; interface and
  // key numbers start at 1 and run over both phases.
  EXPECT_EQ(Log(),
            "\n\n\n2026-12-12 21:30:05"
            "\nA0-USBSTOR\\DISK&VEN_QEL&PROD_A\\0001"
            "\nA1-USBSTOR\\DISK&VEN_QEL&PROD_B\\0002"
            "\nB2-USB\\VID_13FE&PID_1E00\\QEL01"
            "\nB3-USB\\VID_0951&PID_1643\\ABC"
            "\nC4-STORAGE\\REMOVABLEMEDIA\\7&1F2&0&RM"
            "\nH5-HID\\VID_1E3D&PID_0005\\7&2"
            "\n==> Total 9 Registration Items found"
            "\nD1-\\\\?\\USBSTOR#DISK&VEN_QEL#0001#{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}"
            "\nD2-\\\\?\\STORAGE#REMOVABLEMEDIA#7&1F2#{53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}"
            "\nD3-\\\\?\\HID#VID_0930&PID_6545#7&4#{4D1E55B2-F16F-11CF-88CB-001111000030}"
            "\n==> Total 5 Interface Items found"
            "\nE4-##?#USBSTOR#DISK&VEN_QEL#0001#{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}"
            "\nE5-##?#USB#VID_0000&PID_0000#5&9#{A5DCBF10-6530-11D2-901F-00C04FB951ED}"
            "\n==> Total 3 [DeviceClasses] Items found");
  // The foreign disk's key stays beside the deleted one, and its name keeps the case it had, so
  // the upper case in the log is not written back.
  ASSERT_EQ(h.keys[DeviceClassKeyPath(0)].size(), 1u);
  EXPECT_EQ(h.keys[DeviceClassKeyPath(0)][0].name, "##?#IDE#DiskST3500#5&1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_TRUE(h.keys[DeviceClassKeyPath(3)].empty());
}

// At level 2 each item gets a tab-indented line when it is looked at, whether it is removed or
// not; removed ones get their level 1 line after it. Of the four items here only the USBSTOR
// device matches, so only it appears twice.
TEST_F(RegistryClean, LogLevelTwoAddsEveryLookLine) {
  FakeHost h;
  h.devices["USBSTOR"] = {{"USBSTOR\\DISK&VEN_QEL\\1"}};
  h.devices["USB"] = {{"USB\\VID_046D&PID_C077\\5&1"}};
  h.interfaces[1] = {{"\\\\?\\ide#part#1"}};
  h.keys[DeviceClassKeyPath(4)] = {{"##?#HID#Vid_04F2#1"}};
  config_.logLevel = 2;
  CleanUsbRegistry(h, config_, 1);
  CleanUsbInterfaces(h, config_);
  EXPECT_EQ(Log(),
            "\n\n\n2026-12-12 21:30:05"
            "\n\t1-A0-USBSTOR\\DISK&VEN_QEL\\1"
            "\nA0-USBSTOR\\DISK&VEN_QEL\\1"
            "\n\t2-USB\\VID_046D&PID_C077\\5&1"
            "\n==> Total 2 Registration Items found"
            "\n\tD1-0-\\\\?\\ide#part#1"
            "\n==> Total 1 Interface Items found"
            "\n\tE1-##?#HID#Vid_04F2#1"
            "\n==> Total 1 [DeviceClasses] Items found");
}

TEST_F(RegistryClean, NoLogWithoutLogRegClean) {
  FakeHost h;
  Populate(h);
  config_.logLevel = 0;
  CleanUsbRegistry(h, config_, 1);
  CleanUsbInterfaces(h, config_);
  EXPECT_FALSE(fs::exists(config_.logPath));
  // Level 0 drops the log alone; the same six devices go as with logging on.
  EXPECT_EQ(h.removedDevices.size(), 6u);
}

TEST_F(RegistryClean, LogThatCannotOpenLeavesTheCleaningAsItIs) {
  FakeHost h;
  Populate(h);
  config_.logLevel = 2;
  // The parent folder does not exist, so the file cannot be created. The results must equal those
  // of a run with a working log.
  config_.logPath = (dir_ / "no_such_folder" / "RegClean.log").string();
  EXPECT_EQ(CleanUsbRegistry(h, config_, 1), 1);
  EXPECT_EQ(CleanUsbInterfaces(h, config_), 5);
  EXPECT_EQ(h.removedDevices.size(), 6u);
}

TEST_F(RegistryClean, ListsThatDoNotCloseUpStillEnd) {
  FakeHost h;
  Populate(h);
  // A device without a readable id, removed by its service: it cannot be
  // told from a successor at its index.
  h.devices["USB"].insert(h.devices["USB"].begin(), FakeDevice{"", "USBSTOR", true});
  // With nothing closing up, a removed entry is met again at its index. One with a readable id can
  // be recognised and passed over, so each of the six is removed once.
  h.keepRemoved = true;
  ASSERT_EQ(CleanUsbRegistry(h, config_, 1), 1);
  std::vector<std::string> named = h.removedDevices;
  std::erase(named, "");
  EXPECT_EQ(named.size(), 6u);  // each once
  // The entry without an id may be removed more than once, so only a lower bound is checked; that
  // the call returns at all is the point of the test.
  EXPECT_GE(h.removedDevices.size(), 7u);
  EXPECT_EQ(CleanUsbInterfaces(h, config_), 5);
  EXPECT_EQ(h.removedInterfaces.size(), 3u);
}

TEST_F(RegistryClean, FailedRemovalsAndUnreadableEntriesStay) {
  FakeHost h;
  // The first entry refuses removal, the second has no id to test and the third goes. It is logged
  // as A0, since a failed removal uses up no item number.
  h.devices["USBSTOR"] = {{"USBSTOR\\A", "", false, true}, {"", "", true}, {"USBSTOR\\C"}};
  // An unreadable id on the USB pass: only the service can mark it.
  h.devices["USB"] = {{"", "USBSTOR", true}, {"", "", true}, {"USB\\VID_0951\\Z"}};
  h.devices["STORAGE"] = {{"", "", true}, {"STORAGE\\RemovableMedia\\as-read"}};
  h.interfaces[0] = {{"", "", true}, {"\\\\?\\usbstor#x", "", false, true}, {"\\\\?\\usbstor#y"}};
  h.keys[DeviceClassKeyPath(1)] = {{"##?#USBSTOR#busy", true}, {"##?#USBSTOR#free"}};
  config_.logLevel = 1;
  CleanUsbRegistry(h, config_, 1);
  // The empty string is the USB device that was removed by its service alone. The other unreadable
  // one has no service and stays.
  EXPECT_EQ(h.removedDevices, (std::vector<std::string>{"USBSTOR\\C", "", "USB\\VID_0951\\Z"}));
  // The storage id is tested as read: "RemovableMedia" is not the mark.
  EXPECT_EQ(h.devices["STORAGE"].size(), 2u);
  // One interface and one class key: the refusing "usbstor#x" and "busy" are not counted as
  // cleaned, and neither stops the walk to the entry after it.
  EXPECT_EQ(CleanUsbInterfaces(h, config_), 2);
  EXPECT_EQ(h.removedInterfaces, std::vector<std::string>{"\\\\?\\usbstor#y"});
  EXPECT_EQ(h.deletedKeys, std::vector<std::string>{"##?#USBSTOR#free"});
  const std::string log = Log();
  EXPECT_EQ(log.find("USBSTOR\\A"), std::string::npos);
  EXPECT_NE(log.find("\nA0-USBSTOR\\C"), std::string::npos);
  EXPECT_NE(log.find("\nB1-\nB2-USB\\VID_0951\\Z"), std::string::npos);
  // After the id-less removal the same index is looked at again: the
  // unreadable device that closed up into it is seen too. Seen: 3 + 3 + 2.
  EXPECT_NE(log.find("\n==> Total 8 Registration Items found"), std::string::npos) << log;
  EXPECT_NE(log.find("\n==> Total 3 Interface Items found"), std::string::npos);
}

TEST_F(RegistryClean, MissingListsAndKeysAreSkipped) {
  FakeHost h;  // no enumerator lists, no class keys
  h.interfaces[3] = {{"\\\\?\\usb#vid_0951&pid_1643#1"}};
  // The result says that a cleaning took place, not how many items went: it is 1 even though no
  // list could be opened.
  EXPECT_EQ(CleanUsbRegistry(h, config_, 1), 1);
  EXPECT_TRUE(h.removedDevices.empty());
  // Class 3 is cleaned by "USBSTOR" and "REMOVABLEMEDIA", never by vendor.
  EXPECT_EQ(CleanUsbInterfaces(h, config_), 0);
}

// The rules as plain functions of an id, a service or a class number. Product 0005 is enough for
// VID_1E3D, while another product of that vendor needs the USBSTOR service, which is compared
// without regard to case.
TEST(RegistryCleanRules, Decisions) {
  struct Case {
    const char* what;
    bool got;
    bool want;
  };
  // The interface and key rules get text already in upper case, as UpperAscii makes it; the
  // storage rule gets the id as read, so its lower-case form does not match.
  const Case cases[] = {
      {"1E3D product 0005", RemoveUsbOrHidDevice("USB\\VID_1E3D&PID_0005\\1", false, ""), true},
      {"1E3D other product, no service", RemoveUsbOrHidDevice("USB\\VID_1E3D&PID_0006\\1", false, ""), false},
      {"1E3D other product, USBSTOR service", RemoveUsbOrHidDevice("USB\\VID_1E3D&PID_0006\\1", true, "UsbStor"), true},
      {"other service", RemoveUsbOrHidDevice("USB\\VID_1234&PID_0001\\1", true, "HidUsb"), false},
      {"null ids", RemoveUsbOrHidDevice("USB\\VID_0000&PID_0000\\1", false, ""), true},
      {"VID_0A16", RemoveUsbOrHidDevice("HID\\VID_0A16&PID_1234\\1", false, ""), true},
      {"storage as read", RemoveStorageDevice("STORAGE\\REMOVABLEMEDIA\\1"), true},
      {"storage lower case", RemoveStorageDevice("STORAGE\\removablemedia\\1"), false},
      {"interface usbstor, class 0", RemoveInterfaceOfClass(0, UpperAscii("\\\\?\\usbstor#disk")), true},
      {"interface removable, class 2", RemoveInterfaceOfClass(2, "\\\\?\\STORAGE#REMOVABLEMEDIA#1"), true},
      {"interface vendor, class 3", RemoveInterfaceOfClass(3, "\\\\?\\USB#VID_0951&PID_1"), false},
      {"interface vendor, class 4", RemoveInterfaceOfClass(4, "\\\\?\\HID#VID_0951&PID_1"), true},
      {"interface usbstor, class 4", RemoveInterfaceOfClass(4, "\\\\?\\USBSTOR#DISK"), false},
      {"key mass storage", RemoveClassSubkey("##?#USB#PROD_USB_MASS_STORAGE#1"), true},
      {"key VID_0000", RemoveClassSubkey("##?#USB#VID_0000&PID_1234#1"), true},
      {"key foreign", RemoveClassSubkey("##?#IDE#DISK#1"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(RegistryCleanRules, KeyPaths) {
  EXPECT_EQ(DeviceClassKeyPath(0),
            "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_EQ(DeviceClassKeyPath(4),
            "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{4d1e55b2-f16f-11cf-88cb-001111000030}");
  // An index past the last class gives an empty path instead of reading beyond the table.
  EXPECT_EQ(DeviceClassKeyPath(5), "");
}

// The state must be idle, armed and without busy workers or plugged drives, all at once; each case
// that is not due breaks just one of these conditions.
TEST(IdleCleaning, DueOnlyOnceEveryDriveIsOut) {
  struct Case {
    const char* what;
    IdleCleaningState s;
    bool due;
  };
  // The braces fill the state by position: run state, armed, drives present, mode, a port holds a
  // device, workers busy. The port value blocks the cleaning in mode 8 and is ignored in mode 0,
  // as the last case shows.
  const Case cases[] = {
      {"armed, idle, no drive", {0, true, 0, 0, false, false}, true},
      {"not armed", {0, false, 0, 0, false, false}, false},
      {"a drive still plugged", {0, true, 1, 0, false, false}, false},
      {"run starting", {1, true, 0, 0, false, false}, false},
      {"workers busy", {0, true, 0, 0, false, true}, false},
      {"mode 8, a port still holds a device", {0, true, 0, 8, true, false}, false},
      {"mode 8, ports empty", {0, true, 0, 8, false, false}, true},
      {"port table only counts in mode 8", {0, true, 0, 0, true, false}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(IdleCleaningDue(c.s), c.due) << c.what;
}

}  // namespace

#pragma once
// The simulated test rig: a storage host (IStorageHost) with drive letters,
// volume handles, a storage stack that parses real SCSI_PASS_THROUGH
// requests, an ASPI for Win32 manager (WNASPI32.DLL through LoadModule /
// GetModuleProc here; the Win32 _sim programs load a real WNASPI32.DLL that
// forwards to it, sim/win32), a clock, device-change notifications, and the simulated
// drives and boards on its bus. It is the USB host as well (IUsbHost): host
// controllers, root and external hubs whose ports hold the drives and
// boards, the hub driver's queries, the device installer (disabling a hub
// removes everything below it) and the Configuration Manager's tree
// (sim/rig_usb.cpp).
//
// The _sim programs load their rig from "QEL_SIM_RIG.ini" beside the .exe
// (the build copies sim/rigs/default_rig.ini there); the environment variable
// QEL_SIM_RIG names another file. The file format is described in
// sim/rig_file.h.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "drive/scsi_transport.h"
#include "drive/storage_host.h"
#include "drive/usb_host.h"
#include "sim/bytebus_firmware.h"
#include "sim/sim_boards.h"
#include "sim/sim_dut.h"

namespace sim {

constexpr const char* SIM_RIG_FILE_NAME = "QEL_SIM_RIG.ini";
constexpr const char* SIM_RIG_ENV = "QEL_SIM_RIG";

enum class ClockMode : uint8_t {
  Virtual,  // Sleep advances the rig's clock at once (tests)
  Real,     // Sleep sleeps; the clock follows the steady clock (GUI programs)
};

// ASPI SRB status values the simulated manager writes.
enum : uint8_t { SIM_SS_ERR = 0x04, SIM_SS_INVALID_HA = 0x81, SIM_SS_NO_DEVICE = 0x82, SIM_SS_NO_ADAPTERS = 0xE8 };

struct RigOptions {
  OsVersionInfo os{2, 5, 1};  // Windows XP
  bool aspiInstalled = false;
  uint8_t aspiAdapters = 1;
  uint32_t aspiCompletionDelayMs = 0;  // >0: SendASPI32Command returns pending, completes later
  uint32_t aspiLateCompletionMs = 6000;  // a timed-out request still completes (with an error) after this
  ClockMode clock = ClockMode::Virtual;
  uint32_t reenumerateAttachMs = 300;  // a re-enumerating drive is away this long
  // USB host side.
  int usbControllers = 1;              // host controllers, each with a root hub
  bool usbConnectionEx = true;         // hubs answer the newer connection query
  uint32_t usbEnumerateMs = 500;       // devices appear this long after their hub (or they) are enabled
  bool usbVetoOpenHandles = true;      // open volume handles below a device keep it from being disabled
  std::vector<uint8_t> adapterAddress{0x00, 0x1A, 0x4D, 0x5C, 0x6E, 0x7F};  // empty: no network adapter
  // Real clock only: simulated milliseconds per wall-clock millisecond. A
  // program's long waits (and the rig's own delays) then pass this much
  // faster while every duration keeps its ratio to the others.
  uint32_t timeScale = 1;
};

// An external USB hub.
struct HubConfig {
  std::string name;
  uint16_t vid = 0x05E3, pid = 0x0605;
  int ports = 4;                 // 1-255
  std::string parent;            // the hub it is plugged into; empty: a root port
  int parentPort = 0;            // 1-based; 0 = the first free port
  int controller = 0;            // the host controller whose root port it takes (no parent)
  bool highSpeed = true;
  std::string description = "Generic USB Hub";
  std::string instance;          // device instance id; empty: made from VID, PID and position
};

struct DeviceChange {
  bool arrival = false;  // false: removal
  char letter = 0;
  std::string device;
  uint64_t timeMs = 0;
  bool nodeOnly = false;  // a device node without a volume (a hub) came or went
};

class Rig : public IStorageHost, public IUsbHost {
 public:
  explicit Rig(const RigOptions& options = {});
  ~Rig() override;
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Builds a rig from the INI text of sim/rig_file.h; null with the reason
  // in *error when the text is not a valid rig.
  static std::unique_ptr<Rig> FromText(const std::string& text, std::string* error);
  static std::unique_ptr<Rig> FromFile(const std::string& path, std::string* error);
  // The rig of a _sim program: QEL_SIM_RIG, else QEL_SIM_RIG.ini in exeDir.
  static std::unique_ptr<Rig> ForProgram(const std::string& exeDir, std::string* error);

  RigOptions& Options() { return opt_; }

  DutDevice& AddDrive(const DriveConfig& cfg);
  BoardDevice& AddBoard(const BoardConfig& cfg);
  // The system's own fixed disk (not a flash drive) and a CD-ROM drive.
  DutDevice& AddSystemDisk(char letter = 'C');
  DutDevice& AddCdrom(char letter);
  // An external hub. A tester board brings the hub of its sockets itself
  // ("<board>-hub").
  void AddHub(const HubConfig& cfg);

  // Old-generation byte-bus controller firmware over its own NAND, on a
  // drive of the rig (rig files: flash = byte).
  std::shared_ptr<ByteBusFirmware> InstallByteBus(const std::string& drive, const ByteBusConfig& cfg);
  ByteBusFirmware* ByteBus(const std::string& drive) const;

  // One line per drive: name, attached, letter, chip code, LED, test state,
  // status byte and, for byte-bus drives, whether the disk boots, its
  // capacity, the serial-number descriptor of its CIS and the program its
  // CIS tool text names ("tool=QEL_MP(V"; "-" for none).
  std::string DescribeDrives() const;

  DutDevice* Drive(const std::string& name);
  BoardDevice* Board(const std::string& name);
  Target* Device(const std::string& name);
  std::vector<std::string> DeviceNames() const;

  // The bus.
  void Unplug(const std::string& name);  // the device leaves now
  void Plug(const std::string& name);    // the device arrives now
  bool IsAttached(const std::string& name) const;
  char LetterOf(const std::string& name) const;  // 0 when not attached
  size_t OpenHandleCount() const;
  size_t OpenHandleCount(const std::string& name) const;
  // The ASPI address (adapter << 8 | target) of an attached device, -1 if none.
  int AspiAddressOf(const std::string& name) const;

  uint64_t NowMs() const;
  void Advance(uint32_t ms);  // virtual clock: move time on and run what fell due
  // Waits ms of rig time, or less once over() holds. On the virtual clock
  // the other threads' sleeps carry the time on; only when none of them
  // moved it for a real millisecond does the rest of the wait pass as a
  // Sleep. On the real clock the same as Sleep(ms).
  void IdleWait(uint32_t ms, const std::function<bool()>& over);

  bool PollDeviceChange(DeviceChange* out);
  size_t PendingDeviceChanges() const;
  // Called (on the thread that caused it, without rig locks held) whenever a
  // change is queued; the GUI posts itself a message from here.
  void SetDeviceChangeListener(std::function<void()> listener);

  // IStorageHost
  bool GetOsVersion(OsVersionInfo* out) override;
  uint32_t GetLogicalDrives() override;
  uint32_t QueryDriveType(const char* root) override;
  UdiskHandle OpenVolume(const char* path) override;
  void CloseHandle(UdiskHandle h) override;
  bool DeviceIoControl(UdiskHandle h, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                       uint32_t* returned) override;
  void* LoadModule(const char* name) override;
  void* GetModuleProc(void* module, const char* name) override;
  void ReleaseModule(void* module) override;
  void Sleep(uint32_t ms) override;

  // The ASPI manager's two entry points (reached through GetModuleProc).
  uint32_t AspiSupportInfo();
  uint32_t AspiSendCommand(void* srb);
  // The same as plain functions, for the rig that loaded the manager last
  // (LoadModule): what the stand-in WNASPI32.DLL of the Win32 _sim programs
  // is handed (sim/win32).
  static uint32_t AspiSupportInfoEntry();
  static uint32_t AspiSendCommandEntry(void* srb);

  // The USB side.
  bool HasHub(const std::string& name) const;
  // Whether the device installer has the hub or device disabled.
  bool UsbDisabled(const std::string& name) const;
  // State changes the installer carried out, oldest first: "disable NAME",
  // "enable NAME"; a refused one "veto NAME".
  std::vector<std::string> UsbStateLog() const;
  void ClearUsbStateLog();
  // Installer lists and USB handles still open.
  size_t OpenUsbObjects() const;

  // IUsbHost
  UdiskHandle OpenUsbNode(const char* path) override;
  void CloseUsbNode(UdiskHandle h) override;
  bool UsbIoControl(UdiskHandle h, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                    uint32_t* returned) override;
  DeviceListHandle GetClassDevs(const HostGuid* guid, const char* enumerator, uint32_t flags) override;
  void DestroyDeviceList(DeviceListHandle list) override;
  ListItem GetInterfacePath(DeviceListHandle list, const HostGuid& guid, uint32_t index, char* path,
                            uint32_t size) override;
  ListItem EnumDevice(DeviceListHandle list, uint32_t index) override;
  bool GetDeviceInstanceId(DeviceListHandle list, uint32_t index, char* id, uint32_t size) override;
  bool SetClassInstallParams(DeviceListHandle list, uint32_t index, const void* params, uint32_t size) override;
  bool CallClassInstaller(uint32_t installFunction, DeviceListHandle list, uint32_t index) override;
  bool ChangeState(DeviceListHandle list, uint32_t index) override;
  bool GetInstallParamsFlags(DeviceListHandle list, uint32_t index, uint32_t* flags) override;
  bool LocateRootDevNode(uint32_t* node) override;
  bool GetChildDevNode(uint32_t node, uint32_t* child) override;
  bool GetSiblingDevNode(uint32_t node, uint32_t* sibling) override;
  bool GetDevNodeText(uint32_t node, uint32_t property, char* text, uint32_t size) override;
  bool FirstAdapterAddress(uint8_t* address, uint32_t size, uint32_t* length) override;
  void WideToAnsi(const uint16_t* text, uint32_t units, char* out, uint32_t size) override;

 private:
  struct Node {
    std::string name;
    std::unique_ptr<Target> target;
    DutDevice* dut = nullptr;
    BoardDevice* board = nullptr;
    char wantLetter = 0;
    char letter = 0;  // while attached
    uint32_t driveType = HOST_DRIVE_REMOVABLE;
    bool attached = false;
    uint32_t generation = 0;  // bumps on every arrival: old handles go stale
    uint32_t powerEpoch = 0;  // cancels a pending attach/detach of a socket
    int wantHa = -1, wantTarget = -1;
    int ha = -1, tid = -1;
    std::string socketOf;     // the tester board whose port feeds this drive
    // USB.
    bool usb = true;          // on the USB at all
    std::string hub;          // configured hub (empty: root); a socket drive takes its board's hub
    int hubPort = 0;
    bool connected = false;   // electrically on its port; visible (attached) when also reachable
    bool pulled = false;      // taken out of its socket (Unplug) until plugged in again
    bool usbDisabled = false; // disabled by the device installer
    uint32_t usbEpoch = 0;    // cancels a pending re-appearance
  };
  struct UsbHub {
    HubConfig cfg;
    bool disabled = false;
    uint32_t epoch = 0;
  };
  // A place on the USB: a root hub (controller k), an external hub, a device.
  enum class UsbKind : uint8_t { None, Controller, RootHub, Hub, Device };
  struct UsbRef {
    UsbKind kind = UsbKind::None;
    int index = -1;
    bool operator==(const UsbRef&) const = default;
  };
  struct UsbMember {
    UsbRef ref;
    bool paramsSet = false;
    DevicePropertyChangeParams params{};
    uint32_t flags = 0;
  };
  struct UsbList {
    bool interfaces = false;  // controller interfaces
    std::vector<UsbMember> members;
  };
  struct HandleEntry {
    Node* node;
    uint32_t generation;
  };
  struct Event {
    uint64_t due;
    uint64_t seq;
    std::function<void()> run;
  };

  Node& AddNode(const std::string& name, std::unique_ptr<Target> target);
  Node* FindLocked(const std::string& name) const;
  // Attach / detach: the device is (no longer) electrically on its port. It
  // shows to the host only while its hubs and itself are enabled.
  void AttachLocked(Node& n, std::vector<DeviceChange>& changes);
  void DetachLocked(Node& n, std::vector<DeviceChange>& changes);
  void ShowLocked(Node& n, std::vector<DeviceChange>& changes);
  void HideLocked(Node& n, std::vector<DeviceChange>& changes);

  // USB (sim/rig_usb.cpp).
  void UsbLayoutLocked() const;
  UsbRef ParentOfLocked(const UsbRef& r) const;
  std::vector<UsbRef> ChildrenLocked(const UsbRef& r) const;
  bool UsbPresentLocked(const UsbRef& r) const;
  bool UsbReachableLocked(const Node& n) const;
  std::vector<UsbRef> PresentUsbDevicesLocked() const;
  void CollectBelowLocked(const UsbRef& hub, std::vector<Node*>* nodes, std::vector<UsbRef>* hubs) const;
  std::string InstanceIdLocked(const UsbRef& r) const;
  std::string HubDeviceNameLocked(const UsbRef& r) const;
  std::string DriverKeyLocked(const UsbRef& r) const;
  std::string NameOfLocked(const UsbRef& r) const;
  uint32_t DevNodeOf(const UsbRef& r) const;
  UsbRef RefOfDevNode(uint32_t devnode) const;
  int HubPortsLocked(const UsbRef& hub) const;
  UsbRef DeviceOnPortLocked(const UsbRef& hub, int port) const;
  bool ApplyStateLocked(UsbMember& m, std::vector<DeviceChange>& changes);
  void ScheduleShowLocked(const UsbRef& r);
  bool HubIoControl(const UsbRef& hub, uint32_t code, uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize,
                    const std::vector<uint8_t>& serialDescriptor, uint32_t* returned);
  // serialDescriptor: the drive's serial string as its RAM holds it (read
  // beforehand, outside the rig's lock).
  std::vector<uint8_t> DescriptorLocked(const UsbRef& dev, uint8_t type, uint8_t index, uint16_t language,
                                        const std::vector<uint8_t>& serialDescriptor);
  void Publish(std::vector<DeviceChange>& changes);
  void Schedule(uint64_t delayMs, std::function<void()> fn);
  void ProcessDue();
  void WireBoard(Node& boardNode);
  void OnPortPower(const std::string& board, int port, bool on);
  void OnReenumerate(const std::string& drive, uint32_t delayMs);
  Outcome Run(Target* t, Command& cmd);
  void CompleteAspi(AspiExecSrb* srb, Node* node, uint32_t generation);

  RigOptions opt_;
  // The bus's state. Commands only read it (which handle is which device,
  // whether that one is still there) under a shared lock, so drives never
  // wait on each other's commands; everything that changes it takes it
  // whole.
  mutable std::shared_mutex mu_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::map<UdiskHandle, HandleEntry> handles_;
  UdiskHandle nextHandle_ = 0x104;
  // Changes (to a value no rig had before) whenever a handle closes or a
  // device comes or goes, under the whole lock. A thread that sends commands
  // keeps its last handle lookup while this stays: sixteen drives' commands
  // then never write the lock's shared line.
  std::atomic<uint64_t> busEpoch_;
  void NewBusEpochLocked();
  std::vector<Event> events_;  // heap ordered by (due, seq)
  uint64_t eventSeq_ = 0;
  // The earliest due time of events_ (none: the largest value), so that a
  // command with nothing due need not take the lock to find out.
  std::atomic<uint64_t> nextDue_{UINT64_MAX};
  // Events taken from events_ and still being applied, by any thread.
  std::atomic<int> inFlight_{0};
  std::mutex flightMu_;
  std::condition_variable flightDone_;
  std::atomic<uint64_t> virtualNow_{0};
  int64_t realStart_ = 0;
  std::deque<DeviceChange> changes_;
  std::function<void()> listener_;
  std::atomic<int> moduleRefs_{0};

  std::vector<std::unique_ptr<UsbHub>> hubs_;
  // Port tables by hub: root hubs 0..controllers-1, then external hubs.
  mutable std::vector<std::vector<UsbRef>> usbLayout_;
  mutable bool usbLayoutDirty_ = true;
  std::map<UdiskHandle, UsbRef> usbHandles_;
  std::map<DeviceListHandle, UsbList> usbLists_;
  DeviceListHandle nextList_ = 0x7100;
  std::vector<std::string> usbLog_;
  std::map<std::string, std::shared_ptr<ByteBusFirmware>> byteBus_;
};

}  // namespace sim

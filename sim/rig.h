#pragma once
// The simulated test rig: a storage host (IStorageHost) with drive letters,
// volume handles, a storage stack that parses real SCSI_PASS_THROUGH
// requests, an ASPI for Win32 manager (WNASPI32.DLL through LoadModule /
// GetModuleProc here; the Win32 _sim programs load a real WNASPI32.DLL that
// forwards to it, sim/win32), a clock, device-change notifications, and the simulated
// drives and boards on its bus.
//
// The _sim programs load their rig from "QEL_SIM_RIG.ini" beside the .exe
// (the build copies sim/rigs/default_rig.ini there); the environment variable
// QEL_SIM_RIG names another file. The file format is described in
// sim/rig_file.h.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drive/scsi_transport.h"
#include "drive/storage_host.h"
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
  // Real clock only: simulated milliseconds per wall-clock millisecond. A
  // program's long waits (and the rig's own delays) then pass this much
  // faster while every duration keeps its ratio to the others.
  uint32_t timeScale = 1;
};

struct DeviceChange {
  bool arrival = false;  // false: removal
  char letter = 0;
  std::string device;
  uint64_t timeMs = 0;
};

class Rig : public IStorageHost {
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

  // Old-generation byte-bus controller firmware over its own NAND, on a
  // drive of the rig (rig files: flash = byte).
  std::shared_ptr<ByteBusFirmware> InstallByteBus(const std::string& drive, const ByteBusConfig& cfg);
  ByteBusFirmware* ByteBus(const std::string& drive) const;

  // One line per drive: name, attached, letter, chip code, LED, test state,
  // status byte and, for byte-bus drives, whether the disk boots, its
  // capacity and the serial-number descriptor of its CIS.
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
  void AttachLocked(Node& n, std::vector<DeviceChange>& changes);
  void DetachLocked(Node& n, std::vector<DeviceChange>& changes);
  void Publish(std::vector<DeviceChange>& changes);
  void Schedule(uint64_t delayMs, std::function<void()> fn);
  void ProcessDue();
  void WireBoard(Node& boardNode);
  void OnPortPower(const std::string& board, int port, bool on);
  void OnReenumerate(const std::string& drive, uint32_t delayMs);
  Outcome Run(Target* t, Command& cmd);
  void CompleteAspi(AspiExecSrb* srb, Node* node, uint32_t generation);

  RigOptions opt_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::map<UdiskHandle, HandleEntry> handles_;
  UdiskHandle nextHandle_ = 0x104;
  std::vector<Event> events_;  // heap ordered by (due, seq)
  uint64_t eventSeq_ = 0;
  std::atomic<uint64_t> virtualNow_{0};
  int64_t realStart_ = 0;
  std::deque<DeviceChange> changes_;
  std::function<void()> listener_;
  std::atomic<int> moduleRefs_{0};
  std::map<std::string, std::shared_ptr<ByteBusFirmware>> byteBus_;
};

}  // namespace sim

#include "sim/rig.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "sim/firmware_registry.h"

namespace sim {
namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

char UpperLetter(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::atomic<uint64_t> g_busEpochs{0};

// The last handle a thread's command went to, on which rig, in which bus epoch.
struct HandleLookup {
  const void* rig = nullptr;
  UdiskHandle handle = UDISK_NO_HANDLE;
  uint64_t epoch = 0;
  void* node = nullptr;
};
thread_local HandleLookup t_lookup;

}  // namespace

Rig::Rig(const RigOptions& options)
    : opt_(options), busEpoch_(g_busEpochs.fetch_add(1) + 1), realStart_(SteadyMs()) {}

void Rig::NewBusEpochLocked() { busEpoch_.store(g_busEpochs.fetch_add(1) + 1, std::memory_order_release); }

Rig::~Rig() = default;

uint64_t Rig::NowMs() const {
  if (opt_.clock == ClockMode::Real) return uint64_t(SteadyMs() - realStart_) * std::max<uint32_t>(opt_.timeScale, 1);
  return virtualNow_.load();
}

void Rig::Advance(uint32_t ms) {
  if (opt_.clock == ClockMode::Virtual) virtualNow_ += ms;
  ProcessDue();
}

void Rig::Sleep(uint32_t ms) {
  if (opt_.clock == ClockMode::Real) {
    const uint32_t scale = std::max<uint32_t>(opt_.timeScale, 1);
    // A wait is never rounded away to nothing: the thread still yields.
    std::this_thread::sleep_for(std::chrono::microseconds(uint64_t(ms) * 1000 / scale));
  }
  Advance(opt_.clock == ClockMode::Virtual ? ms : 0);
}

void Rig::IdleWait(uint32_t ms, const std::function<bool()>& over) {
  if (opt_.clock == ClockMode::Real) return Sleep(ms);
  const uint64_t until = NowMs() + ms;
  uint64_t seen = NowMs();
  while (!over()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint64_t now = NowMs();
    if (now >= until) return;
    // No other thread moved the clock meanwhile: everyone else waits on
    // something, perhaps on the time itself, so this wait passes as a sleep.
    if (now == seen) return Advance(uint32_t(until - now));
    seen = now;
  }
}

void Rig::Schedule(uint64_t delayMs, std::function<void()> fn) {
  // Caller holds mu_.
  events_.push_back(Event{NowMs() + delayMs, eventSeq_++, std::move(fn)});
  std::push_heap(events_.begin(), events_.end(), [](const Event& a, const Event& b) {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  });
  nextDue_.store(events_.front().due, std::memory_order_release);
}

namespace {
// Events this thread is applying: one may call back into the rig.
thread_local int t_eventDepth = 0;
}  // namespace

void Rig::ProcessDue() {
  // Events run without the rig lock (they take it themselves), one at a time
  // in due order, so an event may schedule further ones that are already due.
  for (;;) {
    std::function<void()> fn;
    // Nothing pending (the usual case once the drives are up): the clock,
    // which every waiting thread moves, is not even read.
    const uint64_t due = nextDue_.load(std::memory_order_acquire);
    if (due != UINT64_MAX && due <= NowMs()) {
      std::lock_guard<std::shared_mutex> lk(mu_);
      if (!events_.empty() && events_.front().due <= NowMs()) {
        std::pop_heap(events_.begin(), events_.end(), [](const Event& a, const Event& b) {
          return a.due != b.due ? a.due > b.due : a.seq > b.seq;
        });
        fn = std::move(events_.back().run);
        events_.pop_back();
        nextDue_.store(events_.empty() ? UINT64_MAX : events_.front().due, std::memory_order_release);
        inFlight_.fetch_add(1, std::memory_order_acq_rel);
      }
    }
    if (!fn) {
      // Nothing due is left to take, but another thread may still be
      // applying one it took: whoever goes on now must not see the rig as it
      // was before that time. (A thread inside an event does not wait for
      // itself.)
      if (t_eventDepth > 0 || inFlight_.load(std::memory_order_acquire) == 0) return;
      std::unique_lock<std::mutex> lk(flightMu_);
      flightDone_.wait(lk, [this] { return inFlight_.load(std::memory_order_acquire) == 0; });
      continue;
    }
    ++t_eventDepth;
    fn();
    --t_eventDepth;
    {
      std::lock_guard<std::mutex> lk(flightMu_);
      inFlight_.fetch_sub(1, std::memory_order_acq_rel);
    }
    flightDone_.notify_all();
  }
}

Rig::Node& Rig::AddNode(const std::string& name, std::unique_ptr<Target> target) {
  auto n = std::make_unique<Node>();
  n->name = name;
  n->target = std::move(target);
  Node& ref = *n;
  std::lock_guard<std::shared_mutex> lk(mu_);
  nodes_.push_back(std::move(n));
  usbLayoutDirty_ = true;
  return ref;
}

Rig::Node* Rig::FindLocked(const std::string& name) const {
  for (auto& n : nodes_)
    if (n->name == name) return n.get();
  return nullptr;
}

DutDevice& Rig::AddDrive(const DriveConfig& cfg) {
  auto dev = std::make_unique<DutDevice>(cfg);
  DutDevice* d = dev.get();
  ApplyFirmware(*d);
  Node& n = AddNode(cfg.name, std::move(dev));
  n.dut = d;
  n.wantLetter = UpperLetter(cfg.letter);
  n.driveType = cfg.driveType;
  n.wantHa = cfg.aspiAdapter;
  n.wantTarget = cfg.aspiTarget;
  n.usb = cfg.usbDevice;
  n.hub = cfg.hub;
  n.hubPort = cfg.hubPort;

  std::vector<DeviceChange> changes;
  {
    std::lock_guard<std::shared_mutex> lk(mu_);
    // A drive in a tester socket follows that port's power.
    bool inSocket = false;
    for (auto& b : nodes_) {
      if (!b->board) continue;
      const BoardConfig& bc = b->board->Config();
      for (int j = 0; j < 4; ++j)
        if (bc.sockets[j] == cfg.name) {
          inSocket = true;
          n.socketOf = b->name;
          usbLayoutDirty_ = true;
          if (b->board->PortPowered(j)) AttachLocked(n, changes);
        }
    }
    if (!inSocket && cfg.attached) AttachLocked(n, changes);
    changes.clear();  // a rig being built raises no notifications
  }
  return *d;
}

DutDevice& Rig::AddSystemDisk(char letter) {
  DriveConfig c;
  c.name = "system-disk";
  c.letter = letter;
  c.driveType = HOST_DRIVE_FIXED;
  c.chip = 0;
  c.vendor = "ATA";
  c.product = "SYSTEM DISK";
  c.tag = "";
  c.capacitySectors = 1u << 24;
  c.usbDevice = false;
  return AddDrive(c);
}

DutDevice& Rig::AddCdrom(char letter) {
  DriveConfig c;
  c.name = "cdrom";
  c.letter = letter;
  c.driveType = 5;
  c.chip = 0;
  c.vendor = "ATAPI";
  c.product = "CD-ROM";
  c.tag = "";
  c.capacitySectors = 1;
  c.usbDevice = false;
  return AddDrive(c);
}

BoardDevice& Rig::AddBoard(const BoardConfig& cfg) {
  if (cfg.tester) {
    // The four sockets hang on a hub of the board's own.
    HubConfig hub;
    hub.name = cfg.name + "-hub";
    hub.vid = cfg.socketHubVid;
    hub.pid = cfg.socketHubPid;
    hub.ports = 4;
    AddHub(hub);
  }
  auto dev = std::make_unique<BoardDevice>(cfg);
  BoardDevice* b = dev.get();
  Node& n = AddNode(cfg.name, std::move(dev));
  n.board = b;
  n.wantLetter = UpperLetter(cfg.letter);
  n.wantHa = cfg.aspiAdapter;
  n.wantTarget = cfg.aspiTarget;
  n.hub = cfg.hub;
  n.hubPort = cfg.hubPort;
  WireBoard(n);
  std::vector<DeviceChange> changes;
  std::lock_guard<std::shared_mutex> lk(mu_);
  AttachLocked(n, changes);
  // Drives added before their board: bind them to its sockets now.
  for (int j = 0; j < 4; ++j) {
    if (cfg.sockets[j].empty()) continue;
    Node* d = FindLocked(cfg.sockets[j]);
    if (!d || !d->dut) continue;
    d->socketOf = cfg.name;
    usbLayoutDirty_ = true;
    if (b->PortPowered(j)) AttachLocked(*d, changes);
    else DetachLocked(*d, changes);
  }
  return *b;
}

void Rig::WireBoard(Node& boardNode) {
  BoardBus bus;
  std::string bname = boardNode.name;
  bus.portPower = [this, bname](int port, bool on) { OnPortPower(bname, port, on); };
  bus.driveState = [this](const std::string& drive, bool* over, bool* leak, uint32_t* leakSamples) {
    std::lock_guard<std::shared_mutex> lk(mu_);
    Node* d = FindLocked(drive);
    // A drive draws current from the moment its socket powers it, whether
    // the host sees it or not: before it has enumerated, and while a
    // disabled hub hides it. (The board asks only about powered sockets.)
    if (!d || !d->dut || d->pulled) return false;
    *over = d->dut->Config().overCurrent;
    *leak = d->dut->Config().suspendLeak;
    *leakSamples = d->dut->Config().suspendLeakSamples;
    return true;
  };
  bus.occupiedSockets = [this](const std::string& tester) -> uint8_t {
    BoardDevice* t = nullptr;
    {
      std::lock_guard<std::shared_mutex> lk(mu_);
      Node* n = FindLocked(tester);
      if (n) t = n->board;
    }
    return t ? t->OccupiedSockets() : 0;
  };
  boardNode.board->SetBus(std::move(bus));
}

void Rig::AttachLocked(Node& n, std::vector<DeviceChange>& changes) {
  n.connected = true;
  if (UsbReachableLocked(n)) ShowLocked(n, changes);
}

void Rig::DetachLocked(Node& n, std::vector<DeviceChange>& changes) {
  n.connected = false;
  HideLocked(n, changes);
}

void Rig::ShowLocked(Node& n, std::vector<DeviceChange>& changes) {
  if (n.attached) return;
  if (n.dut && !n.dut->Config().enumerates) return;
  // Drive letter: the configured one when free, else the first free from D.
  auto taken = [&](char l) {
    for (auto& o : nodes_)
      if (o.get() != &n && o->attached && o->letter == l) return true;
    return false;
  };
  char letter = 0;
  if (n.wantLetter >= 'A' && n.wantLetter <= 'Z' && !taken(n.wantLetter)) letter = n.wantLetter;
  auto wanted = [&](char l) {
    for (auto& o : nodes_)
      if (o.get() != &n && o->wantLetter == l) return true;
    return false;
  };
  for (char l = 'D'; !letter && l <= 'Z'; ++l)
    if (!taken(l) && !wanted(l)) letter = l;
  for (char l = 'D'; !letter && l <= 'Z'; ++l)
    if (!taken(l)) letter = l;
  n.letter = letter;
  // ASPI address: the configured one when free, else the first free.
  auto addrTaken = [&](int ha, int t) {
    for (auto& o : nodes_)
      if (o.get() != &n && o->attached && o->ha == ha && o->tid == t) return true;
    return false;
  };
  n.ha = n.tid = -1;
  if (n.wantHa >= 0 && n.wantTarget >= 0 && !addrTaken(n.wantHa, n.wantTarget)) {
    n.ha = n.wantHa;
    n.tid = n.wantTarget;
  }
  // Automatic addresses keep clear of the ones other devices are configured to.
  auto addrWanted = [&](int ha, int t) {
    for (auto& o : nodes_)
      if (o.get() != &n && o->wantHa == ha && o->wantTarget == t) return true;
    return false;
  };
  for (int ha = 0; n.ha < 0 && ha < std::max<int>(1, opt_.aspiAdapters); ++ha)
    for (int t = 0; n.ha < 0 && t < 8; ++t)
      if (!addrTaken(ha, t) && !addrWanted(ha, t)) {
        n.ha = ha;
        n.tid = t;
      }
  n.attached = true;
  ++n.generation;
  NewBusEpochLocked();
  if (n.dut) n.dut->PowerCycle();
  changes.push_back(DeviceChange{true, letter, n.name, NowMs()});
}

void Rig::HideLocked(Node& n, std::vector<DeviceChange>& changes) {
  if (!n.attached) return;
  n.attached = false;
  NewBusEpochLocked();
  changes.push_back(DeviceChange{false, n.letter, n.name, NowMs()});
  n.letter = 0;
  n.ha = n.tid = -1;
}

void Rig::Publish(std::vector<DeviceChange>& changes) {
  if (changes.empty()) return;
  std::function<void()> listener;
  {
    std::lock_guard<std::shared_mutex> lk(mu_);
    for (auto& c : changes) changes_.push_back(c);
    listener = listener_;
  }
  changes.clear();
  if (listener) listener();
}

void Rig::OnPortPower(const std::string& board, int port, bool on) {
  std::lock_guard<std::shared_mutex> lk(mu_);
  Node* b = FindLocked(board);
  if (!b || !b->board) return;
  const BoardConfig& bc = b->board->Config();
  Node* d = FindLocked(bc.sockets[port & 3]);
  if (!d || !d->dut) return;
  uint32_t epoch = ++d->powerEpoch;
  std::string drive = d->name;
  Schedule(on ? bc.attachDelayMs : bc.detachDelayMs, [this, drive, epoch, on] {
    std::vector<DeviceChange> changes;
    {
      std::lock_guard<std::shared_mutex> lk2(mu_);
      Node* n = FindLocked(drive);
      if (!n || n->powerEpoch != epoch) return;
      // A drive taken out of its socket does not come back with the power.
      if (on && !n->pulled) AttachLocked(*n, changes);
      else if (!on) DetachLocked(*n, changes);
    }
    Publish(changes);
  });
}

void Rig::OnReenumerate(const std::string& drive, uint32_t delayMs) {
  std::lock_guard<std::shared_mutex> lk(mu_);
  Node* d = FindLocked(drive);
  if (!d) return;
  uint32_t epoch = ++d->powerEpoch;
  uint32_t away = opt_.reenumerateAttachMs;
  Schedule(delayMs, [this, drive, epoch, away] {
    std::vector<DeviceChange> changes;
    {
      std::lock_guard<std::shared_mutex> lk2(mu_);
      Node* n = FindLocked(drive);
      if (!n || n->powerEpoch != epoch || !n->attached) return;
      DetachLocked(*n, changes);
      Schedule(away, [this, drive, epoch] {
        std::vector<DeviceChange> ch;
        {
          std::lock_guard<std::shared_mutex> lk3(mu_);
          Node* m = FindLocked(drive);
          if (!m || m->powerEpoch != epoch) return;
          AttachLocked(*m, ch);
        }
        Publish(ch);
      });
    }
    Publish(changes);
  });
}

DutDevice* Rig::Drive(const std::string& name) {
  std::lock_guard<std::shared_mutex> lk(mu_);
  Node* n = FindLocked(name);
  return n ? n->dut : nullptr;
}

BoardDevice* Rig::Board(const std::string& name) {
  std::lock_guard<std::shared_mutex> lk(mu_);
  Node* n = FindLocked(name);
  return n ? n->board : nullptr;
}

Target* Rig::Device(const std::string& name) {
  std::lock_guard<std::shared_mutex> lk(mu_);
  Node* n = FindLocked(name);
  return n ? n->target.get() : nullptr;
}

std::vector<std::string> Rig::DeviceNames() const {
  std::lock_guard<std::shared_mutex> lk(mu_);
  std::vector<std::string> out;
  for (auto& n : nodes_) out.push_back(n->name);
  return out;
}

void Rig::Unplug(const std::string& name) {
  std::vector<DeviceChange> changes;
  {
    std::lock_guard<std::shared_mutex> lk(mu_);
    if (Node* n = FindLocked(name)) {
      ++n->powerEpoch;
      n->pulled = true;
      DetachLocked(*n, changes);
    }
  }
  Publish(changes);
}

void Rig::Plug(const std::string& name) {
  std::vector<DeviceChange> changes;
  {
    std::lock_guard<std::shared_mutex> lk(mu_);
    if (Node* n = FindLocked(name)) {
      ++n->powerEpoch;
      n->pulled = false;
      AttachLocked(*n, changes);
    }
  }
  Publish(changes);
}

bool Rig::IsAttached(const std::string& name) const {
  std::lock_guard<std::shared_mutex> lk(mu_);
  Node* n = FindLocked(name);
  return n && n->attached;
}

char Rig::LetterOf(const std::string& name) const {
  std::lock_guard<std::shared_mutex> lk(mu_);
  Node* n = FindLocked(name);
  return (n && n->attached) ? n->letter : 0;
}

int Rig::AspiAddressOf(const std::string& name) const {
  std::lock_guard<std::shared_mutex> lk(mu_);
  Node* n = FindLocked(name);
  return (n && n->attached && n->ha >= 0) ? (n->ha << 8 | n->tid) : -1;
}

size_t Rig::OpenHandleCount() const {
  std::lock_guard<std::shared_mutex> lk(mu_);
  return handles_.size();
}

size_t Rig::OpenHandleCount(const std::string& name) const {
  std::lock_guard<std::shared_mutex> lk(mu_);
  size_t c = 0;
  for (auto& [h, e] : handles_)
    if (e.node->name == name) ++c;
  return c;
}

bool Rig::PollDeviceChange(DeviceChange* out) {
  ProcessDue();
  std::lock_guard<std::shared_mutex> lk(mu_);
  if (changes_.empty()) return false;
  if (out) *out = changes_.front();
  changes_.pop_front();
  return true;
}

size_t Rig::PendingDeviceChanges() const {
  std::lock_guard<std::shared_mutex> lk(mu_);
  return changes_.size();
}

void Rig::SetDeviceChangeListener(std::function<void()> listener) {
  std::lock_guard<std::shared_mutex> lk(mu_);
  listener_ = std::move(listener);
}

// ---------------------------------------------------------------- host calls

bool Rig::GetOsVersion(OsVersionInfo* out) {
  if (!out || opt_.os.platformId == 0) return false;
  *out = opt_.os;
  return true;
}

uint32_t Rig::GetLogicalDrives() {
  ProcessDue();
  std::lock_guard<std::shared_mutex> lk(mu_);
  uint32_t m = 0;
  for (auto& n : nodes_)
    if (n->attached && n->letter >= 'A' && n->letter <= 'Z') m |= 1u << (n->letter - 'A');
  return m;
}

uint32_t Rig::QueryDriveType(const char* root) {
  if (!root || !root[0] || root[1] != ':') return 0;  // DRIVE_UNKNOWN
  char l = UpperLetter(root[0]);
  std::lock_guard<std::shared_mutex> lk(mu_);
  for (auto& n : nodes_)
    if (n->attached && n->letter == l) return n->driveType;
  return 1;  // DRIVE_NO_ROOT_DIR
}

UdiskHandle Rig::OpenVolume(const char* path) {
  ProcessDue();
  // Only the volume form "\\.\X:" opens a device here.
  if (!path || std::strncmp(path, "\\\\.\\", 4) != 0 || !path[4] || path[5] != ':' || path[6]) return UDISK_NO_HANDLE;
  char l = UpperLetter(path[4]);
  std::lock_guard<std::shared_mutex> lk(mu_);
  for (auto& n : nodes_) {
    if (!n->attached || n->letter != l) continue;
    UdiskHandle h = nextHandle_;
    nextHandle_ += 4;
    handles_[h] = HandleEntry{n.get(), n->generation};
    return h;
  }
  return UDISK_NO_HANDLE;
}

void Rig::CloseHandle(UdiskHandle h) {
  std::lock_guard<std::shared_mutex> lk(mu_);
  if (handles_.erase(h)) NewBusEpochLocked();
}

Outcome Rig::Run(Target* t, Command& cmd) {
  Outcome o = t->Execute(cmd, NowMs());
  uint32_t delay = 0;
  if (auto* dut = dynamic_cast<DutDevice*>(t); dut && dut->TakeReenumerateRequest(&delay))
    OnReenumerate(t->Name(), delay);
  return o;
}

bool Rig::DeviceIoControl(UdiskHandle h, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                          uint32_t* returned) {
  ProcessDue();
  if (returned) *returned = 0;
  Node* node = nullptr;
  HandleLookup& last = t_lookup;
  if (last.rig == this && last.handle == h && last.epoch == busEpoch_.load(std::memory_order_acquire)) {
    node = static_cast<Node*>(last.node);
  } else {
    std::shared_lock<std::shared_mutex> lk(mu_);
    auto it = handles_.find(h);
    if (it == handles_.end()) return false;  // invalid handle
    node = it->second.node;
    // A device that left (or left and came back) no longer answers this handle.
    if (!node->attached || node->generation != it->second.generation) return false;
    last = HandleLookup{this, h, busEpoch_.load(std::memory_order_relaxed), node};
  }
  if (code != IOCTL_SCSI_PASS_THROUGH) return false;
  // The request as the storage stack validates it.
  if (!in || !out || inSize < sizeof(ScsiPassThroughRequest) || outSize < sizeof(ScsiPassThroughRequest)) return false;
  ScsiPassThroughRequest req;
  std::memcpy(&req, in, sizeof req);
  if (req.Length != sizeof(ScsiPassThroughRequest) || req.CdbLength == 0 || req.CdbLength > 16) return false;
  if (req.DataIn > 1) return false;
  const uint32_t len = req.DataTransferLength;
  if (len) {
    uint64_t end = uint64_t(req.DataBufferOffset) + len;
    if (req.DataBufferOffset < sizeof(ScsiPassThroughRequest)) return false;
    if (end > (req.DataIn ? outSize : inSize)) return false;
  }
  if (req.SenseInfoLength && uint64_t(req.SenseInfoOffset) + req.SenseInfoLength > outSize) return false;

  uint8_t* outBytes = static_cast<uint8_t*>(out);
  if (out != in) std::memmove(outBytes, in, std::min(inSize, outSize));
  Command cmd;
  std::memcpy(cmd.cdb.b, req.Cdb, std::min<size_t>(req.CdbLength, 12));
  cmd.length = len;
  cmd.direction = len == 0 ? DATA_NONE : (req.DataIn ? DATA_IN : DATA_OUT);
  if (len) {
    cmd.data = (req.DataIn ? outBytes : static_cast<uint8_t*>(in)) + req.DataBufferOffset;
    if (req.DataIn) std::memset(cmd.data, 0, len);
  }
  Outcome o = Run(node->target.get(), cmd);
  if (o.failRequest) return false;
  auto* reqOut = reinterpret_cast<ScsiPassThroughRequest*>(outBytes);
  switch (o.status) {
    case Status::Good:
      reqOut->ScsiStatus = 0;
      break;
    case Status::CheckCondition:
      reqOut->ScsiStatus = 2;
      break;
    case Status::Timeout: {
      // The stack gives up after the request's own time-out.
      uint32_t ms = req.TimeOutValue * 1000;
      if (opt_.clock == ClockMode::Real) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      Advance(opt_.clock == ClockMode::Virtual ? ms : 0);
      return false;
    }
    case Status::Gone: {
      std::vector<DeviceChange> changes;
      {
        std::lock_guard<std::shared_mutex> lk(mu_);
        DetachLocked(*node, changes);
      }
      Publish(changes);
      return false;
    }
  }
  if (returned) *returned = (len && req.DataIn) ? req.DataBufferOffset + len : uint32_t(sizeof(ScsiPassThroughRequest));
  return true;
}

}  // namespace sim

namespace sim {

std::shared_ptr<ByteBusFirmware> Rig::InstallByteBus(const std::string& drive, const ByteBusConfig& cfg) {
  DutDevice* d = Drive(drive);
  if (!d) return nullptr;
  auto fw = InstallByteBusFirmware(*d, cfg);
  std::lock_guard<std::shared_mutex> lk(mu_);
  byteBus_[drive] = fw;
  return fw;
}

ByteBusFirmware* Rig::ByteBus(const std::string& drive) const {
  std::lock_guard<std::shared_mutex> lk(mu_);
  auto it = byteBus_.find(drive);
  return it == byteBus_.end() ? nullptr : it->second.get();
}

std::string Rig::DescribeDrives() const {
  struct Row {
    std::string name;
    bool attached;
    char letter;
    DutDevice* dut;
    ByteBusFirmware* fw;
  };
  std::vector<Row> rows;
  {
    std::lock_guard<std::shared_mutex> lk(mu_);
    for (auto& n : nodes_) {
      if (!n->dut || n->dut->ChipCode() == 0) continue;
      auto it = byteBus_.find(n->name);
      rows.push_back(Row{n->name, n->attached, n->letter, n->dut, it == byteBus_.end() ? nullptr : it->second.get()});
    }
  }
  std::string out;
  char buf[160];
  for (const Row& r : rows) {
    std::snprintf(buf, sizeof buf, "%s attached=%d letter=%c chip=%02X led=%d test=%02X status=%02X", r.name.c_str(),
                  r.attached ? 1 : 0, r.letter ? r.letter : '-', r.dut->ChipCode(), r.dut->LedOn() ? 1 : 0,
                  r.dut->TestState(), r.dut->StatusByte());
    out += buf;
    if (r.fw) {
      const std::vector<uint8_t> cis = r.fw->CisCopy();
      std::snprintf(buf, sizeof buf, " booted=%d capacity=%u", r.fw->Booted() ? 1 : 0, r.fw->BootMap().capacitySectors);
      out += buf;
      // The serial-number descriptor follows the vendor and product
      // descriptors at byte 776 of the CIS.
      std::string serial;
      if (cis.size() >= 896 && std::memcmp(cis.data() + 768, "USBC", 4) == 0) {
        size_t at = 776;
        at += std::min<size_t>(cis[at], 18);
        at += std::min<size_t>(cis[at], 34);
        const size_t len = std::min<size_t>(cis[at], 50);
        for (size_t i = 2; i + 1 < len && at + i < 896; i += 2)
          if (cis[at + i] >= 0x20 && cis[at + i] < 0x7F) serial += char(cis[at + i]);
      }
      // The tool text at byte 512 names the program that produced the drive
      // ("QEL_MP(V..." or "QEL_KLN2(V..."): its first word and "(V".
      std::string tool;
      for (size_t i = 512; i < cis.size() && i < 524 && cis[i] >= 0x21 && cis[i] < 0x7F; ++i) {
        tool += char(cis[i]);
        if (cis[i] == 'V' && i > 512 && cis[i - 1] == '(') break;
      }
      out += " tool=" + (tool.empty() ? std::string("-") : tool);
      out += " serial=" + (serial.empty() ? std::string("-") : serial);
    }
    out += "\n";
  }
  return out;
}

}  // namespace sim

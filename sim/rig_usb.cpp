// The rig as the host's USB side: host controllers with root hubs, external
// hubs, the drives and boards on their ports; the hub driver's queries as
// Windows answers them (names, node and connection information,
// descriptors fetched from the device), the device installer's lists and
// property changes, and the Configuration Manager's device tree.
//
// Disabling a hub removes every device below it (their volumes go, with
// the removal notifications the rig raises for unplugged devices);
// enabling it brings back those still connected after the enumeration
// time. A device with open volume handles below it cannot be disabled: the
// installer asks for a reboot instead, as Windows does when the removal is
// vetoed.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>

#include "sim/rig.h"

namespace sim {
namespace {

constexpr int kRootPorts = 4;  // a root hub grows beyond this as devices need ports
constexpr uint32_t kDevNodeRoot = 1;
constexpr uint32_t kDevNodeController = 0x100;
constexpr uint32_t kDevNodeRootHub = 0x200;
constexpr uint32_t kDevNodeHub = 0x1000;
constexpr uint32_t kDevNodeDevice = 0x100000;
constexpr const char* kHubInterfaceGuid = "#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
constexpr const char* kUsbClassKey = "{36FC9E60-C465-11CF-8056-444553540000}";
constexpr uint16_t kEnglish = 0x0409;

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool SameGuid(const HostGuid& a, const HostGuid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

uint32_t NameHash(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

std::string InterfacePath(int controller) {
  char p[160];
  std::snprintf(p, sizeof p,
                "\\\\?\\pci#ven_8086&dev_24dd&subsys_00000000&rev_02#3&267a616a&0&%02x"
                "#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}",
                0x38 + controller);
  return p;
}

std::vector<uint8_t> StringDescriptor(const std::string& text) {
  const size_t n = std::min<size_t>(text.size(), (USB_MAX_STRING_DESCRIPTOR - 2) / 2);
  std::vector<uint8_t> d(2 + 2 * n, 0);
  d[0] = uint8_t(d.size());
  d[1] = USB_STRING_DESCRIPTOR_TYPE;
  for (size_t i = 0; i < n; ++i) d[2 + 2 * i] = uint8_t(text[i]);
  return d;
}

// A name reply (USB_ROOT_HUB_NAME, USB_NODE_CONNECTION_NAME and _DRIVERKEY_NAME):
// the size the whole reply needs, and as much of the name as fits.
bool PutName(const std::string& name, uint32_t headerSize, uint32_t connectionIndex, uint8_t* out, uint32_t outSize,
             uint32_t* returned) {
  if (!out || outSize < headerSize + 2) return false;
  const uint32_t actual = headerSize + 2 * uint32_t(name.size() + 1);
  if (headerSize == sizeof(UsbConnectionNameHeader)) {
    std::memcpy(out, &connectionIndex, 4);
    std::memcpy(out + 4, &actual, 4);
  } else {
    std::memcpy(out, &actual, 4);
  }
  const uint32_t fit = (outSize - headerSize) / 2;
  for (uint32_t i = 0; i < fit && i <= name.size(); ++i) {
    const uint16_t u = i < name.size() ? uint8_t(name[i]) : 0;
    std::memcpy(out + headerSize + 2 * i, &u, 2);
  }
  *returned = std::min(outSize, actual);
  return true;
}

}  // namespace

// ------------------------------------------------------------------ topology

void Rig::AddHub(const HubConfig& cfg) {
  auto h = std::make_unique<UsbHub>();
  h->cfg = cfg;
  h->cfg.ports = std::clamp(cfg.ports, 1, 255);
  std::lock_guard<std::shared_mutex> lk(mu_);
  hubs_.push_back(std::move(h));
  usbLayoutDirty_ = true;
}

bool Rig::HasHub(const std::string& name) const {
  std::lock_guard<std::shared_mutex> lk(mu_);
  for (auto& h : hubs_)
    if (h->cfg.name == name) return true;
  return false;
}

void Rig::UsbLayoutLocked() const {
  if (!usbLayoutDirty_) return;
  usbLayoutDirty_ = false;
  const int controllers = std::max(1, opt_.usbControllers);
  const int hubCount = int(hubs_.size());
  usbLayout_.assign(size_t(controllers + hubCount), {});
  for (int k = 0; k < controllers; ++k) usbLayout_[size_t(k)].assign(kRootPorts, UsbRef{});
  for (int i = 0; i < hubCount; ++i) usbLayout_[size_t(controllers + i)].assign(size_t(hubs_[size_t(i)]->cfg.ports), UsbRef{});

  auto hubSlot = [&](const std::string& name) {
    for (int i = 0; i < hubCount; ++i)
      if (hubs_[size_t(i)]->cfg.name == name) return controllers + i;
    return -1;
  };
  // A wanted free port, else the first free one; a root hub grows.
  auto place = [&](int slot, int wantPort, UsbRef who) {
    auto& ports = usbLayout_[size_t(slot)];
    if (wantPort >= 1 && wantPort <= int(ports.size()) && ports[size_t(wantPort - 1)].kind == UsbKind::None) {
      ports[size_t(wantPort - 1)] = who;
      return true;
    }
    for (UsbRef& p : ports)
      if (p.kind == UsbKind::None) {
        p = who;
        return true;
      }
    if (slot < controllers) {
      ports.push_back(who);
      return true;
    }
    return false;
  };
  auto rootOf = [&](int controller) { return std::clamp(controller, 0, controllers - 1); };

  // Hubs, parents first; an unknown parent, a loop or a full parent sends a
  // hub to a root port.
  std::vector<int> state(size_t(hubCount), 0);  // 0 not placed, 1 placing, 2 placed
  std::function<void(int)> placeHub = [&](int i) {
    if (state[size_t(i)]) return;
    state[size_t(i)] = 1;
    const HubConfig& c = hubs_[size_t(i)]->cfg;
    const UsbRef me{UsbKind::Hub, i};
    int parent = c.parent.empty() ? -1 : hubSlot(c.parent);
    if (parent >= controllers && state[size_t(parent - controllers)] == 1) parent = -1;
    if (parent >= controllers) placeHub(parent - controllers);
    if (parent < 0 || !place(parent, c.parentPort, me)) place(rootOf(c.controller), c.parentPort, me);
    state[size_t(i)] = 2;
  };
  for (int i = 0; i < hubCount; ++i) placeHub(i);

  // Socket drives take their board's hub port; then every other device.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const Node& n = *nodes_[i];
      if (!n.usb || (pass == 0) != !n.socketOf.empty()) continue;
      const UsbRef me{UsbKind::Device, int(i)};
      int slot = -1, port = 0;
      if (!n.socketOf.empty()) {
        slot = hubSlot(n.socketOf + "-hub");
        for (const auto& b : nodes_)
          if (b->board && b->name == n.socketOf)
            for (int j = 0; j < 4; ++j)
              if (b->board->Config().sockets[size_t(j)] == n.name) port = j + 1;
      } else if (!n.hub.empty()) {
        slot = hubSlot(n.hub);
        port = n.hubPort;
      } else {
        port = n.hubPort;
      }
      if (slot < 0 || !place(slot, port, me)) place(0, slot < 0 ? port : 0, me);
    }
  }
}

int Rig::HubPortsLocked(const UsbRef& hub) const {
  UsbLayoutLocked();
  const int controllers = std::max(1, opt_.usbControllers);
  int slot = hub.kind == UsbKind::RootHub ? hub.index : hub.kind == UsbKind::Hub ? controllers + hub.index : -1;
  if (slot < 0 || slot >= int(usbLayout_.size())) return 0;
  return int(usbLayout_[size_t(slot)].size());
}

Rig::UsbRef Rig::DeviceOnPortLocked(const UsbRef& hub, int port) const {
  UsbLayoutLocked();
  const int controllers = std::max(1, opt_.usbControllers);
  int slot = hub.kind == UsbKind::RootHub ? hub.index : hub.kind == UsbKind::Hub ? controllers + hub.index : -1;
  if (slot < 0 || slot >= int(usbLayout_.size()) || port < 1 || port > int(usbLayout_[size_t(slot)].size()))
    return {};
  return usbLayout_[size_t(slot)][size_t(port - 1)];
}

Rig::UsbRef Rig::ParentOfLocked(const UsbRef& r) const {
  UsbLayoutLocked();
  const int controllers = std::max(1, opt_.usbControllers);
  if (r.kind == UsbKind::RootHub) return UsbRef{UsbKind::Controller, r.index};
  if (r.kind != UsbKind::Hub && r.kind != UsbKind::Device) return {};
  for (size_t slot = 0; slot < usbLayout_.size(); ++slot)
    for (const UsbRef& p : usbLayout_[slot])
      if (p == r)
        return int(slot) < controllers ? UsbRef{UsbKind::RootHub, int(slot)}
                                       : UsbRef{UsbKind::Hub, int(slot) - controllers};
  return {};
}

bool Rig::UsbPresentLocked(const UsbRef& r) const {
  switch (r.kind) {
    case UsbKind::Controller:
    case UsbKind::RootHub:
      return r.index >= 0 && r.index < std::max(1, opt_.usbControllers);
    case UsbKind::Hub:
    case UsbKind::Device: {
      if (r.index < 0) return false;
      if (r.kind == UsbKind::Device && (size_t(r.index) >= nodes_.size() || !nodes_[size_t(r.index)]->connected))
        return false;
      if (r.kind == UsbKind::Hub && size_t(r.index) >= hubs_.size()) return false;
      UsbRef parent = ParentOfLocked(r);
      if (parent.kind == UsbKind::Hub && hubs_[size_t(parent.index)]->disabled) return false;
      return parent.kind == UsbKind::RootHub || (parent.kind == UsbKind::Hub && UsbPresentLocked(parent));
    }
    default:
      return false;
  }
}

bool Rig::UsbReachableLocked(const Node& n) const {
  if (!n.usb) return true;
  if (n.usbDisabled) return false;
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].get() == &n) {
      // The device itself need not be connected yet: this asks whether its
      // hubs would let it through.
      UsbRef parent = ParentOfLocked(UsbRef{UsbKind::Device, int(i)});
      if (parent.kind == UsbKind::RootHub) return true;
      return parent.kind == UsbKind::Hub && !hubs_[size_t(parent.index)]->disabled && UsbPresentLocked(parent);
    }
  return false;
}

std::vector<Rig::UsbRef> Rig::ChildrenLocked(const UsbRef& r) const {
  std::vector<UsbRef> out;
  if (r.kind == UsbKind::None) {  // the tree's root: the controllers
    for (int k = 0; k < std::max(1, opt_.usbControllers); ++k) out.push_back(UsbRef{UsbKind::Controller, k});
    return out;
  }
  if (!UsbPresentLocked(r)) return out;
  if (r.kind == UsbKind::Controller) return {UsbRef{UsbKind::RootHub, r.index}};
  if (r.kind == UsbKind::Hub && hubs_[size_t(r.index)]->disabled) return out;
  if (r.kind != UsbKind::RootHub && r.kind != UsbKind::Hub) return out;
  const int ports = HubPortsLocked(r);
  for (int p = 1; p <= ports; ++p) {
    UsbRef d = DeviceOnPortLocked(r, p);
    if (d.kind != UsbKind::None && UsbPresentLocked(d)) out.push_back(d);
  }
  return out;
}

std::vector<Rig::UsbRef> Rig::PresentUsbDevicesLocked() const {
  std::vector<UsbRef> out;
  std::function<void(const UsbRef&)> walk = [&](const UsbRef& r) {
    out.push_back(r);
    for (const UsbRef& c : ChildrenLocked(r)) walk(c);
  };
  for (int k = 0; k < std::max(1, opt_.usbControllers); ++k) walk(UsbRef{UsbKind::RootHub, k});
  return out;
}

void Rig::CollectBelowLocked(const UsbRef& hub, std::vector<Node*>* nodes, std::vector<UsbRef>* hubs) const {
  const int ports = HubPortsLocked(hub);
  for (int p = 1; p <= ports; ++p) {
    UsbRef d = DeviceOnPortLocked(hub, p);
    if (d.kind == UsbKind::Device) {
      nodes->push_back(nodes_[size_t(d.index)].get());
    } else if (d.kind == UsbKind::Hub) {
      if (hubs) hubs->push_back(d);
      CollectBelowLocked(d, nodes, hubs);
    }
  }
}

std::string Rig::NameOfLocked(const UsbRef& r) const {
  switch (r.kind) {
    case UsbKind::Controller: return "controller" + std::to_string(r.index);
    case UsbKind::RootHub: return "root" + std::to_string(r.index);
    case UsbKind::Hub: return hubs_[size_t(r.index)]->cfg.name;
    case UsbKind::Device: return nodes_[size_t(r.index)]->name;
    default: return "";
  }
}

std::string Rig::InstanceIdLocked(const UsbRef& r) const {
  char s[256];
  UsbRef parent = ParentOfLocked(r);
  int port = 0;
  for (int p = 1; p <= HubPortsLocked(parent); ++p)
    if (DeviceOnPortLocked(parent, p) == r) port = p;
  switch (r.kind) {
    case UsbKind::Controller:
      std::snprintf(s, sizeof s, "PCI\\VEN_8086&DEV_24DD&SUBSYS_00000000&REV_02\\3&267A616A&0&%02X", 0x38 + r.index);
      return s;
    case UsbKind::RootHub:
      std::snprintf(s, sizeof s, "USB\\ROOT_HUB20\\4&2D5C1F%02X&0", r.index);
      return s;
    case UsbKind::Hub: {
      const HubConfig& c = hubs_[size_t(r.index)]->cfg;
      if (!c.instance.empty()) return c.instance;
      std::snprintf(s, sizeof s, "USB\\VID_%04X&PID_%04X\\6&%08X&0&%d", c.vid, c.pid, NameHash(c.name), port);
      return s;
    }
    case UsbKind::Device: {
      const Node& n = *nodes_[size_t(r.index)];
      uint16_t vid = 0, pid = 0;
      std::string serial;
      if (n.dut) {
        vid = n.dut->Config().vid;
        pid = n.dut->Config().pid;
        serial = n.dut->Config().usbSerial;
      } else if (n.board) {
        vid = n.board->Config().vid;
        pid = n.board->Config().pid;
      }
      bool plain = !serial.empty() && std::all_of(serial.begin(), serial.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0;
      });
      if (plain) {
        std::snprintf(s, sizeof s, "USB\\VID_%04X&PID_%04X\\", vid, pid);
        return s + serial;
      }
      std::snprintf(s, sizeof s, "USB\\VID_%04X&PID_%04X\\7&%08X&0&%d", vid, pid, NameHash(n.name), port);
      return s;
    }
    default:
      return "";
  }
}

std::string Rig::HubDeviceNameLocked(const UsbRef& r) const {
  std::string id = InstanceIdLocked(r);
  for (char& c : id)
    if (c == '\\') c = '#';
  return id + kHubInterfaceGuid;
}

std::string Rig::DriverKeyLocked(const UsbRef& r) const {
  int n = 0;
  switch (r.kind) {
    case UsbKind::Controller: n = r.index; break;
    case UsbKind::RootHub: n = 16 + r.index; break;
    case UsbKind::Hub: n = 32 + r.index; break;
    case UsbKind::Device: n = 256 + r.index; break;
    default: return "";
  }
  char s[64];
  std::snprintf(s, sizeof s, "%s\\%04d", kUsbClassKey, n);
  return s;
}

uint32_t Rig::DevNodeOf(const UsbRef& r) const {
  switch (r.kind) {
    case UsbKind::Controller: return kDevNodeController + uint32_t(r.index);
    case UsbKind::RootHub: return kDevNodeRootHub + uint32_t(r.index);
    case UsbKind::Hub: return kDevNodeHub + uint32_t(r.index);
    case UsbKind::Device: return kDevNodeDevice + uint32_t(r.index);
    default: return kDevNodeRoot;
  }
}

Rig::UsbRef Rig::RefOfDevNode(uint32_t d) const {
  if (d >= kDevNodeDevice) return UsbRef{UsbKind::Device, int(d - kDevNodeDevice)};
  if (d >= kDevNodeHub) return UsbRef{UsbKind::Hub, int(d - kDevNodeHub)};
  if (d >= kDevNodeRootHub) return UsbRef{UsbKind::RootHub, int(d - kDevNodeRootHub)};
  if (d >= kDevNodeController) return UsbRef{UsbKind::Controller, int(d - kDevNodeController)};
  return {};
}

// ------------------------------------------------------------- hub queries

UdiskHandle Rig::OpenUsbNode(const char* path) {
  ProcessDue();
  if (!path) return UDISK_NO_HANDLE;
  const std::string p = path;
  std::lock_guard<std::shared_mutex> lk(mu_);
  const int controllers = std::max(1, opt_.usbControllers);
  UsbRef found;
  for (int k = 0; k < controllers && found.kind == UsbKind::None; ++k)
    if (EqualNoCase(p, "\\\\.\\HCD" + std::to_string(k)) || EqualNoCase(p, InterfacePath(k)))
      found = UsbRef{UsbKind::Controller, k};
  if (found.kind == UsbKind::None && p.rfind("\\\\.\\", 0) == 0) {
    const std::string name = p.substr(4);
    for (int k = 0; k < controllers && found.kind == UsbKind::None; ++k)
      if (EqualNoCase(name, HubDeviceNameLocked(UsbRef{UsbKind::RootHub, k}))) found = UsbRef{UsbKind::RootHub, k};
    for (int i = 0; i < int(hubs_.size()) && found.kind == UsbKind::None; ++i) {
      UsbRef h{UsbKind::Hub, i};
      if (UsbPresentLocked(h) && !hubs_[size_t(i)]->disabled && EqualNoCase(name, HubDeviceNameLocked(h))) found = h;
    }
  }
  if (found.kind == UsbKind::None) return UDISK_NO_HANDLE;
  UdiskHandle h = nextHandle_;
  nextHandle_ += 4;
  usbHandles_[h] = found;
  return h;
}

void Rig::CloseUsbNode(UdiskHandle h) {
  std::lock_guard<std::shared_mutex> lk(mu_);
  usbHandles_.erase(h);
}

size_t Rig::OpenUsbObjects() const {
  std::lock_guard<std::shared_mutex> lk(mu_);
  return usbHandles_.size() + usbLists_.size();
}

bool Rig::UsbIoControl(UdiskHandle h, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                       uint32_t* returned) {
  ProcessDue();
  if (returned) *returned = 0;
  // A drive's serial string lives in its RAM, read under the drive's own
  // lock. That lock is never taken while the rig's is held: a command that
  // holds it may call into the rig (a new port tag re-enumerates the drive).
  std::vector<uint8_t> serial;
  if (code == USBIO_GET_DESCRIPTOR_FROM_NODE_CONNECTION && in && inSize >= 4) {
    DutDevice* dut = nullptr;
    {
      std::lock_guard<std::shared_mutex> lk(mu_);
      auto it = usbHandles_.find(h);
      uint32_t port;
      std::memcpy(&port, in, 4);
      if (it != usbHandles_.end() && it->second.kind != UsbKind::Controller && port >= 1 && port <= 255) {
        UsbRef dev = DeviceOnPortLocked(it->second, int(port));
        if (dev.kind == UsbKind::Device) dut = nodes_[size_t(dev.index)]->dut;
      }
    }
    if (dut) serial = dut->UsbSerialDescriptor();  // nodes are never removed: the pointer stays good
  }
  uint32_t got = 0;
  std::lock_guard<std::shared_mutex> lk(mu_);
  auto it = usbHandles_.find(h);
  if (it == usbHandles_.end()) return false;
  const UsbRef node = it->second;
  bool ok = false;
  if (node.kind == UsbKind::Controller) {
    ok = code == USBIO_GET_ROOT_HUB_NAME &&
         PutName(HubDeviceNameLocked(UsbRef{UsbKind::RootHub, node.index}), sizeof(UsbRootHubNameHeader), 0,
                 static_cast<uint8_t*>(out), outSize, &got);
  } else {
    // A hub disabled or gone since it was opened no longer answers.
    bool live = UsbPresentLocked(node) && !(node.kind == UsbKind::Hub && hubs_[size_t(node.index)]->disabled);
    ok = live && HubIoControl(node, code, static_cast<uint8_t*>(in), inSize, static_cast<uint8_t*>(out), outSize,
                              serial, &got);
  }
  if (ok && returned) *returned = got;
  return ok;
}

std::vector<uint8_t> Rig::DescriptorLocked(const UsbRef& dev, uint8_t type, uint8_t index, uint16_t language,
                                           const std::vector<uint8_t>& serialDescriptor) {
  const bool hub = dev.kind == UsbKind::Hub;
  const Node* n = dev.kind == UsbKind::Device ? nodes_[size_t(dev.index)].get() : nullptr;
  std::string manufacturer, product;
  bool serial = false;
  uint16_t vid = 0, pid = 0;
  if (hub) {
    vid = hubs_[size_t(dev.index)]->cfg.vid;
    pid = hubs_[size_t(dev.index)]->cfg.pid;
  } else if (n && n->dut) {
    const DriveConfig& c = n->dut->Config();
    vid = c.vid;
    pid = c.pid;
    manufacturer = c.usbManufacturer.empty() ? c.vendor : c.usbManufacturer;
    product = c.usbProduct.empty() ? c.product : c.usbProduct;
    serial = !c.usbSerial.empty() || c.serialDescLength >= 0;
  } else if (n && n->board) {
    vid = n->board->Config().vid;
    pid = n->board->Config().pid;
  }
  switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE: {
      UsbDeviceDescriptor d{};
      d.bLength = sizeof d;
      d.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
      d.bcdUSB = 0x0200;
      d.bDeviceClass = hub ? 9 : 0;
      d.bDeviceProtocol = hub ? 1 : 0;
      d.bMaxPacketSize0 = 64;
      d.idVendor = vid;
      d.idProduct = pid;
      d.bcdDevice = 0x0100;
      d.iManufacturer = manufacturer.empty() ? 0 : 1;
      d.iProduct = product.empty() ? 0 : 2;
      d.iSerialNumber = serial ? 3 : 0;
      d.bNumConfigurations = 1;
      std::vector<uint8_t> b(sizeof d);
      std::memcpy(b.data(), &d, sizeof d);
      return b;
    }
    case USB_CONFIGURATION_DESCRIPTOR_TYPE: {
      // Mass storage: one bulk-only interface, two bulk pipes. A hub: one
      // interface with its status-change pipe.
      std::vector<uint8_t> b = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
      if (hub) {
        b.insert(b.end(), {9, 4, 0, 0, 1, 9, 0, 0, 0});
        b.insert(b.end(), {7, 5, 0x81, 3, 1, 0, 12});
      } else {
        b.insert(b.end(), {9, 4, 0, 0, 2, 8, 6, 0x50, 0});
        b.insert(b.end(), {7, 5, 0x81, 2, 0, 2, 0});
        b.insert(b.end(), {7, 5, 0x02, 2, 0, 2, 0});
      }
      b[2] = uint8_t(b.size());
      return b;
    }
    case USB_STRING_DESCRIPTOR_TYPE:
      if (index == 0) return {4, USB_STRING_DESCRIPTOR_TYPE, uint8_t(kEnglish), uint8_t(kEnglish >> 8)};
      if (language != kEnglish) return {};
      if (index == 1 && !manufacturer.empty()) return StringDescriptor(manufacturer);
      if (index == 2 && !product.empty()) return StringDescriptor(product);
      if (index == 3 && serial && !serialDescriptor.empty()) {
        // Served from the controller's RAM as it stands, its length byte
        // believed by the device itself.
        std::vector<uint8_t> d = serialDescriptor;
        d.resize(std::min<size_t>(d.size(), d[0]));
        return d;
      }
      return {};
    default:
      return {};
  }
}

bool Rig::HubIoControl(const UsbRef& hub, uint32_t code, uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize,
                       const std::vector<uint8_t>& serialDescriptor, uint32_t* returned) {
  const int ports = HubPortsLocked(hub);
  if (code == USBIO_GET_NODE_INFORMATION) {
    if (!out || outSize < sizeof(UsbNodeInformation)) return false;
    UsbNodeInformation ni{};
    ni.HubDescriptor.bDescriptorLength = 9;
    ni.HubDescriptor.bDescriptorType = 0x29;
    ni.HubDescriptor.bNumberOfPorts = uint8_t(std::min(ports, 255));
    ni.HubDescriptor.bPowerOnToPowerGood = 50;
    std::memcpy(out, &ni, sizeof ni);
    *returned = sizeof ni;
    return true;
  }
  if (!in || inSize < 4 || !out) return false;
  uint32_t port;
  std::memcpy(&port, in, 4);
  if (port < 1 || int(port) > ports) return false;
  const UsbRef dev = DeviceOnPortLocked(hub, int(port));
  const bool there = dev.kind != UsbKind::None && UsbPresentLocked(dev);
  const bool disabled = there && ((dev.kind == UsbKind::Hub && hubs_[size_t(dev.index)]->disabled) ||
                                  (dev.kind == UsbKind::Device && nodes_[size_t(dev.index)]->usbDisabled));

  switch (code) {
    case USBIO_GET_NODE_CONNECTION_INFORMATION:
    case USBIO_GET_NODE_CONNECTION_INFORMATION_EX: {
      if (code == USBIO_GET_NODE_CONNECTION_INFORMATION_EX && !opt_.usbConnectionEx) return false;
      if (outSize < sizeof(UsbNodeConnectionInformation)) return false;
      UsbNodeConnectionInformation ci{};
      ci.ConnectionIndex = port;
      std::vector<UsbPipeInfo> pipes;
      if (there) {
        std::vector<uint8_t> dd = DescriptorLocked(dev, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, serialDescriptor);
        std::memcpy(&ci.DeviceDescriptor, dd.data(), sizeof ci.DeviceDescriptor);
        bool high = dev.kind == UsbKind::Hub ? hubs_[size_t(dev.index)]->cfg.highSpeed
                                             : (nodes_[size_t(dev.index)]->dut && nodes_[size_t(dev.index)]->dut->Config().highSpeed);
        ci.Speed = code == USBIO_GET_NODE_CONNECTION_INFORMATION_EX ? (high ? USB_HIGH_SPEED : USB_FULL_SPEED) : 0;
        ci.DeviceIsHub = dev.kind == UsbKind::Hub ? 1 : 0;
        ci.DeviceAddress = uint16_t(port + 1);
        ci.ConnectionStatus = USB_DEVICE_CONNECTED;
        if (!disabled) {
          ci.CurrentConfigurationValue = 1;
          std::vector<uint8_t> cfg = DescriptorLocked(dev, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, serialDescriptor);
          for (size_t off = 0; off + 2 <= cfg.size() && cfg[off] >= 2; off += cfg[off])
            if (cfg[off + 1] == 5 && off + 7 <= cfg.size()) {
              UsbPipeInfo p{};
              std::memcpy(&p.EndpointDescriptor, &cfg[off], 7);
              pipes.push_back(p);
            }
        }
        ci.NumberOfOpenPipes = uint32_t(pipes.size());
      }
      std::memcpy(out, &ci, sizeof ci);
      const size_t fit = std::min(pipes.size(), (outSize - sizeof ci) / sizeof(UsbPipeInfo));
      for (size_t i = 0; i < fit; ++i) std::memcpy(out + sizeof ci + i * sizeof(UsbPipeInfo), &pipes[i], sizeof(UsbPipeInfo));
      *returned = uint32_t(sizeof ci + fit * sizeof(UsbPipeInfo));
      return true;
    }
    case USBIO_GET_NODE_CONNECTION_NAME:
      // Only a running hub has a name; anything else answers an empty one.
      return PutName(dev.kind == UsbKind::Hub && there && !disabled ? HubDeviceNameLocked(dev) : std::string(),
                     sizeof(UsbConnectionNameHeader), port, out, outSize, returned);
    case USBIO_GET_NODE_CONNECTION_DRIVERKEY_NAME:
      if (!there) return false;
      return PutName(DriverKeyLocked(dev), sizeof(UsbConnectionNameHeader), port, out, outSize, returned);
    case USBIO_GET_DESCRIPTOR_FROM_NODE_CONNECTION: {
      if (!there || inSize < sizeof(UsbDescriptorRequest) || outSize < sizeof(UsbDescriptorRequest)) return false;
      UsbDescriptorRequest req;
      std::memcpy(&req, in, sizeof req);
      if (req.bmRequest != USB_REQUEST_DEVICE_TO_HOST || req.bRequest != USB_REQUEST_GET_DESCRIPTOR) return false;
      std::vector<uint8_t> d = DescriptorLocked(dev, uint8_t(req.wValue >> 8), uint8_t(req.wValue), req.wIndex, serialDescriptor);
      if (d.empty()) return false;  // the device stalls the request
      const size_t n = std::min({d.size(), size_t(req.wLength), size_t(outSize - sizeof req)});
      if (out != in) std::memcpy(out, &req, sizeof req);
      std::memcpy(out + sizeof req, d.data(), n);
      *returned = uint32_t(sizeof req + n);
      return true;
    }
    default:
      return false;
  }
}

// -------------------------------------------------------- device installer

DeviceListHandle Rig::GetClassDevs(const HostGuid* guid, const char* enumerator, uint32_t flags) {
  ProcessDue();
  std::lock_guard<std::shared_mutex> lk(mu_);
  UsbList list;
  if ((flags & DEVLIST_DEVICE_INTERFACE) && guid) {
    if (SameGuid(*guid, GUID_USB_HOST_CONTROLLER_INTERFACE)) {
      list.interfaces = true;
      for (int k = 0; k < std::max(1, opt_.usbControllers); ++k)
        list.members.push_back(UsbMember{UsbRef{UsbKind::Controller, k}});
    }
  } else if (enumerator ? EqualNoCase(enumerator, "USB")
                        : (guid && SameGuid(*guid, GUID_USB_DEVICE_CLASS) && !(flags & DEVLIST_ALL_CLASSES))) {
    for (const UsbRef& r : PresentUsbDevicesLocked()) list.members.push_back(UsbMember{r});
  }
  DeviceListHandle h = nextList_++;
  usbLists_[h] = std::move(list);
  return h;
}

void Rig::DestroyDeviceList(DeviceListHandle list) {
  std::lock_guard<std::shared_mutex> lk(mu_);
  usbLists_.erase(list);
}

ListItem Rig::GetInterfacePath(DeviceListHandle list, const HostGuid& guid, uint32_t index, char* path,
                               uint32_t size) {
  std::lock_guard<std::shared_mutex> lk(mu_);
  auto it = usbLists_.find(list);
  if (it == usbLists_.end() || !path || size == 0) return ListItem::Failed;
  if (!it->second.interfaces || !SameGuid(guid, GUID_USB_HOST_CONTROLLER_INTERFACE) ||
      index >= it->second.members.size())
    return ListItem::End;
  const std::string p = InterfacePath(it->second.members[index].ref.index);
  const size_t n = std::min<size_t>(p.size(), size - 1);
  std::memcpy(path, p.data(), n);
  path[n] = '\0';
  return ListItem::Item;
}

ListItem Rig::EnumDevice(DeviceListHandle list, uint32_t index) {
  std::lock_guard<std::shared_mutex> lk(mu_);
  auto it = usbLists_.find(list);
  if (it == usbLists_.end()) return ListItem::Failed;
  return index < it->second.members.size() && !it->second.interfaces ? ListItem::Item : ListItem::End;
}

bool Rig::GetDeviceInstanceId(DeviceListHandle list, uint32_t index, char* id, uint32_t size) {
  std::lock_guard<std::shared_mutex> lk(mu_);
  auto it = usbLists_.find(list);
  if (it == usbLists_.end() || index >= it->second.members.size() || !id) return false;
  const std::string s = InstanceIdLocked(it->second.members[index].ref);
  if (s.size() + 1 > size) return false;
  std::memcpy(id, s.c_str(), s.size() + 1);
  return true;
}

bool Rig::SetClassInstallParams(DeviceListHandle list, uint32_t index, const void* params, uint32_t size) {
  std::lock_guard<std::shared_mutex> lk(mu_);
  auto it = usbLists_.find(list);
  if (it == usbLists_.end() || index >= it->second.members.size() || !params) return false;
  if (size != sizeof(DevicePropertyChangeParams)) return false;
  DevicePropertyChangeParams p;
  std::memcpy(&p, params, sizeof p);
  if (p.cbSize != DEVICE_CLASS_INSTALL_HEADER_SIZE || p.InstallFunction != INSTALL_PROPERTY_CHANGE) return false;
  if (p.StateChange < 1 || p.StateChange > 5) return false;
  if (p.Scope != DEVSCOPE_GLOBAL && p.Scope != DEVSCOPE_CONFIGSPECIFIC && p.Scope != 4) return false;
  UsbMember& m = it->second.members[index];
  m.params = p;
  m.paramsSet = true;
  return true;
}

void Rig::ScheduleShowLocked(const UsbRef& r) {
  uint32_t epoch = r.kind == UsbKind::Hub ? hubs_[size_t(r.index)]->epoch : nodes_[size_t(r.index)]->usbEpoch;
  Schedule(opt_.usbEnumerateMs, [this, r, epoch] {
    std::vector<DeviceChange> changes;
    {
      std::lock_guard<std::shared_mutex> lk(mu_);
      uint32_t now = r.kind == UsbKind::Hub ? hubs_[size_t(r.index)]->epoch : nodes_[size_t(r.index)]->usbEpoch;
      if (now != epoch) return;
      std::vector<Node*> below;
      if (r.kind == UsbKind::Hub)
        CollectBelowLocked(r, &below, nullptr);
      else
        below.push_back(nodes_[size_t(r.index)].get());
      for (Node* n : below)
        if (n->connected && UsbReachableLocked(*n)) ShowLocked(*n, changes);
    }
    Publish(changes);
  });
}

bool Rig::ApplyStateLocked(UsbMember& m, std::vector<DeviceChange>& changes) {
  if (!m.paramsSet || m.params.InstallFunction != INSTALL_PROPERTY_CHANGE) return false;
  if (!UsbPresentLocked(m.ref)) return false;  // gone since the list was made
  const uint32_t st = m.params.StateChange;
  if (st != DEVSTATE_ENABLE && st != DEVSTATE_DISABLE) return true;
  if (m.ref.kind != UsbKind::Hub && m.ref.kind != UsbKind::Device) return true;
  const bool disable = st == DEVSTATE_DISABLE;
  const std::string name = NameOfLocked(m.ref);

  std::vector<Node*> below;
  if (m.ref.kind == UsbKind::Hub)
    CollectBelowLocked(m.ref, &below, nullptr);
  else
    below.push_back(nodes_[size_t(m.ref.index)].get());

  if (disable && opt_.usbVetoOpenHandles) {
    for (const auto& [h, e] : handles_)
      if (e.node->attached && e.node->generation == e.generation &&
          std::find(below.begin(), below.end(), e.node) != below.end()) {
        m.flags |= INSTALL_NEED_REBOOT;
        usbLog_.push_back("veto " + name);
        return true;
      }
  }
  usbLog_.push_back((disable ? "disable " : "enable ") + name);
  bool& off = m.ref.kind == UsbKind::Hub ? hubs_[size_t(m.ref.index)]->disabled : nodes_[size_t(m.ref.index)]->usbDisabled;
  uint32_t& epoch = m.ref.kind == UsbKind::Hub ? hubs_[size_t(m.ref.index)]->epoch : nodes_[size_t(m.ref.index)]->usbEpoch;
  if (off == disable) return true;  // already so: nothing happens, nothing is announced
  off = disable;
  ++epoch;
  if (disable) {
    for (Node* n : below) HideLocked(*n, changes);
  } else {
    ScheduleShowLocked(m.ref);
  }
  if (m.ref.kind == UsbKind::Hub) {
    DeviceChange c;
    c.arrival = !disable;
    c.nodeOnly = true;
    c.device = name;
    c.timeMs = NowMs();
    changes.push_back(c);
  }
  return true;
}

bool Rig::CallClassInstaller(uint32_t installFunction, DeviceListHandle list, uint32_t index) {
  ProcessDue();
  std::vector<DeviceChange> changes;
  bool ok = false;
  {
    std::lock_guard<std::shared_mutex> lk(mu_);
    auto it = usbLists_.find(list);
    if (it == usbLists_.end() || index >= it->second.members.size()) return false;
    if (installFunction != INSTALL_PROPERTY_CHANGE) return false;
    ok = ApplyStateLocked(it->second.members[index], changes);
  }
  Publish(changes);
  return ok;
}

bool Rig::ChangeState(DeviceListHandle list, uint32_t index) {
  return CallClassInstaller(INSTALL_PROPERTY_CHANGE, list, index);
}

bool Rig::GetInstallParamsFlags(DeviceListHandle list, uint32_t index, uint32_t* flags) {
  std::lock_guard<std::shared_mutex> lk(mu_);
  auto it = usbLists_.find(list);
  if (it == usbLists_.end() || index >= it->second.members.size() || !flags) return false;
  *flags = it->second.members[index].flags;
  return true;
}

bool Rig::UsbDisabled(const std::string& name) const {
  std::lock_guard<std::shared_mutex> lk(mu_);
  for (auto& h : hubs_)
    if (h->cfg.name == name) return h->disabled;
  Node* n = FindLocked(name);
  return n && n->usbDisabled;
}

std::vector<std::string> Rig::UsbStateLog() const {
  std::lock_guard<std::shared_mutex> lk(mu_);
  return usbLog_;
}

void Rig::ClearUsbStateLog() {
  std::lock_guard<std::shared_mutex> lk(mu_);
  usbLog_.clear();
}

// ------------------------------------------------------ configuration tree

bool Rig::LocateRootDevNode(uint32_t* node) {
  if (!node) return false;
  *node = kDevNodeRoot;
  return true;
}

bool Rig::GetChildDevNode(uint32_t node, uint32_t* child) {
  std::lock_guard<std::shared_mutex> lk(mu_);
  UsbRef r = RefOfDevNode(node);
  if (node != kDevNodeRoot && !UsbPresentLocked(r)) return false;
  std::vector<UsbRef> kids = ChildrenLocked(node == kDevNodeRoot ? UsbRef{} : r);
  if (kids.empty() || !child) return false;
  *child = DevNodeOf(kids.front());
  return true;
}

bool Rig::GetSiblingDevNode(uint32_t node, uint32_t* sibling) {
  std::lock_guard<std::shared_mutex> lk(mu_);
  if (node == kDevNodeRoot || !sibling) return false;
  UsbRef r = RefOfDevNode(node);
  if (!UsbPresentLocked(r)) return false;
  UsbRef parent = r.kind == UsbKind::Controller ? UsbRef{} : ParentOfLocked(r);
  std::vector<UsbRef> kids = ChildrenLocked(parent);
  auto it = std::find(kids.begin(), kids.end(), r);
  if (it == kids.end() || ++it == kids.end()) return false;
  *sibling = DevNodeOf(*it);
  return true;
}

bool Rig::GetDevNodeText(uint32_t node, uint32_t property, char* text, uint32_t size) {
  std::lock_guard<std::shared_mutex> lk(mu_);
  if (node == kDevNodeRoot || !text) return false;
  UsbRef r = RefOfDevNode(node);
  if (!UsbPresentLocked(r)) return false;
  std::string v;
  if (property == DEVPROP_DRIVER_KEY) {
    v = DriverKeyLocked(r);
  } else if (property == DEVPROP_DEVICE_DESCRIPTION) {
    switch (r.kind) {
      case UsbKind::Controller: v = "Standard Enhanced PCI to USB Host Controller"; break;
      case UsbKind::RootHub: v = "USB Root Hub"; break;
      case UsbKind::Hub: v = hubs_[size_t(r.index)]->cfg.description; break;
      default: v = "USB Mass Storage Device"; break;
    }
  } else {
    return false;
  }
  if (v.size() + 1 > size) return false;
  std::memcpy(text, v.c_str(), v.size() + 1);
  return true;
}

// ------------------------------------------------------------------ others

bool Rig::FirstAdapterAddress(uint8_t* address, uint32_t size, uint32_t* length) {
  if (opt_.adapterAddress.empty()) return false;
  if (address) std::memcpy(address, opt_.adapterAddress.data(), std::min<size_t>(size, opt_.adapterAddress.size()));
  if (length) *length = uint32_t(opt_.adapterAddress.size());
  return true;
}

void Rig::WideToAnsi(const uint16_t* text, uint32_t units, char* out, uint32_t size) {
  if (!out || size == 0) return;
  uint32_t n = 0;
  for (; text && n < units && n + 1 < size; ++n) out[n] = text[n] < 0x80 ? char(text[n]) : '?';
  out[n] = '\0';
}

}  // namespace sim

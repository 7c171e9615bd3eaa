#include "drive/usb_tree.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "settings/mp_settings.h"
#include "drive/device_table.h"
#include "drive/usb_host.h"

namespace {

constexpr int kControllerNames = 10;         // \\.\HCD0 .. \\.\HCD9
constexpr uint32_t kMaxControllerInterfaces = 64;
// USB chains at most five external hubs below the root; anything deeper is
// a reply we must not follow.
constexpr int kMaxHubDepth = 6;
// A device name is a few hundred characters; a driver asking for more is
// not believed.
constexpr uint32_t kMaxNameReply = 8 + 2 * 2048;
// Device paths of controller interfaces.
constexpr uint32_t kInterfacePathSize = 1024;
// A device has at most 30 pipes. The buffer still takes more than a hub
// record keeps, so a reply that claims more is cut at the record, with the
// operator told, rather than silently by the driver.
constexpr uint32_t kPipeRoom = 96;
constexpr uint32_t kConnectionBufferSize =
    sizeof(UsbNodeConnectionInformation) + kPipeRoom * sizeof(UsbPipeInfo);
static_assert(kConnectionBufferSize > USB_HUB_INFO_SIZE, "a long reply must reach the record's limit check");
constexpr uint32_t kMaxConfigurationBytes = 4096;
constexpr uint32_t kMaxLanguages = (USB_MAX_STRING_DESCRIPTOR - 2) / 2;
// Configuration Manager tree: bounds against a tree that never ends.
constexpr int kMaxDevNodeDepth = 32;
constexpr int kMaxDevNodes = 20000;
constexpr int kManufacturerChars = 8;
constexpr int kProductChars = 16;
constexpr int kSerialChars = 30;
constexpr uint16_t kDefaultLanguage = 0x0409;

bool EqualNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = (*a >= 'a' && *a <= 'z') ? char(*a - 32) : *a;
    char y = (*b >= 'a' && *b <= 'z') ? char(*b - 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

void CopyText(char* dst, size_t size, const char* src) {
  if (!size) return;
  size_t n = 0;
  while (n + 1 < size && src[n]) {
    dst[n] = src[n];
    ++n;
  }
  dst[n] = '\0';
}

// UTF-16 units up to the first NUL, converted by the host.
void UnitsToAnsi(IUsbHost* u, const uint16_t* units, uint32_t count, char* out, uint32_t size) {
  uint32_t n = 0;
  while (n < count && units[n]) ++n;
  u->WideToAnsi(units, n, out, size);
}

// A name reply (root hub name, connection name, driver key): asked once for
// the size the driver needs, then in full. headerSize is 4 or 8; for 8 the
// connection index leads the request.
bool QueryName(IUsbHost* u, UdiskHandle h, uint32_t code, uint32_t headerSize, uint32_t port, char* out,
               uint32_t outSize) {
  out[0] = '\0';
  uint8_t probe[16] = {};
  if (headerSize == sizeof(UsbConnectionNameHeader)) std::memcpy(probe, &port, 4);
  uint32_t got = 0;
  const uint32_t probeSize = headerSize + 2;
  if (!u->UsbIoControl(h, code, probe, probeSize, probe, probeSize, &got) || got < headerSize) return false;
  uint32_t actual;
  std::memcpy(&actual, probe + headerSize - 4, 4);
  if (actual <= headerSize || actual > kMaxNameReply) return false;
  std::vector<uint8_t> reply(actual, 0);
  if (headerSize == sizeof(UsbConnectionNameHeader)) std::memcpy(reply.data(), &port, 4);
  got = 0;
  if (!u->UsbIoControl(h, code, reply.data(), actual, reply.data(), actual, &got)) return false;
  const uint32_t bytes = std::min(got, actual);
  if (bytes <= headerSize + 1) return false;
  std::vector<uint16_t> units((bytes - headerSize) / 2);
  std::memcpy(units.data(), reply.data() + headerSize, units.size() * 2);
  UnitsToAnsi(u, units.data(), uint32_t(units.size()), out, outSize);
  return out[0] != '\0';
}

bool QueryPortCount(IUsbHost* u, UdiskHandle h, int* ports) {
  UsbNodeInformation info{};
  uint32_t got = 0;
  if (!u->UsbIoControl(h, USBIO_GET_NODE_INFORMATION, &info, sizeof info, &info, sizeof info, &got) ||
      got < offsetof(UsbNodeInformation, HubDescriptor) + offsetof(UsbHubDescriptor, bNumberOfPorts) + 1)
    return false;
  *ports = info.HubDescriptor.bNumberOfPorts;
  return true;
}

// The connection information of one port: the newer reply, else the older
// one, whose flag says only whether the device is low speed.
struct PortConnection {
  UsbNodeConnectionInformation info{};
  uint8_t raw[kConnectionBufferSize] = {};
  uint32_t length = 0;
  uint8_t speed = USB_LOW_SPEED;
};

bool QueryConnection(IUsbHost* u, UdiskHandle h, uint32_t port, PortConnection* pc) {
  for (uint32_t code : {USBIO_GET_NODE_CONNECTION_INFORMATION_EX, USBIO_GET_NODE_CONNECTION_INFORMATION}) {
    std::memset(pc->raw, 0, sizeof pc->raw);
    std::memcpy(pc->raw, &port, 4);
    uint32_t got = 0;
    if (!u->UsbIoControl(h, code, pc->raw, sizeof pc->raw, pc->raw, sizeof pc->raw, &got) ||
        got < sizeof(UsbNodeConnectionInformation))
      continue;
    std::memcpy(&pc->info, pc->raw, sizeof pc->info);
    pc->length = std::min<uint32_t>(got, sizeof pc->raw);
    if (code == USBIO_GET_NODE_CONNECTION_INFORMATION_EX)
      pc->speed = pc->info.Speed;
    else
      pc->speed = pc->info.Speed ? USB_LOW_SPEED : USB_FULL_SPEED;
    return true;
  }
  return false;
}

// One descriptor through the hub; the number of descriptor bytes copied
// into out, 0 on failure.
uint32_t GetDescriptor(IUsbHost* u, UdiskHandle h, uint32_t port, uint8_t type, uint8_t index, uint16_t language,
                       uint16_t wanted, uint8_t* out, uint32_t outSize) {
  std::vector<uint8_t> buf(sizeof(UsbDescriptorRequest) + wanted, 0);
  UsbDescriptorRequest req{};
  req.ConnectionIndex = port;
  req.bmRequest = USB_REQUEST_DEVICE_TO_HOST;
  req.bRequest = USB_REQUEST_GET_DESCRIPTOR;
  req.wValue = uint16_t(type << 8 | index);
  req.wIndex = language;
  req.wLength = wanted;
  std::memcpy(buf.data(), &req, sizeof req);
  uint32_t got = 0;
  const uint32_t size = uint32_t(buf.size());
  if (!u->UsbIoControl(h, USBIO_GET_DESCRIPTOR_FROM_NODE_CONNECTION, buf.data(), size, buf.data(), size, &got))
    return 0;
  if (got <= sizeof req) return 0;
  const uint32_t n = std::min({got - uint32_t(sizeof req), uint32_t(wanted), outSize});
  std::memcpy(out, buf.data() + sizeof req, n);
  return n;
}

// The UTF-16 text of a string descriptor: units stored (at most maxUnits),
// -1 when the device gives no usable descriptor. The descriptor's own
// length is believed only as far as the bytes that came back.
int GetStringUnits(IUsbHost* u, UdiskHandle h, uint32_t port, uint8_t index, uint16_t language, uint16_t* units,
                   uint32_t maxUnits) {
  uint8_t d[USB_MAX_STRING_DESCRIPTOR];
  const uint32_t n = GetDescriptor(u, h, port, USB_STRING_DESCRIPTOR_TYPE, index, language,
                                   uint16_t(USB_MAX_STRING_DESCRIPTOR), d, sizeof d);
  if (n < 2 || d[1] != USB_STRING_DESCRIPTOR_TYPE) return -1;
  const uint32_t length = std::min<uint32_t>(d[0], n);
  if (length < 2) return 0;
  const uint32_t count = std::min((length - 2) / 2, maxUnits);
  for (uint32_t i = 0; i < count; ++i) units[i] = uint16_t(d[2 + 2 * i] | d[3 + 2 * i] << 8);
  return int(count);
}

// The string's first maxChars characters in the ANSI code page; empty when
// the index is 0 or the device does not answer.
void ReadPortString(IUsbHost* u, UdiskHandle h, uint32_t port, uint8_t index, uint16_t language, int maxChars,
                    char* out, uint32_t outSize) {
  out[0] = '\0';
  if (index == 0) return;
  uint16_t units[kSerialChars];
  int n = GetStringUnits(u, h, port, index, language, units, uint32_t(std::min(maxChars, kSerialChars)));
  if (n <= 0) return;
  UnitsToAnsi(u, units, uint32_t(n), out, outSize);
}

// The languages the device's strings come in (string descriptor 0).
std::vector<uint16_t> Languages(IUsbHost* u, UdiskHandle h, uint32_t port) {
  uint16_t ids[kMaxLanguages];
  int n = GetStringUnits(u, h, port, 0, 0, ids, kMaxLanguages);
  if (n <= 0) return {};
  return std::vector<uint16_t>(ids, ids + n);
}

// What the walk reads of a connected device: its configuration descriptor
// and, in every language it offers, the strings that the device and
// configuration descriptors and its interfaces name. A hub whose device
// misbehaves here costs only these reads.
void ReadConfigurationAndStrings(IUsbHost* u, UdiskHandle h, uint32_t port, const UsbDeviceDescriptor& dd) {
  std::vector<uint8_t> indexes;
  for (uint8_t i : {dd.iManufacturer, dd.iProduct, dd.iSerialNumber})
    if (i) indexes.push_back(i);
  std::vector<uint8_t> config(kMaxConfigurationBytes);
  uint32_t n = GetDescriptor(u, h, port, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                             uint16_t(sizeof(UsbConfigurationDescriptor)), config.data(), uint32_t(config.size()));
  if (n >= sizeof(UsbConfigurationDescriptor) && config[1] == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
    const uint32_t total = std::clamp<uint32_t>(uint32_t(config[2] | config[3] << 8),
                                                uint32_t(sizeof(UsbConfigurationDescriptor)), kMaxConfigurationBytes);
    n = GetDescriptor(u, h, port, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, uint16_t(total), config.data(),
                      uint32_t(config.size()));
    if (n >= sizeof(UsbConfigurationDescriptor)) {
      if (config[6]) indexes.push_back(config[6]);
      // Each descriptor names its own length: a zero or one that runs past
      // the data ends the walk instead of looping or overreading.
      for (uint32_t off = 0; off + 2 <= n;) {
        const uint32_t len = config[off];
        if (len < 2 || off + len > n) break;
        if (config[off + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && len >= sizeof(UsbInterfaceDescriptor) &&
            config[off + 8])
          indexes.push_back(config[off + 8]);
        off += len;
      }
    }
  }
  if (indexes.empty()) return;
  uint16_t units[USB_MAX_STRING_DESCRIPTOR / 2];
  for (uint16_t lang : Languages(u, h, port))
    for (uint8_t i : indexes) GetStringUnits(u, h, port, i, lang, units, uint32_t(std::size(units)));
}

// The Configuration Manager node whose driver key is `key`: its device
// description.
bool SearchDevNode(IUsbHost* u, uint32_t node, const char* key, char* out, uint32_t size, int depth, int* visited) {
  if (depth > kMaxDevNodeDepth || ++*visited > kMaxDevNodes) return false;
  char driver[256];
  if (u->GetDevNodeText(node, DEVPROP_DRIVER_KEY, driver, sizeof driver) && EqualNoCase(driver, key)) {
    if (!u->GetDevNodeText(node, DEVPROP_DEVICE_DESCRIPTION, out, size)) out[0] = '\0';
    return true;
  }
  uint32_t child;
  if (!u->GetChildDevNode(node, &child)) return false;
  do {
    if (SearchDevNode(u, child, key, out, size, depth + 1, visited)) return true;
    if (*visited > kMaxDevNodes) return false;
  } while (u->GetSiblingDevNode(child, &child));
  return false;
}

void DescriptionOfDriverKey(IUsbHost* u, const char* key, char* out, uint32_t size) {
  out[0] = '\0';
  uint32_t root;
  int visited = 0;
  if (key[0] && u->LocateRootDevNode(&root)) SearchDevNode(u, root, key, out, size, 0, &visited);
}

void ClearHubRecord(int k) {
  g_usbHubNames[k][0] = '\0';
  g_usbHubDescriptions[k][0] = '\0';
  g_usbHubInfoLength[k] = 0;
}

void CopyHubRecord(int to, int from) {
  std::memcpy(g_usbHubNames[to], g_usbHubNames[from], USB_HUB_NAME_SIZE);
  std::memcpy(g_usbHubDescriptions[to], g_usbHubDescriptions[from], USB_HUB_NAME_SIZE);
  std::memcpy(g_usbHubInfo[to], g_usbHubInfo[from], USB_HUB_INFO_SIZE);
  g_usbHubInfoLength[to] = g_usbHubInfoLength[from];
}

// A hub found on a port: a name recorded already loses its record first
// (so a hub reached twice keeps one), then the first two are recorded and
// every one is counted.
void NoteHub(const char* name, const char* description, const uint8_t* info, uint32_t infoLength) {
  const int recorded = std::min<int>(g_usbHubCount, USB_HUB_RECORDED_MAX);
  int found = -1;
  for (int k = 0; k < recorded && found < 0; ++k)
    if (std::strcmp(g_usbHubNames[k], name) == 0) found = k;
  if (found >= 0) {
    if (recorded == 1) {
      ClearHubRecord(0);
    } else if (found == 0) {
      CopyHubRecord(0, 1);
      ClearHubRecord(1);
    } else {
      ClearHubRecord(found);
    }
    --g_usbHubCount;
  }
  if (g_usbHubCount < USB_HUB_RECORDED_MAX && std::strcmp(name, g_usbHubNames[0]) != 0) {
    const int k = g_usbHubCount;
    CopyText(g_usbHubNames[k], USB_HUB_NAME_SIZE, name);
    CopyText(g_usbHubDescriptions[k], USB_HUB_NAME_SIZE, description);
    uint32_t keep = infoLength;
    if (keep > USB_HUB_INFO_SIZE) {
      udisk_Notify("### Memory Error ###");
      keep = USB_HUB_INFO_SIZE;
    }
    std::memset(g_usbHubInfo[k], 0, USB_HUB_INFO_SIZE);
    std::memcpy(g_usbHubInfo[k], info, keep);
    g_usbHubInfoLength[k] = keep;
  }
  ++g_usbHubCount;
}

std::string DevicePathOf(const char* name) { return std::string("\\\\.\\") + name; }

void EnumerateHub(IUsbHost* u, const char* name, int depth) {
  UdiskHandle h = u->OpenUsbNode(DevicePathOf(name).c_str());
  if (h == UDISK_NO_HANDLE) return;
  int ports = 0;
  if (QueryPortCount(u, h, &ports)) usbtree_EnumerateHubPorts(h, name, ports, depth);
  u->CloseUsbNode(h);
}

void WalkController(IUsbHost* u, const char* path, std::vector<std::string>* walked) {
  UdiskHandle h = u->OpenUsbNode(path);
  if (h == UDISK_NO_HANDLE) return;
  char rootHub[USB_HUB_NAME_SIZE];
  bool named = QueryName(u, h, USBIO_GET_ROOT_HUB_NAME, sizeof(UsbRootHubNameHeader), 0, rootHub, sizeof rootHub);
  u->CloseUsbNode(h);
  if (!named) return;
  // The same controller answers as \\.\HCDn and as an interface; a second
  // walk of its tree would count every hub on it twice.
  for (const std::string& w : *walked)
    if (EqualNoCase(w.c_str(), rootHub)) return;
  walked->push_back(rootHub);
  EnumerateHub(u, rootHub, 0);
}

}  // namespace

void TrimTrailingSpaces(char* text) {
  if (!text) return;
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
}

int usbtree_EnumerateHubPorts(UdiskHandle hub, const char* hubName, int portCount, int depth) {
  IUsbHost* u = usbhost_Host();
  if (!u || !hubName) return 1;
  if (g_usbHubCount > 0 && std::strcmp(hubName, g_usbHubNames[0]) == 0) g_usbHub0PortCount = portCount;
  auto pc = std::make_unique<PortConnection>();
  for (int port = 1; port <= portCount; ++port) {
    if (!QueryConnection(u, hub, uint32_t(port), pc.get())) continue;
    if (pc->info.ConnectionStatus == USB_NO_DEVICE_CONNECTED) continue;
    char key[USB_HUB_NAME_SIZE];
    char description[USB_HUB_NAME_SIZE] = "";
    if (QueryName(u, hub, USBIO_GET_NODE_CONNECTION_DRIVERKEY_NAME, sizeof(UsbConnectionNameHeader), uint32_t(port),
                  key, sizeof key))
      DescriptionOfDriverKey(u, key, description, sizeof description);
    if (pc->info.ConnectionStatus == USB_DEVICE_CONNECTED)
      ReadConfigurationAndStrings(u, hub, uint32_t(port), pc->info.DeviceDescriptor);
    if (!pc->info.DeviceIsHub) continue;
    char name[USB_HUB_NAME_SIZE];
    if (!QueryName(u, hub, USBIO_GET_NODE_CONNECTION_NAME, sizeof(UsbConnectionNameHeader), uint32_t(port), name,
                   sizeof name))
      continue;
    NoteHub(name, description, pc->raw, pc->length);
    if (depth + 1 < kMaxHubDepth) EnumerateHub(u, name, depth + 1);
  }
  return 1;
}

void usbtree_FindHubs() {
  for (UsbPortEntry& e : g_usbPorts) e.serial[0] = '\0';
  for (auto& name : g_usbHubNames) name[0] = '\0';
  g_usbHubCount = 0;
  IUsbHost* u = usbhost_Host();
  if (!u) return;
  std::vector<std::string> walked;
  for (int i = 0; i < kControllerNames; ++i) {
    char path[16];
    std::snprintf(path, sizeof path, "\\\\.\\HCD%d", i);
    WalkController(u, path, &walked);
  }
  DeviceListHandle list =
      u->GetClassDevs(&GUID_USB_HOST_CONTROLLER_INTERFACE, nullptr, DEVLIST_PRESENT | DEVLIST_DEVICE_INTERFACE);
  if (!list) return;
  std::vector<char> path(kInterfacePathSize);
  for (uint32_t i = 0; i < kMaxControllerInterfaces; ++i) {
    ListItem r = u->GetInterfacePath(list, GUID_USB_HOST_CONTROLLER_INTERFACE, i, path.data(), kInterfacePathSize);
    if (r == ListItem::End) break;
    if (r == ListItem::Item) WalkController(u, path.data(), &walked);
  }
  u->DestroyDeviceList(list);
}

int usbtree_ReadHubPorts(UdiskHandle hub, int portCount) {
  IUsbHost* u = usbhost_Host();
  if (!u) return 0;
  int written = 0;
  auto pc = std::make_unique<PortConnection>();
  for (int port = 1; port <= portCount && g_usbPortCursor >= 0 && g_usbPortCursor < USB_PORT_ENTRY_COUNT; ++port) {
    UsbPortEntry& e = g_usbPorts[g_usbPortCursor++];
    ++written;
    ResetUsbPortEntry(e);
    if (!QueryConnection(u, hub, uint32_t(port), pc.get())) continue;
    if (pc->info.ConnectionStatus != USB_DEVICE_CONNECTED) continue;
    const UsbDeviceDescriptor& dd = pc->info.DeviceDescriptor;
    e.present = 1;
    e.idVendor = dd.idVendor;
    e.idProduct = dd.idProduct;
    e.speed = pc->speed;
    std::vector<uint16_t> langs = Languages(u, hub, uint32_t(port));
    const uint16_t lang = langs.empty() ? kDefaultLanguage : langs.front();
    ReadPortString(u, hub, uint32_t(port), dd.iManufacturer, lang, kManufacturerChars, e.manufacturer,
                   sizeof e.manufacturer);
    ReadPortString(u, hub, uint32_t(port), dd.iProduct, lang, kProductChars, e.product, sizeof e.product);
    // The serial stays as the device gives it: the device table compares
    // it with the serial the drive reports of itself.
    ReadPortString(u, hub, uint32_t(port), dd.iSerialNumber, lang, kSerialChars, e.serial, sizeof e.serial);
    TrimTrailingSpaces(e.manufacturer);
    TrimTrailingSpaces(e.product);
  }
  return written;
}

int usbtree_ScanHubPorts(int hubIndex) {
  if (hubIndex < 0 || hubIndex >= USB_HUB_RECORDED_MAX) return 0;
  if (hubIndex == 0)
    for (UsbPortEntry& e : g_usbPorts) e.serial[0] = '\0';
  g_usbPortCursor = hubIndex == 0 ? 0 : g_usbHub0PortCount;
  IUsbHost* u = usbhost_Host();
  if (!u || !g_usbHubNames[hubIndex][0]) return 0;
  UdiskHandle h = u->OpenUsbNode(DevicePathOf(g_usbHubNames[hubIndex]).c_str());
  if (h == UDISK_NO_HANDLE) return 0;
  int ports = 0;
  bool ok = QueryPortCount(u, h, &ports);
  if (ok) usbtree_ReadHubPorts(h, ports);
  u->CloseUsbNode(h);
  return ok ? 1 : 0;
}

int GetHostMacAddress() {
  uint8_t address[16] = {};
  uint32_t length = 0;
  IUsbHost* u = usbhost_Host();
  int found = u && u->FirstAdapterAddress(address, sizeof address, &length) ? 1 : 0;
  if (found) {
    // At most six bytes; a shorter address leaves the rest zero.
    std::memset(g_hostMacAddress, 0, HOST_MAC_SIZE);
    std::memcpy(g_hostMacAddress, address, std::min<uint32_t>(length, HOST_MAC_SIZE));
  } else {
    for (uint8_t& b : g_hostMacAddress) b = uint8_t(std::rand());
  }
  std::memcpy(g_mpSettings.HostMac, g_hostMacAddress, HOST_MAC_SIZE);
  return found;
}

/*
 * Carries the USB interface to four Windows APIs and hides their structures behind plain integers,
 * byte buffers and HostGuid. A device is named by a list handle and an index; Member turns that
 * pair back into SetupAPI's own record on each call, so no record outlives a call. Changing a
 * device's state runs in order: GetClassDevs, SetClassInstallParams, then CallClassInstaller or
 * ChangeState, GetInstallParamsFlags for a needed restart, and DestroyDeviceList last. The
 * compile-time checks come first because the portable structures are handed to the system byte for
 * byte.
 */
#include "drive/win32/win32_usb_host.h"

// clang-format off
#include <windows.h>
#include <winioctl.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <iphlpapi.h>
#include <usbioctl.h>
#include <usbiodef.h>
// clang-format on

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "drive/win32/win32_handles.h"

// The portable layouts and values are the platform's.
static_assert(USBIO_GET_ROOT_HUB_NAME == IOCTL_USB_GET_ROOT_HUB_NAME);
static_assert(USBIO_GET_NODE_INFORMATION == IOCTL_USB_GET_NODE_INFORMATION);
static_assert(USBIO_GET_NODE_CONNECTION_INFORMATION == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION);
static_assert(USBIO_GET_NODE_CONNECTION_INFORMATION_EX == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX);
static_assert(USBIO_GET_DESCRIPTOR_FROM_NODE_CONNECTION == IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION);
static_assert(USBIO_GET_NODE_CONNECTION_NAME == IOCTL_USB_GET_NODE_CONNECTION_NAME);
static_assert(USBIO_GET_NODE_CONNECTION_DRIVERKEY_NAME == IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME);
// UsbIoControl passes buffers on unconverted, so a different size or field offset would make the
// driver and the portable code read different fields from the same bytes.
static_assert(sizeof(UsbNodeInformation) == sizeof(USB_NODE_INFORMATION));
static_assert(offsetof(UsbNodeInformation, HubDescriptor) ==
              offsetof(USB_NODE_INFORMATION, u.HubInformation.HubDescriptor));
static_assert(sizeof(UsbHubDescriptor) == sizeof(USB_HUB_DESCRIPTOR));
static_assert(sizeof(UsbNodeConnectionInformation) == sizeof(USB_NODE_CONNECTION_INFORMATION_EX));
static_assert(offsetof(UsbNodeConnectionInformation, Speed) == offsetof(USB_NODE_CONNECTION_INFORMATION_EX, Speed));
// Speed in the EX reply and LowSpeed in the older one sit at the same offset, which lets one
// portable structure receive either reply.
static_assert(offsetof(UsbNodeConnectionInformation, Speed) ==
              offsetof(USB_NODE_CONNECTION_INFORMATION, LowSpeed));
static_assert(offsetof(UsbNodeConnectionInformation, ConnectionStatus) ==
              offsetof(USB_NODE_CONNECTION_INFORMATION_EX, ConnectionStatus));
static_assert(offsetof(UsbNodeConnectionInformation, NumberOfOpenPipes) ==
              offsetof(USB_NODE_CONNECTION_INFORMATION_EX, NumberOfOpenPipes));
static_assert(sizeof(UsbPipeInfo) == sizeof(USB_PIPE_INFO));
// The name headers end exactly where the variable-length name begins, so header size plus name
// length gives the size of a reply.
static_assert(sizeof(UsbConnectionNameHeader) == offsetof(USB_NODE_CONNECTION_NAME, NodeName));
static_assert(sizeof(UsbConnectionNameHeader) == offsetof(USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName));
static_assert(sizeof(UsbRootHubNameHeader) == offsetof(USB_ROOT_HUB_NAME, RootHubName));
static_assert(sizeof(UsbDescriptorRequest) == sizeof(USB_DESCRIPTOR_REQUEST));
static_assert(sizeof(DevicePropertyChangeParams) == sizeof(SP_PROPCHANGE_PARAMS));
static_assert(DEVICE_CLASS_INSTALL_HEADER_SIZE == sizeof(SP_CLASSINSTALL_HEADER));
static_assert(offsetof(DevicePropertyChangeParams, StateChange) == offsetof(SP_PROPCHANGE_PARAMS, StateChange));
static_assert(offsetof(DevicePropertyChangeParams, HwProfile) == offsetof(SP_PROPCHANGE_PARAMS, HwProfile));
static_assert(DEVSTATE_ENABLE == DICS_ENABLE && DEVSTATE_DISABLE == DICS_DISABLE);
static_assert(DEVSCOPE_GLOBAL == DICS_FLAG_GLOBAL && DEVSCOPE_CONFIGSPECIFIC == DICS_FLAG_CONFIGSPECIFIC);
static_assert(INSTALL_PROPERTY_CHANGE == DIF_PROPERTYCHANGE);
static_assert(INSTALL_NEED_RESTART == DI_NEEDRESTART && INSTALL_NEED_REBOOT == DI_NEEDREBOOT);
static_assert(DEVLIST_PRESENT == DIGCF_PRESENT && DEVLIST_ALL_CLASSES == DIGCF_ALLCLASSES &&
              DEVLIST_DEVICE_INTERFACE == DIGCF_DEVICEINTERFACE);
static_assert(DEVPROP_DEVICE_DESCRIPTION == CM_DRP_DEVICEDESC && DEVPROP_DRIVER_KEY == CM_DRP_DRIVER);
// ToGuid copies the bytes of one type over the other and relies on this.
static_assert(sizeof(HostGuid) == sizeof(GUID));
// WideToAnsi casts uint16_t text to wchar_t, which holds only while both are two bytes wide.
static_assert(sizeof(wchar_t) == sizeof(uint16_t));

namespace {

// A reply no driver needs more of; a larger claimed size is not believed.
constexpr DWORD kMaxInterfaceDetail = 64 * 1024;
// FirstAdapterAddress gives up above this size instead of allocating whatever the system claims to
// need.
constexpr ULONG kMaxAdapterList = 1024 * 1024;

HDEVINFO ListOf(DeviceListHandle list) { return reinterpret_cast<HDEVINFO>(list); }

GUID ToGuid(const HostGuid& g) {
  GUID out;
  std::memcpy(&out, &g, sizeof out);
  return out;
}

// Fetches the SetupAPI record of one list member. cbSize has to be set before the call, or
// SetupAPI rejects the record. A null list returns false without touching the last error, which
// EnumDevice has to allow for.
bool Member(DeviceListHandle list, uint32_t index, SP_DEVINFO_DATA* data) {
  if (!list) return false;
  std::memset(data, 0, sizeof *data);
  data->cbSize = sizeof *data;
  return SetupDiEnumDeviceInfo(ListOf(list), index, data) != FALSE;
}

}  // namespace

UdiskHandle Win32UsbHost::OpenUsbNode(const char* path) {
  if (!path) return UDISK_NO_HANDLE;
  // The hub queries checked above are defined for any access, so write access is enough and read
  // access is not requested.
  return UdiskHandleOf(CreateFileA(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
}

void Win32UsbHost::CloseUsbNode(UdiskHandle h) {
  if (h != UDISK_NO_HANDLE) ::CloseHandle(Win32HandleOf(h));
}

bool Win32UsbHost::UsbIoControl(UdiskHandle h, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                                uint32_t* returned) {
  DWORD got = 0;
  BOOL ok = ::DeviceIoControl(Win32HandleOf(h), code, in, inSize, out, outSize, &got, nullptr);
  // A failure reports 0 bytes, and a success never more than the buffer holds: a driver claiming
  // 100 bytes for a 64-byte buffer gives 64. The caller can therefore use the count as a read
  // limit.
  if (returned) *returned = ok ? std::min<uint32_t>(got, outSize) : 0;
  return ok != FALSE;
}

DeviceListHandle Win32UsbHost::GetClassDevs(const HostGuid* guid, const char* enumerator, uint32_t flags) {
  GUID g;
  if (guid) g = ToGuid(*guid);
  // A null guid must reach SetupAPI as a null pointer, meaning no class filter; g is left unfilled
  // in that case.
  HDEVINFO list = SetupDiGetClassDevsA(guid ? &g : nullptr, enumerator, nullptr, flags);
  // SetupAPI marks failure with INVALID_HANDLE_VALUE; turning it into 0 lets the other methods
  // test a list with a plain null check.
  if (list == INVALID_HANDLE_VALUE) return 0;
  return reinterpret_cast<DeviceListHandle>(list);
}

void Win32UsbHost::DestroyDeviceList(DeviceListHandle list) {
  if (list) SetupDiDestroyDeviceInfoList(ListOf(list));
}

ListItem Win32UsbHost::GetInterfacePath(DeviceListHandle list, const HostGuid& guid, uint32_t index, char* path,
                                        uint32_t size) {
  if (!list || !path || size == 0) return ListItem::Failed;
  path[0] = '\0';
  const GUID g = ToGuid(guid);
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  // Running past the last interface is the normal end of a caller's loop over index; another error
  // is kept apart so that it is not taken for an empty list.
  if (!SetupDiEnumDeviceInterfaces(ListOf(list), nullptr, &g, index, &iface))
    return GetLastError() == ERROR_NO_MORE_ITEMS ? ListItem::End : ListItem::Failed;
  DWORD required = 0;
  // This call is expected to fail for lack of a buffer. Its result is ignored, and required alone
  // tells whether it worked.
  SetupDiGetDeviceInterfaceDetailA(ListOf(list), &iface, nullptr, 0, &required, nullptr);
  if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || required > kMaxInterfaceDetail) return ListItem::Failed;
  // The extra zero byte bounds the string search below even if the reply came without a
  // terminator.
  std::vector<uint8_t> buf(required + sizeof(char), 0);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf.data());
  // SetupAPI wants the size of the fixed structure here, not of the whole buffer, and fails on
  // another value.
  detail->cbSize = sizeof *detail;
  if (!SetupDiGetDeviceInterfaceDetailA(ListOf(list), &iface, detail, required, nullptr, nullptr))
    return ListItem::Failed;
  const size_t room = buf.size() - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
  // A path too long for the caller is cut, not refused: 300 characters into a size of 260 copies
  // 259 and puts the terminator at index 259.
  const size_t n = std::min<size_t>(strnlen(detail->DevicePath, room), size - 1);
  std::memcpy(path, detail->DevicePath, n);
  path[n] = '\0';
  return ListItem::Item;
}

ListItem Win32UsbHost::EnumDevice(DeviceListHandle list, uint32_t index) {
  SP_DEVINFO_DATA data;
  if (Member(list, index, &data)) return ListItem::Item;
  // With a null list Member makes no system call, so the last error would be left over from
  // earlier work and could pass for End; testing list first makes that case Failed.
  return list && GetLastError() == ERROR_NO_MORE_ITEMS ? ListItem::End : ListItem::Failed;
}

bool Win32UsbHost::GetDeviceInstanceId(DeviceListHandle list, uint32_t index, char* id, uint32_t size) {
  SP_DEVINFO_DATA data;
  if (!id || size == 0 || !Member(list, index, &data)) return false;
  if (!SetupDiGetDeviceInstanceIdA(ListOf(list), &data, id, size, nullptr)) return false;
  id[size - 1] = '\0';
  return true;
}

bool Win32UsbHost::SetClassInstallParams(DeviceListHandle list, uint32_t index, const void* params, uint32_t size) {
  SP_DEVINFO_DATA data;
  // The exact size check limits this method to property-change parameters; parameters for another
  // install function are refused before SetupAPI sees them.
  if (!params || size != sizeof(SP_PROPCHANGE_PARAMS) || !Member(list, index, &data)) return false;
  // The caller's pointer is untyped and may not be aligned for the structure, so the bytes go
  // through a local. The system call takes the address of the header but the size of the whole
  // structure.
  SP_PROPCHANGE_PARAMS p;
  std::memcpy(&p, params, sizeof p);
  return SetupDiSetClassInstallParamsA(ListOf(list), &data, &p.ClassInstallHeader, sizeof p) != FALSE;
}

// For a property change, the parameters must already be attached to the same list and index by
// SetClassInstallParams, since the installer reads them from there.
bool Win32UsbHost::CallClassInstaller(uint32_t installFunction, DeviceListHandle list, uint32_t index) {
  SP_DEVINFO_DATA data;
  if (!Member(list, index, &data)) return false;
  return SetupDiCallClassInstaller(installFunction, ListOf(list), &data) != FALSE;
}

// Runs SetupAPI's default property-change handling directly, without going through the class
// installer. It takes the wanted state from the same attached parameters.
bool Win32UsbHost::ChangeState(DeviceListHandle list, uint32_t index) {
  SP_DEVINFO_DATA data;
  if (!Member(list, index, &data)) return false;
  return SetupDiChangeState(ListOf(list), &data) != FALSE;
}

// Read this after a state change: the restart and reboot bits checked at the top appear in these
// flags. *flags stays unchanged on failure.
bool Win32UsbHost::GetInstallParamsFlags(DeviceListHandle list, uint32_t index, uint32_t* flags) {
  SP_DEVINFO_DATA data;
  if (!flags || !Member(list, index, &data)) return false;
  SP_DEVINSTALL_PARAMS_A p{};
  p.cbSize = sizeof p;
  if (!SetupDiGetDeviceInstallParamsA(ListOf(list), &data, &p)) return false;
  *flags = p.Flags;
  return true;
}

bool Win32UsbHost::LocateRootDevNode(uint32_t* node) {
  DEVINST d = 0;
  // A null device ID stands for the root of the device tree, the starting point for
  // GetChildDevNode.
  if (!node || CM_Locate_DevNodeA(&d, nullptr, CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) return false;
  *node = d;
  return true;
}

// Device instance handles start at 1; a call that reports success without
// giving one (Wine's) has found nothing.
bool Win32UsbHost::GetChildDevNode(uint32_t node, uint32_t* child) {
  DEVINST d = 0;
  if (!child || CM_Get_Child(&d, node, 0) != CR_SUCCESS || d == 0) return false;
  *child = d;
  return true;
}

// Steps along one level of the tree, starting from the node GetChildDevNode gave. The end of the
// level and a real error both return false, so a walk simply stops there.
bool Win32UsbHost::GetSiblingDevNode(uint32_t node, uint32_t* sibling) {
  DEVINST d = 0;
  if (!sibling || CM_Get_Sibling(&d, node, 0) != CR_SUCCESS || d == 0) return false;
  *sibling = d;
  return true;
}

bool Win32UsbHost::GetDevNodeText(uint32_t node, uint32_t property, char* text, uint32_t size) {
  if (!text || size == 0) return false;
  // length goes in as the buffer's capacity and comes back as the number of bytes stored,
  // terminator included.
  ULONG type = 0, length = size;
  if (CM_Get_DevNode_Registry_PropertyA(node, property, &type, text, &length, 0) != CR_SUCCESS) return false;
  // Other registry types, such as string lists, are refused. The buffer may already hold their
  // bytes, so text means something only when the method returns true.
  if (type != REG_SZ) return false;
  // Ends the text even if the registry value had no terminator. "HUB" comes back with length 4: in
  // a buffer of 64 the zero goes to index 4, in a buffer of 4 to index 3.
  text[std::min<ULONG>(length, size - 1)] = '\0';
  return true;
}

bool Win32UsbHost::FirstAdapterAddress(uint8_t* address, uint32_t size, uint32_t* length) {
  ULONG bytes = 0;
  // A null buffer asks for the size needed. A machine without adapters answers with a different
  // code than ERROR_BUFFER_OVERFLOW and so ends in false.
  DWORD r = GetAdaptersInfo(nullptr, &bytes);
  if (r != ERROR_BUFFER_OVERFLOW || bytes < sizeof(IP_ADAPTER_INFO) || bytes > kMaxAdapterList) return false;
  // The list is laid out for IP_ADAPTER_INFO records: allocate them as such.
  std::vector<IP_ADAPTER_INFO> buf((bytes + sizeof(IP_ADAPTER_INFO) - 1) / sizeof(IP_ADAPTER_INFO));
  // Rounding up to whole records may give more room than was asked for, so the real capacity is
  // passed. If the list has outgrown even that since the first call, the second call fails and so
  // does the method.
  bytes = ULONG(buf.size() * sizeof(IP_ADAPTER_INFO));
  if (GetAdaptersInfo(buf.data(), &bytes) != NO_ERROR) return false;
  const IP_ADAPTER_INFO& first = buf[0];
  const uint32_t n = std::min<uint32_t>(first.AddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
  // The copy is limited by size, but *length reports the adapter's own length: a 6-byte address
  // into a 4-byte buffer copies 4 and reports 6. Either output may be null.
  if (address) std::memcpy(address, first.Address, std::min(n, size));
  if (length) *length = n;
  return true;
}

// Takes the length in units, so text needs no terminator. With a usable out, an early return
// leaves an empty string.
void Win32UsbHost::WideToAnsi(const uint16_t* text, uint32_t units, char* out, uint32_t size) {
  if (!out || size == 0) return;
  out[0] = '\0';
  if (!text || units == 0) return;
  // The first pass only measures. With an explicit length the conversion adds no terminator of its
  // own, hence the extra zero byte in the buffer below.
  const int need = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t*>(text), int(units), nullptr, 0,
                                       nullptr, nullptr);
  if (need <= 0) return;
  std::vector<char> all(size_t(need) + 1, 0);
  WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t*>(text), int(units), all.data(), need, nullptr,
                      nullptr);
  // Cut at the room left, never between the two bytes of one character.
  uint32_t n = 0;
  // With a 1-byte character followed by two 2-byte ones, need is 5. A size of 5 leaves room for 4
  // bytes, so n goes 1, 3 and stops, because 3 + 2 exceeds 4; three bytes are copied and the
  // terminator lands at index 3.
  while (n < uint32_t(need)) {
    // This test uses the system ANSI code page, the same one the text was converted to with
    // CP_ACP.
    const uint32_t step = IsDBCSLeadByte(BYTE(all[n])) ? 2 : 1;
    if (n + step > size - 1) break;
    n += step;
  }
  std::memcpy(out, all.data(), n);
  out[n] = '\0';
}

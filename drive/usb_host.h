#pragma once
// The host's USB side behind one interface, as drive/storage_host.h does for
// volumes: the host-controller and hub queries (DeviceIoControl on their
// device names), the device installer's lists and state changes (SetupAPI),
// the Configuration Manager's device tree and the network adapter list.
// The Win32 implementation (drive/win32) hands every call to its namesake;
// the simulated rig answers them from its hubs, ports and drives. Requests
// and replies travel in the platform's own byte layouts, built and checked
// by the portable code, so everything a device or driver reports passes
// through the same bounds checks on either host.
#include <cstddef>
#include <cstdint>

#include "drive/scsi_types.h"

// ---------------------------------------------------------------- hub queries
// CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr uint32_t UsbControlCode(uint32_t function) { return 0x00220000u | (function << 2); }

// To a host controller.
constexpr uint32_t USBIO_GET_ROOT_HUB_NAME = UsbControlCode(258);
// To a hub (the first shares its value with the controller's root-hub query;
// the handle decides which is meant).
constexpr uint32_t USBIO_GET_NODE_INFORMATION = UsbControlCode(258);
constexpr uint32_t USBIO_GET_NODE_CONNECTION_INFORMATION = UsbControlCode(259);
constexpr uint32_t USBIO_GET_DESCRIPTOR_FROM_NODE_CONNECTION = UsbControlCode(260);
constexpr uint32_t USBIO_GET_NODE_CONNECTION_NAME = UsbControlCode(261);
constexpr uint32_t USBIO_GET_NODE_CONNECTION_DRIVERKEY_NAME = UsbControlCode(264);
constexpr uint32_t USBIO_GET_NODE_CONNECTION_INFORMATION_EX = UsbControlCode(274);

// Connection status of a hub port.
enum : uint32_t { USB_NO_DEVICE_CONNECTED = 0, USB_DEVICE_CONNECTED = 1, USB_DEVICE_FAILED_ENUMERATION = 2 };
// Connection speed (the _EX reply).
enum : uint8_t { USB_LOW_SPEED = 0, USB_FULL_SPEED = 1, USB_HIGH_SPEED = 2 };
// Descriptor types and the standard GET_DESCRIPTOR request.
enum : uint8_t {
  USB_DEVICE_DESCRIPTOR_TYPE = 1,
  USB_CONFIGURATION_DESCRIPTOR_TYPE = 2,
  USB_STRING_DESCRIPTOR_TYPE = 3,
  USB_INTERFACE_DESCRIPTOR_TYPE = 4,
  USB_REQUEST_GET_DESCRIPTOR = 6,
  USB_REQUEST_DEVICE_TO_HOST = 0x80,
};
constexpr uint32_t USB_MAX_STRING_DESCRIPTOR = 255;  // bLength is one byte

#pragma pack(push, 1)
struct UsbDeviceDescriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t bcdUSB;
  uint8_t bDeviceClass;
  uint8_t bDeviceSubClass;
  uint8_t bDeviceProtocol;
  uint8_t bMaxPacketSize0;
  uint16_t idVendor;
  uint16_t idProduct;
  uint16_t bcdDevice;
  uint8_t iManufacturer;
  uint8_t iProduct;
  uint8_t iSerialNumber;
  uint8_t bNumConfigurations;
};

struct UsbConfigurationDescriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t wTotalLength;
  uint8_t bNumInterfaces;
  uint8_t bConfigurationValue;
  uint8_t iConfiguration;
  uint8_t bmAttributes;
  uint8_t MaxPower;
};

struct UsbInterfaceDescriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bInterfaceNumber;
  uint8_t bAlternateSetting;
  uint8_t bNumEndpoints;
  uint8_t bInterfaceClass;
  uint8_t bInterfaceSubClass;
  uint8_t bInterfaceProtocol;
  uint8_t iInterface;
};

struct UsbEndpointDescriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bEndpointAddress;
  uint8_t bmAttributes;
  uint16_t wMaxPacketSize;
  uint8_t bInterval;
};

struct UsbHubDescriptor {
  uint8_t bDescriptorLength;
  uint8_t bDescriptorType;
  uint8_t bNumberOfPorts;
  uint16_t wHubCharacteristics;
  uint8_t bPowerOnToPowerGood;
  uint8_t bHubControlCurrent;
  uint8_t bRemoveAndPowerMask[64];
};

// USB_NODE_INFORMATION for a hub node.
struct UsbNodeInformation {
  uint32_t NodeType;  // 0 = hub
  UsbHubDescriptor HubDescriptor;
  uint8_t HubIsBusPowered;
};

struct UsbPipeInfo {
  UsbEndpointDescriptor EndpointDescriptor;
  uint32_t ScheduleOffset;
};

// USB_NODE_CONNECTION_INFORMATION_EX; the older form has a LowSpeed flag
// where this one has Speed. The pipe list follows.
struct UsbNodeConnectionInformation {
  uint32_t ConnectionIndex;
  UsbDeviceDescriptor DeviceDescriptor;
  uint8_t CurrentConfigurationValue;
  uint8_t Speed;  // LowSpeed (0/1) in the older reply
  uint8_t DeviceIsHub;
  uint16_t DeviceAddress;
  uint32_t NumberOfOpenPipes;
  uint32_t ConnectionStatus;
};

// USB_NODE_CONNECTION_NAME and USB_NODE_CONNECTION_DRIVERKEY_NAME: the
// UTF-16 name follows; ActualLength is the size of the whole reply the
// driver needs, header included.
struct UsbConnectionNameHeader {
  uint32_t ConnectionIndex;
  uint32_t ActualLength;
};

// USB_ROOT_HUB_NAME: the same without the connection index.
struct UsbRootHubNameHeader {
  uint32_t ActualLength;
};

// USB_DESCRIPTOR_REQUEST: the descriptor bytes follow.
struct UsbDescriptorRequest {
  uint32_t ConnectionIndex;
  uint8_t bmRequest;
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
};
#pragma pack(pop)

static_assert(sizeof(UsbDeviceDescriptor) == 18);
static_assert(sizeof(UsbConfigurationDescriptor) == 9);
static_assert(sizeof(UsbInterfaceDescriptor) == 9);
static_assert(sizeof(UsbEndpointDescriptor) == 7);
static_assert(sizeof(UsbHubDescriptor) == 71);
static_assert(offsetof(UsbHubDescriptor, bNumberOfPorts) == 2);
static_assert(sizeof(UsbNodeInformation) == 76);
static_assert(offsetof(UsbNodeInformation, HubDescriptor) == 4);
static_assert(sizeof(UsbPipeInfo) == 11);
static_assert(sizeof(UsbNodeConnectionInformation) == 35);
static_assert(offsetof(UsbNodeConnectionInformation, DeviceDescriptor) == 4);
static_assert(offsetof(UsbNodeConnectionInformation, CurrentConfigurationValue) == 22);
static_assert(offsetof(UsbNodeConnectionInformation, Speed) == 23);
static_assert(offsetof(UsbNodeConnectionInformation, DeviceIsHub) == 24);
static_assert(offsetof(UsbNodeConnectionInformation, NumberOfOpenPipes) == 27);
static_assert(offsetof(UsbNodeConnectionInformation, ConnectionStatus) == 31);
static_assert(sizeof(UsbConnectionNameHeader) == 8);
static_assert(sizeof(UsbRootHubNameHeader) == 4);
static_assert(sizeof(UsbDescriptorRequest) == 12);
static_assert(offsetof(UsbDescriptorRequest, wValue) == 6);

// ------------------------------------------------------------ device installer
// A GUID in the platform's layout.
struct HostGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(HostGuid) == 16);

// Host controllers' device interface class.
constexpr HostGuid GUID_USB_HOST_CONTROLLER_INTERFACE = {
    0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};
// The USB device setup class.
constexpr HostGuid GUID_USB_DEVICE_CLASS = {
    0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// SetupDiGetClassDevs flags (DIGCF_*).
enum : uint32_t { DEVLIST_PRESENT = 0x02, DEVLIST_ALL_CLASSES = 0x04, DEVLIST_DEVICE_INTERFACE = 0x10 };
// Property-change values (DICS_*, DICS_FLAG_*, DIF_PROPERTYCHANGE) and the
// install-parameter flags that ask for a restart (DI_NEEDRESTART, DI_NEEDREBOOT).
enum : uint32_t {
  DEVSTATE_ENABLE = 1,
  DEVSTATE_DISABLE = 2,
  DEVSCOPE_GLOBAL = 1,
  DEVSCOPE_CONFIGSPECIFIC = 2,
  INSTALL_PROPERTY_CHANGE = 0x12,
  INSTALL_NEED_RESTART = 0x80,
  INSTALL_NEED_REBOOT = 0x100,
};

#pragma pack(push, 1)
// SP_PROPCHANGE_PARAMS: the class-install header, then the change.
struct DevicePropertyChangeParams {
  uint32_t cbSize;           // of the header: 8
  uint32_t InstallFunction;  // INSTALL_PROPERTY_CHANGE
  uint32_t StateChange;
  uint32_t Scope;
  uint32_t HwProfile;
};
#pragma pack(pop)
static_assert(sizeof(DevicePropertyChangeParams) == 20);
constexpr uint32_t DEVICE_CLASS_INSTALL_HEADER_SIZE = 8;

// Configuration Manager registry properties (CM_DRP_*).
enum : uint32_t { DEVPROP_DEVICE_DESCRIPTION = 0x01, DEVPROP_DRIVER_KEY = 0x0A };

// A device-information list of the installer; 0 = none.
using DeviceListHandle = uintptr_t;

// One step of a list enumeration.
enum class ListItem { Item, Failed, End };

class IUsbHost {
 public:
  virtual ~IUsbHost() = default;

  // CreateFileA(path, GENERIC_WRITE, FILE_SHARE_WRITE, OPEN_EXISTING) on a
  // host controller ("\\.\HCD0", an interface path) or a hub ("\\.\<name>").
  virtual UdiskHandle OpenUsbNode(const char* path) = 0;
  virtual void CloseUsbNode(UdiskHandle h) = 0;
  // DeviceIoControl on such a handle, synchronous.
  virtual bool UsbIoControl(UdiskHandle h, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                            uint32_t* returned) = 0;

  // SetupDiGetClassDevsA(guid, enumerator, no window, flags); 0 on failure.
  virtual DeviceListHandle GetClassDevs(const HostGuid* guid, const char* enumerator, uint32_t flags) = 0;
  virtual void DestroyDeviceList(DeviceListHandle list) = 0;
  // SetupDiEnumDeviceInterfaces and SetupDiGetDeviceInterfaceDetailA: the
  // device path of interface `index` (cut to size - 1 characters).
  virtual ListItem GetInterfacePath(DeviceListHandle list, const HostGuid& guid, uint32_t index, char* path,
                                    uint32_t size) = 0;
  // SetupDiEnumDeviceInfo: whether list member `index` exists.
  virtual ListItem EnumDevice(DeviceListHandle list, uint32_t index) = 0;
  // SetupDiGetDeviceInstanceIdA; false when it does not fit in size.
  virtual bool GetDeviceInstanceId(DeviceListHandle list, uint32_t index, char* id, uint32_t size) = 0;
  // SetupDiSetClassInstallParamsA with a DevicePropertyChangeParams record.
  virtual bool SetClassInstallParams(DeviceListHandle list, uint32_t index, const void* params, uint32_t size) = 0;
  // SetupDiCallClassInstaller.
  virtual bool CallClassInstaller(uint32_t installFunction, DeviceListHandle list, uint32_t index) = 0;
  // SetupDiChangeState.
  virtual bool ChangeState(DeviceListHandle list, uint32_t index) = 0;
  // SetupDiGetDeviceInstallParamsA: the Flags field.
  virtual bool GetInstallParamsFlags(DeviceListHandle list, uint32_t index, uint32_t* flags) = 0;

  // CM_Locate_DevNodeA(root), CM_Get_Child, CM_Get_Sibling.
  virtual bool LocateRootDevNode(uint32_t* node) = 0;
  virtual bool GetChildDevNode(uint32_t node, uint32_t* child) = 0;
  virtual bool GetSiblingDevNode(uint32_t node, uint32_t* sibling) = 0;
  // CM_Get_DevNode_Registry_PropertyA of a text property into text (size
  // bytes); false when absent or too long.
  virtual bool GetDevNodeText(uint32_t node, uint32_t property, char* text, uint32_t size) = 0;

  // GetAdaptersInfo: the first adapter's hardware address; false without
  // an adapter. *length is the address length the adapter reports.
  virtual bool FirstAdapterAddress(uint8_t* address, uint32_t size, uint32_t* length) = 0;

  // WideCharToMultiByte to the ANSI code page: `units` UTF-16 units to at
  // most size - 1 bytes and a NUL, never ending inside a double-byte
  // character; unmappable characters become the code page's default.
  virtual void WideToAnsi(const uint16_t* text, uint32_t units, char* out, uint32_t size) = 0;
};

// The USB host in force (set once at start-up beside the storage host).
IUsbHost* usbhost_Host();
void usbhost_SetHost(IUsbHost* host);

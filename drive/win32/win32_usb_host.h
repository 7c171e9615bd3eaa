/*
 * Declares the Windows side of IUsbHost, which holds no data of its own. Work starts from one of
 * three places: a node path opened with OpenUsbNode, a device list from GetClassDevs, or the root
 * of the device tree. Node handles and device lists belong to the caller and must be released;
 * tree nodes are plain numbers with nothing to release.
 */
#pragma once
#include "drive/usb_host.h"

// The real USB side: hub and controller queries through DeviceIoControl,
// the device installer through SetupAPI, the device tree through the
// Configuration Manager, the adapter list through GetAdaptersInfo.
class Win32UsbHost final : public IUsbHost {
 public:
  UdiskHandle OpenUsbNode(const char* path) override;
  void CloseUsbNode(UdiskHandle h) override;
  bool UsbIoControl(UdiskHandle h, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                    uint32_t* returned) override;
  DeviceListHandle GetClassDevs(const HostGuid* guid, const char* enumerator, uint32_t flags) override;
  void DestroyDeviceList(DeviceListHandle list) override;
  // The index counts interfaces of the given class, while the methods below count devices in the
  // list, so the two are not interchangeable.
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
  // length receives the full address length even when size is smaller.
  bool FirstAdapterAddress(uint8_t* address, uint32_t size, uint32_t* length) override;
  void WideToAnsi(const uint16_t* text, uint32_t units, char* out, uint32_t size) override;
};

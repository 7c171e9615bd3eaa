#pragma once
// One plain function per device command, for code that talks to a drive
// directly rather than through a drive class: capacity, block reads and
// writes, LED, CIS of the old controllers, MP information, status bits.
// Each takes a device handle from the device table, builds one command
// block and returns the transport result (1 / 0) unless noted.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "drive/scsi_types.h"

// Most sectors one READ(10)/WRITE(10) carries (65,536 bytes).
constexpr uint32_t UDISK_MAX_SECTORS_PER_COMMAND = 128;
constexpr uint32_t UDISK_RAM_PAGE_SIZE = 512;
constexpr uint8_t UDISK_RAM_BOOT_INFO = 0xC4;  // boot information page
constexpr uint8_t UDISK_RAM_USB_INFO = 0xC6;   // USB information page
constexpr uint32_t UDISK_BIG_PAGE_SIZE = 9216;  // 8192 data + 1024 spare
constexpr uint32_t UDISK_BIG_PAGE_DATA = 8192;
constexpr uint32_t UDISK_BIG_PAGE_SPARE = 1024;
constexpr uint32_t UDISK_PAGE4K_SIZE = 5120;
constexpr uint32_t UDISK_LEGACY_PAGE_SIZE = 528;
constexpr uint32_t UDISK_MP_ISP_SIZE = 4096;
constexpr size_t UDISK_USB_SERIAL_CHARS = 30;  // text buffers hold 31 bytes

// Standard SCSI commands.
int udisk_TestUnitReady(UdiskHandle h);
int udisk_RequestSense(UdiskHandle h);
int udisk_Inquiry(UdiskHandle h, void* buffer, uint32_t length);
// MODE SENSE(6) write-protect bit; 0 when the command fails.
int udisk_IsWriteProtected(UdiskHandle h);
// Sectors of the medium (last LBA + 1); for family 0xB0 the figure the
// controller keeps in its USB information. 0 on any failure.
uint32_t udisk_GetCapacity(UdiskHandle h, uint8_t chipCode);
// count is 1..128; a larger count is refused without sending anything.
int udisk_ReadSectors(UdiskHandle h, uint32_t lba, uint32_t count, void* buffer);
int udisk_WriteSectors(UdiskHandle h, uint32_t lba, uint32_t count, const void* buffer);

// Controllers with chip codes up to 0x2F: their CIS.
uint8_t udisk_LegacyGetCisFlag(UdiskHandle h);        // 0 when the command fails
uint32_t udisk_LegacyGetCisAddress(UdiskHandle h);    // 0xFFFFFFFF = no CIS (or failure)
int udisk_LegacyPrepare(UdiskHandle h);
int udisk_LegacyReadPage(UdiskHandle h, uint32_t address, void* buffer528);

// Vendor commands.
// 512 bytes of FlashIdTable (pre-filled with 0xFF), then the forced IDs of
// [FLASH] ForceFlashID / ForceChip.
int udisk_GetFlashIds(UdiskHandle h, void* buffer512);
int udisk_SetLed(UdiskHandle h, int on, uint8_t selector);
int udisk_ReadControllerRam(UdiskHandle h, uint8_t highByte, void* buffer512);
int udisk_ReadUsbInfo(UdiskHandle h, void* buffer512);
int udisk_SetTestState(UdiskHandle h, uint8_t state);
// FF 13: the test-state byte the drive keeps (one byte in). 1 = good status;
// *state is written only then.
int udisk_GetTestState(UdiskHandle h, uint8_t* state);
// The test-state values a worker sends.
constexpr uint8_t UDISK_TEST_STATE_STARTED = 0;
inline uint8_t udisk_TestStateFailed(int slot) { return uint8_t((slot & 0x3F) | 0x80); }
inline uint8_t udisk_TestStatePassed(int slot) { return uint8_t((slot & 0x3F) | 0x40); }
// Test state and the FE status form go only to controllers outside families 0xB0 and 0xC0.
inline bool udisk_UsesTestState(uint8_t chipCode) { return (chipCode & 0xF0) != 0xB0 && (chipCode & 0xF0) != 0xC0; }
int udisk_ResetDevice(UdiskHandle h);      // FF 1D, then 200 ms
int udisk_RemountAndReset(UdiskHandle h);  // FF 2D, FF 1D, 200 ms; the FF 1D result
int udisk_EraseBlock(UdiskHandle h, uint32_t page);
int udisk_SetVendorMode(UdiskHandle h, int on);
int udisk_ReadPage4K(UdiskHandle h, uint32_t page, void* buffer5120, int newStyle);
int udisk_ReadPage(UdiskHandle h, uint32_t page, void* buffer9216, int newStyle);
int udisk_WritePage(UdiskHandle h, uint32_t page, const void* data8192, const void* spare1024, int newStyle);
// The 4096-byte MP ISP named by [ISP] CODE, then FF 2D; the FF 2D result.
int udisk_DownloadMpIsp(UdiskHandle h);
// Family 0xB0: the ISP file named by [ISP] CODE holds the MP code as its
// first 4096-byte chunk, the firmware parts after it; at least 4096 bytes.
int udisk_DownloadIspFileMpCode(UdiskHandle h);
int udisk_GetIspVersion(UdiskHandle h, void* buffer3);
// FF 01 reads the status byte, FE 00 writes it back with bits 0-1 set.
int udisk_SetStatusBits(UdiskHandle h);

// Small helpers.
void udisk_PutBE32(uint32_t value, uint8_t* out4);
// Family 0xB0 only: the USB serial text from the controller's USB
// information (at most 30 characters and a NUL in a 31-byte buffer).
// Other chips: empty text, result 0.
int udisk_GetUsbSerial(UdiskHandle h, char* text31);
// Buffers for device transfers; the live count is kept across threads.
void* udisk_Alloc(size_t bytes);
void udisk_Free(void* block);
uint16_t udisk_LiveAllocations();

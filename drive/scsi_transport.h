#pragma once
// SCSI transport: every command to a drive or board goes through
// udisk_SendScsi, which hands it to the pass-through or the ASPI path.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "drive/scsi_types.h"

constexpr uint32_t IOCTL_SCSI_PASS_THROUGH = 0x4D004;

#pragma pack(push, 1)
// Windows SCSI_PASS_THROUGH as a 32-bit program lays it out.
struct ScsiPassThroughRequest {
  uint16_t Length;
  uint8_t ScsiStatus;
  uint8_t PathId;
  uint8_t TargetId;
  uint8_t Lun;
  uint8_t CdbLength;
  uint8_t SenseInfoLength;
  uint8_t DataIn;
  uint8_t pad9[3];
  uint32_t DataTransferLength;
  uint32_t TimeOutValue;
  uint32_t DataBufferOffset;
  uint32_t SenseInfoOffset;
  uint8_t Cdb[16];
};
#pragma pack(pop)
static_assert(sizeof(ScsiPassThroughRequest) == 44);
static_assert(offsetof(ScsiPassThroughRequest, ScsiStatus) == 2);
static_assert(offsetof(ScsiPassThroughRequest, CdbLength) == 6);
static_assert(offsetof(ScsiPassThroughRequest, DataIn) == 8);
static_assert(offsetof(ScsiPassThroughRequest, DataTransferLength) == 12);
static_assert(offsetof(ScsiPassThroughRequest, TimeOutValue) == 16);
static_assert(offsetof(ScsiPassThroughRequest, DataBufferOffset) == 20);
static_assert(offsetof(ScsiPassThroughRequest, SenseInfoOffset) == 24);
static_assert(offsetof(ScsiPassThroughRequest, Cdb) == 28);

constexpr uint32_t SPT_DATA_OFFSET = 48;
constexpr uint32_t SPT_TRANSFER_BLOCK_SIZE = SPT_DATA_OFFSET + UDISK_MAX_TRANSFER;  // 65,588
static_assert(SPT_TRANSFER_BLOCK_SIZE == 65588);

// ASPI for Win32 SRB_ExecSCSICmd, in the 256-byte block each command uses.
enum : uint8_t {
  SC_EXEC_SCSI_CMD = 2,
  SS_PENDING = 0,
  SS_COMP = 1,
  SRB_DIR_IN = 0x08,
  SRB_DIR_OUT = 0x10,
};

#pragma pack(push, 1)
struct AspiExecSrb {
  uint8_t SRB_Cmd;        // 0
  uint8_t SRB_Status;     // 1: written by the manager, 0 while pending
  uint8_t SRB_HaId;       // 2
  uint8_t SRB_Flags;      // 3
  uint32_t SRB_Hdr_Rsvd;  // 4
  uint8_t SRB_Target;     // 8
  uint8_t SRB_Lun;        // 9
  uint16_t SRB_Rsvd1;     // 10
  uint32_t SRB_BufLen;    // 12
  uint32_t SRB_BufPointer;  // 16: the buffer's address (32-bit program)
  uint8_t SRB_SenseLen;   // 20
  uint8_t SRB_CDBLen;     // 21
  uint8_t SRB_HaStat;     // 22
  uint8_t SRB_TargStat;   // 23
  uint32_t SRB_PostProc;  // 24
  uint8_t SRB_Rsvd2[20];  // 28
  uint8_t CDBByte[16];    // 48
  uint8_t SenseArea[188]; // 64..251
  // A 64-bit native build cannot fit a pointer in SRB_BufPointer; the upper
  // half rides here, outside the manager's part of the block.
  uint32_t BufPointerHigh;  // 252
};
#pragma pack(pop)
static_assert(sizeof(AspiExecSrb) == 256);
static_assert(offsetof(AspiExecSrb, SRB_Status) == 1);
static_assert(offsetof(AspiExecSrb, SRB_HaId) == 2);
static_assert(offsetof(AspiExecSrb, SRB_Flags) == 3);
static_assert(offsetof(AspiExecSrb, SRB_Target) == 8);
static_assert(offsetof(AspiExecSrb, SRB_Lun) == 9);
static_assert(offsetof(AspiExecSrb, SRB_BufLen) == 12);
static_assert(offsetof(AspiExecSrb, SRB_BufPointer) == 16);
static_assert(offsetof(AspiExecSrb, SRB_SenseLen) == 20);
static_assert(offsetof(AspiExecSrb, SRB_CDBLen) == 21);
static_assert(offsetof(AspiExecSrb, CDBByte) == 48);

void AspiSrbSetBuffer(AspiExecSrb* srb, void* buffer);
void* AspiSrbGetBuffer(const AspiExecSrb* srb);

// udisk_LoadAspi results.
constexpr uint32_t ASPI_LOAD_OK = 0x80000000u;
constexpr uint32_t ASPI_LOAD_NO_LIBRARY = 0x80000001u;
constexpr uint32_t ASPI_LOAD_NO_ENTRY = 0x80000005u;
constexpr uint32_t ASPI_LOAD_NO_ADAPTER = 0x80000006u;

// udisk_PassThroughScsi results.
constexpr int SPT_OK = 0;
constexpr int SPT_FAILED = 2;
constexpr int SPT_NO_MEMORY = 52;

// udisk_AspiExecScsi returns the final SRB status, or this when the command
// is still pending at the time-out.
constexpr int ASPI_TIMED_OUT = 2;

// Transport globals (program lifetime; written only during discovery and at
// program end, while no worker runs).
extern void* g_aspiModule;
extern uint8_t g_aspiAdapterCount;
extern int32_t g_udiskHandleMode;

int udisk_SendScsi(UdiskHandle handle, const CommandBlock* cdb, void* buffer, uint32_t length, int direction);
int udisk_AspiExecScsi(uint32_t address, const CommandBlock* cdb, void* buffer, uint32_t length, uint8_t flags,
                       uint32_t timeoutSeconds);
int udisk_PassThroughScsi(UdiskHandle handle, const CommandBlock* cdb, void* buffer, uint32_t length, uint8_t dataIn,
                          uint32_t timeoutSeconds);
uint32_t udisk_LoadAspi();
void udisk_UnloadAspi();

// Number of timed-out ASPI request blocks still held because the manager may
// yet write them.
size_t udisk_PendingAspiBlocks();

// Serialises multi-command sequences (a sensor read, a port-tag exchange) to
// one device against other threads' commands to it. Locks are striped by
// handle; hold one for the length of the sequence only.
class UdiskDeviceLock {
 public:
  explicit UdiskDeviceLock(UdiskHandle h);
  ~UdiskDeviceLock();
  UdiskDeviceLock(const UdiskDeviceLock&) = delete;
  UdiskDeviceLock& operator=(const UdiskDeviceLock&) = delete;

 private:
  unsigned stripe_;
};

#pragma once
// The logical units of a drive: how the capacity splits into CD-ROM, public
// and secure areas, where each lies, the codes a failed build leaves in
// CVDDrive::partitionError, and the CIS page fields that record the layout.
#include <cstddef>
#include <cstdint>
#include <string>

enum PartitionError : int32_t {
  PARTITION_OK = 0,
  PARTITION_ERR_CIS = 30,       // the CIS page does not start with "USBC"
  PARTITION_ERR_CHIP = 31,      // chip code below 0x61
  PARTITION_ERR_OPEN = 32,      // ISO image does not open, or a copy folder's import failed
  PARTITION_ERR_SIZE = 33,      // an area too small for what it must hold
  PARTITION_ERR_MEMORY = 34,    // no memory for the file buffer
  PARTITION_ERR_INQUIRY = 39,   // INQUIRY failed before an ISO image was written
  PARTITION_ERR_VERIFY = 40,    // a verification after writing failed
  PARTITION_ERR_WRITE = 41,     // an image write or the boot-configuration update failed
};

constexpr uint32_t PARTITION_MIN_PUBLIC = 2016;  // one cylinder of 32 heads x 63 sectors
constexpr uint32_t PARTITION_RESERVE = 128;      // what the production worker keeps back

// CIS page offsets the partition builder writes.
enum : size_t {
  CIS_SECURE_MARKER = 300,
  CIS_SECURE_POSITION = 304,
  CIS_STRING_DESC = 316,
  CIS_LUN1_MARKER = 318,
  CIS_LUN0_SIZE = 322,
  CIS_ONE = 327,
  CIS_RETRY_COUNT = 336,
  CIS_USABLE = 355,
  CIS_CDROM_FLAG = 408,
  CIS_SYSTEM_BLOCK2 = 420,
  CIS_ISO_FLAG = 516,
  CIS_FLAG_517 = 517,
  CIS_HINT_MARKER = 680,
  CIS_HINT = 684,
  CIS_SECURITY_MARKER = 1024,
  CIS_LUN0_SECURITY = 1028,
  CIS_LUN1_SECURITY = 1029,
  CIS_PASSWORD = 1044,
};
constexpr uint32_t CIS_SECURE_ON_LUN1 = 0x80000000u;
constexpr uint8_t CIS_SECURITY_PASSWORD = 0x01;
constexpr uint8_t CIS_SECURITY_NO_PUBLIC = 0x10;
constexpr size_t CIS_HINT_TEXT = 31;

// The split of one drive, in 512-byte sectors of its flat address space.
struct PartitionPlan {
  int32_t error = PARTITION_OK;  // 33 when the areas cannot be laid out
  bool familyB0 = false;
  uint32_t usable = 0, cdrom = 0, disk = 0, secure = 0, publicSize = 0;
  uint32_t lun0 = 0, lun1 = 0;
  bool secureOnLun1 = false;
  bool cdromTakesAll = false;    // the CD-ROM area holds every usable sector
  bool adjusted = false;         // public was raised to one cylinder
  uint32_t publicLba = 0, secureLba = 0, cdromLba = 0;
};

PartitionPlan PlanPartition(uint8_t chipCode, uint32_t total, uint32_t cdrom, uint32_t secure, uint32_t reserve);

// Two plain units; error 33 when Disk-2 does not fit or Disk-1 cannot be
// raised to one cylinder.
struct TwoDiskPlan {
  int32_t error = PARTITION_OK;
  uint32_t disk1 = 0, disk2 = 0;
  bool adjusted = false;
};
TwoDiskPlan PlanTwoDisks(uint32_t total, uint32_t disk2);

// The hint field at CIS 684: the hint's length, then at most 31 of its
// characters, all 32 bytes encoded. Decoding gives the characters stored.
void EncodeCisHint(const std::string& hint, uint8_t out32[32]);
std::string DecodeCisHint(const uint8_t in32[32]);

// Family 0xB0 boot configuration after the units are laid out: the disk
// layer's udisk_UpdateBootConfig rewrites the drive's configuration page,
// unless another routine is installed (tests; null: the disk layer's again).
struct BootConfigFigures {
  uint32_t lun0PlusReserve = 0, lun1 = 0, publicSize = 0, secure = 0;
  bool cdrom = false;
};
using BootConfigUpdater = int (*)(int32_t handle, const BootConfigFigures& figures);
void SetBootConfigUpdater(BootConfigUpdater updater);
BootConfigUpdater GetBootConfigUpdater();

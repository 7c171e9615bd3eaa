#pragma once
// The logical units of a produced drive: a plain FAT disk written directly
// over SCSI, or the public, secure and CD-ROM areas built by the partition
// builder, with the password hints after it.
//
// The volume writers themselves (quick format and its check, partition
// builder, two-LUN disk, password hints) are reached through ILunBuilder so
// that the worker's own part (sizes, order, messages, codes) stands apart
// from them.
#include <cstdint>
#include <string>

#include "app/run_state.h"

class CVDDrive;

namespace qel::run {

// Arguments of the partition builder as the worker passes them.
struct PartitionRequest {
  uint32_t total = 0;
  uint32_t cdrom = 0;
  std::string password;
  std::string hint;
  uint32_t secure = 0;
  uint32_t reserve = 128;
  std::string publicFolder;
  std::string secureFolder;
  std::string isoPath;
};

class ILunBuilder {
 public:
  virtual ~ILunBuilder() = default;
  // The quick format of a plain disk, or (verify) its read-back; 1 / 0.
  virtual int DosFormat(UdiskHandle handle, uint32_t capacity, bool fat32, bool verify) = 0;
  virtual int CreatePartition(CVDDrive& drive, const PartitionRequest& r) = 0;
  virtual int SecureConfig(CVDDrive& drive, uint32_t total, uint32_t disk2) = 0;
  virtual int SetPasswordTip(CVDDrive& drive, const std::string& hint) = 0;
  virtual int SetPasswordTip2(CVDDrive& drive, const std::string (&hints)[4]) = 0;
};
// The drive core's quick format, partition builder and hint writers,
// unless another builder is installed (null: the drive core's again).
void SetLunBuilder(ILunBuilder* builder);
ILunBuilder* GetLunBuilder();

// The area sizes of a drive that is not a plain disk.
struct AreaSizes {
  uint32_t usable = 0;  // capacity - CD-ROM - reserve, never below 0
  uint32_t secure = 0;  // at most usable
};
// securePerMb / publicMb: the configured sizes in MB.
AreaSizes ComputeAreas(uint32_t capacity, uint32_t cdrom, int32_t secureMb, int32_t publicMb);
// The [AUTO DISK SIZE] clip: the first entry D (walk stops at the first 0)
// with capacity >= D x 2048 + 128 gives D x 2048 + 128. Returns the
// capacity unchanged when none applies.
uint32_t AutoDiskSizeClip(uint32_t capacity, const int32_t (&diskSize)[20]);

struct LayoutInput {
  DutRecord* record = nullptr;
  uint32_t capacity = 0;
  bool alignFlag = false;
  int32_t alignValue = 32;
};
// Step 26 of the worker: 0 when the drive passed, else the result code with
// its message already in the slot's report. *capacity may be clipped.
uint8_t LayoutLogicalUnits(const LayoutInput& in, uint32_t* capacity);

}  // namespace qel::run

#pragma once
// Write tests of a formatted disk through ordinary sector commands: the LBA
// test writes a random pattern over the first megabytes, reads it back and
// blanks the area; the copy test writes a pattern (a file or random) at steps
// spread over the whole disk and reads each copy back.
#include <cstdint>

#include "app/run_state.h"

namespace qel::run {

enum class DiskTestResult {
  Passed,
  Failed,   // the reason is in the slot's report
  Stopped,  // a stop request ended it: the drive is not known good
};

// Sectors of the area [start, start + mb MB) below capacity.
DiskTestResult LBATest(DutRecord* record, uint32_t capacity, int32_t mb, uint32_t startSector);
// percent 0 or below: Passed at once.
DiskTestResult CopyTest(DutRecord* record, uint32_t capacity, int32_t percent, uint32_t startSector);

}  // namespace qel::run

#pragma once
// The defect-table filter of the new-generation formats: sparse groups of
// good blocks in the good-block map are taken out of use, so that the
// firmware never works with a block whose neighbours are all bad.
#include <cstdint>

class CDrive;

namespace qel {

// Filters n map bytes (byte k holds blocks firstBlock + 8k .. + 7) with the
// setting's mode, logging each masked byte on the drive. The good-block
// count is the caller's and is not changed.
void FilterDefectBytes(CDrive& log, uint8_t* bytes, uint32_t n, uint32_t firstBlock, int32_t mode);

}  // namespace qel

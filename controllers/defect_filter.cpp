#include "controllers/defect_filter.h"

#include <bit>

#include "drive/drive.h"

namespace qel {

void FilterDefectBytes(CDrive& log, uint8_t* bytes, uint32_t n, uint32_t firstBlock, int32_t mode) {
  for (uint32_t k = 0; k < n; ++k) {
    uint8_t& v = bytes[k];
    const uint32_t b = firstBlock + 8 * k;
    if (std::popcount(unsigned(v)) <= mode) {
      log.Log("\tBlock %04X-%04X(%02X) be masked\r\n", b, b + 7, v);
      v = 0;
      continue;
    }
    if ((v & 0xF0) == 0x80) {
      log.Log("\tBlock %04X-%04X(%02X) be masked\r\n", b, b + 7, v);
      v &= 0x0F;
    }
    if ((v & 0x0F) == 0x01) {
      log.Log("\tBlock %04X-%04X(%02X) be masked\r\n", b, b + 7, v);
      v &= 0xF0;
    }
  }
}

}  // namespace qel

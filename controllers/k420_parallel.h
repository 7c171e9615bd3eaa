#pragma once
// CK420ParallelByte: chip code 0x81 on the two-chip bus; W.Table system area
// over block pairs.
#include "controllers/old_gen_parallel.h"

class CK420ParallelByte : public qel::COldGenParallelDrive {
 public:
  explicit CK420ParallelByte(UdiskHandle handle);
  static const qel::ParallelRow& Row();
};

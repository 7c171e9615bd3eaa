#pragma once
// CK464ParallelByte: chip codes 0x82-0x88 and 0x8A on the two-chip bus;
// W.Table system area with the B family's rules over block pairs.
#include "controllers/old_gen_parallel.h"

class CK464ParallelByte : public qel::COldGenParallelDrive {
 public:
  explicit CK464ParallelByte(UdiskHandle handle);
  static const qel::ParallelRow& Row();
};

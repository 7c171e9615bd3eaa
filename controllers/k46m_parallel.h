#pragma once
// CK46mParallelByte: chip codes 0x71, 0x72, 0x77 and 0x78 on the two-chip
// bus; Relink system area over block pairs. Its class-name text is the one
// of its byte-bus twin.
#include "controllers/old_gen_parallel.h"

class CK46mParallelByte : public qel::COldGenParallelDrive {
 public:
  explicit CK46mParallelByte(UdiskHandle handle);
  static const qel::ParallelRow& Row();
  static const qel::RelinkRules& Rules();
};

#pragma once
// CK462Bp: chip codes 0x74 and 0x76 on the two-chip bus; Win system area
// over block pairs.
#include "controllers/old_gen_parallel.h"

class CK462Bp : public qel::COldGenParallelDrive {
 public:
  explicit CK462Bp(UdiskHandle handle);
  static const qel::ParallelRow& Row();
  static const qel::RelinkRules& Rules();
};

#pragma once
// CK410AP: chip code 0x75 on the two-chip bus; Relink system area over block
// pairs.
#include "controllers/old_gen_parallel.h"

class CK410AP : public qel::COldGenParallelDrive {
 public:
  explicit CK410AP(UdiskHandle handle);
  static const qel::ParallelRow& Row();
  static const qel::RelinkRules& Rules();
};

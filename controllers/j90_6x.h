#pragma once
// CJ90_6X: chip codes 0x60-0x62 (the bus marker is not asked for); Relink
// system area sized in 1024-block zones.
#include "controllers/old_gen_flow.h"

class CJ90_6X : public qel::COldGenByteDrive {
 public:
  explicit CJ90_6X(UdiskHandle handle);
  static const qel::OldGenRow& Row();
  static const qel::RelinkRules& Rules();
};

#pragma once
// CK46m: chip codes 0x70-0x72, 0x77 and 0x78 on a byte bus; Relink system
// area.
#include "controllers/old_gen_flow.h"

class CK46m : public qel::COldGenByteDrive {
 public:
  explicit CK46m(UdiskHandle handle);
  static const qel::OldGenRow& Row();
  static const qel::RelinkRules& Rules();
};

#pragma once
// CK462B: chip codes 0x74 and 0x76 on a byte bus; Win system area with the
// B family's extended blocks, bad-block allowance and page-order tables.
#include "controllers/old_gen_flow.h"

class CK462B : public qel::COldGenByteDrive {
 public:
  explicit CK462B(UdiskHandle handle);
  static const qel::OldGenRow& Row();
  static const qel::RelinkRules& Rules();
};

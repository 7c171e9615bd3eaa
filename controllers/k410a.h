#pragma once
// CK410A: chip code 0x75 on a byte bus; Relink system area.
#include "controllers/old_gen_flow.h"

class CK410A : public qel::COldGenByteDrive {
 public:
  explicit CK410A(UdiskHandle handle);
  static const qel::OldGenRow& Row();
  static const qel::RelinkRules& Rules();
};

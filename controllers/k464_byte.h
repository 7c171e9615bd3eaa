#pragma once
// CK464Byte: chip codes 0x82-0x88 and 0x8A on a byte bus; W.Table system
// area with the B family's extended blocks and extra-reserved blocks.
#include "controllers/old_gen_flow.h"

class CK464Byte : public qel::COldGenByteDrive {
 public:
  explicit CK464Byte(UdiskHandle handle);
  static const qel::OldGenRow& Row();
};

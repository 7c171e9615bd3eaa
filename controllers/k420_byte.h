#pragma once
// CK420Byte: chip code 0x81 on a byte bus; W.Table system area.
#include "controllers/old_gen_flow.h"

class CK420Byte : public qel::COldGenByteDrive {
 public:
  explicit CK420Byte(UdiskHandle handle);
  static const qel::OldGenRow& Row();
};

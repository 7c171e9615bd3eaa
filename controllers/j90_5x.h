#pragma once
// CJ90_5X: chip codes 0x51, 0x53 and 0x54 (picked by the chip code alone);
// 512-byte pages, zones of 512 units; only 64-sector blocks use paired
// partial groups, and whole groups alternate between even and odd chips.
#include "controllers/j90_drive.h"

class CJ90_5X : public qel::CJ90Drive {
 public:
  explicit CJ90_5X(UdiskHandle handle);
  static const qel::OldGenRow& Row();
  static const qel::J90Params& Params();

  // What the last Preformat laid out.
  const qel::j90::LinkAreaResult& Area() const { return area_; }

 protected:
  int Preformat() override { return PreformatLinkArea(qel::j90::Variant::K5X, &area_); }

 private:
  qel::j90::LinkAreaResult area_;
};

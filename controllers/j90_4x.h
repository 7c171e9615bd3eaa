#pragma once
// CJ90_4X: chip codes 0x41-0x43 (picked by the chip code alone); 512-byte
// pages, zones of 512 units built from whole and paired partial groups.
#include "controllers/j90_drive.h"

class CJ90_4X : public qel::CJ90Drive {
 public:
  explicit CJ90_4X(UdiskHandle handle);
  static const qel::OldGenRow& Row();
  static const qel::J90Params& Params();

  // What the last Preformat laid out.
  const qel::j90::LinkAreaResult& Area() const { return area_; }

 protected:
  int Preformat() override { return PreformatLinkArea(qel::j90::Variant::K4X, &area_); }

 private:
  qel::j90::LinkAreaResult area_;
};

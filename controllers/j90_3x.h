#pragma once
// CJ90_3X: chip codes 0x32 and 0x33 (picked by the chip code alone); 2 KB
// pages counted in sectors, a fixed ROM sum, zone tables of one block per
// logical block.
#include "controllers/j90_drive.h"
#include "controllers/j90_zone_area.h"

class CJ90_3X : public qel::CJ90Drive {
 public:
  explicit CJ90_3X(UdiskHandle handle);
  static const qel::OldGenRow& Row();
  static const qel::J90Params& Params();

  // What the last Preformat laid out.
  const qel::j90::ZoneAreaResult& Area() const { return area_; }

 protected:
  int Preformat() override;

 private:
  qel::j90::ZoneAreaResult area_;
};

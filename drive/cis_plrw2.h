#pragma once
// The PLRW2 customer profile (chip codes 0x77 and 0x78): bytes 512-1023 of
// the CIS hold a fixed set of USB and SCSI descriptors chosen by capacity,
// with the customer's IDs, names and a dated serial number; a CIS file may
// replace the whole page.
#include <cstdint>
#include <ctime>
#include <string>

namespace qel {

struct Plrw2Inputs {
  uint32_t cisDataValue = 0;    // sectors
  uint16_t vid = 0, pid = 0;    // 0 = keep the set's
  std::string vendorName;       // at most 8 characters used
  std::string productName;      // at most 16
  std::string iManufacturer;    // at most 7
  std::string iProduct;         // at most 14
  char productionPlace = ' ';
  std::string cisFile;          // empty = none
  std::tm localTime{};
};

// Capacity figure of the serial number for a sector count.
uint32_t Plrw2CapacityFigure(uint32_t cisDataValue);
// Fills page bytes 512-1023 (and, from a CIS file of at least 2048 bytes, the
// whole page). Log lines are appended to *log.
void FillPLRW2Cis(const Plrw2Inputs& in, uint8_t* page2048, std::string* log);

}  // namespace qel

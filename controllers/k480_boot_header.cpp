/*
 * Packs the in-memory boot header into its 64-byte stored form, filling a local record field by
 * field and copying it out whole. The header itself is not changed, so it can be serialised again
 * with another block address. A new stored field needs its own line here, or its bytes stay 0.
 */
#include "controllers/k480_boot_header.h"

#include <cstring>

#include "settings/byte_order.h"

void BootBlockHeader::Serialize(uint8_t out[BOOT_HEADER_SIZE]) const {
  BootBlockHeaderRecord r;
  // The zeroing is what sets zero7 and zero36, which no line below assigns.
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.signature, BOOT_BLOCK_SIGNATURE, 4);
  r.clusterAlign = clusterAlign;
  r.windowCount = windowCount;
  r.constant12 = constant12;
  r.slot3Page = slot3Page;
  r.fatHint = fatHint;
  r.ceMode = ceMode;
  r.flags = flags;
  qel::PutBE32(r.thisBlock, thisBlock < 0 ? 0u : uint32_t(thisBlock));
  qel::PutBE32(r.partnerBlock, partnerBlock);
  r.slot20Page = slot20Page;
  qel::PutBE16(r.maxWindows, maxWindows);
  r.windowParam = windowParam;
  r.planeWays = planeWays;
  r.pagesPerBlock = pagesPerBlock;
  r.slot21Page = slot21Page;
  r.slot22Page = slot22Page;
  std::memcpy(r.rootEntry, rootEntry, 6);
  r.featureFlags = featureFlags;
  r.hidByte = hidByte;
  r.id36Byte = id36Byte;
  r.id4Mode = id4Mode;
  r.id5 = id5;
  r.power = power;
  r.slot23Page = slot23Page;
  r.hidPage = hidPage;
  r.id43Cap = id43Cap;
  std::memcpy(r.optionBytes, optionBytes, 4);
  std::memcpy(r.tablePages, tablePages, 16);
  std::memcpy(out, &r, sizeof r);
}

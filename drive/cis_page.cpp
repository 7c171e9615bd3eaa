#include "drive/cis_page.h"

#include <cstdio>
#include <cstring>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/result_codes.h"
#include "settings/byte_order.h"
#include "drive/cis_plrw2.h"
#include "drive/flash_drive.h"
#include "drive/wall_clock.h"

namespace qel {

void BuildCisPage(const CisInputs& in, uint8_t* out) {
  std::memset(out, 0, 512);
  std::memset(out + 512, 0xFF, 1536);
  CisPage& p = *reinterpret_cast<CisPage*>(out);
  std::memcpy(p.signature, "USBC", 4);
  p.stringDesc = in.stringDescEnable ? 0x55 : 0;
  p.hidEnable = in.hidEnable ? 0x55 : 0;
  PutLE32(p.dataValue, in.cisDataValue);
  p.id21 = in.id21Bit0 ? 0x55 : 0;
  p.highPower = in.highPower;
  p.ledPeriod = in.ledPeriod;
  p.ledDuty = in.ledDuty;
  PutLE32(p.backupBlock, uint32_t(in.backupBlock));
  const bool geo = in.chipCode == 0x83 || in.chipCode == 0x87;
  p.geometryKind = geo ? 4 : 0;
  if (geo) {
    for (int i = 0; i < 4; ++i) PutBE16(p.geometry + 2 * i, in.geometryWords[i]);
  } else {
    std::memcpy(p.geometry, "4602", 4);
    PutLE32(p.geometry + 4, in.flashBlocks);
    PutLE16(p.pagesPerBlockA, in.pagesPerBlock);
  }
  std::memcpy(p.tag, "4602", 4);
  PutLE32(p.flashBlocks, in.flashBlocks);
  PutLE16(p.systemBlock1, in.systemBlock1);
  PutLE16(p.systemBlock2, in.systemBlock2);
  PutLE16(p.pagesPerBlock, in.pagesPerBlock);
  PutLE16(p.pageSizeCode, in.pageSizeCode);
  if (!in.customerString.empty()) {
    const size_t n = std::min<size_t>(in.customerString.size(), 16);
    for (size_t i = 0; i < 16; ++i)
      p.customer[i] = i < n ? uint8_t(uint8_t(in.customerString[i]) ^ i) : uint8_t(i);
  }
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &in.localTime);
  char text[96];
  int n = std::snprintf(text, sizeof text, in.mpBuild ? "QEL_MP(V%s) %s" : "QEL_KLN2(V%s) %s", "2.173", when);
  if (n > 0) std::memcpy(p.text, text, size_t(n) + 1);
}

CisInputs CisInputsOf(const CFlashDrive& d, const uint16_t* words) {
  CisInputs in;
  const MpSettings& m = g_mpSettings;
  in.chipCode = d.asicCode;
  in.cisDataValue = uint32_t(d.cisDataValue);
  in.backupBlock = d.backupBlock;
  in.flashBlocks = uint32_t(d.flashBlocks);
  in.systemBlock1 = d.systemBlock1;
  in.systemBlock2 = d.systemBlock2;
  in.pagesPerBlock = d.pagesPerBlock;
  in.pageSizeCode = uint16_t(d.pageSizeCode);
  if (words)
    for (int i = 0; i < 4; ++i) in.geometryWords[i] = words[i];
  in.stringDescEnable = m.STRING_DESC_ENABLE != 0;
  in.hidEnable = m.HID_Enable == 1;
  in.id21Bit0 = (g_preformatOptions.ID21 & 1) != 0;
  in.highPower = g_preformatOptions.HIGH_POWER_ENABLE;
  in.ledPeriod = m.LED_Period;
  in.ledDuty = m.LED_DutyCycle;
  in.customerString.assign(m.CustomerString, strnlen(m.CustomerString, 16));
  in.mpBuild = g_cisNamesMp != 0;
  in.localTime = LocalTimeNow();
  return in;
}

int CreateCis(CFlashDrive& d, const uint16_t* words) {
  CisInputs in = CisInputsOf(d, words);
  uint8_t page[CIS_PAGE_SIZE];
  if (!in.customerString.empty()) d.Log("\tCustomerString=%s installed.\r\n", in.customerString);
  BuildCisPage(in, page);
  if (d.asicCode == 0x77 || d.asicCode == 0x78) {
    const MpSettings& m = g_mpSettings;
    Plrw2Inputs p;
    p.cisDataValue = uint32_t(d.cisDataValue);
    p.vid = m.VID;
    p.pid = m.PID;
    p.vendorName.assign(m.VENDOR_NAME, strnlen(m.VENDOR_NAME, sizeof m.VENDOR_NAME));
    p.productName.assign(m.PRODUCT_NAME, strnlen(m.PRODUCT_NAME, sizeof m.PRODUCT_NAME));
    p.iManufacturer.assign(m.iManufacturer, strnlen(m.iManufacturer, sizeof m.iManufacturer));
    p.iProduct.assign(m.iProduct, strnlen(m.iProduct, sizeof m.iProduct));
    p.productionPlace = m.Production_Place[0] ? m.Production_Place[0] : ' ';
    p.cisFile.assign(m.CIS_File, strnlen(m.CIS_File, sizeof m.CIS_File));
    p.localTime = in.localTime;
    std::string log;
    FillPLRW2Cis(p, page, &log);
    d.Log("%s", log);
  }
  d.Log("\tWrite CIS data.\r\n");
  if (!d.WriteCis(page)) {
    d.Log("\t### Err: CIS write failed.\r\n");
    return d.Fail(RESULT_PREFORMAT);
  }
  return 1;
}

}  // namespace qel

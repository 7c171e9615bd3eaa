// The CIS page the old-generation formats write, and the PLRW2 profile.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "settings/byte_order.h"
#include "drive/cis_page.h"
#include "drive/cis_plrw2.h"

namespace {

// Builds CIS pages from fixed inputs and checks them byte by byte at the offsets where fields must
// land. Inputs feeds BuildCisPage, which fills a 2048-byte page; Plrw feeds FillPLRW2Cis, which
// writes a descriptor set into a page the caller has prepared. Tests change one or two inputs
// before the call, then read numbers back with the byte-order helpers and text with memcmp or
// Utf16At. The fixed clock values keep the generated text repeatable: tm_year 126 is 2026 and
// tm_mon 11 is December.
qel::CisInputs Inputs() {
  qel::CisInputs in;
  in.chipCode = 0x81;
  in.cisDataValue = 0x3DA00;
  in.backupBlock = 0x3FF00;
  in.flashBlocks = 1024;
  in.systemBlock1 = 0x12;
  in.systemBlock2 = 0x34;
  in.pagesPerBlock = 64;
  in.pageSizeCode = 4;
  in.stringDescEnable = true;
  in.ledPeriod = 7;
  in.ledDuty = 9;
  in.highPower = 0x55;
  in.localTime.tm_year = 126;
  in.localTime.tm_mon = 11;
  in.localTime.tm_mday = 12;
  in.localTime.tm_hour = 14;
  in.localTime.tm_min = 5;
  in.localTime.tm_sec = 9;
  return in;
}

// Keeps the low byte of each little-endian UTF-16 unit, so n counts characters, not bytes. The
// high bytes are skipped, so a wrong one does not show in the result.
std::string Utf16At(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += char(p[2 * i]);
  return s;
}

TEST(CisPage, FieldsWhereTheFirmwareReadsThem) {
  uint8_t page[2048];
  qel::BuildCisPage(Inputs(), page);
  EXPECT_EQ(0, std::memcmp(page, "USBC", 4));
  EXPECT_EQ(page[316], 0x55);
  EXPECT_EQ(page[347], 0x00);
  EXPECT_EQ(qel::GetLE32(page + 385), 0x3DA00u);
  EXPECT_EQ(page[390], 0x55);
  EXPECT_EQ(page[391], 7);
  EXPECT_EQ(page[392], 9);
  EXPECT_EQ(qel::GetLE32(page + 393), 0x3FF00u);
  EXPECT_EQ(page[397], 0);
  EXPECT_EQ(0, std::memcmp(page + 398, "4602", 4));
  EXPECT_EQ(qel::GetLE32(page + 402), 1024u);
  EXPECT_EQ(qel::GetLE16(page + 406), 64);
  EXPECT_EQ(0, std::memcmp(page + 410, "4602", 4));
  EXPECT_EQ(qel::GetLE16(page + 418), 0x12);
  EXPECT_EQ(qel::GetLE16(page + 420), 0x34);
  EXPECT_EQ(qel::GetLE16(page + 424), 4);
  for (int i = 496; i < 512; ++i) EXPECT_EQ(page[i], 0) << i;  // no customer string
  const char* text = "QEL_KLN2(V2.173) 2026-12-12 14:05:09";
  EXPECT_STREQ(reinterpret_cast<const char*>(page + 512), text);
  // The text has 36 characters, so its terminator sits at 548 and the 0xFF fill must resume at
  // 549.
  EXPECT_EQ(page[512 + std::strlen(text) + 1], 0xFF);
  EXPECT_EQ(page[2047], 0xFF);
}

TEST(CisPage, NoBackupGeometryWordsAndCustomerString) {
  qel::CisInputs in = Inputs();
  // A backup block of -1 means there is none and is stored as 0xFFFFFFFF.
  in.backupBlock = -1;
  in.chipCode = 0x83;
  const uint16_t words[4] = {0x0011, 0x0022, 0x0033, 0x0044};
  std::memcpy(in.geometryWords, words, sizeof words);
  in.customerString = "ACME";
  in.mpBuild = true;
  uint8_t page[2048];
  qel::BuildCisPage(in, page);
  EXPECT_EQ(qel::GetLE32(page + 393), 0xFFFFFFFFu);
  EXPECT_EQ(page[397], 4);
  // Geometry words are stored high byte first, unlike the little-endian fields around them: 0x0011
  // gives 00 11 at 398, and the fourth word ends at 405.
  EXPECT_EQ(page[398], 0x00);
  EXPECT_EQ(page[399], 0x11);
  EXPECT_EQ(page[405], 0x44);
  EXPECT_EQ(page[406], 0);
  EXPECT_EQ(page[496], 'A');
  // Each byte of the 16-byte customer field is XORed with its index. Padding is zero before the
  // XOR, so byte 4 reads 4 and byte 15 reads 15.
  EXPECT_EQ(page[497], 'C' ^ 1);
  EXPECT_EQ(page[499], 'E' ^ 3);
  EXPECT_EQ(page[500], 4);
  EXPECT_EQ(page[511], 15);
  EXPECT_EQ(0, std::memcmp(page + 512, "QEL_MP(V2.173)", 14));
}

qel::Plrw2Inputs Plrw(uint32_t sectors) {
  qel::Plrw2Inputs in;
  in.cisDataValue = sectors;
  in.productionPlace = 'T';
  in.localTime.tm_year = 126;
  in.localTime.tm_mon = 0;
  in.localTime.tm_mday = 2;
  return in;
}

// The first two rows sit on either side of a limit: 264191 sectors still select the 128 model, and
// one more sector selects the 256 model.
TEST(Plrw2Cis, SetChosenByCapacity) {
  struct {
    uint32_t sectors;
    const char* model;
    uint16_t word;
    char digit;
  } rows[] = {
      {264191, "THNU2128BBS2H7", 0x03B3, '1'},
      {264192, "THNU2256ABS2H7", 0x0766, '2'},
      {1048575, "THNU2512ABS2H7", 0x0ECC, '3'},
      {2097152, "THNU201GABS2H7", 0x1DCE, '4'},
  };
  for (const auto& r : rows) {
    uint8_t page[2048];
    // The 0xEE fill is a marker that shows writes outside 512 to 1023, checked at bytes 511 and
    // 1024.
    std::memset(page, 0xEE, sizeof page);
    std::string log;
    qel::FillPLRW2Cis(Plrw(r.sectors), page, &log);
    EXPECT_EQ(Utf16At(page + 539, 14), r.model) << r.sectors;
    EXPECT_EQ(qel::GetBE16(page + 739), r.word);
    EXPECT_EQ(qel::GetBE16(page + 990), r.word);
    EXPECT_EQ(Utf16At(page + 522, 7), "TOSHIBA");
    EXPECT_EQ(qel::GetBE16(page + 755), 0x0930);
    EXPECT_EQ(page[1001], 0xA0);
    EXPECT_EQ(page[1023], 0x00);
    EXPECT_EQ(page[1024], 0xEE);  // nothing past the descriptor set
    EXPECT_EQ(page[511], 0xEE);
  }
}

TEST(Plrw2Cis, SerialNumberAndCapacityFigure) {
  EXPECT_EQ(qel::Plrw2CapacityFigure(2097152), 1024u);
  // The figure is a size class, not a plain division: 264192 / 2048 is 129, yet the result is 256.
  EXPECT_EQ(qel::Plrw2CapacityFigure(264192), 256u);
  uint8_t page[2048] = {};
  qel::FillPLRW2Cis(Plrw(2097152), page, nullptr);
  // Date 20260102, six zeros, the production place T, then the capacity figure padded to five
  // digits.
  EXPECT_EQ(Utf16At(page + 570, 20), "20260102000000T01024");
}

TEST(Plrw2Cis, OverlongNamesStayInTheirSlots) {
  qel::Plrw2Inputs in = Plrw(264192);
  in.iManufacturer = "MANUFACTURER";     // 12 characters for a 7-character slot
  in.iProduct = "PRODUCT NAME TOO LONG";  // 21 for 14
  in.vid = 0x1234;
  in.vendorName = "VENDOR-NAME-LONG";
  uint8_t page[2048] = {};
  qel::FillPLRW2Cis(in, page, nullptr);
  EXPECT_EQ(Utf16At(page + 522, 7), "MANUFAC");
  EXPECT_EQ(page[536], 2);  // the next descriptor's index is intact
  // A string descriptor's length is 2 bytes of header plus 2 per character: 14 characters give
  // 0x1E here, and the 20-character serial gives 0x2A at 568.
  EXPECT_EQ(page[537], 0x1E);
  EXPECT_EQ(Utf16At(page + 539, 14), "PRODUCT NAME T");
  EXPECT_EQ(page[567], 3);
  EXPECT_EQ(page[568], 0x2A);
  EXPECT_EQ(qel::GetBE16(page + 755), 0x1234);
  EXPECT_EQ(0, std::memcmp(page + 800, "VENDOR-N", 8));
  EXPECT_EQ(0, std::memcmp(page + 808, "PL-RAM", 6));
}

TEST(Plrw2Cis, CisFileReplacesThePageOnlyWhenWhole) {
  const std::string dir = ::testing::TempDir();
  const std::string shortFile = dir + "/cis_short.bin", fullFile = dir + "/cis_full.bin";
  {
    std::vector<char> data(1000, 'S');
    FILE* f = std::fopen(shortFile.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    std::vector<char> full(3000, 'F');
    f = std::fopen(fullFile.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(full.data(), 1, full.size(), f);
    std::fclose(f);
  }
  qel::Plrw2Inputs in = Plrw(264192);
  // 1000 bytes cannot fill the 2048-byte page, so the file's contents must not reach it. The
  // 3000-byte file does replace it, with its first 2048 bytes.
  in.cisFile = shortFile;
  uint8_t page[2048] = {};
  std::string log;
  qel::FillPLRW2Cis(in, page, &log);
  EXPECT_EQ(page[0], 0);
  EXPECT_EQ(page[1500], 0);
  EXPECT_NE(log.find("update all"), std::string::npos);
  in.cisFile = fullFile;
  qel::FillPLRW2Cis(in, page, &log);
  EXPECT_EQ(page[0], 'F');
  EXPECT_EQ(page[2047], 'F');
  std::remove(shortFile.c_str());
  std::remove(fullFile.c_str());
}

}  // namespace

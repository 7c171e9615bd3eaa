// The K450 system area's fixed rules: sizing, the FF 28 parameter block,
// the boot-page bytes that follow from settings, the ISP file-name rule and
// the CIS string descriptors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "controllers/k450_pages.h"

namespace {

using namespace qel::k450;

// The 44-block floor holds even when the flash has fewer blocks, and the second argument adds one
// for one: 4096 blocks reserve 52, and 6 more make 58.
TEST(K450Rules, SizingTables) {
  EXPECT_EQ(ReservedBlocks(4096, 0), 52u);
  EXPECT_EQ(ReservedBlocks(4096, 6), 58u);
  EXPECT_EQ(ReservedBlocks(44, 0), 44u);
  EXPECT_EQ(ReservedBlocks(10, 0), 44u) << "a tiny flash must not wrap";
  struct A {
    bool toshibaOrHynix;
    uint32_t total, want;
  };
  // Toshiba and Hynix allowances go by size step with an inclusive upper bound: 2048 still gives
  // 90, while 2049 jumps to 224. The other makers' rows match a twenty-fifth rounded down, so 4096
  // gives 163.
  for (const A& a : {A{true, 2048, 90}, A{true, 2049, 224}, A{true, 4096, 224}, A{true, 8192, 492},
                     A{true, 8193, 1028}, A{false, 4096, 163}, A{false, 1000, 40}})
    EXPECT_EQ(BadAllowance(a.toshibaOrHynix, a.total), a.want) << a.total;
  struct L {
    uint64_t x;
    uint8_t want;
  };
  // The logarithm rounds up, so 3 gives 2 and 65 gives 7. Zero counts as one. Past 2^63 no 64-bit
  // power of two is large enough, and the result is 0.
  for (const L& l : {L{0, 0}, L{1, 0}, L{2, 1}, L{3, 2}, L{64, 6}, L{65, 7}, L{2048, 11}, L{1ull << 63, 63},
                     L{(1ull << 63) + 1, 0}})
    EXPECT_EQ(CeLog2(l.x), l.want) << l.x;
}

TEST(K450Rules, ScanAndEraseParameterBlocks) {
  std::vector<uint8_t> p(2048);
  // The last chunk of a CE of 1000 blocks: 232 blocks, 29 mask bytes.
  BuildScanBlock(p.data(), FlashKind::HynixSt, 1, 768, 232, 8, 64);
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[1], 1);
  // Count and first block are stored high byte first, unlike the little-endian CIS fields.
  EXPECT_EQ(p[2] << 8 | p[3], 232);
  EXPECT_EQ(p[4] << 8 | p[5], 768);
  EXPECT_EQ(p[6], 2);
  // Here the column is 8 sectors x 512 = 4096, just past the page data; the Samsung block below
  // expects 0 in the same two bytes.
  EXPECT_EQ(p[9] << 8 | p[10], 4096);
  EXPECT_EQ(p[11], 61);
  EXPECT_EQ(p[14], 63);
  EXPECT_EQ(p[15], 64);
  // The mask starts at 1024, so its 29th byte is the last one set and the byte after it must stay
  // clear.
  EXPECT_EQ(p[1024 + 28], 0xFF);
  EXPECT_EQ(p[1024 + 29], 0);
  // The buffer is reused without clearing, so the builder has to overwrite what the previous block
  // left, such as the 4096 in bytes 9-10.
  BuildScanBlock(p.data(), FlashKind::SamsungIntelMicron, 0, 0, 256, 4, 128);
  const uint8_t sim[] = {2, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0xFF, 0xFF, 4, 0xFF, 128};
  EXPECT_EQ(0, std::memcmp(p.data(), sim, sizeof sim));
  // Twelve blocks need two map bytes, the second using just its low four bits.
  const uint8_t map[2] = {0xF5, 0x0F};
  BuildEraseBlock(p.data(), 2, 256, 12, 64, map, 2);
  const uint8_t erase[] = {0, 2, 0, 12, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 64};
  EXPECT_EQ(0, std::memcmp(p.data(), erase, sizeof erase));
  EXPECT_EQ(p[1024], 0xF5);
  EXPECT_EQ(p[1025], 0x0F);
  EXPECT_EQ(p[1026], 0);
}

// The letter after the dash has to suit both the flash maker and the CE count: E needs four CEs on
// Micron where B fits three. A directory in front is ignored, but the prefix and the two
// characters before the dash are fixed in length.
TEST(K450Rules, IspFileNameTags) {
  FlashMakers micron, samsung, hynix, toshiba;
  micron.intelOrMicron = samsung.samsung = hynix.hynixOrSt = toshiba.toshibaOrPsc = true;
  struct C {
    const char* path;
    const FlashMakers* m;
    uint32_t ces;
    bool fits;
  };
  const C cases[] = {
      {"C:\\ISP\\K450_AB-E.BIN", &micron, 3, false}, {"C:\\ISP\\K450_AB-E.BIN", &micron, 4, true},
      {"K450_AB-B.BIN", &micron, 3, true},           {"K450_AB-B.BIN", &samsung, 1, false},
      {"K450_AB-C.BIN", &toshiba, 2, true},          {"K450_AB-C.BIN", &toshiba, 1, false},
      {"K450_AB-D.BIN", &samsung, 1, true},          {"K450_AB-F.BIN", &samsung, 1, false},
      {"K450_AB-H.BIN", &hynix, 1, true},            {"K450_AB-I.BIN", &hynix, 2, true},
      {"K450_AB-X.BIN", &hynix, 2, false},           {"K450_ABC-D.BIN", &samsung, 1, false},
      {"K450_AB-", &samsung, 1, false},              {"K451_AB-D.BIN", &samsung, 1, false},
  };
  for (const C& c : cases) EXPECT_EQ(IspFileNameFits(c.path, *c.m, c.ces), c.fits) << c.path << " " << c.ces;
}

TEST(K450Rules, BootPageSettingBytes) {
  struct V {
    const char* text;
    uint8_t a, b;
  };
  // The first character fills byte 0 and the next two pack into byte 1 as hex digits, so "A5F"
  // gives 0A 5F.
  for (const V& v : {V{"123", 0x01, 0x23}, V{"A5F", 0x0A, 0x5F}, V{"", 0, 0}, V{"7", 7, 0}}) {
    // The EE fill shows that both bytes are written even when the text is empty or short.
    uint8_t out[2] = {0xEE, 0xEE};
    IspVersionBytes(v.text, out);
    EXPECT_EQ(out[0], v.a) << v.text;
    EXPECT_EQ(out[1], v.b) << v.text;
  }
  struct S {
    int32_t id0;
    bool toshiba;
    uint32_t ces;
    uint8_t want;
  };
  // A nonzero ID0 picks the byte directly. With 0 it follows the CE count, and Toshiba gets the
  // value other makers have at twice the CEs: 2 CEs give 0, as 4 do elsewhere.
  for (const S& s : {S{1, false, 1, 1}, S{5, false, 1, 8}, S{7, true, 1, 4}, S{4, false, 1, 0}, S{0, true, 2, 0},
                     S{0, true, 4, 1}, S{0, true, 8, 2}, S{0, false, 2, 8}, S{0, false, 4, 0}, S{0, false, 8, 1}})
    EXPECT_EQ(CeSettingByte(s.id0, s.toshiba, s.ces), s.want) << s.id0 << " " << s.ces;
  // The key's value comes back from the code the loader stored.
  for (int32_t v = 0; v < 8; ++v) {
    static constexpr uint8_t kCodes[8] = {0, 4, 1, 2, 3, 6, 5, 7};
    EXPECT_EQ(Id0FromCode(kCodes[v]), v);
  }
  std::vector<uint8_t> c(2048);
  BootSystem s;
  s.id32 = -1;
  s.id5 = 9;
  s.id4 = 255;
  BuildPageC(c.data(), s);
  EXPECT_EQ(c[71], 1);
  EXPECT_EQ(c[72], 0);
  EXPECT_EQ(c[73], 9);
  EXPECT_EQ(c[74], 0);
  // 5E is 0101 1110: bits 0-1 give 2, bits 2-3 give 3 and the high nibble gives 5. With -1 above,
  // bytes 72 and 74 stay 0.
  s.id32 = 0x5E;
  BuildPageC(c.data(), s);
  EXPECT_EQ(c[72], 2);
  EXPECT_EQ(c[74], 3);
  EXPECT_EQ(c[75], 5);
}

// Byte 0 is the descriptor's full length including its two header bytes, and the characters follow
// as UTF-16, low byte first.
std::u16string Descriptor(const uint8_t* at) {
  std::u16string s;
  for (uint32_t i = 2; i < at[0]; i += 2) s.push_back(char16_t(at[i] | at[i + 1] << 8));
  return s;
}

TEST(K450Rules, CisStringDescriptors) {
  std::vector<uint8_t> p(2048);
  CisIdentity id;
  id.vid = 0x1234;
  id.vendor = "ABCD    ";
  id.product = "Stick";
  id.serial = "0123456789";
  BuildCisPage1(p.data(), id);
  // Each descriptor starts where the one before ends: 264 + 2 + 8 x 2 = 282, then 282 + 2 + 16 x 2
  // = 316. The padding is kept for this vendor ID, so the offsets depend on the padded widths.
  EXPECT_EQ(Descriptor(&p[264]), u"ABCD    ");
  EXPECT_EQ(Descriptor(&p[282]), u"Stick           ");
  EXPECT_EQ(Descriptor(&p[316]), u"0123456789");
  EXPECT_EQ(p[316], 22);
  EXPECT_EQ(0, std::memcmp(&p[4 + 8], "ABCD    Stick           1.00", 28));
  EXPECT_EQ(0, std::memcmp(&p[132 + 8], "VexalDT USB FlashDisk   1.00", 28));

  // This vendor ID drops the trailing blanks, so the vendor descriptor shrinks to 10 bytes and the
  // product moves up to 274.
  id.vid = 0x0951;
  id.product = "";
  BuildCisPage1(p.data(), id);
  EXPECT_EQ(Descriptor(&p[264]), u"ABCD");
  EXPECT_EQ(Descriptor(&p[274]), u"USB MASS STORAGE") << "the default, right after the vendor";
  EXPECT_EQ(Descriptor(&p[308]), u"0123456789");

  // A drive's own USB serial (the device-name format) is kept whole, past
  // the 50 bytes cleared for it: 30 characters make a 62-byte descriptor.
  id.serial = "AB" + std::string(28, '7');
  BuildCisPage1(p.data(), id);
  EXPECT_EQ(p[308], 62);
  EXPECT_EQ(p[309], 3);
  EXPECT_EQ(p[310], 'A');
  EXPECT_EQ(p[368], '7') << "the 30th character, at 308 + 2 + 2 x 29";
  EXPECT_EQ(p[369], 0);
  EXPECT_EQ(p[370], 0) << "nothing past the descriptor";
  EXPECT_EQ(Descriptor(&p[308]), u"AB" + std::u16string(28, u'7'));

  // The length byte bounds it: 126 characters at most.
  id.serial = std::string(200, '9');
  BuildCisPage1(p.data(), id);
  // 2 + 126 x 2 = 254; one more character would need 256, which the length byte cannot hold.
  EXPECT_EQ(p[308], 254);
  EXPECT_EQ(p[308 + 252], '9');
  EXPECT_EQ(p[308 + 254], 0);
}

TEST(K450Rules, CisPageZero) {
  std::vector<uint8_t> p(2048);
  CisIdentity id;
  id.backupAddress = 0x01000FC0;
  id.errorMsgAddress = 0x01000FC0 + 28;
  id.maxLba = 993216;
  BuildCisPage0(p.data(), id);
  EXPECT_EQ(p[296] | p[297] << 8, 0x1E3D);
  EXPECT_EQ(p[298] | p[299] << 8, 5);
  EXPECT_EQ(p[393] | p[394] << 8 | p[395] << 16 | p[396] << 24, 0x01000FC0);
  // The low byte of the message address: C0 + 28 = DC.
  EXPECT_EQ(p[397], 0xDC);
  EXPECT_EQ(p[385] | p[386] << 8 | p[387] << 16, 993216);
  EXPECT_EQ(0, std::memcmp(&p[410], "4602", 4));
}

}  // namespace

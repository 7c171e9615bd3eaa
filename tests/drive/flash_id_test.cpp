#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drive/flash_id.h"
#include "flash_fixture.h"

namespace {

using qeltest::FlashRig;
using qeltest::FlashRigOptions;
using qeltest::Id;

class FlashIdTest : public qeltest::SettingsTest {};

TEST(FlashIdTables, EveryRowDecodesToItself) {
  for (const qel::LegacyDeviceRow& r : qel::kLegacyDeviceRows) {
    auto g = qel::DecodeLegacyEntry(r.device);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->blocks, r.blocks);
    EXPECT_EQ(g->pagesPerBlock, 256);
  }
  for (const qel::SmallBlockRow& r : qel::kSmallBlockRows) {
    auto g = qel::DecodeSmallBlockEntry(r.device, r.third.value);
    ASSERT_TRUE(g) << std::hex << int(r.device);
    EXPECT_EQ(g->blocks, r.blocks) << std::hex << int(r.device) << " " << int(r.third.value);
    EXPECT_EQ(g->pagesPerBlock, r.pagesPerBlock);
  }
  for (const qel::LargeBlockRow& r : qel::kLargeBlockRows) {
    auto g = qel::DecodeLargeBlockEntry(r.device, r.third.value, 0x00);
    ASSERT_TRUE(g) << std::hex << int(r.device);
    EXPECT_EQ(g->blocks, r.blocks) << std::hex << int(r.device) << " " << int(r.third.value);
    EXPECT_EQ(g->pagesPerBlock, r.pagesPerBlock);
    EXPECT_EQ(g->bigBlock, r.bigBlock);
    EXPECT_EQ(g->singlePlane, r.singlePlane);
    EXPECT_EQ(g->bigBlock2Gb, r.bigBlock2Gb);
    EXPECT_EQ(g->forceToshibaMaker, r.forceToshibaMaker);
  }
}

TEST(FlashIdTables, ConditionsAliasesAndTheD7Formula) {
  struct Case {
    uint8_t device, third, fourth;
    bool known;
    uint32_t blocks;
    uint16_t pages;
    uint8_t big;
    int32_t pageSizeCode;
  };
  const Case cases[] = {
      {0xC1, 0x04, 0x00, true, 512, 128, 1, 2},    {0xCA, 0x00, 0x01, true, 2048, 64, 0, 4},
      {0xCC, 0x04, 0x02, true, 2048, 128, 1, 8},   {0xC3, 0x05, 0x03, true, 4096, 128, 1, 16},
      {0xC5, 0x05, 0x01, true, 8192, 64, 1, 4},    {0xD5, 0x04, 0x01, false, 0, 0, 0, 0},
      {0xD3, 0x14, 0xA5, true, 4096, 128, 1, 4},   {0xB3, 0x00, 0x00, false, 0, 0, 0, 0},
      {0x12, 0x00, 0x00, false, 0, 0, 0, 0},
      // D7: P = 64 << bits 4-5 of x, planes = 1 << bits 0-1: (1024 / P) x 4096 blocks of P / planes pages.
      {0xD7, 0x00, 0x00, true, 65536, 64, 1, 2},   {0xD7, 0x00, 0x11, true, 32768, 64, 1, 4},
      {0xD7, 0x00, 0x22, true, 16384, 64, 1, 8},   {0xD7, 0x00, 0x33, true, 8192, 64, 1, 16},
      {0xD7, 0x00, 0x30, true, 8192, 512, 1, 2},
  };
  for (const Case& c : cases) {
    auto g = qel::DecodeLargeBlockEntry(c.device, c.third, c.fourth);
    ASSERT_EQ(bool(g), c.known) << std::hex << int(c.device);
    if (!g) continue;
    EXPECT_EQ(g->blocks, c.blocks) << std::hex << int(c.device) << " " << int(c.fourth);
    EXPECT_EQ(g->pagesPerBlock, c.pages) << std::hex << int(c.device);
    EXPECT_EQ(g->bigBlock, c.big);
    EXPECT_EQ(g->pageSizeCode, c.pageSizeCode);
  }
  EXPECT_FALSE(qel::DecodeSmallBlockEntry(0x75, 0x10));  // neither 0 nor 0x24
  EXPECT_FALSE(qel::DecodeSmallBlockEntry(0xDA, 0x00));
  EXPECT_TRUE(qel::DecodeCode60Entry(0xDC, 0x04));
  EXPECT_FALSE(qel::DecodeCode60Entry(0xD3, 0x04));
  EXPECT_TRUE(qel::MakerMatches(0x2C, 0x89));
  EXPECT_TRUE(qel::MakerMatches(0x89, 0x2C));
  EXPECT_FALSE(qel::MakerMatches(0x98, 0xEC));
  EXPECT_TRUE(qel::MakerMatches(0, 0x12));
}

TEST(FlashIdTables, ForcedIdsFollowEachLayout) {
  const uint8_t f[10] = {0x98, 0xD3, 0x14, 0xA5, 0x76, 0x55, 0, 0, 0, 0};
  struct Case {
    uint8_t chip;
    std::vector<std::pair<size_t, uint8_t>> before;  // present bytes
    int forceChip;
    std::vector<std::pair<size_t, uint8_t>> after;
  };
  const Case cases[] = {
      // 4-byte entries: maker at 2 -> F0, device at 3 -> F1, byte 1 -> F2; CE 1 made absent.
      {0x50, {{2, 0xEC}, {3, 0x76}, {1, 0x00}, {6, 0xEC}, {7, 0x76}}, 2,
       {{2, 0x98}, {3, 0xD3}, {1, 0x14}, {5, 0xFF}, {6, 0xFF}, {7, 0xFF}}},
      // ForceChip 1: not even the first CE is there.
      {0x50, {{2, 0xEC}, {3, 0x76}}, 1, {{1, 0xFF}, {2, 0xFF}, {3, 0xFF}}},
      // 6-byte entries from byte 1: five ID bytes forced; the sixth kept.
      {0x85, {{1, 0xEC}, {2, 0xDC}, {6, 0x42}, {7, 0xEC}}, 0,
       {{1, 0x98}, {2, 0xD3}, {3, 0x14}, {4, 0xA5}, {5, 0x76}, {6, 0x42}, {7, 0x98}, {8, 0xD3}}},
      // 18-byte entries: bytes 1-6; CE 1 made absent.
      {0xB3, {{1, 0xEC}, {19, 0xEC}}, 2, {{1, 0x98}, {6, 0x55}, {19, 0xFF}, {24, 0xFF}}},
      // 9-byte entries: absent CEs stay absent.
      {0xC1, {{1, 0xAD}}, 0, {{1, 0x98}, {6, 0x55}, {10, 0xFF}}},
  };
  for (const Case& c : cases) {
    uint8_t t[512];
    std::memset(t, 0xFF, sizeof t);
    for (auto [i, v] : c.before) t[i] = v;
    qel::ApplyForcedFlashIds(c.chip, t, f, c.forceChip);
    for (auto [i, v] : c.after) EXPECT_EQ(t[i], v) << std::hex << int(c.chip) << " byte " << std::dec << i;
  }
}

struct Geometry {
  uint8_t ceCount;
  uint32_t blocksCe0;
  uint16_t pages;
  int32_t bigBlock;
  int32_t pageSizeCode;
  int32_t flashBlocks;
};

TEST_F(FlashIdTest, CheckFlashDecodesEveryLayout) {
  struct Case {
    uint8_t chip;
    std::vector<sim::FlashChipId> ids;
    Geometry want;
  };
  const Case cases[] = {
      {0x30, {Id({0xEC, 0xDA}), Id({0xEC, 0xDA})}, {2, 2048, 256, 0, 4, 4096}},
      {0x50, {Id({0xEC, 0x76, 0x04})}, {1, 2048, 64, 0, 4, 2048}},
      {0x50, {Id({0xAD, 0x79, 0x00}), Id({0xAD, 0x79, 0x00}), Id({0xAD, 0x79, 0x00})}, {3, 8192, 32, 0, 4, 24576}},
      {0x60, {Id({0x98, 0xDC, 0x04})}, {1, 2048, 128, 1, 4, 2048}},
      {0x85, {Id({0x98, 0xD3, 0x14, 0xA5})}, {1, 4096, 128, 1, 4, 4096}},
      {0x85, {Id({0xEC, 0xDC, 0x10, 0x95}), Id({0xEC, 0xDC, 0x10, 0x95})}, {2, 4096, 64, 0, 4, 8192}},
      {0xB3, {Id({0xEC, 0xDC, 0x10, 0x95, 0x54})}, {1, 4096, 64, 0, 4, 4096}},
      {0xC1, {Id({0xAD, 0xDA, 0x14, 0x26}), Id({0xAD, 0xDA, 0x14, 0x26})}, {2, 1024, 128, 1, 8, 2048}},
      {0x85, {Id({0x2C, 0xD7, 0x94, 0x3E})}, {1, 8192, 128, 1, 8, 8192}},
  };
  for (const Case& c : cases) {
    FlashRigOptions o;
    o.chip = c.chip;
    o.ids = c.ids;
    FlashRig r(o);
    CFlashDrive d(r.handle);
    std::string log;
    d.logText = &log;
    ASSERT_EQ(d.CheckFlash(), 1) << std::hex << int(c.chip) << log;
    EXPECT_EQ(d.ceCount, c.want.ceCount) << std::hex << int(c.chip);
    EXPECT_EQ(d.blocksPerCe[0], c.want.blocksCe0) << std::hex << int(c.chip);
    EXPECT_EQ(d.pagesPerBlock, c.want.pages) << std::hex << int(c.chip);
    EXPECT_EQ(d.bigBlockFlag, c.want.bigBlock) << std::hex << int(c.chip);
    EXPECT_EQ(d.pageSizeCode, c.want.pageSizeCode) << std::hex << int(c.chip);
    EXPECT_EQ(d.flashBlocks, c.want.flashBlocks) << std::hex << int(c.chip);
    EXPECT_EQ(d.goodBlocks, d.flashBlocks);
  }
}

TEST_F(FlashIdTest, ListEndMarkEndsTheDecode) {
  FlashRigOptions o;
  o.chip = 0x50;
  FlashRig r(o);
  std::vector<uint8_t> t(512, 0xFF);
  for (int d : {0, 1, 2, 4}) {
    t[4 * d + 1] = 0x04;
    t[4 * d + 2] = 0xEC;
    t[4 * d + 3] = 0x76;
  }
  t[12] = 0x55;
  t[13] = 0xAA;
  r.scripted->rules.push_back({0x03, 0x68, t});
  CFlashDrive d(r.handle);
  ASSERT_EQ(d.CheckFlash(), 1);
  EXPECT_EQ(d.ceCount, 3);
  EXPECT_EQ(d.blocksPerCe[4], 0u);
}

TEST_F(FlashIdTest, BlockCountLimits) {
  const sim::FlashChipId big = Id({0xEC, 0xDC, 0x04});  // 16,384 blocks on chip code 0x50
  struct Case {
    uint8_t chip;
    std::vector<sim::FlashChipId> ids;
    int result;
    int32_t flashBlocks;
    const char* log;
  };
  const Case cases[] = {
      {0x50, {big, big}, 1, 32768, "\t@@@ Block number > 0x8000 @@@\r\n"},
      {0x50, {big, big, big}, 1, 32768, "\t@@@ Block number > 0x8000 @@@\r\n"},
      {0x50, {big, big, big, big}, 0, 0, "\t### Error: Block number too large to support.\r\n"},
      // 64-page D7: 65,536 blocks on one CE, which 16 bits would have made 0.
      {0x85, {Id({0x2C, 0xD7, 0x94, 0x00})}, 0, 0, "\t### Error: Block number too large to support.\r\n"},
  };
  for (const Case& c : cases) {
    qeltest::ResetSettings();
    g_preformatOptions.ID16 = 0xC0;  // would turn flash mode on
    FlashRigOptions o;
    o.chip = c.chip;
    o.ids = c.ids;
    FlashRig r(o);
    CFlashDrive d(r.handle);
    std::string log;
    d.logText = &log;
    EXPECT_EQ(d.CheckFlash(), c.result) << c.ids.size();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    if (!c.result) continue;
    EXPECT_EQ(d.flashBlocks, c.flashBlocks);
    EXPECT_EQ(d.flashMode, 0);
    uint32_t sum = 0;
    for (uint32_t n : d.blocksPerCe) sum += n;
    EXPECT_EQ(sum, uint32_t(d.flashBlocks)) << "per-CE blocks must stay within the clamped total";
  }
}

TEST_F(FlashIdTest, SettingChecksOfMakerSizeAndCount) {
  const sim::FlashChipId intel = Id({0x89, 0xDC, 0x10, 0x95});  // 4096 x 64 pages: 512 MB
  struct Case {
    uint8_t maker;
    int32_t size, count;
    int result;
    const char* log;
  };
  const Case cases[] = {
      {0x2C, 512, 2, 1, ""},  // MICRON 4G*2 accepts Intel chips
      {0x89, 512, 2, 1, ""},
      {0xEC, 0, 0, 0, "\t### Error: Wrong flash mfr (0xEC,0x89)\r\n"},
      {0x2C, 1024, 0, 0, "\t### Error: Wrong flash size (1024MB,512MB)\r\n"},
      {0, 0, 3, 0, "\t### Error: Wrong flash count (3,2)\r\n"},
      {0, 0, 0, 1, ""},
  };
  for (const Case& c : cases) {
    qeltest::ResetSettings();
    g_settingFlashMaker = c.maker;
    g_settingFlashSize = c.size;
    g_settingFlashCount = c.count;
    FlashRigOptions o;
    o.ids = {intel, intel};
    FlashRig r(o);
    CFlashDrive d(r.handle);
    std::string log;
    d.logText = &log;
    EXPECT_EQ(d.CheckFlash(), c.result) << log;
    if (*c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
  }
}

TEST_F(FlashIdTest, ForcedIdsAndForceChip) {
  FlashRigOptions o;
  o.ids = {Id({0xEC, 0xDC, 0x10, 0x95}), Id({0xEC, 0xDC, 0x10, 0x95})};
  FlashRig r(o);
  CFlashDrive d(r.handle);
  g_mpSettings.ForceFlashIdEnable = 1;
  const uint8_t forced[10] = {0x98, 0xD3, 0x14, 0xA5, 0x76};
  std::memcpy(g_mpSettings.ForceFlashIdBytes, forced, sizeof forced);
  struct Case {
    int forceChip;
    int result;
    int ceCount;
  };
  // ForceChip 2 with two CEs leaves one; 0, 8 and out-of-range values are off.
  const Case cases[] = {{0, 1, 2}, {2, 1, 1}, {3, 1, 2}, {1, 0, 0}, {8, 1, 2}, {-3, 1, 2}, {100, 1, 2}};
  for (const Case& c : cases) {
    g_mpSettings.ForceChip = c.forceChip;
    EXPECT_EQ(d.CheckFlash(), c.result) << c.forceChip;
    EXPECT_EQ(d.ceCount, c.ceCount) << c.forceChip;
    if (c.result) {
      EXPECT_EQ(d.blocksPerCe[0], 4096u);
      EXPECT_EQ(d.pagesPerBlock, 128);  // the forced Toshiba geometry
      EXPECT_EQ(d.isToshiba, 1);
    }
  }
  g_mpSettings.ForceFlashIdEnable = 0;
  g_mpSettings.ForceChip = 2;  // without ForceFlashID nothing is forced
  ASSERT_EQ(d.CheckFlash(), 1);
  EXPECT_EQ(d.ceCount, 2);
  EXPECT_EQ(d.isSamsung, 1);
}

// ---- option decoders

struct Flags {
  int multiPlane = -1, noCacheProgram = -1, cbOption = -1, auxOption = -1, singlePlane = -1, flashMode = -1,
      modeOption4 = -1, modeOption5 = -1, ablFlash = -1, abl1GbFlash = -1, parallelMarker = -1, cmd05E0Off = -1,
      extIdBits = -1;
};

struct DecodeCase {
  const char* name;
  uint8_t chip;
  std::vector<uint8_t> id;  // t[1]..t[5]
  bool parallel;
  int bigBlock;
  uint32_t id16;
  std::vector<std::pair<size_t, uint8_t>> ext;  // extended ID bytes
  Flags want;
  const char* log;
  bool extendedIdFails = false;  // FF 03 7A answers CHECK CONDITION
};

void RunDecodeCase(const DecodeCase& c) {
  qeltest::ResetSettings();
  g_preformatOptions.ID16 = c.id16;
  FlashRigOptions o;
  o.chip = c.chip;
  FlashRig r(o);
  std::vector<uint8_t> e(512, 0xFF);
  for (auto [i, v] : c.ext) e[i] = v;
  r.scripted->rules.push_back({0x03, 0x7A, e, c.extendedIdFails ? sim::Status::CheckCondition : sim::Status::Good});
  CFlashDrive d(r.handle);
  std::string log;
  d.logText = &log;
  d.bigBlockFlag = c.bigBlock;
  d.blocksPerCe[0] = 4096;
  d.pagesPerBlock = 128;
  uint8_t t[512];
  std::memset(t, 0xFF, sizeof t);
  for (size_t i = 0; i < c.id.size(); ++i) t[1 + i] = c.id[i];
  t[48] = c.parallel ? 0xAA : 0x55;
  t[49] = c.parallel ? 0x55 : 0xAA;
  if (c.chip >= 0x80) d.DecodeFlashOptions(t);
  else d.DecodeFlashOptionsLegacy(t);
  const Flags& w = c.want;
  auto check = [&](const char* field, int want, int got) {
    if (want >= 0) {
      EXPECT_EQ(got, want) << c.name << ": " << field;
    }
  };
  check("multiPlane", w.multiPlane, d.multiPlane);
  check("noCacheProgram", w.noCacheProgram, d.noCacheProgram);
  check("cbOption", w.cbOption, d.cbOption);
  check("auxOption", w.auxOption, d.auxOption);
  check("singlePlane", w.singlePlane, d.singlePlane);
  check("flashMode", w.flashMode, d.flashMode);
  check("modeOption4", w.modeOption4, d.modeOption4);
  check("modeOption5", w.modeOption5, d.modeOption5);
  check("ablFlash", w.ablFlash, d.ablFlash);
  check("abl1GbFlash", w.abl1GbFlash, d.abl1GbFlash);
  check("parallelMarker", w.parallelMarker, d.parallelMarker);
  check("cmd05E0Off", w.cmd05E0Off, d.cmd05E0Off);
  check("extIdBits", w.extIdBits, d.extIdBits);
  if (c.log) {
    EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
  }
  if (c.chip >= 0x80) {
    size_t reads = 0;
    for (const auto& tr : r.dut->Trace()) reads += tr.cdb[0] == 0xFF && tr.cdb[1] == 0x03 && tr.cdb[2] == 0x7A;
    EXPECT_EQ(reads, 1u) << c.name << ": the extended ID is read once";
  }
  if (c.ext.size() && c.want.abl1GbFlash == 1) {
    EXPECT_EQ(d.blocksPerCe[0], 1024u) << c.name;
    EXPECT_EQ(d.pagesPerBlock, 64) << c.name;
  }
}

Flags F(std::initializer_list<std::pair<const char*, int>> kv) {
  Flags f;
  for (auto [k, v] : kv) {
    std::string n = k;
    if (n == "mp") f.multiPlane = v;
    else if (n == "ncp") f.noCacheProgram = v;
    else if (n == "cb") f.cbOption = v;
    else if (n == "aux") f.auxOption = v;
    else if (n == "sp") f.singlePlane = v;
    else if (n == "fm") f.flashMode = v;
    else if (n == "mo4") f.modeOption4 = v;
    else if (n == "mo5") f.modeOption5 = v;
    else if (n == "abl") f.ablFlash = v;
    else if (n == "abl1") f.abl1GbFlash = v;
    else if (n == "par") f.parallelMarker = v;
    else if (n == "e0") f.cmd05E0Off = v;
    else if (n == "ext") f.extIdBits = v;
    else ADD_FAILURE() << "unknown flag " << n;
  }
  return f;
}

TEST_F(FlashIdTest, LegacyDecoderRules) {
  const DecodeCase cases[] = {
      {"reset", 0x75, {0xEC, 0x76, 0x00, 0x00, 0x00}, false, 0, 0, {},
       F({{"mp", 0}, {"ncp", 0}, {"cb", 0xFF}, {"aux", 0}, {"fm", 0}, {"mo4", 0}, {"abl", 0}, {"par", 0}, {"ext", 1}}),
       nullptr},
      {"parallel marker above 0x70", 0x75, {0xEC, 0x76}, true, 0, 0, {}, F({{"par", 1}}), nullptr},
      {"parallel marker ignored at 0x70", 0x70, {0xEC, 0x76}, true, 0, 0, {}, F({{"par", 0}}), nullptr},
      {"Samsung MLC", 0x75, {0xEC, 0xDC, 0x14, 0x25, 0x00}, false, 0, 0, {},
       F({{"mp", 1}, {"ncp", 1}, {"cb", 0}, {"sp", 0}}), nullptr},
      {"Samsung DC 0x10", 0x75, {0xEC, 0xDC, 0x10, 0x95, 0x00}, false, 0, 0, {},
       F({{"mp", 1}, {"ncp", 1}, {"cb", 0xFF}, {"sp", 0}}), nullptr},
      {"Samsung DA", 0x75, {0xEC, 0xDA, 0x10, 0x95, 0x04}, false, 0, 0, {}, F({{"mp", 1}, {"ncp", 1}}), nullptr},
      {"Samsung DA no planes", 0x75, {0xEC, 0xDA, 0x90, 0x95, 0x00}, false, 0, 0, {}, F({{"mp", 0}, {"ncp", 0}}),
       nullptr},
      // MLC DA flash: the MLC profile, then the DA rule over it.
      {"Samsung DA MLC, one plane", 0x75, {0xEC, 0xDA, 0x34, 0x95, 0x00}, false, 0, 0, {},
       F({{"mp", 0}, {"ncp", 1}, {"cb", 0}, {"sp", 0}}), nullptr},
      {"Samsung DA MLC, planes", 0x75, {0xEC, 0xDA, 0xB4, 0x95, 0x08}, false, 0, 0, {},
       F({{"mp", 1}, {"ncp", 1}, {"cb", 0}, {"sp", 0}}), nullptr},
      {"Toshiba ID16=1", 0x75, {0x98, 0xD3, 0x90, 0x26}, false, 0, 1, {},
       F({{"cb", 0xFF}, {"fm", 1}, {"mo4", 1}, {"mp", 0}, {"sp", 1}}), nullptr},
      {"Toshiba ID16=2", 0x75, {0x98, 0xD3, 0x94, 0x26}, false, 0, 2, {}, F({{"fm", 0}, {"mo4", 1}, {"sp", 0}}),
       nullptr},
      {"Hynix MLC", 0x75, {0xAD, 0xDC, 0x04}, false, 0, 0, {}, F({{"cb", 0}, {"ncp", 1}}), "\tHynix/ST MLC Flash\r\n"},
      {"ST DA", 0x75, {0x20, 0xDA, 0x80}, false, 0, 0, {}, F({{"cb", 0}, {"ncp", 0}}), "\tST Flash\r\n"},
      {"Micron", 0x75, {0x2C, 0xDC, 0x80}, false, 0, 0, {}, F({{"cb", 0}, {"ncp", 0}}), "\tMicron Flash\r\n"},
      {"Micron no cache", 0x75, {0x2C, 0xD3, 0x00}, false, 0, 0, {}, F({{"cb", 0}, {"ncp", 1}}), nullptr},
      {"Toshiba 1Gb ABL", 0x75, {0x98, 0xD3, 0x94}, false, 1, 0, {{7, 0x08}, {2, 0xF1}, {6, 0x02}},
       F({{"abl", 0}, {"abl1", 1}, {"cb", 0}, {"ncp", 1}, {"ext", 2}}), "\tToshiba 1Gb ABL flash.(64)\r\n"},
      {"Toshiba ABL", 0x75, {0x98, 0xD3, 0x94}, false, 1, 0, {{7, 0x08}},
       F({{"abl", 1}, {"abl1", 0}, {"cb", 0}, {"ncp", 1}, {"ext", 1}}), "\tToshiba ABL flash(128).\r\n"},
      {"Toshiba ABL parallel", 0x75, {0x98, 0xD3, 0x94}, true, 1, 0, {{7, 0x08}}, F({{"abl", 1}, {"ncp", 0}}),
       nullptr},
      {"Toshiba ABL, no extended ID", 0x75, {0x98, 0xD3, 0x94}, false, 1, 0, {{7, 0x08}, {6, 0x02}},
       F({{"abl", 0}, {"abl1", 0}, {"cb", 0xFF}, {"ncp", 0}, {"ext", 1}}), nullptr, true},
      {"Toshiba ABL too old", 0x71, {0x98, 0xD3, 0x94}, false, 1, 0, {{7, 0x08}}, F({{"abl", 0}}), nullptr},
      {"Toshiba SLC ABL", 0x75, {0x98, 0xDA, 0x80, 0x95, 0x50}, false, 0, 0, {},
       F({{"abl", 0}, {"cb", 0}, {"sp", 1}, {"ncp", 0}}), "\tToshiba 2Gb SLC-ABL flash.(128)\r\n"},
      {"ID16 0xC0 Samsung", 0x75, {0xEC, 0xDC, 0x14}, false, 0, 0xC0, {}, F({{"fm", 1}, {"mo5", 0}, {"mo4", 0}}),
       nullptr},
      {"ID16 0xC0 Toshiba", 0x75, {0x98, 0xD3, 0x94}, false, 0, 0xC0, {}, F({{"fm", 1}, {"mo5", 0}, {"mo4", 0}}),
       nullptr},
      {"ID16 0xB0", 0x75, {0xEC, 0xDC, 0x14}, false, 0, 0xB0, {}, F({{"fm", 0}, {"mo5", 1}, {"mo4", 1}}), nullptr},
  };
  for (const DecodeCase& c : cases) RunDecodeCase(c);
}

TEST_F(FlashIdTest, NewDecoderRules) {
  const DecodeCase cases[] = {
      {"Samsung SLC CB", 0x85, {0xEC, 0xDA, 0x40, 0x95, 0x00}, false, 0, 0, {},
       F({{"cb", 0xFF}, {"ncp", 1}, {"mp", 0}, {"sp", 1}}), "\tSamsung Flash:CB,\r\n"},
      {"Samsung MLC MP", 0x85, {0xEC, 0xD3, 0x94, 0xA5, 0x0C}, false, 0, 0, {},
       F({{"cb", 0}, {"ncp", 0}, {"mp", 1}, {"sp", 0}, {"mo5", 0}}), "\tSamsung Flash:MLC,MP,CP,\r\n"},
      {"Samsung unknown s", 0x85, {0xEC, 0xD3, 0xFF, 0xFF, 0xFF}, false, 0, 0, {}, F({{"cb", 0xFF}, {"sp", 1}, {"ncp", 0}}),
       "\tSamsung Flash:CP,CB,\r\n"},
      {"Toshiba 70nm", 0x85, {0x98, 0xD3, 0x94, 0x26, 0x02}, false, 0, 0, {},
       F({{"cb", 0xFF}, {"fm", 1}, {"mo4", 1}, {"mp", 0}, {"sp", 1}}), "\tToshiba 70nm Flash\r\n"},
      {"Toshiba 70nm big", 0x85, {0x98, 0xD3, 0x94, 0x26, 0x02}, false, 1, 0, {}, F({{"sp", 0}, {"abl", 0}}),
       nullptr},
      {"Toshiba ABL clears single plane", 0x85, {0x98, 0xDC, 0x94, 0x26, 0x00}, false, 1, 0, {{7, 0x08}},
       F({{"abl", 1}, {"sp", 0}}), "\tFlash ID:98-DC-94-26-00\r\n"},
      {"Toshiba ABL, no extended ID", 0x85, {0x98, 0xDC, 0x94, 0x26, 0x00}, false, 1, 0, {{7, 0x08}},
       F({{"abl", 0}, {"ext", 1}, {"cb", 0xFF}}), "\tFlash ID:98-DC-94-26-00\r\n", true},
      {"Hynix MLC", 0x85, {0xAD, 0xD3, 0x14}, false, 0, 0, {}, F({{"cb", 0}, {"ncp", 1}, {"e0", 1}}),
       "\tHynix/ST/Intel/Micron Flash 05-E0 must be OFF\r\n"},
      {"Hynix MLC family C0", 0xC1, {0xAD, 0xD3, 0x14}, false, 0, 0, {}, F({{"cb", 0}, {"ncp", 0}, {"e0", 1}}),
       "\tHynix Flash\r\n"},
      {"Intel", 0x85, {0x89, 0xDC, 0x80}, false, 0, 0, {}, F({{"cb", 0}, {"ncp", 0}, {"e0", 0}}),
       "\tIntel/Micron Flash\r\n"},
      {"ST MLC", 0x85, {0x20, 0xD3, 0x04}, false, 0, 0, {}, F({{"cb", 0}, {"ncp", 1}, {"e0", 1}}), "\tST Flash\r\n"},
      {"no ID16 Toshiba rule", 0x85, {0x98, 0xDA, 0x10, 0x00, 0x00}, false, 0, 1, {},
       F({{"fm", 0}, {"mo4", 0}, {"cb", 0xFF}}), nullptr},
      {"ID16 0xC0", 0x85, {0xAD, 0xDC, 0x10}, false, 0, 0xC0, {}, F({{"fm", 1}, {"mo5", 0}, {"mo4", 0}}), nullptr},
  };
  for (const DecodeCase& c : cases) RunDecodeCase(c);
  // Family C0 does not log the ID line.
  qeltest::ResetSettings();
  FlashRigOptions o;
  o.chip = 0xC1;
  FlashRig r(o);
  CFlashDrive d(r.handle);
  std::string log;
  d.logText = &log;
  uint8_t t[512];
  std::memset(t, 0xFF, sizeof t);
  d.DecodeFlashOptions(t);
  EXPECT_EQ(log.find("Flash ID:"), std::string::npos);
}

TEST_F(FlashIdTest, SmallBlockAndKnownMakerCounts) {
  struct Case {
    std::vector<sim::FlashChipId> ids;
    int small;
    int known;
  };
  const Case cases[] = {
      {{Id({0xEC, 0x75, 0x00}), Id({0x98, 0x75, 0x00})}, 1, 2},
      {{Id({0xEC, 0x75, 0x24})}, 0, 1},  // third byte 0x24: large-block part
      {{Id({0xEC, 0xDC, 0x04}), Id({0x45, 0xDC, 0x04}), Id({0x2C, 0xDC, 0x04})}, 0, 2},
      {{Id({0x98, 0xDA, 0x00})}, 1, 1},
  };
  for (const Case& c : cases) {
    FlashRigOptions o;
    o.chip = 0x52;
    o.ids = c.ids;
    FlashRig r(o);
    CFlashDrive d(r.handle);
    EXPECT_EQ(d.HasSmallBlockFlash(), c.small) << c.ids.size();
    EXPECT_EQ(d.CountKnownMakerChips(), c.known) << c.ids.size();
    d.stOrHynixFlash = 1;
    EXPECT_EQ(d.HasSmallBlockFlash(), 1);
  }
}

}  // namespace

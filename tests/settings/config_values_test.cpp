// The configuration dialog's rules: boundary table, number and hex checks,
// and what OK writes into the settings records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "settings/select/config_values.h"

namespace qel::select {
namespace {

// The size must equal a table entry; there is no rounding to a neighbour. 300 lies between the
// known sizes 256 and 2048 and still finds no row.
TEST(ConfigValues, BoundaryTable) {
  struct Case {
    int32_t size;
    bool found;
    int high, low;
  };
  const Case cases[] = {{64, true, 630, 625},     {256, true, 2520, 2452}, {2048, true, 20160, 20000},
                        {300, false, 0, 0},       {0, false, 0, 0},        {32767, false, 0, 0}};
  for (const Case& c : cases) {
    const auto r = LookupBoundary(c.size);
    ASSERT_EQ(r.has_value(), c.found) << c.size;
    if (r) {
      EXPECT_EQ(r->high, c.high);
      EXPECT_EQ(r->low, c.low);
    }
  }
}

// Accepted are whole numbers from 0 to 32767, with blanks around them but not inside. Text after
// the digits refuses the entry instead of ending it, so "12a" is not 12, and 9999999999 is refused
// rather than wrapped into 32 bits.
TEST(ConfigValues, NumberEdits) {
  const std::pair<const char*, int32_t> good[] = {{"0", 0}, {"32767", 32767}, {" 256 ", 256}, {"007", 7}};
  for (const auto& [t, v] : good) EXPECT_EQ(ParseConfigNumber(t), v) << t;
  for (const char* t : {"", "32768", "40000", "-1", "12a", "1 2", "9999999999"})
    EXPECT_FALSE(ParseConfigNumber(t).has_value()) << t;
}

// One to four hex digits in either case and nothing else, so the result fits 16 bits. The "0x"
// that setting files may carry is refused here.
TEST(ConfigValues, HexEdits) {
  const std::pair<const char*, uint16_t> good[] = {{"13FE", 0x13FE}, {"1f00", 0x1F00}, {"0", 0}, {"FFFF", 0xFFFF}};
  for (const auto& [t, v] : good) EXPECT_EQ(ParseHex16(t), v) << t;
  for (const char* t : {"", "12345", "0x12", "XYZ", "-1"}) EXPECT_FALSE(ParseHex16(t).has_value()) << t;
}

// Goes the way of the dialog: ConfigFromSettings fills the values from the records, some are
// edited, and ApplyConfig checks them and writes them back. Fields without an edit must come
// through unchanged.
TEST(ConfigValues, OkWritesTheRecordsLikeTheLoaderStoresThem) {
  MpSettings mp;
  PreformatOptions po;
  // Zeroing the whole record gives known bytes behind the short names and for the byte comparison
  // further down.
  std::memset(&mp, 0, sizeof mp);
  std::memset(&po, 0, sizeof po);
  mp.FEATURE = 4;
  ConfigValues v = ConfigFromSettings(mp, po);
  v.vid = "abcd";
  v.pid = "12";
  v.vendor = "AB";
  // Twenty letters are cut to sixteen, which leaves the last byte of the 17-byte field for the
  // terminator.
  v.product = std::string(20, 'P');
  v.test = true;
  v.high = "2520";
  v.low = "2452";
  v.t1t2 = 2;
  std::string msg;
  ASSERT_TRUE(ApplyConfig(v, 16, &mp, &po, &msg));
  EXPECT_EQ(mp.VID, 0xABCD);
  EXPECT_EQ(mp.PID, 0x12);
  // Typed names are stored as typed: two letters, no blanks after them.
  EXPECT_EQ(std::string(mp.VENDOR_NAME, sizeof mp.VENDOR_NAME), std::string("AB\0\0\0\0\0\0\0", 9));
  EXPECT_STREQ(mp.PRODUCT_NAME, std::string(16, 'P').c_str());
  EXPECT_EQ(mp.BOUNDARY_CHECK, 2520);
  EXPECT_EQ(mp.BOUNDARY_CHECK_LOW, 2452);
  EXPECT_EQ(mp.FEATURE, 4);  // no radio button shows 4: it stays
  EXPECT_EQ(po.TEST, 1u);
  EXPECT_EQ(po.TEST_ALLBLOCK, 0u);
  EXPECT_EQ(mp.T1T2Function, 2);
  EXPECT_EQ(mp.DutCount, 16);

  // An unusable value changes nothing.
  const MpSettings before = mp;
  // The good vendor name is changed together with the bad VID. If ApplyConfig wrote fields while
  // still checking, the new name would show up in the comparison below.
  v.vid = "XYZ";
  v.vendor = "CHANGED";
  EXPECT_FALSE(ApplyConfig(v, 16, &mp, &po, &msg));
  EXPECT_EQ(msg.rfind("VID", 0), 0u);
  EXPECT_EQ(std::memcmp(&before, &mp, sizeof mp), 0);
  // The VID is made valid again so that the message can come from the low boundary alone.
  v.vid = "1";
  v.low = "40000";
  EXPECT_FALSE(ApplyConfig(v, 16, &mp, &po, &msg));
  EXPECT_NE(msg.find("0 to 32767"), std::string::npos);
}

// Two checks follow one another: the data check of the edit field, then the handler's own range
// check and table lookup. 32767 passes the first and still gets the range message from the second.
// "12a" and the empty text are no numbers, so the outcome carries no message for them.
TEST(ConfigValues, GetBoundaryMessages) {
  const char* number = "Pleaese Enter Integer Value Between 0 to 32767";
  const char* capacity = "Please Enter Appropriate Capacity";
  struct Case {
    const char* text;
    bool refused;
    std::vector<std::string> messages;
    int high, low;  // 0: no row
  };
  const Case cases[] = {
      {"256", false, {}, 2520, 2452},
      {"300", false, {capacity}, 0, 0},
      {"32767", false, {number, capacity}, 0, 0},
      // Refused by the data check, then looked at all the same.
      {"40000", true, {number, capacity}, 0, 0},
      {"12a", true, {}, 0, 0},
      {"", true, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const GetBoundaryOutcome out = GetBoundary(c.text);
    EXPECT_EQ(out.refusedByDataCheck, c.refused);
    EXPECT_EQ(std::vector<std::string>(out.messages.begin(), out.messages.end()), c.messages);
    ASSERT_EQ(out.row.has_value(), c.high != 0);
    if (out.row) {
      EXPECT_EQ(out.row->high, c.high);
      EXPECT_EQ(out.row->low, c.low);
    }
  }
}

// With the first argument true the second makes no difference. With false, 1 and 2 select the two
// texts. Tabs and runs of blanks, the two at the end included, are part of the expected title.
TEST(ConfigValues, SettingChoiceTitles) {
  EXPECT_EQ(SettingChoiceTitle(true, 2), "USB Mass Production Test(m) Utility ver 2.173  ");
  EXPECT_EQ(SettingChoiceTitle(true, 1), "USB Mass Production Test(m) Utility ver 2.173  ");
  EXPECT_EQ(SettingChoiceTitle(false, 2),
            "USB Mass Production Test(m) Utility ver 2.173      \t     <T1+T2>     (Tester Automation)");
  EXPECT_EQ(SettingChoiceTitle(false, 1),
            "USB Mass Production Test(m) Utility ver 2.173\t              <T1 only>   (Tester Automation)");
}

// The record is turned into dialog texts: VID 0x951 is filled up to four digits as "0951", and the
// blanks after the vendor name are kept. A T1T2Function of 0 is shown as choice 1.
TEST(ConfigValues, ShownValues) {
  MpSettings mp;
  PreformatOptions po;
  std::memset(&mp, 0, sizeof mp);
  std::memset(&po, 0, sizeof po);
  mp.VID = 0x951;
  // Nine bytes are the eight characters of the padded name and its terminator, which fills the
  // field.
  std::memcpy(mp.VENDOR_NAME, "QEL     ", 9);
  mp.NicknameMB = 256;
  mp.T1T2Function = 0;
  po.TEST_ALLBLOCK = 1;
  const ConfigValues v = ConfigFromSettings(mp, po);
  EXPECT_EQ(v.vid, "0951");
  EXPECT_EQ(v.vendor, "QEL     ");
  EXPECT_EQ(v.deviceSize, "256");
  EXPECT_TRUE(v.testAllBlock);
  EXPECT_EQ(v.t1t2, 1);
}

// Round trip from record to dialog values and back with nothing edited. Padding or trimming a name
// on the way would alter the record, so the whole record is compared byte by byte.
TEST(ConfigValues, AnOkWithoutEditsStoresTheNamesAsTheLoaderPaddedThem) {
  struct Case {
    const char* vendor;   // the 9 bytes of the record
    const char* product;  // the 17 bytes of the record
  };
  const Case cases[] = {
      {"QEL     ", "Flash Disk      "},  // the loader's padding
      {"TOSHIBA", "TransMemory"},        // FLASH_OP 4-6: not padded
      {"ABCDEFGH", "0123456789ABCDEF"},  // whole fields
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vendor);
    MpSettings mp;
    PreformatOptions po;
    std::memset(&mp, 0, sizeof mp);
    std::memset(&po, 0, sizeof po);
    // Copies the name with its terminator; the bytes behind a short name stay zero from the
    // memset, and the round trip has to restore those as well.
    std::memcpy(mp.VENDOR_NAME, c.vendor, std::strlen(c.vendor) + 1);
    std::memcpy(mp.PRODUCT_NAME, c.product, std::strlen(c.product) + 1);
    mp.VID = 0x13FE;
    mp.PID = 0x1F00;
    // Must not be 0 here: 0 is shown as choice 1, so the value written back would differ from the
    // record and fail the comparison.
    mp.T1T2Function = 1;
    mp.DutCount = 16;
    const MpSettings before = mp;
    std::string message;
    ASSERT_TRUE(ApplyConfig(ConfigFromSettings(mp, po), mp.DutCount, &mp, &po, &message)) << message;
    EXPECT_EQ(std::memcmp(&mp, &before, sizeof mp), 0);
  }
}

}  // namespace
}  // namespace qel::select

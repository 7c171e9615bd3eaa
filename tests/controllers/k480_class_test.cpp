// The choice of the K480-family class by the tags of the ISP file name, in
// their order, and the objects the factory builds for the worker.
#include <gtest/gtest.h>

#include "controllers/k480_class.h"
#include "tests/controllers/k480_fixture.h"

namespace {
using namespace k480test;

// A path is matched against three tag groups in a fixed order: -IM_ or -D_ gives IM, then -B_ or
// -D3_ gives D3, then -CM_ or -C_ gives CM, and a path with none of them gives Byte. Where a tag
// stands in the path does not count: "-B_-D_" gives IM although -B_ comes first.
TEST(K480Class, TagsOfTheIspFileNameInTheirOrder) {
  struct Row {
    const char* path;
    K480Class cls;
  } rows[] = {
      {"C:\\QEL\\ISP_CODE\\T290-IM_V16450_.BIN", K480Class::IM},
      {"C:\\QEL\\ISP_CODE\\T290-D_V16450_.BIN", K480Class::IM},
      {"C:\\QEL\\ISP_CODE\\T290-D3_V12345_.BIN", K480Class::D3},
      {"C:\\QEL\\ISP_CODE\\T290-B_V12345_.BIN", K480Class::D3},
      {"C:\\QEL\\ISP_CODE\\T290-CM_V12345_.BIN", K480Class::CM},
      {"C:\\QEL\\ISP_CODE\\T290-C_V12345_.BIN", K480Class::CM},
      {"C:\\QEL\\ISP_CODE\\T290_V12345_.BIN", K480Class::Byte},
      {"", K480Class::Byte},
      // The order decides when a path holds several tags.
      {"C:\\QEL\\ISP_CODE\\T290-CM_-IM_V1_.BIN", K480Class::IM},
      {"C:\\QEL\\ISP_CODE\\T290-B_-D_V1_.BIN", K480Class::IM},
      {"C:\\QEL\\ISP_CODE\\T290-C_-B_V1_.BIN", K480Class::D3},
      {"C:\\LINE-C_\\ISP_CODE\\T290_V1_.BIN", K480Class::CM},  // the folder counts too
      // Tags are exact: case and the closing underscore matter.
      {"C:\\QEL\\ISP_CODE\\T290-im_V1_.BIN", K480Class::Byte},
      {"C:\\QEL\\ISP_CODE\\T290-IMV1.BIN", K480Class::Byte},
      {"C:\\QEL\\ISP_CODE\\T290-D3V1_.BIN", K480Class::Byte},
  };
  for (const Row& r : rows) EXPECT_EQ(K480ClassFromIspPath(r.path), r.cls) << r.path;
  EXPECT_TRUE(K480ClassAligns(K480Class::Byte));
  EXPECT_TRUE(K480ClassAligns(K480Class::IM));
  EXPECT_TRUE(K480ClassAligns(K480Class::D3));
  EXPECT_FALSE(K480ClassAligns(K480Class::CM));
}

// Chip codes 0xB0 to 0xB8 get an object, and the rows probe both edges. 0xAF gets none even with a
// valid -D_ tag. The one simulated drive lends its handle; the chip code handed to the factory
// comes from the row.
TEST(K480Class, FactoryBuildsTheClassOfTheChipAndTag) {
  DefaultSettings();
  Drive d(0xB3, "TH58-2G", 1);
  struct Row {
    uint8_t chip;
    const char* path;
    const char* name;
  } rows[] = {
      {0xB3, "x-D_V1_.BIN", "CK480B_IM"}, {0xB0, "x-B_V1_.BIN", "CK480B_D3"}, {0xB8, "x-C_V1_.BIN", "CK480B_CM"},
      {0xB4, "x_V1_.BIN", "CK480Byte"},   {0xAF, "x-D_V1_.BIN", nullptr},    {0xB9, "x_V1_.BIN", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    std::unique_ptr<CK480Family> drive = CreateK480Drive(r.chip, d.handle, r.path);
    // A row without a name expects a null pointer, so it must leave the loop before the checks
    // below dereference the object.
    if (!r.name) {
      EXPECT_EQ(drive, nullptr);
      continue;
    }
    ASSERT_NE(drive, nullptr);
    EXPECT_STREQ(drive->className, r.name);
    // Ties the object built to the class the path alone selects, so the factory and the tag lookup
    // cannot drift apart unnoticed.
    EXPECT_STREQ(K480ClassName(K480ClassFromIspPath(r.path)), r.name);
    EXPECT_EQ(drive->deviceHandle, d.handle);
  }
}

TEST(K480Class, EveryClassProducesItsDriveThroughTheFactory) {
  struct Row {
    const char* tag;
    sim::K480CodeForm form;
    const char* version;
    uint8_t chip;
    const char* part;
  } rows[] = {
      {"", sim::K480CodeForm::Plain, "12345", 0xB3, "TH58-2G"},
      {"-D3_", sim::K480CodeForm::D3, "12345", 0xB3, "TC58-D3-2G"},
      {"-CM_", sim::K480CodeForm::Relink, "12345", 0xB3, "TH58-2G"},
      {"-IM_", sim::K480CodeForm::Interleave, "16450", 0xB4, "MT-4G-256"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.part);
    DefaultSettings();
    sim::K480IspFileOptions o;
    o.form = r.form;
    // The tag must suit the code form set above, since the factory chooses the class from this
    // file's path.
    IspFile isp(o, r.version, r.tag);
    Drive d(r.chip, r.part, 1);
    // Declared outside the inner block because the drive object holds a pointer to it.
    std::string log;
    {
      std::unique_ptr<CK480Family> drive = CreateK480Drive(r.chip, d.handle, isp.Path());
      ASSERT_NE(drive, nullptr);
      drive->logText = &log;
      drive->statusItemId = 1012;
      EXPECT_EQ(drive->Format(), 1) << log;
    }
    // The drive object is gone by now, so this asks the simulated controller itself, independently
    // of the result Format returned.
    EXPECT_TRUE(d.fw->Booted()) << d.fw->BootResult().failure;
  }
  // These tests have no fixture to restore the global settings, so the last row's would otherwise
  // reach later tests.
  DefaultSettings();
}

}  // namespace

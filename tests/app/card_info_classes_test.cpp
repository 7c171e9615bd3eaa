// The card information of drives each K480-family class produced: the
// probe must find the class that can read the drive (its page map, its page
// count) and read the record back through it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "app/card_info.h"
#include "controllers/k480b_cm.h"
#include "controllers/k480b_d3.h"
#include "controllers/k480b_im.h"
#include "drive/disk_commands.h"
#include "drive/vd_drive.h"
#include "tests/controllers/k480_fixture.h"

namespace {
using namespace k480test;

struct Row {
  const char* name;
  sim::K480CodeForm form;
  const char* tag;
  const char* version;
  uint8_t chip;
  const char* part;
  int (*format)(Drive&);
  const char* pagesLine;
};

template <class T>
int FormatWith(Drive& d) {
  return d.Make<T>()->Format();
}

TEST(CardInfoClasses, EachClassReadsBackWhatItProduced) {
  const Row rows[] = {
      {"plain", sim::K480CodeForm::Plain, "", "12345", 0xB4, "TH58-2G", FormatWith<CK480Byte>, "  Pages/Block : 128 pages\r\n"},
      {"192 pages", sim::K480CodeForm::D3, "-D3_", "12345", 0xB3, "TC58-D3-2G", FormatWith<CK480B_D3>,
       "  Pages/Block : 192 pages\r\n"},
      {"Intel/Micron", sim::K480CodeForm::Interleave, "-IM_", "14450", 0xB3, "MT-2G-128", FormatWith<CK480B_IM>,
       "  Pages/Block : 128 pages\r\n"},
      {"relink form", sim::K480CodeForm::Relink, "-CM_", "12345", 0xB3, "TH58-2G", FormatWith<CK480B_CM>,
       "  Pages/Block : 128 pages\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DefaultSettings();
    sim::K480IspFileOptions o;
    o.form = row.form;
    IspFile isp(o, row.version, row.tag);
    Drive d(row.chip, row.part, 1);
    d.log = "\tINI_File_Name:CLASS.INI \r\n";
    ASSERT_EQ(row.format(d), 1) << d.log;
    const uint32_t total = udisk_GetCapacity(d.handle, row.chip);
    CVDDrive v(d.handle);
    v.asicCode = row.chip;
    ASSERT_EQ(v.CreatePartition(total, 0, "", "", "", 0, 128, "", "", ""), 1) << v.partitionError;
    g_cardInfoLog.clear();
    const std::string text = qel::cardinfo::ReadDriveCardInfo(d.handle, 0, {});
    EXPECT_NE(text.find("  MP Tool Version : V2.173 \r\n  INI File Name : CLASS.INI \r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(row.pagesLine), std::string::npos) << text;
    EXPECT_NE(text.find("  Capacity : "), std::string::npos) << text;
  }
}

}  // namespace

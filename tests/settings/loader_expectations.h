#pragma once
// What each loader fixture must produce, field by field, besides its golden
// text: the rules the golden files were reviewed against.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "settings/loader_fixture.h"

namespace qel::settings::testing {

inline std::string Field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }
#define QEL_TEXT(field) Field(field, sizeof(field))

inline void CheckFixture(const std::string& name, const FixtureRun& run) {
  const MpSettings& mp = g_mpSettings;
  const PreformatOptions& pf = g_preformatOptions;
  if (name != "missing") {
    EXPECT_EQ(run.opened, 1);
    EXPECT_EQ(mp.RecordSize, 1840);
    uint8_t head[2];
    std::memcpy(head, &mp, 2);
    EXPECT_EQ(head[0], 0x30);
    EXPECT_EQ(head[1], 0x07);
  }
  if (name == "minimal") {
    EXPECT_EQ(mp.VID, 0x1E3D);
    EXPECT_EQ(mp.PID, 0);
    EXPECT_EQ(mp.STRING_DESC_ENABLE, 1);
    EXPECT_EQ(QEL_TEXT(mp.COMPUTER_NAME), "0000");
    EXPECT_EQ(QEL_TEXT(mp.PRODUCTION_PLACE), "0000");
    EXPECT_EQ(mp.FLASH_OP, 2);
    EXPECT_EQ(mp.SetMaxRetryCount, 5);
    EXPECT_EQ(mp.HID_Enable, 255);
    EXPECT_EQ(mp.SN_CustomerCode, 15);
    EXPECT_EQ(mp.ACTL, -1);
    EXPECT_EQ(mp.CopyTestMBytes, -1);
    EXPECT_EQ(mp.CopyTestTimeOut, 20000);
    EXPECT_EQ(mp.DutCount, 16);
    EXPECT_EQ(mp.MarkBadFirst[0], -1);
    EXPECT_EQ(mp.MarkBadLast[9], -1);
    EXPECT_EQ(mp.ForceFlashIdEnable, 0);
    EXPECT_EQ(QEL_TEXT(mp.VENDOR_NAME), "");
    // [FEATURE_SETTING] without numbered keys.
    EXPECT_EQ(pf.ID25Flags, 0x05);
    EXPECT_EQ(pf.ID27Flags & 0x04, 0x04);
    EXPECT_EQ(pf.ID35Flags, 0);
    EXPECT_EQ(pf.ID22, 0xD3);
    EXPECT_EQ(pf.ID42, 0xD7);
    EXPECT_EQ(pf.ID3, 0xFFFFu);
    EXPECT_EQ(pf.ID39, 0xFFFF);
    EXPECT_EQ(pf.ID0, 0);
    EXPECT_EQ(pf.ID32, 15);
    EXPECT_EQ(pf.ID32Long, -1);
    EXPECT_EQ(pf.HIGH_POWER_ENABLE, 0);
    EXPECT_EQ(mp.CurrentSN, 1000u);
    EXPECT_EQ(mp.PcNumber, 5);
    EXPECT_EQ(mp.POWER_ON_TIME, 10000);
    EXPECT_EQ(mp.SUSPENDED_TIME, 30000);
    EXPECT_TRUE(run.result.usable);
  } else if (name == "oem_full") {
    EXPECT_EQ(QEL_TEXT(mp.Version), "V2        ");
    EXPECT_EQ(mp.VID, 0x0951);
    EXPECT_EQ(mp.BOUNDARY_CHECK, 0x2800);
    EXPECT_EQ(QEL_TEXT(mp.COMPUTER_NAME), "7   ");
    EXPECT_EQ(QEL_TEXT(mp.PRODUCTION_PLACE), "ABCD");
    EXPECT_TRUE(run.result.checkOnly);
    EXPECT_TRUE(run.result.checkOnlyLocked);
    EXPECT_EQ(mp.BOUNDARY_CLIP, 1234);
    EXPECT_EQ(pf.BOUNDARY_CLIP, 1234);
    EXPECT_EQ(mp.FAT32, 1);
    EXPECT_EQ(pf.FAT32, 1u);
    EXPECT_EQ(mp.FW_VERSION, 0xB2);
    EXPECT_EQ(mp.CONFIGURE_ONLY, 0);
    EXPECT_EQ(mp.PASSWORD, 0);
    EXPECT_EQ(pf.HIGH_POWER_ENABLE, 0x55);  // presence alone
    EXPECT_EQ(mp.NicknameMB, 1024);
    EXPECT_EQ(QEL_TEXT(mp.Location), "TAIPEI-");
    EXPECT_EQ(QEL_TEXT(mp.VENDOR_NAME), "ABC     ");
    EXPECT_EQ(QEL_TEXT(mp.PRODUCT_NAME), "UltraLongProduct");
    EXPECT_EQ(pf.TEST, 1u);
    EXPECT_EQ(pf.TEST_ALLBLOCK, 0u);
    EXPECT_EQ(mp.STRING_DESC_ENABLE, 0);
    EXPECT_EQ(QEL_TEXT(mp.DOS_Volume), "ABCDEFGHIJK");
    EXPECT_EQ(QEL_TEXT(mp.PublicCopyFolder), "C:\\precopy");
    EXPECT_EQ(QEL_TEXT(mp.CustomerString), "a");  // cut at ';' before the quotes count
    EXPECT_EQ(g_settingFlashMaker, 0xEC);
    EXPECT_EQ(g_settingFlashSize, 128);
    EXPECT_EQ(g_settingFlashCount, 2);
    EXPECT_EQ(mp.FEATURE, 0);
    EXPECT_EQ(mp.FLASH_OP, 2);
    EXPECT_EQ(pf.ID0, 6);
    EXPECT_EQ(pf.ID1, 0x1234);
    EXPECT_EQ(pf.ID2, 0xFF);
    EXPECT_EQ(pf.ID15, 0x81u);
    EXPECT_EQ(pf.ID25Flags, 0x03);   // ID25=3 and ID29=256 clears bit 2
    EXPECT_EQ(pf.ID27Flags, 0x03);   // ID27 low bits, ID28 = 0
    EXPECT_EQ(pf.ID32, 7);
    EXPECT_EQ(pf.ID32Long, 7);
    EXPECT_EQ(pf.ID35Flags, 0x09);   // ID35=256 counts, ID37
    EXPECT_EQ(pf.ID39, 0x2345);
    EXPECT_EQ(mp.ID41, 9);
    EXPECT_EQ(pf.ID44, 12);
    EXPECT_EQ(mp.ID47, 2);
    EXPECT_EQ(mp.ID55, 0);
    EXPECT_EQ(mp.ACTL, 5);
    EXPECT_EQ(mp.SortFlash, 0);
    EXPECT_EQ(mp.POWER_ON_TIME, 8000);    // the setting INI wins
    EXPECT_EQ(mp.SUSPENDED_TIME, 12345);  // only in the tool INI
    EXPECT_EQ(mp.HUB_VID, 0x05E3);
    EXPECT_EQ(g_powerOnRetry, 4);
    EXPECT_EQ(g_enableUsbMethod, 0);
    EXPECT_EQ(g_enablePreMount, 1);
    EXPECT_EQ(mp.SOUND_ENABLE, 1);
    EXPECT_EQ(mp.TESTER_LOOP_TEST, 3);
    EXPECT_EQ(g_loopTestCountdown, 3);
    EXPECT_EQ(mp.Check_ROM, 0);
    EXPECT_EQ(g_reportSuspendDetector, 1);
    EXPECT_EQ(g_doNotUseBlock0, 1);
    EXPECT_EQ(mp.DutCount, 16);  // 40 clamped
    EXPECT_EQ(g_showPhysicalDiskSize, 0);
    EXPECT_EQ(QEL_TEXT(mp.iManufacturer), "Maker  ");
    EXPECT_EQ(QEL_TEXT(mp.iProduct), "ThisIsAVeryLon");
    EXPECT_EQ(QEL_TEXT(mp.Production_Place), "T");
    EXPECT_EQ(mp.DiskSize[0], 1000);
    EXPECT_EQ(mp.DiskSize[19], 2000);
    EXPECT_EQ(mp.MarkBadFirst[0], -1);
    EXPECT_EQ(mp.MarkBadFirst[2], 100);
    EXPECT_EQ(mp.MarkBadLast[2], 120);
    EXPECT_EQ(mp.MarkBadFirst[3], 100);
    EXPECT_EQ(mp.MarkBadLast[3], 100);
    EXPECT_EQ(mp.MarkBadFirst[4], -1);
    EXPECT_EQ(mp.MarkBadLast[4], -1);
    EXPECT_EQ(mp.MarkBadFirst[5], 7);
    EXPECT_EQ(mp.MarkBadLast[5], 7);
    EXPECT_EQ(mp.LED_Period, 0xFF);
    EXPECT_EQ(mp.ForceFlashIdEnable, 1);
    EXPECT_EQ(mp.ForceFlashIdBytes[0], 0xEC);
    EXPECT_EQ(mp.ForceFlashIdBytes[1], 0xD3);
    EXPECT_EQ(mp.ForceFlashIdBytes[2], 0);
    EXPECT_EQ(mp.Enable2Disks, 1);
    EXPECT_EQ(mp.PublicSizeMB, 100);
    EXPECT_EQ(mp.SecureSizeMB, 200);
    EXPECT_EQ(mp.SN_Format, 2);
    EXPECT_EQ(mp.SN_INC, 3);
    EXPECT_EQ(mp.SN_CustomerCode, 0x0A);
    EXPECT_EQ(QEL_TEXT(mp.SN_FixedString), "FIX");
    EXPECT_EQ(mp.PcNumber, 0xA2B);  // C:\PC.INI wins
  } else if (name == "toshiba") {
    EXPECT_EQ(mp.FLASH_OP, 4);
    EXPECT_EQ(mp.VID, 0x0930);
    EXPECT_EQ(QEL_TEXT(mp.VENDOR_NAME), "TOSHIBA");
    EXPECT_EQ(QEL_TEXT(mp.PRODUCT_NAME), "TransMemory");
    EXPECT_EQ(g_settingFlashMaker, 0xAD);
    EXPECT_EQ(g_settingFlashSize, 64);
    EXPECT_EQ(g_settingFlashCount, 4);
    EXPECT_EQ(mp.DutCount, 16);  // TEST_DEVICE_NUMBER is overwritten by DUTs' default
    EXPECT_EQ(mp.PcNumber, 0x009);
  } else if (name == "secure") {
    EXPECT_EQ(mp.SecureEnable, 1);
    EXPECT_EQ(mp.SetMaxRetryCount, 3);
    EXPECT_EQ(QEL_TEXT(mp.SecurePassword), "pass1234567890123456");
    EXPECT_EQ(QEL_TEXT(mp.UserPasswords[0].Password), "pass1234567890123456");
    EXPECT_EQ(QEL_TEXT(mp.UserPasswords[0].Hint), "hint text");
    EXPECT_EQ(QEL_TEXT(mp.UserPasswords[1].Password), "u1");
    EXPECT_EQ(QEL_TEXT(mp.UserPasswords[2].Password), "");
    EXPECT_EQ(QEL_TEXT(mp.UserPasswords[3].Password), "u3");
    EXPECT_EQ(mp.SecureSizeMB, 64);
    EXPECT_EQ(mp.PublicSizeMB, 128);
    EXPECT_EQ(QEL_TEXT(mp.PublicCopyFolder), "");  // replaces the first pass, even empty
    EXPECT_EQ(mp.PublicAESEnable, 1);
    EXPECT_EQ(mp.PublicAESKey, 128);
    EXPECT_EQ(mp.SecureAESEnable, 1);
    EXPECT_EQ(mp.SecureAESKey, 256);
    EXPECT_EQ(QEL_TEXT(mp.SecureDosVolume), "SECURE_VOLUME_LABEL");
    EXPECT_EQ(mp.Uart_BaudRate, 9600);
    EXPECT_EQ(mp.HID_Enable, 0);
    EXPECT_EQ(mp.SN_Format, 3);
    EXPECT_EQ(mp.SN_INC, 2);
    EXPECT_EQ(mp.CurrentSN, 1000u);  // SN does not take back a kept number
  } else if (name == "sn_log_wins") {
    EXPECT_EQ(mp.CurrentSN, 100u);
  } else if (name == "sn_first_start") {
    EXPECT_EQ(mp.CurrentSN, 7u);
  } else if (name == "sn_restart") {
    EXPECT_EQ(mp.CurrentSN, 250u);
  } else if (name == "sn_random") {
    // Seed 1 of the rand() sequence: 41 for the serial number, then 18467.
    EXPECT_EQ(mp.CurrentSN, 41u);
    EXPECT_EQ(mp.PcNumber, 18467 & 0xFFF);
  } else if (name == "isp_good") {
    EXPECT_TRUE(run.result.usable);
    EXPECT_EQ(QEL_TEXT(mp.IspVersion), "1.23");
    EXPECT_EQ(g_ispBlock, 3);
    std::string isp = QEL_TEXT(mp.IspCode);
    EXPECT_NE(isp.find("\\ISP_CODE\\K480_V1.23_EDEC.BIN"), std::string::npos) << isp;
    EXPECT_EQ(mp.CdromSectors, 12u);
  } else if (name == "isp_bad" || name == "isp_missing") {
    EXPECT_FALSE(run.result.usable);
    EXPECT_NE(run.result.reason.find("is crashed"), std::string::npos);
    if (name == "isp_bad") {
      EXPECT_EQ(mp.CdromSectors, 2048u);
    }
  } else if (name == "isp_noprefix") {
    EXPECT_TRUE(run.result.usable);
    EXPECT_EQ(QEL_TEXT(mp.IspCode), "k480_V9_1234.BIN");
    EXPECT_EQ(QEL_TEXT(mp.IspVersion), "");
  } else if (name == "mp_variant") {
    EXPECT_EQ(mp.DutCount, 8);
    EXPECT_EQ(mp.POWER_ON_TIME, 0);
    EXPECT_EQ(mp.T1T2Function, 1);
    EXPECT_EQ(g_powerOnRetry, -7);  // not loaded by the plain build
  } else if (name == "missing") {
    EXPECT_EQ(run.opened, 0);
    EXPECT_FALSE(run.result.usable);
    EXPECT_NE(run.result.reason.find("is missing"), std::string::npos);
    // Untouched, the tool INI's slot count and tester number included.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&mp);
    EXPECT_EQ(std::count(bytes, bytes + sizeof mp, 0xA5), std::ptrdiff_t(sizeof mp));
    EXPECT_EQ(g_powerOnRetry, -7);
  } else if (name == "temp_folder") {
    EXPECT_EQ(QEL_TEXT(mp.PublicCopyFolder), "C:\\VD_TEMP");
  } else if (name == "copy_root" || name == "copy_refused") {
    // A copy folder that names a whole volume (the share root of [SECURE]
    // here, or the source the pre-copy found to be one) is copied by
    // nothing, and no drive is produced with the setting.
    const std::string folder = name == "copy_root" ? "\\\\SERVER\\SHARE\\" : "E:\\LINKED";
    EXPECT_EQ(QEL_TEXT(mp.PublicCopyFolder), "");
    EXPECT_FALSE(run.result.usable);
    EXPECT_EQ(run.result.reason, "The copy folder [" + folder +
                                     "] is not copied: the copy source is a drive root.\nNo drive is produced with "
                                     "this setting: name a folder of files as the copy folder.");
  } else if (name == "copy_partial") {
    // A copy folder the pre-copy could not take whole is not handed to the
    // workers either: every drive would pass without the files left behind.
    EXPECT_EQ(QEL_TEXT(mp.PublicCopyFolder), "");
    EXPECT_FALSE(run.result.usable);
    EXPECT_EQ(run.result.reason,
              "The copy folder [E:\\DATA] is not copied: part of it could not be copied to [C:\\VD_TEMP].\nNo drive "
              "is produced with this setting: every file of the copy folder must be readable, and no link in it may "
              "lead back into it.");
  } else if (name == "inf_controls") {
    // A NUL ends a value, as it does for the profile reads (Version); an
    // unclosed quote runs to its line end, which is not part of the value.
    EXPECT_EQ(QEL_TEXT(mp.VENDOR_NAME), "AB      ");
    EXPECT_EQ(QEL_TEXT(mp.PRODUCT_NAME), "QUOTED          ");
    EXPECT_EQ(QEL_TEXT(mp.Version), "V1        ");
    EXPECT_EQ(QEL_TEXT(mp.Location), "L");
    EXPECT_EQ(QEL_TEXT(mp.COMPUTER_NAME), "9   ");
    EXPECT_EQ(mp.NicknameMB, 256);
    EXPECT_EQ(mp.VID, 0x1E3D);
  } else if (name == "edge_values") {
    EXPECT_EQ(QEL_TEXT(mp.VENDOR_NAME), "ABCDEFGH");  // ten letters: the first eight
    EXPECT_EQ(QEL_TEXT(mp.PRODUCT_NAME), "Short           ");
    EXPECT_EQ(QEL_TEXT(mp.COMPUTER_NAME), "1234");
    EXPECT_EQ(mp.FW_VERSION, 0x81);
    EXPECT_EQ(pf.HIGH_POWER_ENABLE, 0x55);  // present without a value
    EXPECT_EQ(g_settingFlashMaker, 0x98);   // TOSHIBA alone: maker, no size
    EXPECT_EQ(g_settingFlashSize, 0);
    EXPECT_EQ(g_settingFlashCount, 0);
    EXPECT_EQ(mp.FEATURE, 4);
    EXPECT_EQ(mp.FLASH_OP, 0);  // an unknown word
    EXPECT_EQ(mp.VID, 0x1E3D);
    EXPECT_EQ(pf.ID0, 5);
    EXPECT_EQ(pf.ID25Flags, 0x20);  // ID25 = 0 clears bits 0-1, ID29 = 0 bit 2, ID33 bit 5
    EXPECT_EQ(pf.ID35Flags, 0x02);
    EXPECT_EQ(mp.MarkBadFirst[0], 200);
    EXPECT_EQ(mp.MarkBadLast[0], 200);
    EXPECT_EQ(mp.MarkBadFirst[1], 10);
    EXPECT_EQ(mp.MarkBadLast[1], 10);  // a last block beyond 32 bits is unreadable
    EXPECT_EQ(mp.DutCount, 0);         // DUTs = 0 as it stands
    EXPECT_EQ(mp.PcNumber, 0xFFF);
  }
}

}  // namespace qel::settings::testing

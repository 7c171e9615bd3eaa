#pragma once
// The production settings record and the loose settings beside it.
//
// The first 1536 bytes of MpSettings are copied unchanged into the SETTING
// page of every produced drive, where the controller firmware reads them, so
// the layout is fixed to the byte: every field sits at the offset asserted
// below and the unnamed gaps are explicit reserved arrays that stay 0.
#include <bit>
#include <cstddef>
#include <cstdint>

// Multi-byte fields are stored host-endian; that is the on-flash
// little-endian form only because every target we build for is little-endian.
static_assert(std::endian::native == std::endian::little,
              "settings records are little-endian on flash and in memory");

constexpr uint16_t MP_SETTINGS_SIZE = 1840;
constexpr size_t MP_SETTINGS_FLASH_BYTES = 1536;  // the part that goes to the SETTING page

#pragma pack(push, 1)
struct UserPasswordEntry {
  char Password[21];  // at most 20 characters
  char Hint[33];      // at most 32 characters
};
static_assert(sizeof(UserPasswordEntry) == 54);

struct MpSettings {
  uint16_t RecordSize;            // 0x000 always 1840
  uint16_t VID;                   // 0x002
  uint16_t PID;                   // 0x004
  uint16_t NicknameMB;            // 0x006
  int32_t BOUNDARY_CHECK;         // 0x008 units of 200 sectors
  int32_t BOUNDARY_CHECK_LOW;     // 0x00C
  int32_t BOUNDARY_CLIP;          // 0x010
  int32_t CONFIGURE_ONLY;         // 0x014
  uint8_t reserved018[4];         // 0x018
  char COMPUTER_NAME[5];          // 0x01C 4 characters blank-padded
  char PRODUCTION_PLACE[5];       // 0x021 4 characters blank-padded
  uint8_t reserved026[2];         // 0x026
  int32_t TESTER_LOOP_TEST;       // 0x028
  int32_t FAT32;                  // 0x02C
  uint8_t FW_VERSION;             // 0x030 expected chip code
  char VENDOR_NAME[9];            // 0x031 8 characters blank-padded
  char PRODUCT_NAME[17];          // 0x03A 16 characters blank-padded
  uint8_t reserved04B[1];         // 0x04B
  int32_t STRING_DESC_ENABLE;     // 0x04C
  uint8_t FEATURE;                // 0x050 0-4
  uint8_t reserved051[4];         // 0x051
  uint8_t DutCount;               // 0x055 1-16
  uint8_t FLASH_OP;               // 0x056 0-6
  uint8_t reserved057[1];         // 0x057
  int32_t PASSWORD;               // 0x058 always 0
  uint16_t POWER_ON_TIME;         // 0x05C ms
  uint16_t SUSPENDED_TIME;        // 0x05E
  int32_t CHECK_SUSPENDED;        // 0x060
  int32_t POWER_CHECK_DISABLE;    // 0x064
  int32_t SOUND_ENABLE;           // 0x068
  int32_t WaitAfterHubOn;         // 0x06C ms
  int32_t DisplayTestingTime;     // 0x070 s
  int32_t T1T2Function;           // 0x074 key "T1/T2 Function": 1 = T1, 2 = T1 then T2
  int32_t CheckUSBSpeed;          // 0x078
  char Location[8];               // 0x07C at most 7 characters
  int32_t SuspendDUTFirst;        // 0x084
  int32_t LogMode;                // 0x088
  int32_t LogRegClean;            // 0x08C
  int32_t Support_All_VD_Model;   // 0x090
  int32_t Support_PLRW2;          // 0x094
  int32_t Check_ROM;              // 0x098
  uint8_t reserved09C[4];         // 0x09C
  char iManufacturer[10];         // 0x0A0 7 characters blank-padded
  char iProduct[20];              // 0x0AA 14 characters blank-padded
  char Production_Place[5];       // 0x0BE 1 character blank-padded
  char CIS_File[81];              // 0x0C3
  uint8_t reserved114[4];         // 0x114
  char Version[11];               // 0x118 10 characters blank-padded
  uint8_t reserved123[1];         // 0x123
  int32_t DelayBeforeFlashFormat; // 0x124 ms
  char CDROM_ISO[121];            // 0x128
  uint8_t reserved1A1[3];         // 0x1A1
  uint32_t CdromSectors;          // 0x1A4 512-byte sectors
  int32_t SecureEnable;           // 0x1A8
  char SecurePassword[21];        // 0x1AC
  char SecurePasswordHint[33];    // 0x1C1
  uint8_t reserved1E2[2];         // 0x1E2
  int32_t SecureSizeMB;           // 0x1E4
  char SecureCopyFolder[121];     // 0x1E8
  char PublicCopyFolder[121];     // 0x261
  uint8_t reserved2DA[2];         // 0x2DA
  int32_t PublicAESEnable;        // 0x2DC
  int32_t PublicAESKey;           // 0x2E0 bits
  int32_t PublicSoftwareWP;       // 0x2E4
  int32_t SecureAESEnable;        // 0x2E8
  int32_t SecureAESKey;           // 0x2EC bits
  int32_t SecureSoftwareWP;       // 0x2F0
  UserPasswordEntry UserPasswords[4];  // 0x2F4
  uint8_t HID_Enable;             // 0x3CC
  uint8_t reserved3CD[3];         // 0x3CD
  int32_t SN_Format;              // 0x3D0
  uint32_t CurrentSN;             // 0x3D4 next serial number
  int32_t SN_INC;                 // 0x3D8
  char SN_FixedString[25];        // 0x3DC
  uint8_t reserved3F5[7];         // 0x3F5
  int32_t CHS_Mode;               // 0x3FC
  int32_t ACTL;                   // 0x400
  char IspCode[200];              // 0x404 full path once resolved
  char DOS_Volume[12];            // 0x4CC
  uint8_t reserved4D8[8];         // 0x4D8
  char SecureDosVolume[20];       // 0x4E0
  int32_t PublicSizeMB;           // 0x4F4
  int32_t SetMaxRetryCount;       // 0x4F8
  int32_t Uart_BaudRate;          // 0x4FC
  int32_t Enable2Disks;           // 0x500
  int32_t EraseAllFirst;          // 0x504
  int32_t TestFlash;              // 0x508
  int32_t EnableUSBPortAlignment; // 0x50C
  int32_t DiskSize[20];           // 0x510 element n-1 for key DiskSize-n
  int32_t DefectTableFilterMode;  // 0x560
  int32_t DefectTableFormat;      // 0x564
  int32_t SummaryReport;          // 0x568
  int32_t CopyTestPercent;        // 0x56C
  char CopyTestPatternFile[200];  // 0x570
  int32_t CopyTestMBytes;         // 0x638
  int32_t MarkBadFirst[10];       // 0x63C -1 = no range
  int32_t MarkBadLast[10];        // 0x664
  uint8_t LED_Period;             // 0x68C
  uint8_t LED_DutyCycle;          // 0x68D
  uint8_t reserved68E[2];         // 0x68E
  int32_t FastInit;               // 0x690
  int32_t ForceFlashIdEnable;     // 0x694
  int32_t ForceChip;              // 0x698
  uint8_t ForceFlashIdBytes[10];  // 0x69C
  uint8_t HostMac[6];             // 0x6A6 written by the host topology code
  uint8_t SN_CustomerCode;        // 0x6AC low 4 bits
  uint8_t reserved6AD[1];         // 0x6AD
  uint16_t PcNumber;              // 0x6AE low 12 bits
  uint8_t Language;               // 0x6B0
  char CustomerString[17];        // 0x6B1
  uint8_t reserved6C2[4];         // 0x6C2
  uint16_t HUB_VID;               // 0x6C6
  uint16_t HUB_PID;               // 0x6C8
  uint8_t reserved6CA[2];         // 0x6CA
  int32_t CopyTestTimeOut;        // 0x6CC
  uint8_t ID41;                   // 0x6D0
  char IspVersion[81];            // 0x6D1
  uint8_t ID45;                   // 0x722
  uint8_t ID53;                   // 0x723
  uint16_t ID47;                  // 0x724
  uint8_t reserved726[2];         // 0x726
  int32_t ID48;                   // 0x728
  uint8_t SortFlash;              // 0x72C
  uint8_t ID55;                   // 0x72D
  uint8_t ID49;                   // 0x72E
  uint8_t ID54;                   // 0x72F
};
#pragma pack(pop)

static_assert(sizeof(MpSettings) == MP_SETTINGS_SIZE, "MpSettings is 1840 bytes");
#define QEL_MPS_AT(field, off) static_assert(offsetof(MpSettings, field) == (off), #field)
QEL_MPS_AT(RecordSize, 0x000);
QEL_MPS_AT(VID, 0x002);
QEL_MPS_AT(PID, 0x004);
QEL_MPS_AT(NicknameMB, 0x006);
QEL_MPS_AT(BOUNDARY_CHECK, 0x008);
QEL_MPS_AT(BOUNDARY_CHECK_LOW, 0x00C);
QEL_MPS_AT(BOUNDARY_CLIP, 0x010);
QEL_MPS_AT(CONFIGURE_ONLY, 0x014);
QEL_MPS_AT(reserved018, 0x018);
QEL_MPS_AT(COMPUTER_NAME, 0x01C);
QEL_MPS_AT(PRODUCTION_PLACE, 0x021);
QEL_MPS_AT(reserved026, 0x026);
QEL_MPS_AT(TESTER_LOOP_TEST, 0x028);
QEL_MPS_AT(FAT32, 0x02C);
QEL_MPS_AT(FW_VERSION, 0x030);
QEL_MPS_AT(VENDOR_NAME, 0x031);
QEL_MPS_AT(PRODUCT_NAME, 0x03A);
QEL_MPS_AT(reserved04B, 0x04B);
QEL_MPS_AT(STRING_DESC_ENABLE, 0x04C);
QEL_MPS_AT(FEATURE, 0x050);
QEL_MPS_AT(reserved051, 0x051);
QEL_MPS_AT(DutCount, 0x055);
QEL_MPS_AT(FLASH_OP, 0x056);
QEL_MPS_AT(reserved057, 0x057);
QEL_MPS_AT(PASSWORD, 0x058);
QEL_MPS_AT(POWER_ON_TIME, 0x05C);
QEL_MPS_AT(SUSPENDED_TIME, 0x05E);
QEL_MPS_AT(CHECK_SUSPENDED, 0x060);
QEL_MPS_AT(POWER_CHECK_DISABLE, 0x064);
QEL_MPS_AT(SOUND_ENABLE, 0x068);
QEL_MPS_AT(WaitAfterHubOn, 0x06C);
QEL_MPS_AT(DisplayTestingTime, 0x070);
QEL_MPS_AT(T1T2Function, 0x074);
QEL_MPS_AT(CheckUSBSpeed, 0x078);
QEL_MPS_AT(Location, 0x07C);
QEL_MPS_AT(SuspendDUTFirst, 0x084);
QEL_MPS_AT(LogMode, 0x088);
QEL_MPS_AT(LogRegClean, 0x08C);
QEL_MPS_AT(Support_All_VD_Model, 0x090);
QEL_MPS_AT(Support_PLRW2, 0x094);
QEL_MPS_AT(Check_ROM, 0x098);
QEL_MPS_AT(reserved09C, 0x09C);
QEL_MPS_AT(iManufacturer, 0x0A0);
QEL_MPS_AT(iProduct, 0x0AA);
QEL_MPS_AT(Production_Place, 0x0BE);
QEL_MPS_AT(CIS_File, 0x0C3);
QEL_MPS_AT(reserved114, 0x114);
QEL_MPS_AT(Version, 0x118);
QEL_MPS_AT(reserved123, 0x123);
QEL_MPS_AT(DelayBeforeFlashFormat, 0x124);
QEL_MPS_AT(CDROM_ISO, 0x128);
QEL_MPS_AT(reserved1A1, 0x1A1);
QEL_MPS_AT(CdromSectors, 0x1A4);
QEL_MPS_AT(SecureEnable, 0x1A8);
QEL_MPS_AT(SecurePassword, 0x1AC);
QEL_MPS_AT(SecurePasswordHint, 0x1C1);
QEL_MPS_AT(reserved1E2, 0x1E2);
QEL_MPS_AT(SecureSizeMB, 0x1E4);
QEL_MPS_AT(SecureCopyFolder, 0x1E8);
QEL_MPS_AT(PublicCopyFolder, 0x261);
QEL_MPS_AT(reserved2DA, 0x2DA);
QEL_MPS_AT(PublicAESEnable, 0x2DC);
QEL_MPS_AT(PublicAESKey, 0x2E0);
QEL_MPS_AT(PublicSoftwareWP, 0x2E4);
QEL_MPS_AT(SecureAESEnable, 0x2E8);
QEL_MPS_AT(SecureAESKey, 0x2EC);
QEL_MPS_AT(SecureSoftwareWP, 0x2F0);
QEL_MPS_AT(UserPasswords, 0x2F4);
QEL_MPS_AT(UserPasswords[1], 0x32A);
QEL_MPS_AT(UserPasswords[1].Hint, 0x33F);
QEL_MPS_AT(UserPasswords[2], 0x360);
QEL_MPS_AT(UserPasswords[3], 0x396);
QEL_MPS_AT(UserPasswords[3].Hint, 0x3AB);
QEL_MPS_AT(HID_Enable, 0x3CC);
QEL_MPS_AT(reserved3CD, 0x3CD);
QEL_MPS_AT(SN_Format, 0x3D0);
QEL_MPS_AT(CurrentSN, 0x3D4);
QEL_MPS_AT(SN_INC, 0x3D8);
QEL_MPS_AT(SN_FixedString, 0x3DC);
QEL_MPS_AT(reserved3F5, 0x3F5);
QEL_MPS_AT(CHS_Mode, 0x3FC);
QEL_MPS_AT(ACTL, 0x400);
QEL_MPS_AT(IspCode, 0x404);
QEL_MPS_AT(DOS_Volume, 0x4CC);
QEL_MPS_AT(reserved4D8, 0x4D8);
QEL_MPS_AT(SecureDosVolume, 0x4E0);
QEL_MPS_AT(PublicSizeMB, 0x4F4);
QEL_MPS_AT(SetMaxRetryCount, 0x4F8);
QEL_MPS_AT(Uart_BaudRate, 0x4FC);
QEL_MPS_AT(Enable2Disks, 0x500);
QEL_MPS_AT(EraseAllFirst, 0x504);
QEL_MPS_AT(TestFlash, 0x508);
QEL_MPS_AT(EnableUSBPortAlignment, 0x50C);
QEL_MPS_AT(DiskSize, 0x510);
QEL_MPS_AT(DefectTableFilterMode, 0x560);
QEL_MPS_AT(DefectTableFormat, 0x564);
QEL_MPS_AT(SummaryReport, 0x568);
QEL_MPS_AT(CopyTestPercent, 0x56C);
QEL_MPS_AT(CopyTestPatternFile, 0x570);
QEL_MPS_AT(CopyTestMBytes, 0x638);
QEL_MPS_AT(MarkBadFirst, 0x63C);
QEL_MPS_AT(MarkBadLast, 0x664);
QEL_MPS_AT(LED_Period, 0x68C);
QEL_MPS_AT(LED_DutyCycle, 0x68D);
QEL_MPS_AT(reserved68E, 0x68E);
QEL_MPS_AT(FastInit, 0x690);
QEL_MPS_AT(ForceFlashIdEnable, 0x694);
QEL_MPS_AT(ForceChip, 0x698);
QEL_MPS_AT(ForceFlashIdBytes, 0x69C);
QEL_MPS_AT(HostMac, 0x6A6);
QEL_MPS_AT(SN_CustomerCode, 0x6AC);
QEL_MPS_AT(reserved6AD, 0x6AD);
QEL_MPS_AT(PcNumber, 0x6AE);
QEL_MPS_AT(Language, 0x6B0);
QEL_MPS_AT(CustomerString, 0x6B1);
QEL_MPS_AT(reserved6C2, 0x6C2);
QEL_MPS_AT(HUB_VID, 0x6C6);
QEL_MPS_AT(HUB_PID, 0x6C8);
QEL_MPS_AT(reserved6CA, 0x6CA);
QEL_MPS_AT(CopyTestTimeOut, 0x6CC);
QEL_MPS_AT(ID41, 0x6D0);
QEL_MPS_AT(IspVersion, 0x6D1);
QEL_MPS_AT(ID45, 0x722);
QEL_MPS_AT(ID53, 0x723);
QEL_MPS_AT(ID47, 0x724);
QEL_MPS_AT(reserved726, 0x726);
QEL_MPS_AT(ID48, 0x728);
QEL_MPS_AT(SortFlash, 0x72C);
QEL_MPS_AT(ID55, 0x72D);
QEL_MPS_AT(ID49, 0x72E);
QEL_MPS_AT(ID54, 0x72F);
#undef QEL_MPS_AT

// The one instance: filled by the setting loader on the UI thread, read by
// every worker. CurrentSN is advanced only under g_serialNumberLock.
extern MpSettings g_mpSettings;

// Loose settings filled by the same loader.
extern int32_t g_powerOnRetry;           // [TESTER] PowerOnRetry (2)
extern int32_t g_enableUsbMethod;        // [TESTER] EnableUSBMethod (1)
extern int32_t g_enablePreMount;         // [TESTER] EnablePreMount (1)
extern int32_t g_doNotUseBlock0;         // [KEYPRO] DoNotUseBlock0 (0)
extern uint8_t g_showPhysicalDiskSize;   // bit 0: tool INI [OPERATOR] ShowPhysicalDiskSize (1)
extern int32_t g_reportSuspendDetector;  // tool INI [ARCHAISM] ReportSuspendDetector (0)
extern int32_t g_loopTestCountdown;      // copy of TESTER_LOOP_TEST
extern int32_t g_ispBlock;               // [ISP] Block (-1)
extern uint8_t g_settingFlashMaker;      // maker ID byte from [FEATURE_SETTING] FLASH (0)
extern int32_t g_settingFlashSize;       // MB per chip from FLASH; 0 = no comparison
extern int32_t g_settingFlashCount;      // number of chips from FLASH
extern uint8_t g_cisNamesMp;             // 1: the program that loaded the setting is QEL_MP (its CIS text says so)

// Resets the record to the state before a load: all zero, RecordSize set.
void ResetMpSettings(MpSettings* s);

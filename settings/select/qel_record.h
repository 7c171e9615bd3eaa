#pragma once
// QEL setting records: one product's settings in a fixed 368-byte layout,
// scrambled with a 5-byte key and closed by an XOR check byte. The program
// only reads them (they are made elsewhere) and turns the chosen one into
// the working setting INI "VDUSBMP.INI".
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::select {

constexpr size_t kQelRecordSize = 368;     // version 2.0
constexpr size_t kQelV1MaxSize = 360;      // a file of this size or less is version 1.0
// Shorter than this, a file lacks even the identity fields (PN to PID) and
// cannot be a setting: an empty file XORs to 0 and would otherwise pass.
constexpr size_t kQelMinFileSize = 86;
constexpr size_t kQelMaxFiles = 100;       // rows the selection lists
constexpr uint8_t kQelKey[5] = {0xC4, 0x7B, 0x19, 0xE6, 0x2D};

// 0xFFFF in 16-bit fields, boundaries and ID values, 255 in flags and bytes:
// not set, left out of the INI.
constexpr uint32_t kQelUnset16 = 0xFFFF;
constexpr uint32_t kQelUnset8 = 0xFF;

#pragma pack(push, 1)
// Version 2.0 after unscrambling. Multi-byte fields are little-endian byte
// arrays, read through the accessors of QelRecordView.
struct QelSettingRecord {
  char pn[51];                 // 0
  char vendor[11];             // 51
  char product[20];            // 62
  uint8_t vid[2];              // 82
  uint8_t pid[2];              // 84
  uint8_t reserved86[2];       // 86
  uint8_t boundaryHigh[4];     // 88 i32
  uint8_t boundaryLow[4];      // 92 i32
  uint8_t clip[4];             // 96 i32
  uint8_t checkSettingOnly[4]; // 100 i32
  uint8_t reserved104[7];      // 104
  char location[7];            // 111
  char nickname[14];           // 118
  uint8_t fat32[4];            // 132 i32
  uint8_t chipCode;            // 136
  uint8_t reserved137[3];      // 137
  uint8_t stringDesc[4];       // 140 i32
  uint8_t highPower[4];        // 144 i32
  uint8_t test[4];             // 148 i32
  uint8_t testAllBlock[4];     // 152 i32
  uint8_t feature;             // 156
  uint8_t reserved157[3];      // 157
  char flashOp[14];            // 160
  uint8_t powerOnTime[2];      // 174 u16
  uint8_t suspendedTime[2];    // 176 u16
  uint8_t reserved178[2];      // 178
  uint8_t checkSuspended[4];   // 180 i32
  uint8_t powerCheckDisable[4];// 184 i32
  uint8_t dutCount[4];         // 188 i32
  uint8_t t1t2Mode[4];         // 192 i32
  uint8_t ids[30][4];          // 196 i32 x 30
  char note[52];               // 316
};
#pragma pack(pop)
static_assert(sizeof(QelSettingRecord) == kQelRecordSize);
static_assert(offsetof(QelSettingRecord, vendor) == 51);
static_assert(offsetof(QelSettingRecord, product) == 62);
static_assert(offsetof(QelSettingRecord, vid) == 82);
static_assert(offsetof(QelSettingRecord, boundaryHigh) == 88);
static_assert(offsetof(QelSettingRecord, checkSettingOnly) == 100);
static_assert(offsetof(QelSettingRecord, location) == 111);
static_assert(offsetof(QelSettingRecord, nickname) == 118);
static_assert(offsetof(QelSettingRecord, fat32) == 132);
static_assert(offsetof(QelSettingRecord, chipCode) == 136);
static_assert(offsetof(QelSettingRecord, stringDesc) == 140);
static_assert(offsetof(QelSettingRecord, feature) == 156);
static_assert(offsetof(QelSettingRecord, flashOp) == 160);
static_assert(offsetof(QelSettingRecord, powerOnTime) == 174);
static_assert(offsetof(QelSettingRecord, checkSuspended) == 180);
static_assert(offsetof(QelSettingRecord, dutCount) == 188);
static_assert(offsetof(QelSettingRecord, t1t2Mode) == 192);
static_assert(offsetof(QelSettingRecord, ids) == 196);
static_assert(offsetof(QelSettingRecord, note) == 316);

// Scrambling and unscrambling are one operation: byte i ^= key[i mod 5].
void QelScramble(uint8_t* bytes, size_t n);

// The record's values, text fields cut at their NUL or at the field's end.
struct QelValues {
  std::string pn, vendor, product, location, nickname, flashOp, note;
  uint32_t vid = 0, pid = 0;
  int32_t boundaryHigh = 0, boundaryLow = 0, clip = 0, checkSettingOnly = 0;
  int32_t fat32 = 0, stringDesc = 0, highPower = 0, test = 0, testAllBlock = 0;
  uint32_t chipCode = 0, feature = 0;
  uint32_t powerOnTime = 0, suspendedTime = 0;
  int32_t checkSuspended = 0, powerCheckDisable = 0, dutCount = 0, t1t2Mode = 0;
  int32_t ids[30] = {};
};
QelValues QelRecordValues(const QelSettingRecord& record);

struct QelFile {
  bool opened = false;      // the file could be read
  bool valid = false;       // long enough and its XOR is 0
  int version = 2;          // 2 (more than 360 bytes) or 1
  size_t lengthRead = 0;    // bytes taken from the file (368 at most)
  uint8_t xorByte = 0;      // XOR of the unscrambled bytes taken
  QelSettingRecord record{};  // version 2.0 layout; bytes the file does not hold are 0
};
// Unscrambles and checks a file's bytes; a version 1.0 file is converted
// (its 16-bit boundaries widened without sign, so 0xFFFF keeps its meaning).
QelFile ParseQelFile(const std::vector<uint8_t>& fileBytes);
// The same for a file that could not be read: listed as invalid.
QelFile UnreadableQelFile();

// The 47 list columns of a file: all of them for a valid record, only
// "FileName" (with the failure text) for another.
constexpr int kQelColumnCount = 47;
constexpr int kQelFileNameColumn = 45;
struct QelColumn {
  const char* title;
  int width;
};
extern const QelColumn kQelColumns[kQelColumnCount];
std::vector<std::string> QelRowTexts(const QelFile& file, const std::string& path);

// The setting INI text of a record, lines ending in CR LF.
std::string QelSettingIniText(const QelSettingRecord& record);

// One entry of "Select_QEL.log" (timeText: "%Y-%m-%d %H:%M:%S").
std::string QelSelectLogEntry(const QelSettingRecord& record, const std::string& timeText);

}  // namespace qel::select

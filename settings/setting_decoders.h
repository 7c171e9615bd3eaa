#pragma once
// Pure decoders for the values of the setting INI and the tool INI. Nothing
// here touches a file: the loader reads text and numbers and hands them in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::settings {

// Step R of the profile reader: cut at the first ';', drop trailing bytes
// <= 0x20, take the text between the first '"' and the next one.
std::string CleanProfileText(std::string_view raw);

// Copies text into a fixed field of destSize bytes: at most `limit`
// characters (and never more than destSize - 1), padded with blanks to
// exactly `limit` when pad is set; the rest of the field is zeroed.
void CopyToField(char* dest, size_t destSize, std::string_view text, size_t limit, bool pad);

// [OEM] Nickname: capacity class in MB from the code word at the start of
// the value; 0 when no word matches.
uint16_t DecodeNickname(std::string_view value);

// [FEATURE_SETTING] FLASH: maker ID, size of one chip in MB and chip count.
struct FlashExpectation {
  uint8_t maker = 0;
  int32_t sizeMB = 0;
  int32_t count = 0;
};
FlashExpectation DecodeFlashSetting(std::string_view value);

// [FEATURE_SETTING] FLASH_OP: mode from the word at the start of the value
// (absent key = 2, handled by the caller).
uint8_t DecodeFlashOp(std::string_view value);
constexpr bool FlashOpForcesToshiba(uint8_t mode) { return mode >= 4 && mode <= 6; }

// ID0 key to the code stored in PreformatOptions.
uint8_t Id0Code(int32_t id0);
// ID0 text as read through the INF parser, scanned as a decimal number;
// unreadable = 0.
int32_t ScanId0Text(std::string_view text);

// ID15: a value whose low 7 bits are 0, 1 or 2 keeps only its low 8 bits.
constexpr uint32_t ApplyId15Rule(uint32_t v) { return (v & 0x7F) <= 2 ? (v & 0xFF) : v; }

// The three bit-field bytes of PreformatOptions.
uint8_t ComposeByte58(int32_t id25, int32_t id29, int32_t id30, int32_t id31, int32_t id33);
uint8_t ComposeByte5A(uint8_t previous, int32_t id27, int32_t id28);
uint8_t ComposeByte61(int32_t id35, int32_t id36, int32_t id37);

// [Block Manager] MarkBadN "first~last": unreadable first gives (-1, -1),
// a missing last takes the first.
struct MarkBadRange {
  int32_t first = -1;
  int32_t last = -1;
};
MarkBadRange DecodeMarkBad(std::string_view text);

// [FLASH] ForceFlashID: hex pairs into at most 10 bytes. Returns the number
// of bytes decoded; `enable` is 1 for any non-empty text.
struct ForcedFlashId {
  int32_t enable = 0;
  uint8_t bytes[10] = {};
  size_t count = 0;
};
ForcedFlashId DecodeForceFlashId(std::string_view text);

// ISP code names that are resolved under ISP_CODE and verified.
bool HasVerifiedIspPrefix(std::string_view name);
// Characters between the first "_V" of the file name and the next '_'
// after it; empty when either is missing. At most maxChars characters.
std::string IspVersionFromName(std::string_view name, size_t maxChars);
// File-name part of a path (after the last '\\' or '/').
std::string_view FileNamePart(std::string_view path);

// The checksum written into a ".BIN" file name: the four hexadecimal digits
// before the last ".BIN" (case-insensitive) of the file-name part. False
// when the name has no such number.
bool ChecksumFromBinName(std::string_view path, uint16_t* value);
// An [ISP] CODE name that is joined under ISP_CODE must stay there: "..",
// a separator or a drive colon would reach another folder.
bool IspNameHasPathParts(std::string_view name);

// 16-bit byte sum, continued from `sum`.
uint16_t AddByteSum(uint16_t sum, const uint8_t* data, size_t n);

// CD-ROM area size in 512-byte sectors from the image length and the
// [CDROM] CDROM_Size key (MB, negative = not set). Saturates at 0xFFFFFFFF.
uint32_t CdromSectorsFor(bool imageOpened, uint64_t imageBytes, int32_t cdromSizeMB);

// Setting INI checksum trailer: CR LF "$CheckSum$=" and a hex number within
// the last 32 bytes. `tail` holds the last min(32, fileSize) bytes.
struct ChecksumTrailer {
  bool found = false;
  uint32_t stated = 0;      // the whole number: one above 16 bits never matches a 16-bit sum
  uint64_t coveredBytes = 0;  // bytes before the trailer's CR
};
ChecksumTrailer FindChecksumTrailer(const uint8_t* tail, size_t tailSize, uint64_t fileSize);

// First hexadecimal number of a text ("%X" semantics: leading white space,
// optional 0x). False when none.
bool ScanFirstHex(std::string_view text, uint32_t* value);

// Drive-slot count from [OPERATOR] DUTs: its low byte, 0..16, for the tester
// build (a byte above 16 becomes 16, or 1 for a negative count); 8 or 16 for
// the plain build.
uint8_t ClampDutCount(int32_t duts, bool plainBuild);
// [OPERATOR] DUTs when the key is absent or empty.
constexpr int32_t kDefaultDuts = 16;

// The counter range of a serial-number format: CurrentSN is taken modulo it
// (0x10000 for the MAC form, 10000 for formats 1 and 4, 100000 for 7); 0 for
// the forms that print no counter.
uint32_t SerialCounterRange(int32_t snFormat, uint16_t vid);
// The value a counter stands for in a range (negative values as signed).
uint32_t SerialCounterInRange(uint32_t counter, uint32_t range);
// A CurrentSN text as the end of a run writes it ("%d"): an optional sign and
// decimal digits, nothing else, within the signed 32-bit counter. False for
// anything else (empty, "12abc", 4294967296): the profile functions would
// read such a text as some other number (12, 0) without a word.
bool ParseSerialCounterText(std::string_view text, int32_t* value);

// Log_Path of the tool INI: a trailing '\\' is removed unless it follows ':'
// (or stands alone); on a double-byte code page (isLeadByte given) not the
// second byte of a character.
std::string NormaliseLogPath(std::string_view path, bool (*isLeadByte)(uint8_t) = nullptr);

// A path that names no drive ("X:") and no root ("\\" or "/") is taken in
// the start folder: the profile functions would send a bare file name to the
// Windows directory, and the current directory can move (file dialogs) while
// the start folder cannot. "." is the start folder itself.
std::string ResolveInStartFolder(std::string_view path, std::string_view startFolder);

// Joins a folder and a name with one backslash.
std::string JoinPath(std::string_view folder, std::string_view name);

}  // namespace qel::settings

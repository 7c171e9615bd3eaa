/*
 * Turns the settings records, the loose settings globals and the outcome of a load into plain
 * text. Two constant tables describe where each listed field sits in its record and how to print
 * it, and one loop walks a table over the raw bytes of the record, so the printing code knows no
 * field by name. FormatLoadReport joins the pieces: messages collected earlier through
 * AppendMessageLine, the result lines, then both records and the loose settings as the globals
 * hold them at that moment. ReplaceIgnoreCase stands apart and works on any text. The output order
 * is fixed by the tables and the statement order, so moving a row or a line changes the text.
 */
#include "settings/settings_dump.h"

#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"

namespace qel::settings {
namespace {

// Selects the branch of DumpFields that prints a field: Int as a little-endian number, Text as a
// quoted string that ends at the first zero byte, Bytes as plain hex with no interpretation.
enum class Kind { Int, Text, Bytes };
// One row of a field table. Offset and size are relative to the start of the record the table was
// built for, so a row must only be used with a base pointer to that record type.
struct FieldInfo {
  const char* name;
  size_t offset;
  size_t size;
  Kind kind;
  // Matters only for Int fields of four bytes. A narrower field prints its unsigned value whatever
  // this says: a one-byte 0xFF gives 255.
  bool isSigned;
};

// Offset and size both come from the compiler, so a row follows its member when the record layout
// changes; only the printed name and the signedness are typed by hand. sizeof does not evaluate
// its operand, which is why rec::f works without an object, also for an element or nested member
// such as UserPasswords[0].Hint.
#define INT(rec, f, name, sgn) {name, offsetof(rec, f), sizeof(rec::f), Kind::Int, sgn}
#define TXT(rec, f, name) {name, offsetof(rec, f), sizeof(rec::f), Kind::Text, false}
#define BYT(rec, f, name) {name, offsetof(rec, f), sizeof(rec::f), Kind::Bytes, false}
// Rows print in table order. A member added to MpSettings stays out of the dump until it gets a
// row here. Array elements have a row each because an Int row is printed as one number: a whole
// int array in one row would be folded into a single value.
const FieldInfo kMpFields[] = {
  INT(MpSettings, RecordSize, "RecordSize", false),
  INT(MpSettings, VID, "VID", false),
  INT(MpSettings, PID, "PID", false),
  INT(MpSettings, NicknameMB, "NicknameMB", false),
  INT(MpSettings, BOUNDARY_CHECK, "BOUNDARY_CHECK", true),
  INT(MpSettings, BOUNDARY_CHECK_LOW, "BOUNDARY_CHECK_LOW", true),
  INT(MpSettings, BOUNDARY_CLIP, "BOUNDARY_CLIP", true),
  INT(MpSettings, CONFIGURE_ONLY, "CONFIGURE_ONLY", true),
  BYT(MpSettings, reserved018, "reserved018"),
  TXT(MpSettings, COMPUTER_NAME, "COMPUTER_NAME"),
  TXT(MpSettings, PRODUCTION_PLACE, "PRODUCTION_PLACE"),
  BYT(MpSettings, reserved026, "reserved026"),
  INT(MpSettings, TESTER_LOOP_TEST, "TESTER_LOOP_TEST", true),
  INT(MpSettings, FAT32, "FAT32", true),
  INT(MpSettings, FW_VERSION, "FW_VERSION", false),
  TXT(MpSettings, VENDOR_NAME, "VENDOR_NAME"),
  TXT(MpSettings, PRODUCT_NAME, "PRODUCT_NAME"),
  BYT(MpSettings, reserved04B, "reserved04B"),
  INT(MpSettings, STRING_DESC_ENABLE, "STRING_DESC_ENABLE", true),
  INT(MpSettings, FEATURE, "FEATURE", false),
  BYT(MpSettings, reserved051, "reserved051"),
  INT(MpSettings, DutCount, "DutCount", false),
  INT(MpSettings, FLASH_OP, "FLASH_OP", false),
  BYT(MpSettings, reserved057, "reserved057"),
  INT(MpSettings, PASSWORD, "PASSWORD", true),
  INT(MpSettings, POWER_ON_TIME, "POWER_ON_TIME", false),
  INT(MpSettings, SUSPENDED_TIME, "SUSPENDED_TIME", false),
  INT(MpSettings, CHECK_SUSPENDED, "CHECK_SUSPENDED", true),
  INT(MpSettings, POWER_CHECK_DISABLE, "POWER_CHECK_DISABLE", true),
  INT(MpSettings, SOUND_ENABLE, "SOUND_ENABLE", true),
  INT(MpSettings, WaitAfterHubOn, "WaitAfterHubOn", true),
  INT(MpSettings, DisplayTestingTime, "DisplayTestingTime", true),
  INT(MpSettings, T1T2Function, "T1T2Function", true),
  INT(MpSettings, CheckUSBSpeed, "CheckUSBSpeed", true),
  TXT(MpSettings, Location, "Location"),
  INT(MpSettings, SuspendDUTFirst, "SuspendDUTFirst", true),
  INT(MpSettings, LogMode, "LogMode", true),
  INT(MpSettings, LogRegClean, "LogRegClean", true),
  INT(MpSettings, Support_All_VD_Model, "Support_All_VD_Model", true),
  INT(MpSettings, Support_PLRW2, "Support_PLRW2", true),
  INT(MpSettings, Check_ROM, "Check_ROM", true),
  BYT(MpSettings, reserved09C, "reserved09C"),
  TXT(MpSettings, iManufacturer, "iManufacturer"),
  TXT(MpSettings, iProduct, "iProduct"),
  TXT(MpSettings, Production_Place, "Production_Place"),
  TXT(MpSettings, CIS_File, "CIS_File"),
  BYT(MpSettings, reserved114, "reserved114"),
  TXT(MpSettings, Version, "Version"),
  BYT(MpSettings, reserved123, "reserved123"),
  INT(MpSettings, DelayBeforeFlashFormat, "DelayBeforeFlashFormat", true),
  TXT(MpSettings, CDROM_ISO, "CDROM_ISO"),
  BYT(MpSettings, reserved1A1, "reserved1A1"),
  INT(MpSettings, CdromSectors, "CdromSectors", false),
  INT(MpSettings, SecureEnable, "SecureEnable", true),
  TXT(MpSettings, SecurePassword, "SecurePassword"),
  TXT(MpSettings, SecurePasswordHint, "SecurePasswordHint"),
  BYT(MpSettings, reserved1E2, "reserved1E2"),
  INT(MpSettings, SecureSizeMB, "SecureSizeMB", true),
  TXT(MpSettings, SecureCopyFolder, "SecureCopyFolder"),
  TXT(MpSettings, PublicCopyFolder, "PublicCopyFolder"),
  BYT(MpSettings, reserved2DA, "reserved2DA"),
  INT(MpSettings, PublicAESEnable, "PublicAESEnable", true),
  INT(MpSettings, PublicAESKey, "PublicAESKey", true),
  INT(MpSettings, PublicSoftwareWP, "PublicSoftwareWP", true),
  INT(MpSettings, SecureAESEnable, "SecureAESEnable", true),
  INT(MpSettings, SecureAESKey, "SecureAESKey", true),
  INT(MpSettings, SecureSoftwareWP, "SecureSoftwareWP", true),
  TXT(MpSettings, UserPasswords[0].Password, "UserPasswords[0].Password"),
  TXT(MpSettings, UserPasswords[0].Hint, "UserPasswords[0].Hint"),
  TXT(MpSettings, UserPasswords[1].Password, "UserPasswords[1].Password"),
  TXT(MpSettings, UserPasswords[1].Hint, "UserPasswords[1].Hint"),
  TXT(MpSettings, UserPasswords[2].Password, "UserPasswords[2].Password"),
  TXT(MpSettings, UserPasswords[2].Hint, "UserPasswords[2].Hint"),
  TXT(MpSettings, UserPasswords[3].Password, "UserPasswords[3].Password"),
  TXT(MpSettings, UserPasswords[3].Hint, "UserPasswords[3].Hint"),
  INT(MpSettings, HID_Enable, "HID_Enable", false),
  BYT(MpSettings, reserved3CD, "reserved3CD"),
  INT(MpSettings, SN_Format, "SN_Format", true),
  INT(MpSettings, CurrentSN, "CurrentSN", false),
  INT(MpSettings, SN_INC, "SN_INC", true),
  TXT(MpSettings, SN_FixedString, "SN_FixedString"),
  BYT(MpSettings, reserved3F5, "reserved3F5"),
  INT(MpSettings, CHS_Mode, "CHS_Mode", true),
  INT(MpSettings, ACTL, "ACTL", true),
  TXT(MpSettings, IspCode, "IspCode"),
  TXT(MpSettings, DOS_Volume, "DOS_Volume"),
  BYT(MpSettings, reserved4D8, "reserved4D8"),
  TXT(MpSettings, SecureDosVolume, "SecureDosVolume"),
  INT(MpSettings, PublicSizeMB, "PublicSizeMB", true),
  INT(MpSettings, SetMaxRetryCount, "SetMaxRetryCount", true),
  INT(MpSettings, Uart_BaudRate, "Uart_BaudRate", true),
  INT(MpSettings, Enable2Disks, "Enable2Disks", true),
  INT(MpSettings, EraseAllFirst, "EraseAllFirst", true),
  INT(MpSettings, TestFlash, "TestFlash", true),
  INT(MpSettings, EnableUSBPortAlignment, "EnableUSBPortAlignment", true),
  INT(MpSettings, DiskSize[0], "DiskSize[0]", true),
  INT(MpSettings, DiskSize[1], "DiskSize[1]", true),
  INT(MpSettings, DiskSize[2], "DiskSize[2]", true),
  INT(MpSettings, DiskSize[3], "DiskSize[3]", true),
  INT(MpSettings, DiskSize[4], "DiskSize[4]", true),
  INT(MpSettings, DiskSize[5], "DiskSize[5]", true),
  INT(MpSettings, DiskSize[6], "DiskSize[6]", true),
  INT(MpSettings, DiskSize[7], "DiskSize[7]", true),
  INT(MpSettings, DiskSize[8], "DiskSize[8]", true),
  INT(MpSettings, DiskSize[9], "DiskSize[9]", true),
  INT(MpSettings, DiskSize[10], "DiskSize[10]", true),
  INT(MpSettings, DiskSize[11], "DiskSize[11]", true),
  INT(MpSettings, DiskSize[12], "DiskSize[12]", true),
  INT(MpSettings, DiskSize[13], "DiskSize[13]", true),
  INT(MpSettings, DiskSize[14], "DiskSize[14]", true),
  INT(MpSettings, DiskSize[15], "DiskSize[15]", true),
  INT(MpSettings, DiskSize[16], "DiskSize[16]", true),
  INT(MpSettings, DiskSize[17], "DiskSize[17]", true),
  INT(MpSettings, DiskSize[18], "DiskSize[18]", true),
  INT(MpSettings, DiskSize[19], "DiskSize[19]", true),
  INT(MpSettings, DefectTableFilterMode, "DefectTableFilterMode", true),
  INT(MpSettings, DefectTableFormat, "DefectTableFormat", true),
  INT(MpSettings, SummaryReport, "SummaryReport", true),
  INT(MpSettings, CopyTestPercent, "CopyTestPercent", true),
  TXT(MpSettings, CopyTestPatternFile, "CopyTestPatternFile"),
  INT(MpSettings, CopyTestMBytes, "CopyTestMBytes", true),
  INT(MpSettings, MarkBadFirst[0], "MarkBadFirst[0]", true),
  INT(MpSettings, MarkBadFirst[1], "MarkBadFirst[1]", true),
  INT(MpSettings, MarkBadFirst[2], "MarkBadFirst[2]", true),
  INT(MpSettings, MarkBadFirst[3], "MarkBadFirst[3]", true),
  INT(MpSettings, MarkBadFirst[4], "MarkBadFirst[4]", true),
  INT(MpSettings, MarkBadFirst[5], "MarkBadFirst[5]", true),
  INT(MpSettings, MarkBadFirst[6], "MarkBadFirst[6]", true),
  INT(MpSettings, MarkBadFirst[7], "MarkBadFirst[7]", true),
  INT(MpSettings, MarkBadFirst[8], "MarkBadFirst[8]", true),
  INT(MpSettings, MarkBadFirst[9], "MarkBadFirst[9]", true),
  INT(MpSettings, MarkBadLast[0], "MarkBadLast[0]", true),
  INT(MpSettings, MarkBadLast[1], "MarkBadLast[1]", true),
  INT(MpSettings, MarkBadLast[2], "MarkBadLast[2]", true),
  INT(MpSettings, MarkBadLast[3], "MarkBadLast[3]", true),
  INT(MpSettings, MarkBadLast[4], "MarkBadLast[4]", true),
  INT(MpSettings, MarkBadLast[5], "MarkBadLast[5]", true),
  INT(MpSettings, MarkBadLast[6], "MarkBadLast[6]", true),
  INT(MpSettings, MarkBadLast[7], "MarkBadLast[7]", true),
  INT(MpSettings, MarkBadLast[8], "MarkBadLast[8]", true),
  INT(MpSettings, MarkBadLast[9], "MarkBadLast[9]", true),
  INT(MpSettings, LED_Period, "LED_Period", false),
  INT(MpSettings, LED_DutyCycle, "LED_DutyCycle", false),
  BYT(MpSettings, reserved68E, "reserved68E"),
  INT(MpSettings, FastInit, "FastInit", true),
  INT(MpSettings, ForceFlashIdEnable, "ForceFlashIdEnable", true),
  INT(MpSettings, ForceChip, "ForceChip", true),
  BYT(MpSettings, ForceFlashIdBytes, "ForceFlashIdBytes"),
  BYT(MpSettings, HostMac, "HostMac"),
  INT(MpSettings, SN_CustomerCode, "SN_CustomerCode", false),
  BYT(MpSettings, reserved6AD, "reserved6AD"),
  INT(MpSettings, PcNumber, "PcNumber", false),
  INT(MpSettings, Language, "Language", false),
  TXT(MpSettings, CustomerString, "CustomerString"),
  BYT(MpSettings, reserved6C2, "reserved6C2"),
  INT(MpSettings, HUB_VID, "HUB_VID", false),
  INT(MpSettings, HUB_PID, "HUB_PID", false),
  BYT(MpSettings, reserved6CA, "reserved6CA"),
  INT(MpSettings, CopyTestTimeOut, "CopyTestTimeOut", true),
  INT(MpSettings, ID41, "ID41", false),
  TXT(MpSettings, IspVersion, "IspVersion"),
  INT(MpSettings, ID45, "ID45", false),
  INT(MpSettings, ID53, "ID53", false),
  INT(MpSettings, ID47, "ID47", false),
  BYT(MpSettings, reserved726, "reserved726"),
  INT(MpSettings, ID48, "ID48", true),
  INT(MpSettings, SortFlash, "SortFlash", false),
  INT(MpSettings, ID55, "ID55", false),
  INT(MpSettings, ID49, "ID49", false),
  INT(MpSettings, ID54, "ID54", false),
};
// Some names, such as FAT32 and BOUNDARY_CLIP, occur in both tables, and the record name that
// DumpFields puts at the start of the line tells them apart. Signedness is set per table: FAT32 is
// signed in MpSettings and unsigned here.
const FieldInfo kPfFields[] = {
  INT(PreformatOptions, ID13, "ID13", false),
  INT(PreformatOptions, ID14, "ID14", false),
  INT(PreformatOptions, ID0, "ID0", false),
  INT(PreformatOptions, HIGH_POWER_ENABLE, "HIGH_POWER_ENABLE", false),
  BYT(PreformatOptions, reserved0A, "reserved0A"),
  INT(PreformatOptions, BOUNDARY_CLIP, "BOUNDARY_CLIP", true),
  INT(PreformatOptions, TEST, "TEST", false),
  INT(PreformatOptions, TEST_ALLBLOCK, "TEST_ALLBLOCK", false),
  INT(PreformatOptions, ID3, "ID3", false),
  INT(PreformatOptions, ID2, "ID2", false),
  INT(PreformatOptions, OldFormatByte1D, "OldFormatByte1D", false),
  INT(PreformatOptions, ID1, "ID1", false),
  INT(PreformatOptions, FormatFlag, "FormatFlag", false),
  INT(PreformatOptions, ClusterOffset, "ClusterOffset", false),
  INT(PreformatOptions, ID4, "ID4", false),
  INT(PreformatOptions, ID5, "ID5", false),
  INT(PreformatOptions, ID12, "ID12", false),
  BYT(PreformatOptions, reserved2A, "reserved2A"),
  INT(PreformatOptions, ID9, "ID9", false),
  INT(PreformatOptions, ID8, "ID8", false),
  BYT(PreformatOptions, reserved31, "reserved31"),
  INT(PreformatOptions, ID7, "ID7", false),
  INT(PreformatOptions, ID10, "ID10", false),
  INT(PreformatOptions, ID11, "ID11", false),
  INT(PreformatOptions, ID6, "ID6", false),
  BYT(PreformatOptions, reserved37, "reserved37"),
  INT(PreformatOptions, FAT32, "FAT32", false),
  INT(PreformatOptions, ID15, "ID15", false),
  INT(PreformatOptions, ID16, "ID16", false),
  INT(PreformatOptions, ID17, "ID17", false),
  INT(PreformatOptions, ID18, "ID18", false),
  INT(PreformatOptions, ID19, "ID19", false),
  INT(PreformatOptions, ID20, "ID20", false),
  INT(PreformatOptions, ID21, "ID21", false),
  INT(PreformatOptions, ID22, "ID22", false),
  INT(PreformatOptions, ID23, "ID23", false),
  INT(PreformatOptions, ID24, "ID24", false),
  INT(PreformatOptions, ID25Flags, "ID25Flags", false),
  INT(PreformatOptions, ID26, "ID26", false),
  INT(PreformatOptions, ID27Flags, "ID27Flags", false),
  INT(PreformatOptions, ID32, "ID32", false),
  INT(PreformatOptions, ID32Long, "ID32Long", true),
  INT(PreformatOptions, ID34, "ID34", false),
  INT(PreformatOptions, ID35Flags, "ID35Flags", false),
  INT(PreformatOptions, ID38, "ID38", false),
  BYT(PreformatOptions, reserved63, "reserved63"),
  INT(PreformatOptions, ID39, "ID39", false),
  INT(PreformatOptions, ID42, "ID42", false),
  INT(PreformatOptions, ID40, "ID40", false),
  INT(PreformatOptions, ID43, "ID43", false),
  BYT(PreformatOptions, reserved69, "reserved69"),
  INT(PreformatOptions, ID44, "ID44", true),
  INT(PreformatOptions, ID46, "ID46", true),
  INT(PreformatOptions, ID50, "ID50", false),
  BYT(PreformatOptions, reserved75, "reserved75"),
  INT(PreformatOptions, ID51, "ID51", true),
  INT(PreformatOptions, ID52, "ID52", true),
};
#undef INT
#undef TXT
#undef BYT

// The attribute makes the compiler check the arguments against the format, counting parameters
// from 1: the format is the second, the values start at the third. It sits on a separate
// declaration because GCC does not accept it in this position on a function definition.
void Appendf(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a fixed buffer and appends the result, so one call adds at most 511 characters.
// Text of unbounded length, such as the load reason, is therefore appended to the string directly
// and not through here.
void Appendf(std::string* out, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  // Returns the length the whole text would have had, not what fitted, and a negative number on an
  // encoding error.
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // The comparison keeps append inside the buffer: for n = 600 only the 511 characters before the
  // terminator are taken. An error or an empty result adds nothing.
  if (n > 0) out->append(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

// Writes one line per row, reading the record only as bytes through base. The caller must pass the
// table that belongs to the record and its exact row count, since neither can be checked here.
void DumpFields(std::string* out, const char* record, const uint8_t* base, const FieldInfo* fields, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const FieldInfo& f = fields[i];
    const uint8_t* p = base + f.offset;
    // The offset is padded to at least three hex digits, so 0x18 shows as +0x018.
    Appendf(out, "%s+0x%03X %s = ", record, unsigned(f.offset), f.name);
    if (f.kind == Kind::Int) {
      uint32_t u = 0;
      // Builds the value byte by byte, lowest byte first, so the field needs no particular
      // alignment: bytes 34 12 become 0x1234. Int fields must not exceed four bytes, because the
      // shift is done on a 32-bit value.
      for (size_t b = 0; b < f.size; ++b) u |= uint32_t(p[b]) << (8 * b);
      // 64 bits hold both the full unsigned and the full signed 32-bit range, so one variable
      // serves both cases.
      int64_t s = u;
      // Reinterprets the top bit as a sign: FF FF FF FF prints as -1 when the field is signed and
      // as 4294967295 when it is not. The hex part stays the same in both cases.
      if (f.isSigned && f.size == 4) s = int32_t(u);
      // The hex width is two digits per byte, so the printed number also shows the field size: the
      // value 5 is 0x05 in one byte and 0x00000005 in four. The temporary from to_string lives
      // until the call has returned, which keeps its c_str valid.
      Appendf(out, "0x%0*X (%s)\n", int(f.size * 2), u, std::to_string(s).c_str());
    } else if (f.kind == Kind::Text) {
      out->push_back('"');
      size_t n = 0;
      // The size test must come before the read, since a text that fills its field has no zero
      // byte to stop at. Afterwards n is the index of the terminator, or f.size if there is none.
      while (n < f.size && p[n]) {
        unsigned char c = p[n++];
        // Quotes and backslashes are escaped so that the closing quote stays unambiguous, and
        // bytes outside printable ASCII become \xNN. The output is thus pure ASCII on one line
        // whatever code page the text was stored in.
        if (c == '"' || c == '\\')
          Appendf(out, "\\%c", c);
        else if (c < 0x20 || c >= 0x7F)
          Appendf(out, "\\x%02X", c);
        else
          out->push_back(char(c));
      }
      out->push_back('"');
      // Bytes after the terminator go to flash too: show any that are set.
      bool tail = false;
      // Starts at the terminator itself, which is zero and cannot set the flag. If the text filled
      // the field the loop does not run and tail stays false, so the two notes below exclude each
      // other.
      for (size_t b = n; b < f.size; ++b) tail |= p[b] != 0;
      if (n == f.size) out->append(" (no terminator)");
      if (tail) {
        out->append(" tail:");
        // Lists everything from the terminator to the end of the field, zeros included, so
        // positions can be counted. A six-byte field holding 41 42 00 00 43 00 prints as "AB"
        // tail: 00 00 43 00.
        for (size_t b = n; b < f.size; ++b) Appendf(out, " %02X", p[b]);
      }
      out->push_back('\n');
    } else {
      // Every byte but the first gets a leading space, which leaves no blank at the end of the
      // line.
      for (size_t b = 0; b < f.size; ++b) Appendf(out, b ? " %02X" : "%02X", p[b]);
      out->push_back('\n');
    }
  }
}

}  // namespace

// Both records are viewed as bytes, which C++ permits for any object through a pointer to unsigned
// char. Each call pairs a record with its own table; swapping the tables would still compile and
// read at the wrong offsets.
std::string DumpRecords(const MpSettings& mp, const PreformatOptions& pf) {
  std::string out;
  DumpFields(&out, "MpSettings", reinterpret_cast<const uint8_t*>(&mp), kMpFields,
             sizeof kMpFields / sizeof kMpFields[0]);
  DumpFields(&out, "PreformatOptions", reinterpret_cast<const uint8_t*>(&pf), kPfFields,
             sizeof kPfFields / sizeof kPfFields[0]);
  return out;
}

// These settings are separate globals with no record around them, so they have no table and no
// offset. Each needs its own line here, and a new one appears in the dump only once it is added.
std::string DumpLooseSettings() {
  std::string out;
  Appendf(&out, "g_powerOnRetry = %d\n", g_powerOnRetry);
  Appendf(&out, "g_enableUsbMethod = %d\n", g_enableUsbMethod);
  Appendf(&out, "g_enablePreMount = %d\n", g_enablePreMount);
  Appendf(&out, "g_doNotUseBlock0 = %d\n", g_doNotUseBlock0);
  Appendf(&out, "g_showPhysicalDiskSize = %u\n", unsigned(g_showPhysicalDiskSize));
  Appendf(&out, "g_reportSuspendDetector = %d\n", g_reportSuspendDetector);
  Appendf(&out, "g_loopTestCountdown = %d\n", g_loopTestCountdown);
  Appendf(&out, "g_ispBlock = %d\n", g_ispBlock);
  Appendf(&out, "g_settingFlashMaker = 0x%02X\n", unsigned(g_settingFlashMaker));
  Appendf(&out, "g_settingFlashSize = %d\n", g_settingFlashSize);
  Appendf(&out, "g_settingFlashCount = %d\n", g_settingFlashCount);
  return out;
}

// Appends to what is already in messages, so repeated calls build the list in the order the
// messages came. A stop message with the text "a", a line break and "b" becomes the single line
// message(stop): a\nb.
void AppendMessageLine(std::string* messages, const std::string& text, bool stopIcon) {
  *messages += stopIcon ? "message(stop): " : "message: ";
  // Only line breaks are rewritten, which is what keeps one message on one line; other characters
  // pass through as they are.
  for (char c : text) {
    if (c == '\n')
      *messages += "\\n";
    else
      *messages += c;
  }
  *messages += '\n';
}

// The messages and result lines come from r, but the settings come from the globals. Call it after
// the load and before anything else changes them, or the report mixes two states.
std::string FormatLoadReport(const LoadReport& r) {
  std::string out = r.messages;
  Appendf(&out, "opened = %d\nusable = %d\n", r.opened, r.usable ? 1 : 0);
  out += "reason = \"" + r.reason + "\"\n";
  Appendf(&out, "checkOnly = %d\ncheckOnlyLocked = %d\n", r.checkOnly ? 1 : 0, r.checkOnlyLocked ? 1 : 0);
  out += DumpRecords(g_mpSettings, g_preformatOptions);
  out += DumpLooseSettings();
  return out;
}

// Scans once from left to right and never looks again at text it has inserted, so a replacement
// that contains the search text cannot loop. Matches do not overlap: replacing "aa" by "b" in
// "aaa" gives "ba".
std::string ReplaceIgnoreCase(std::string text, const std::string& from, const std::string& to) {
  // An empty search text would match at every position without moving i forward, and the loop
  // below would never end.
  if (from.empty()) return text;
  auto eq = [](char a, char b) {
    // Both sides are normalised, so "c:/temp" matches "C:\Temp". The cast is needed because
    // tolower is undefined for negative values, which a plain char above 0x7F can have.
    auto norm = [](char c) { return c == '/' ? '\\' : char(std::tolower(static_cast<unsigned char>(c))); };
    return norm(a) == norm(b);
  };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // Checks that enough text is left before any character is compared, which keeps text[i + k] in
    // range. The inner loop then stops at the first difference.
    bool match = i + from.size() <= text.size();
    for (size_t k = 0; match && k < from.size(); ++k) match = eq(text[i + k], from[k]);
    if (match) {
      out += to;
      i += from.size();
    } else {
      // Unmatched characters are copied from the source, so their case and slashes survive;
      // normalising affects the comparison only.
      out += text[i++];
    }
  }
  return out;
}

}  // namespace qel::settings

#pragma once
// Options of the low-level formats and production flows. The 128 bytes go
// unchanged into bytes 0-127 of every produced drive's SETTING page, so the
// layout is fixed to the byte; the gaps are explicit reserved arrays.
//
// The loader does not clear this record: it rewrites its own fields and
// leaves the working bytes (0x1D, 0x20, 0x24) that the drive classes write.
#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "settings records are little-endian on flash and in memory");

constexpr size_t PREFORMAT_OPTIONS_SIZE = 128;

#pragma pack(push, 1)
struct PreformatOptions {
  uint32_t ID13;               // 0x00 (1)
  uint32_t ID14;               // 0x04 (255)
  uint8_t ID0;                 // 0x08 code mapped from the ID0 key (see Id0Code)
  uint8_t HIGH_POWER_ENABLE;   // 0x09 0x55 when [OEM] HIGH_POWER_ENABLE is present
  uint8_t reserved0A[2];       // 0x0A
  int32_t BOUNDARY_CLIP;       // 0x0C copy of MpSettings.BOUNDARY_CLIP
  uint32_t TEST;               // 0x10 "Scan && Test"
  uint32_t TEST_ALLBLOCK;      // 0x14 "On Every Block"
  uint32_t ID3;                // 0x18 (0xFFFF)
  uint8_t ID2;                 // 0x1C (38)
  uint8_t OldFormatByte1D;     // 0x1D written by the old-generation low-level formats
  uint16_t ID1;                // 0x1E (66)
  uint32_t FormatFlag;         // 0x20 set to 1 by Format before the low-level format
  uint16_t ClusterOffset;      // 0x24 working value of the low-level formats
  uint8_t ID4;                 // 0x26 (255)
  uint8_t ID5;                 // 0x27 (0)
  uint16_t ID12;               // 0x28 (0)
  uint8_t reserved2A[2];       // 0x2A
  uint32_t ID9;                // 0x2C (1)
  uint8_t ID8;                 // 0x30 (38)
  uint8_t reserved31[1];       // 0x31
  uint16_t ID7;                // 0x32 (66)
  uint8_t ID10;                // 0x34 (7)
  uint8_t ID11;                // 0x35 (0)
  uint8_t ID6;                 // 0x36 (4)
  uint8_t reserved37[1];       // 0x37
  uint32_t FAT32;              // 0x38 copy of MpSettings.FAT32
  uint32_t ID15;               // 0x3C
  uint32_t ID16;               // 0x40
  uint32_t ID17;               // 0x44
  uint32_t ID18;               // 0x48
  uint32_t ID19;               // 0x4C
  uint32_t ID20;               // 0x50
  uint8_t ID21;                // 0x54 (0)
  uint8_t ID22;                // 0x55 (0xD3)
  uint8_t ID23;                // 0x56 (0)
  uint8_t ID24;                // 0x57 (1)
  uint8_t ID25Flags;           // 0x58 ID25 low byte with bits 2-5 from ID29/30/31/33
  uint8_t ID26;                // 0x59 (255)
  uint8_t ID27Flags;           // 0x5A bits 0-1 ID27, bit 2 ID28, bits 2-7 otherwise kept
  uint8_t ID32;                // 0x5B (15)
  int32_t ID32Long;            // 0x5C the same key read again with default -1
  uint8_t ID34;                // 0x60 (255)
  uint8_t ID35Flags;           // 0x61 bit 0 ID35, bit 1 ID36, bit 3 ID37
  uint8_t ID38;                // 0x62 (0)
  uint8_t reserved63[1];       // 0x63
  uint16_t ID39;               // 0x64 (0xFFFF)
  uint8_t ID42;                // 0x66 (0xD7)
  uint8_t ID40;                // 0x67 (1)
  uint8_t ID43;                // 0x68 (255)
  uint8_t reserved69[3];       // 0x69
  int32_t ID44;                // 0x6C (-1)
  int32_t ID46;                // 0x70 (-1)
  uint8_t ID50;                // 0x74 (0)
  uint8_t reserved75[3];       // 0x75
  int32_t ID51;                // 0x78 (-1)
  int32_t ID52;                // 0x7C (-1)
};
#pragma pack(pop)

static_assert(sizeof(PreformatOptions) == PREFORMAT_OPTIONS_SIZE, "PreformatOptions is 128 bytes");
#define QEL_PFO_AT(field, off) static_assert(offsetof(PreformatOptions, field) == (off), #field)
QEL_PFO_AT(ID13, 0x00);
QEL_PFO_AT(ID14, 0x04);
QEL_PFO_AT(ID0, 0x08);
QEL_PFO_AT(HIGH_POWER_ENABLE, 0x09);
QEL_PFO_AT(reserved0A, 0x0A);
QEL_PFO_AT(BOUNDARY_CLIP, 0x0C);
QEL_PFO_AT(TEST, 0x10);
QEL_PFO_AT(TEST_ALLBLOCK, 0x14);
QEL_PFO_AT(ID3, 0x18);
QEL_PFO_AT(ID2, 0x1C);
QEL_PFO_AT(OldFormatByte1D, 0x1D);
QEL_PFO_AT(ID1, 0x1E);
QEL_PFO_AT(FormatFlag, 0x20);
QEL_PFO_AT(ClusterOffset, 0x24);
QEL_PFO_AT(ID4, 0x26);
QEL_PFO_AT(ID5, 0x27);
QEL_PFO_AT(ID12, 0x28);
QEL_PFO_AT(reserved2A, 0x2A);
QEL_PFO_AT(ID9, 0x2C);
QEL_PFO_AT(ID8, 0x30);
QEL_PFO_AT(reserved31, 0x31);
QEL_PFO_AT(ID7, 0x32);
QEL_PFO_AT(ID10, 0x34);
QEL_PFO_AT(ID11, 0x35);
QEL_PFO_AT(ID6, 0x36);
QEL_PFO_AT(reserved37, 0x37);
QEL_PFO_AT(FAT32, 0x38);
QEL_PFO_AT(ID15, 0x3C);
QEL_PFO_AT(ID16, 0x40);
QEL_PFO_AT(ID17, 0x44);
QEL_PFO_AT(ID18, 0x48);
QEL_PFO_AT(ID19, 0x4C);
QEL_PFO_AT(ID20, 0x50);
QEL_PFO_AT(ID21, 0x54);
QEL_PFO_AT(ID22, 0x55);
QEL_PFO_AT(ID23, 0x56);
QEL_PFO_AT(ID24, 0x57);
QEL_PFO_AT(ID25Flags, 0x58);
QEL_PFO_AT(ID26, 0x59);
QEL_PFO_AT(ID27Flags, 0x5A);
QEL_PFO_AT(ID32, 0x5B);
QEL_PFO_AT(ID32Long, 0x5C);
QEL_PFO_AT(ID34, 0x60);
QEL_PFO_AT(ID35Flags, 0x61);
QEL_PFO_AT(ID38, 0x62);
QEL_PFO_AT(reserved63, 0x63);
QEL_PFO_AT(ID39, 0x64);
QEL_PFO_AT(ID42, 0x66);
QEL_PFO_AT(ID40, 0x67);
QEL_PFO_AT(ID43, 0x68);
QEL_PFO_AT(reserved69, 0x69);
QEL_PFO_AT(ID44, 0x6C);
QEL_PFO_AT(ID46, 0x70);
QEL_PFO_AT(ID50, 0x74);
QEL_PFO_AT(reserved75, 0x75);
QEL_PFO_AT(ID51, 0x78);
QEL_PFO_AT(ID52, 0x7C);
#undef QEL_PFO_AT

// Bits of the three bit-field bytes.
enum : uint8_t {
  PFO58_ID29 = 1u << 2,
  PFO58_ID30 = 1u << 3,
  PFO58_ID31 = 1u << 4,
  PFO58_ID33 = 1u << 5,
  PFO5A_ID27_MASK = 0x03,
  PFO5A_ID28 = 1u << 2,
  PFO61_ID35 = 1u << 0,
  PFO61_ID36 = 1u << 1,
  PFO61_ID37 = 1u << 3,
};

// The one instance, filled by the setting loader; the drive classes write
// only FormatFlag, ClusterOffset and OldFormatByte1D during a run.
extern PreformatOptions g_preformatOptions;

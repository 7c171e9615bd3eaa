#pragma once
// Small pure routines of the K480 family: the split-pair reference, the
// flash-ID normaliser, the bit setters the block allocators use (they throw
// on a bad argument, as everything inside the low-level format does), and
// the sizes a fixed card size in megabytes needs.
#include <cstdint>
#include <stdexcept>

namespace qel::k480 {

// Two-byte window-table entry naming a split-pair record at `offset` of the
// root page's record area: big-endian 0xB400 + offset, top bit set.
void EncodeBlockRef(uint32_t offset, uint8_t out[2]);

// Rewrites bytes 2 and 4 of an Intel/Micron flash ID so one table row covers
// the variants of a die; any other ID is left as it is.
void NormalizeFlashId(uint8_t id[8]);

// Each throws std::runtime_error with the family's fixed texts.
void SetBitInWord(uint16_t& word, uint32_t bit, uint32_t value);
void SetBitInByte(uint8_t& byte, uint32_t bit, uint32_t value);
bool IntToBool(int32_t value);
inline uint32_t CeilDiv(uint32_t a, uint32_t b) { return a / b + (a % b ? 1 : 0); }

// Sectors a FAT volume of `megabytes` needs with its overhead (fixed card
// sizes). fat32Setting is [OEM] FAT32, id45 [FEATURE_SETTING] ID45,
// superPageSectors the alignment the cluster choice takes.
uint32_t SizeToSectors(uint32_t megabytes, int tagRule, int32_t fat32Setting, uint8_t id45, uint32_t superPageSectors);

}  // namespace qel::k480

#pragma once
// The BACKUP block: one flash block of the drive that keeps its good-block
// map (pages 1-4) and, once written, a copy of its CIS (page 0), so that a
// later run loads the map instead of scanning again. Its sector address is
// also in the CIS (byte 393). Byte-mode (2 KB page) procedures.
#include <cstdint>
#include <functional>

class CFlashDrive;

namespace qel {

constexpr uint32_t CIS_BACKUP_OFFSET = 393;
constexpr uint32_t BACKUP_NONE = 0xFFFFFFFFu;

// The BACKUP address a CIS page names: BACKUP_NONE when the page is not a
// CIS or names none (0 or FF FF FF FF).
uint32_t BackupAddressFromCis(const uint8_t* cis2048);
// Spare bytes 0-5 of a BACKUP page for a chip code.
void SetBackupMark(uint8_t* spare, uint8_t chipCode);
bool HasBackupMark(const uint8_t* spare, uint8_t chipCode);
// The highest usable block from map byte flashBlocks / 8 - 1 down to byte 1;
// -1 when there is none.
int32_t ChooseBackupBlock(const uint8_t* map, uint32_t flashBlocks);
// The end of every BACKUP writer: without parts the block (and its partner,
// -1 for none) leaves the map; a block not written leaves the drive without
// one. Returns 1 when written.
int FinishBackup(CFlashDrive& d, bool written, bool keepInMap, uint32_t block, int32_t partner);

// The highest usable block from flashBlocks - 1 down to block 1; -1 when none.
int32_t HighestUsableBlock(const CFlashDrive& d);
// The BACKUP writer of the K470 and K450 classes, whose block comes from the
// top of the map (any block from flashBlocks - 1 down to 1): up to three
// attempts on `block`; after a failed one the block leaves the map, the
// highest usable block leaves it too, `announce` is told, and that block is
// tried next. Returns the block that took the map, or -1: after a third
// failure no further block is taken, so none is named that was never written.
int32_t WriteBackupFromTop(CFlashDrive& d, int32_t block, const std::function<bool(uint32_t block)>& write,
                           const std::function<void(uint32_t block)>& announce);

// 1 when a map was loaded into the drive's good-block map. sectorsPerBlock:
// how the drive addresses a block (0: pagesPerBlock x 4, 2 KB pages).
int LoadBackupBlock(CFlashDrive& d, uint32_t sectorsPerBlock = 0);
// Writes the BACKUP block (page 0 parts optional, 512 bytes each); 0 when no
// block could hold it or a write failed: the drive then has no BACKUP block
// (backupBlock -1). Without parts the block leaves the map in either case.
int CreateBackup(CFlashDrive& d, const uint8_t* part1, const uint8_t* part2);
// The two-chip (parallel) bus: the block is a chip-A block whose partner on
// chip B is kept out of use with it. The search without a CIS looks at the
// ten blocks below the last chip.
int LoadBackupBlockParallel(CFlashDrive& d);
int CreateBackupParallel(CFlashDrive& d, const uint8_t* part1, const uint8_t* part2);
// Puts the current CIS into page 0 of the BACKUP block, keeping the map
// pages; 0 when the map pages could not be read first or a write failed.
// The layout is chosen by the chip code read again from the controller:
// below 0x60 the 512-byte form, but for 0x32, whose 2 KB pages carry the
// whole map its 512-byte-form writer laid out (eight pages in a block of 64
// sectors or more, else four).
int WriteBackup(CFlashDrive& d);

// The controllers whose pagesPerBlock counts 512-byte sectors (chip codes
// below 0x60): the block is block x pagesPerBlock, the map is kept as 512-byte
// sectors from sector 4 (8 KB, or 16 KB when a block has 64 sectors or more).
// The loader takes the address from the CIS only.
int LoadBackupBlock512(CFlashDrive& d);
int CreateBackup512(CFlashDrive& d, const uint8_t* part1, const uint8_t* part2);
// Map sectors the 512-byte-form block keeps: 16 KB (32 sectors) when a block
// has 64 sectors or more, else 8 KB.
uint32_t BackupMapSectors512(uint32_t pagesPerBlock);
// WriteBackup's 512-byte form (chip codes below 0x60 but 0x32): the CIS as
// page 0, the 32 sectors after it (those the block has, by pagesPerBlock in
// sectors; 32 when it is 0) read one by one and written back one by one.
int WriteBackup512(CFlashDrive& d);

}  // namespace qel

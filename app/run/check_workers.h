#pragma once
// The two workers that only check a drive against the production settings:
// the check-only worker (check box "Check Device Setting") runs instead of
// production, the QC worker runs in the T2 pass after a T1 pass. Both talk
// to the drive through a plain CFlashDrive and the disk layer; a failure is
// one ShowDutResult with the worker's own code, a passing drive ends
// without one (the end of the run shows the pass).
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "app/run_state.h"

namespace qel::run {

// Thread entries; both return 0.
int CheckThreadProc(DutRecord* record);
int QcThreadProc(DutRecord* record);

// The QC worker's end: the slot's busy bit cleared and, for the last
// worker of the pass, the end of the pass, exactly as EndDutThread.
int EndQcThread(int slot);

// ---- the checks that need no device

// Sum of the flash sizes the check-only worker reads from 4-byte entries
// (device code in byte 3), at most 8, up to the 55 AA end mark.
uint32_t CheckOnlyFlashTotal(const uint8_t* table512);
// The PID the check-only worker expects: FLASH_OP mode 4 and a chip code
// above 0x30 take it from the flash total when the total names one, every
// other case the configured one.
uint16_t CheckOnlyExpectedPid(uint8_t mode, uint8_t chipCode, uint16_t configuredPid, const uint8_t* table512);

// The QC worker's flash total: 4-byte entries below chip code 0x60,
// 6-byte entries (device code in byte 2) from 0x60 on.
uint32_t QcFlashTotal(uint8_t chipCode, const uint8_t* table512);
// Product ID of a total in FLASH_OP mode 4 or 5; 0 when it names none.
uint16_t QcProductId(uint8_t mode, uint32_t total);

// An INQUIRY text field of `width` bytes holds exactly `name` (its
// trailing blanks and NULs aside), blank-padded to the width.
bool InquiryFieldIs(const uint8_t* field, size_t width, std::string_view name);
// The field begins with `name`, every byte of it: a blank-padded name
// compares its padding too.
bool InquiryFieldBegins(const uint8_t* field, size_t width, std::string_view name);

// The CIS page's identity block: "USBC" at 0x124, VID at 0x128 and PID
// at 0x12A, little-endian.
bool CisIdentityIs(const uint8_t* page2048, uint16_t vid, uint16_t pid);

// Check-only capacity checks (units of 200 sectors): 0, code 8 or code 13
// with the message.
uint8_t CheckOnlyCapacity(uint32_t capacity, int32_t high200, int32_t low200, int32_t clip200, std::string* message);
// QC capacity check: 0, or with the message 111 when a low bound is set and
// 112 when none is, on whichever side the capacity is out.
uint8_t QcCapacity(uint32_t capacity, int32_t high200, int32_t low200, std::string* message);

// The check-only FAT check over the device's sectors: LBA 0 and the first
// partition's boot sector both end in 55 AA. readSector reads one 512-byte
// sector, false on failure.
template <typename ReadSector>
bool BootSignaturesPresent(uint32_t capacity, ReadSector&& readSector);

// The 13-character USB serial of the QC rewrite: the local time as twelve
// digits (year modulo 100, month, day, hour, minute, second) and the slot
// as one hexadecimal digit, so that drives rewritten in the same second
// still differ.
std::string QcSerialText(const std::tm& localTime, int slot);
// The QC rewrite of a page that begins with "USBC": identity block,
// INQUIRY block (when a vendor or product name is set) and the string
// descriptors, from the settings.
void RewriteQcIdentity(uint8_t* page2048, const std::tm& localTime, int slot);

// ---------------------------------------------------------------------------
template <typename ReadSector>
bool BootSignaturesPresent(uint32_t capacity, ReadSector&& readSector) {
  uint8_t s[512];
  if (!readSector(0u, s) || s[510] != 0x55 || s[511] != 0xAA) return false;
  const uint32_t start = uint32_t(s[454]) | uint32_t(s[455]) << 8 | uint32_t(s[456]) << 16 | uint32_t(s[457]) << 24;
  if (capacity != 0 && start >= capacity) return false;
  if (!readSector(start, s)) return false;
  return s[510] == 0x55 && s[511] == 0xAA;
}

}  // namespace qel::run

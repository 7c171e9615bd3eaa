#pragma once
// Which drive class produces a drive: chosen by the controller's chip code,
// the flash bus mark of its flash-ID reply (bytes 48-49: 55 AA byte bus,
// AA 55 parallel bus) and, for the K480 family, a tag in the ISP file name.
// Every row of the table is here; a class this build does not have is a row
// without a factory, and the worker fails such a drive as an unsupported
// controller.
#include <cstdint>
#include <memory>
#include <string>

#include "drive/scsi_types.h"

class CVDDrive;

namespace qel::run {

// What the worker gives the drive object and what it reads back.
struct FormatJob {
  UdiskHandle handle = UDISK_NO_HANDLE;
  void* mainWindow = nullptr;
  int32_t statusItemId = -1;
  std::string* log = nullptr;
  const uint8_t* flashIds = nullptr;  // the worker's 512-byte reply (CK470Byte takes a copy)
  std::string settingIni;  // the setting INI the drive is produced with
};
struct FormatOutcome {
  int returned = 0;       // Format's own result
  uint8_t errorCode = 0;  // the class's code byte after Format
  int32_t badBlocks = 0;
  int32_t totalBlocks = 0;
  // K480 family: the cluster alignment value the class chose, and the first
  // data sector its low-level format gave the copy and LBA tests (0: none).
  int32_t alignValue = 32;
  uint32_t dataStart = 0;
};
// Constructs the class on the device, runs Format and reads the outcome;
// the object is gone when it returns.
using FormatRunner = void (*)(const FormatJob& job, FormatOutcome* out);

enum class BusMark : uint8_t { None, Byte, Parallel };
BusMark BusMarkOf(const uint8_t* flashIds512);

struct ChipClassChoice {
  enum Kind : uint8_t {
    Unsupported,  // code 255
    WrongBus,     // code 3
    Class,
  } kind = Unsupported;
  const char* className = nullptr;
  bool heap = false;
  bool k480 = false;        // a K480-family class (alignment values kept)
  bool alignFlag = false;   // the layout aligns: CK480Byte, CK480B_D3, CK480B_IM
  bool eraseOnlyCapable = false;  // K480 family and CK450Byte
  FormatRunner run = nullptr;  // null: the class is not part of this build
};

// chipCode from AsicInfo, flashIds the 512-byte reply (may be null for chip
// codes that need no mark), ispPath the [ISP] CODE path.
ChipClassChoice SelectChipClass(uint8_t chipCode, const uint8_t* flashIds512, const char* ispPath);

}  // namespace qel::run

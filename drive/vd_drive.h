#pragma once
// CVDDrive: the polymorphic drive base. Holds the vendor command methods
// every controller class uses and (in separate files) the partition builder.
#include <cstdint>
#include <functional>
#include <vector>

#include "drive/drive.h"
#include "drive/fat/fat_volume.h"
#include "drive/vendor_commands.h"

class IFatHost;

class CVDDrive : public CDrive {
 public:
  int32_t testEnabled = 0;     // [OEM] TEST, taken at the start of each Format
  int32_t testAllBlocks = 0;   // [OEM] TEST_ALLBLOCK, likewise
  uint8_t asicOptions = 0xFF;  // AsicInfo byte 1; 0xFF when the info read failed
  uint8_t partitionFlags = 0;
  int32_t partitionParam = 0x20;
  std::vector<DirectoryExtent> dirExtents;  // filled and verified by the partition builder
  // Working fields of the partition builder.
  int32_t partitionError = 0;
  int32_t publicAes = 0;
  int32_t secureAes = 0;
  uint8_t aesKey[32] = {};
  // Host file system for folder imports; null: the process's (SetFatImportHost).
  IFatHost* fatHost = nullptr;

  explicit CVDDrive(UdiskHandle handle);
  virtual ~CVDDrive();
  CVDDrive(const CVDDrive&) = delete;
  CVDDrive& operator=(const CVDDrive&) = delete;

  // Leaves override it with their production flow.
  virtual int Format();
  // Per mille of the current job.
  virtual int GetProgress();

  // Copies [OEM] TEST and TEST_ALLBLOCK and clears the result code: the
  // start of every Format.
  void BeginFormat();

  // ---- vendor commands: each returns 1 / 0 (the transport result) unless noted
  int GetDeviceInfo(void* buffer, uint32_t length);
  // Chip code from AsicInfo (0 when the device does not answer); sets asicOptions.
  uint8_t GetAsicCode();
  int SetAccessMode(uint8_t mode);
  int ResetController();
  int ReadSector(uint32_t sector, void* buffer1024, int flag);
  int WritePage2K(uint32_t sector, const void* buffer2560, int flag);
  int WriteSector(uint32_t sector, const void* buffer1024, int flag);
  int WriteCis(const void* page2048);
  // Family 0xB0 keeps no CIS here: the page is zeroed and CIS_NOT_READ returned.
  int ReadCis(void* page2048);
  int WriteRam(uint32_t address, const void* buffer512);
  int ReadRam(uint32_t address, void* buffer512);
  // Pre-fills 0xFF, reads, then applies the forced IDs of the setting.
  // beforeLimit (512 bytes, may be null): the table before [FLASH] ForceChip
  // made CEs absent (the forced IDs applied).
  int ReadFlashIdTable(void* buffer512, void* beforeLimit = nullptr);
  int ReadRom(uint8_t index, void* buffer512);
  // 1 when the drive is write protected.
  int IsWriteProtected();
  // n sectors (1..96, whole pages of 4 for page data), PageTransferSize(n) bytes.
  int ReadPages(uint32_t sector, uint32_t n, void* buffer, int flag);
  int ReadPage4K(uint32_t sector, void* buffer4608, int flag);
  int SetFlashMode(int on);
  int MarkBadBlock(uint32_t sector);
  int EraseBlockPair(uint32_t sectorA, uint32_t sectorB);
  int ReadPagePair(uint32_t sectorA, uint32_t sectorB, void* buffer4608, int flag);
  int WritePagePair(uint32_t sectorA, uint32_t sectorB, const void* buffer4608, int flag);
  int ReadExtendedFlashId(void* buffer512);
  int WritePasswordBlock(uint16_t blockNumber, const void* buffer512);
  // Refuses 0 (returns 0); the timing byte is clamped to 0..255.
  int SetTiming(double value);
  // id, up to 506 data bytes, XOR check byte; 512-byte packet out.
  int SendParamPacket(uint8_t id, const void* data, uint32_t length);

  // ---- logical units (drive/partition.cpp)
  // Splits the capacity into CD-ROM, public and secure areas, writes and
  // verifies a FAT image (or the ISO file) into each, records the layout in
  // the CIS page and, on the secure controllers, the password block. 1 / 0
  // with the reason in partitionError.
  int CreatePartition(uint32_t totalSectors, uint32_t cdromSectors, const char* password, const char* password2,
                      const char* hint, uint32_t secureSectors, uint32_t reserve, const char* publicFolder,
                      const char* secureFolder, const char* isoPath);
  // Two plain FAT units: Disk-1 = total - Disk-2, Disk-2 at its end.
  int SecureConfig(uint32_t totalSectors, uint32_t disk2Sectors);
  // FF 33 on chip codes 0x90-0x9F (others: 1 without a command).
  int SelectArea(int aesEnabled, int area);
  int VerifyDirectoryExtents(uint32_t startLba, const uint8_t* imageData);
  int VerifyDirectoryExtents(uint32_t startLba, const std::function<bool(uint64_t, uint32_t, uint8_t*)>& read);
  int ReadStatusByte(uint8_t* status);
  int WriteStatusByte(uint8_t status);
  int SetPartitionTotal(uint32_t sectors);
  int SetPartitionStart(uint32_t sector);

  // ---- LUN image I/O (drive/lun_io.cpp); positions and counts in 512-byte
  // sectors, whatever the unit's own sector size
  // Image bytes on demand: `count` sectors from image sector `first` into
  // `out`, so that an image need not be laid out flat to be written. False
  // when the bytes cannot be had (a host file behind them changed): the
  // write or verification stops there, without a command for them.
  using ImageReader = std::function<bool(uint64_t first, uint32_t count, uint8_t* out)>;
  static ImageReader FlatImageReader(const uint8_t* data);
  int Inquiry(void* buffer, uint32_t length);
  int WriteCdromSectors(uint32_t lba2048, uint32_t count, const uint8_t* data);
  int WriteCdromSectors(uint32_t lba2048, uint32_t count, const ImageReader& read);
  int WriteDiskSectors(uint32_t lba, uint32_t count, const uint8_t* data);
  int WriteDiskSectors(uint32_t lba, uint32_t count, const ImageReader& read);
  int WriteLunImage(uint32_t lba, uint32_t count, const uint8_t* data);
  int WriteLunImage(uint32_t lba, uint32_t count, const ImageReader& read);
  int VerifyLunImage(uint32_t lba, uint32_t count, const uint8_t* expected);
  int VerifyLunImage(uint32_t lba, uint32_t count, const ImageReader& read);
  // 0 on success, else a partition error code.
  int WriteFileToLun(uint32_t lba, const char* path);
  int VerifyLunWithFile(uint32_t lba, const char* path);
  int ReadSecureCis(uint8_t* page2048);
  int WriteSecureCis(const uint8_t* page2048);

  // ---- passwords (drive/password_commands.cpp)
  void ScramblePassword(uint8_t* field20);
  static void ScramblePasswordForKey(uint8_t* field20);
  int SetPasswordTip(const char* hint);
  int SetPasswordTip2(const char* const hints[4]);

  // Timing byte SetTiming sends for a value; -1 for 0 or a non-finite value.
  static int TimingByte(double value);
  // The 512-byte packet SendParamPacket sends; 0 when length is too long.
  static int BuildParamPacket(uint8_t id, const void* data, uint32_t length, uint8_t* packet512);
};

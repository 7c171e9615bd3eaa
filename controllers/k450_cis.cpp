// CK450Byte: the CIS pages of the CIS block, the split into logical units
// and the cluster alignment the boot page records.
#include <algorithm>
#include <cstring>
#include <string>

#include "controllers/k450_byte.h"
#include "controllers/k450_pages.h"
#include "controllers/k480_serial.h"
#include "drive/fat/fat_image.h"
#include "drive/fat_settings.h"

// The split is computed from maxLba, so maxLba must hold its final value before this is called.
K480LunSizes CK450Byte::ComputeLunSizes() {
  const K480LunSizes s = SplitLunSizes(maxLba);
  Log("\tLun0(%ld), Lun1(%ld), Public=%ld, Secure=%ld, CDROM=%ld\r\n", s.lun0, s.lun1, s.publicArea, s.secureArea,
      s.cdrom);
  return s;
}

// A nonzero ID12 sets the alignment directly, as its remainder modulo S. Otherwise a FAT image of
// the expected user area is built just to learn where its root directory starts and how large a
// cluster is. With no volume both stay 0 and the formula still runs.
uint8_t CK450Byte::GetClusterAlignment(uint32_t lba) {
  const int32_t S = std::max<int32_t>(pageSizeCode * 2, 1);
  uint32_t root = 0, spc = 0;
  int32_t alignment = 0;
  if (options.ID12) {
    alignment = int32_t(int16_t(options.ID12)) % S;
    Log("\tUser define Cluster Alignment=%d\r\n", alignment);
  } else {
    const int64_t available = int64_t(lba) - 128;
    int64_t secure = int64_t(settings.SecureSizeMB) * 2048;
    // With only a public size set, the secure area is what that size leaves over; a megabyte
    // counts as 2048 sectors.
    if (!secure && settings.PublicSizeMB) secure = available - int64_t(settings.PublicSizeMB) * 2048;
    int64_t user = available - int64_t(settings.CdromSectors) - secure;
    if (user < 0 || secure < 0) user = std::max<int64_t>(user, 0);
    FatImageArgs args;
    args.totalSectors = uint32_t(std::min<int64_t>(user, UINT32_MAX));
    args.label.assign(settings.DOS_Volume, strnlen(settings.DOS_Volume, sizeof settings.DOS_Volume));
    const bool fat32 = settings.FAT32 == 1;
    args.fatType = fat32 ? FAT_TYPE_32 : FAT_TYPE_AUTO;
    args.userClusterSize = uint32_t(S);
    {
      CFatImage image(args, qel::FatOptionsFromSettings());
      if (CFatVolume* v = image.Volume()) {
        root = v->RootStart();
        spc = v->SectorsPerCluster();
      }
    }
    // The result is the distance to the next multiple of S. With S=16, root=100 and spc=8, 108 %
    // 16 is 12, so the alignment is 4. A remainder of 0 gives S, not 0.
    if (lba > 0x3FFFFF || fat32) alignment = S - int32_t((root + spc) % uint32_t(S));
    else alignment = S - int32_t((root + 32) % uint32_t(S));
  }
  Log("\tRootSector=0x%lX,Sec/Cluster=%d, SuperPage=%d ---> Alignment=%d\r\n", root, spc, S, alignment);
  return uint8_t(alignment);
}

int CK450Byte::CreateCis() {
  qel::k450::CisIdentity id;
  id.vid = settings.VID;
  id.pid = settings.PID;
  id.stringDescriptors = settings.STRING_DESC_ENABLE != 0;
  id.maxRetry = uint8_t(settings.SetMaxRetryCount);
  id.maxLba = maxLba;
  id.ledPeriod = settings.LED_Period;
  id.ledDuty = settings.LED_DutyCycle;
  // backupBlock holds a CE-page address and must be settled by now, because CheckBoot later
  // follows the address stored here to reload the good-block map. It reads 0 as no stored map.
  id.backupAddress = backupBlock < 0 ? 0 : uint32_t(backupBlock);
  id.errorMsgAddress = id.backupAddress + pageTable[qel::k450::ERROR_MSG_ENTRY];
  id.vendor.assign(settings.VENDOR_NAME, strnlen(settings.VENDOR_NAME, 8));
  id.product.assign(settings.PRODUCT_NAME, strnlen(settings.PRODUCT_NAME, 16));

  uint8_t page[qel::k450::PAGE_BUFFER];
  // Only the spare is renewed here; the caller must fill the data part before each call, since all
  // four pages share one buffer.
  auto write = [&](uint32_t k) {
    std::memset(page, 0xFF, qel::k450::SPARE);
    qel::k450::FillSpare(page, 0x0FC0, 0);
    return WriteSystemPage(cisBlock, pageTable[k], page, nullptr);
  };
  qel::k450::BuildCisPage0(page + qel::k450::SPARE, id);
  if (!write(0)) {
    Log("### Error: Write CIS page 0 fail !\r\n");
    return 0;
  }
  const int slot = DrivesSlot();
  // The serial is taken after page 0 is written, so a failure there returns before one is drawn.
  id.serial = qel::k480::TakeSerialText(slot < 0 ? 0 : slot, deviceHandle, true);
  Log("\tSN=%s\r\n", id.serial);
  qel::k450::BuildCisPage1(page + qel::k450::SPARE, id);
  if (!write(1)) {
    Log("### Error: Write CIS page %d fail !\r\n", 1);
    return 0;
  }
  std::memset(page + qel::k450::SPARE, 0, qel::k450::PAGE_DATA);
  std::memcpy(page + qel::k450::SPARE, "USBC", 4);
  if (!write(2)) {
    Log("### Error: Write CIS page 3 fail !\r\n");
    return 0;
  }
  std::memset(page + qel::k450::SPARE, 0, qel::k450::PAGE_DATA);
  if (!write(3)) {
    Log("### Error: Write CIS page %d fail !\r\n", 3);
    return 0;
  }
  return 1;
}

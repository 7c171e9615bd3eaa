#include "controllers/k480_cis.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "settings/mp_settings.h"
#include "settings/preformat_options.h"
#include "controllers/k480_byte.h"
#include "controllers/k480_serial.h"
#include "settings/byte_order.h"
#include "drive/fat/fat_image.h"
#include "drive/fat_settings.h"
#include "drive/serial_number.h"

namespace qel::k480 {

void PutSerialDescriptor(uint8_t* page, const char* text) {
  uint8_t* d = page + CIS_SERIAL_DESCRIPTOR;
  std::memset(d, 0, CIS_SERIAL_DESCRIPTOR_SIZE);
  const size_t chars = std::min<size_t>(std::strlen(text), kSerialDescriptorMaxChars);
  d[0] = uint8_t(2 + 2 * chars);
  d[1] = 3;
  for (size_t i = 0; i < chars; ++i) {
    d[2 + 2 * i] = uint8_t(text[i]);
    d[3 + 2 * i] = 0;
  }
}

}  // namespace qel::k480

namespace {

constexpr uint32_t kInquiryLun0 = 89, kInquiryLun1 = 125, kInquirySize = 36;
constexpr uint32_t kLanguage = 161, kManufacturer = 165, kProduct = 183;

void PutInquiry(uint8_t* q, bool removable) {
  std::memset(q, 0, kInquirySize);
  q[1] = removable ? 0x80 : 0;
  q[2] = 2;
  q[3] = 2;
  q[4] = 31;
  std::memcpy(q + 8, "GENERIC ", 8);
  std::memcpy(q + 16, "USB MASS STORAGE", 16);
  std::memcpy(q + 32, "1.00", 4);
  const MpSettings& mp = g_mpSettings;
  std::memcpy(q + 8, mp.VENDOR_NAME, 8);
  std::memcpy(q + 16, mp.PRODUCT_NAME, 16);
}

// A string descriptor of `chars` characters of `text` (UTF-16LE of ASCII).
void PutString(uint8_t* d, const char* text, size_t chars) {
  d[0] = uint8_t(2 + 2 * chars);
  d[1] = 3;
  for (size_t i = 0; i < chars; ++i) {
    d[2 + 2 * i] = uint8_t(text[i]);
    d[3 + 2 * i] = 0;
  }
}

size_t TrimmedLength(const char* text, size_t n) {
  while (n && (text[n - 1] == ' ' || text[n - 1] == 0)) --n;
  return n;
}

}  // namespace

void CK480Byte::CreateCis(uint8_t* page) {
  const MpSettings& mp = g_mpSettings;
  std::memset(page, 0xFF, K480_PAGE_DATA);
  qel::PutBE16(page + 0, mp.PID ? mp.PID : 5);
  qel::PutBE16(page + 2, mp.VID ? mp.VID : 0x1E3D);
  page[4] = mp.LED_Period;
  page[5] = mp.LED_DutyCycle;
  if ((totalSectors & 0xFFFF) == 0 && totalSectors) --totalSectors;
  for (int k = 0; k < 4; ++k) qel::PutBE32(page + 6 + 4 * k, totalSectors);
  qel::PutBE32(page + 22, 0);
  K480LunSizes l = ComputeLunSizes();
  Log("\tPublic,Secure,CDROM = %d,%d,%d\r\n", l.publicArea, l.secureArea, l.cdrom);
  if (l.cdrom && CdromInLun0()) {
    l.lun0 = totalSectors;
    if (l.secureArea) l.secureArea = totalSectors - l.publicArea;
    else l.publicArea = totalSectors;
    l.lun1 = 0;
  }
  qel::PutBE32(page + 26, l.publicArea);
  qel::PutBE32(page + 30, l.secureArea ? l.publicArea : 0);
  qel::PutBE32(page + 34, l.secureArea);
  qel::PutBE32(page + 38, l.lun0);
  qel::PutBE32(page + 42, l.lun1);
  std::memset(page + 46, 0, 8);
  page[77] = 3;
  page[79] = 0xFF;
  page[80] = 0;
  PutInquiry(page + kInquiryLun0, mp.ID41 != 1);
  if (l.cdrom) PutInquiry(page + kInquiryLun1, true);
  const uint8_t language[4] = {0x04, 0x03, 0x09, 0x04};
  std::memcpy(page + kLanguage, language, 4);
  PutString(page + kManufacturer, mp.VENDOR_NAME, 8);
  PutString(page + kProduct, mp.PRODUCT_NAME, 16);
  if (mp.VID == 0x0951) {
    const size_t v = TrimmedLength(mp.VENDOR_NAME, 8), p = TrimmedLength(mp.PRODUCT_NAME, 16);
    page[kManufacturer] = uint8_t(2 + 2 * v);
    page[kProduct] = uint8_t(2 + 2 * p);
  }
  page[244] = uint8_t(mp.SetMaxRetryCount);
  uint8_t password[20] = {};
  std::memcpy(password, mp.SecurePassword, std::min(sizeof password, sizeof mp.SecurePassword));
  uint8_t first[20], second[20];
  std::memcpy(first, password, 20);
  std::memcpy(second, password, 20);
  ScramblePassword(first);
  ScramblePassword(second);
  std::memcpy(page + 256, first, 20);
  std::memcpy(page + 304, second, 20);
  std::memcpy(page + 352, mp.SecurePasswordHint, 32);
  std::memcpy(page + 400, mp.UserPasswords[1].Hint, 32);
  const std::string serial = qel::k480::TakeSerialText(DrivesSlot() < 0 ? 0 : DrivesSlot(), deviceHandle, SerialByDeviceName());
  qel::k480::PutSerialDescriptor(page, serial.c_str());
  Log("\tSN=%s\r\n", serial);
  FinishCis(page);
}

uint8_t CK480Byte::GetClusterAlignment(uint32_t total) {
  const MpSettings& mp = g_mpSettings;
  const uint32_t s = superPageSectors > 0 ? uint32_t(superPageSectors) : 32;
  uint32_t root = 0, spc = 0, alignment = 0;
  if (g_preformatOptions.ID12) {
    alignment = g_preformatOptions.ID12 % s;
    Log("\tUser define Cluster Alignment=%d\r\n", alignment);
  } else {
    const int64_t available = int64_t(total) - 128;
    int64_t secure = int64_t(mp.SecureSizeMB) * 2048;
    if (!secure && mp.PublicSizeMB) secure = available - int64_t(mp.PublicSizeMB) * 2048;
    int64_t volume = available - int64_t(mp.CdromSectors) - secure;
    if (volume < 0) volume = 0;
    FatImageArgs args;
    args.totalSectors = uint32_t(volume);
    args.label.assign(mp.DOS_Volume, strnlen(mp.DOS_Volume, sizeof mp.DOS_Volume));
    args.fatType = mp.FAT32 == 1 ? FAT_TYPE_32 : FAT_TYPE_AUTO;
    args.userClusterSize = s;
    {
      CFatImage image(args, qel::FatOptionsFromSettings());
      if (CFatVolume* v = image.Volume()) {
        root = v->RootStart();
        spc = v->SectorsPerCluster();
      }
    }
    uint32_t r = root;
    if (total < 4194304u && mp.FAT32 != 1) r += 32;
    alignment = s - ((r + spc) % s);
    // The copy and LBA tests start at the first data sector as the
    // alignment counts it (the +32 included).
    if (turboMode) copyTestStartLba = r + spc;
  }
  Log("\tRootSector=0x%lX,Sec/Cluster=%d, SuperPage=%d ---> Alignment=%d\r\n", root, spc, s, alignment);
  return uint8_t(alignment);
}

// The logical-unit builder: FAT images and the ISO file into the public,
// secure and CD-ROM areas, the layout into the CIS page, the passwords into
// the secure controllers.
#include "drive/partition.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "settings/mp_settings.h"
#include "settings/byte_order.h"
#include "drive/crypto_random.h"
#include "drive/fat/fat_image.h"
#include "drive/fat_settings.h"
#include "drive/password.h"
#include "drive/vd_drive.h"

namespace {

// Lays out a drive as one or two logical units, fills them and records the layout. CreatePartition
// plans the areas, checks that they and the ISO file fit, then selects, writes and verifies each
// area; SecureConfig does the same for two plain disks. AreaWriter builds one FAT image and
// streams it through the drive's image calls. The CIS page is read before the areas are built and
// written back after them, so an area that fails leaves the stored page as it was. Failures are
// mostly told by a 0 result with the reason in partitionError.
bool IsSecureChip(uint8_t chip) { return chip >= 0x90 && chip <= 0x9F; }
// Tests the high nibble, so 0xB0-0xBF and 0xC0-0xCF match. CreatePartition also uses it to leave
// out the CIS page.
bool SkipsPartitionCommands(uint8_t chip) { return (chip & 0xF0) == 0xB0 || (chip & 0xF0) == 0xC0; }

// Stops at the field's size, so a settings field filled to its last byte without a terminator is
// still read correctly.
std::string Text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }
std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

// One FAT area: a fresh image of `sectors` with `label`, the folder's tree
// when one is named, written at `lba` and read back. The plain units of two
// disks are read back whole; the other areas as ID49 says (the system area,
// then each directory cluster on its own).
class AreaWriter {
 public:
  // Holds a reference to the drive, whose partitionError and dirExtents it sets, so the writer
  // must not outlive it.
  AreaWriter(CVDDrive& d, uint32_t fatType) : d_(d), fatType_(fatType) {}

  // Runs build, import, write and verify in that order; false comes back with partitionError set.
  // noAlign goes on to the image, and verifyWholeImage extends the read-back from the used part to
  // the full image.
  bool Build(uint32_t lba, uint32_t sectors, const std::string& label, const std::string& folder, bool noAlign,
             bool verifyWholeImage) {
    // A whole read-back already covers the directories, so the separate check is dropped then,
    // whatever ID49 holds.
    const bool checkDirectories = g_mpSettings.ID49 != 0 && !verifyWholeImage;
    FatImageArgs a;
    a.totalSectors = sectors;
    a.label = label;
    a.fatType = fatType_;
    a.withMbr = true;
    a.active = false;
    a.fat32TagRule = d_.partitionFlags != 0;
    a.userClusterSize = uint32_t(d_.partitionParam);
    a.noAlign = noAlign;
    a.verifySystemAreaOnly = checkDirectories;
    CFatImage image(a, qel::FatOptionsFromSettings());
    if (!image.IsValid()) {
      // Too small an area for a volume (or a cluster size no FAT can hold).
      d_.Log("\t### Err: no FAT volume fits %ld sectors\r\n", sectors);
      return Fail(PARTITION_ERR_SIZE);
    }
    if (!folder.empty()) {
      // A host set on the drive takes precedence over the default import host.
      IFatHost& host = d_.fatHost ? *d_.fatHost : qel::FatImportHost();
      if (!image.ImportFolder(folder, host)) return Fail(PARTITION_ERR_OPEN);
    }
    // Taken after the import, because the copied tree decides where directories lie.
    // VerifyDirectoryExtents works from this list, so it has to be stored before the verify step.
    if (checkDirectories) d_.dirExtents = image.Volume()->Extents();
    const uint64_t size = image.GetImageSize();
    const uint64_t used = verifyWholeImage ? size : image.GetUsedSize();
    // Refused before the first write, since a larger image would run over whatever follows this
    // area.
    if (size / 512 > sectors) return Fail(PARTITION_ERR_WRITE);
    // The image goes out sector run by sector run from its store: no flat
    // copy of it is ever made.
    const CVDDrive::ImageReader read = [&image](uint64_t first, uint32_t count, uint8_t* out) {
      return image.ReadImageSectors(first, count, out);
    };
    // The copied files are read from the host as they go out: one that
    // changed since the import fails the drive as a failed copy, whichever
    // step met it.
    const bool written = d_.WriteLunImage(lba, uint32_t(size / 512), read) && image.EndHostReads();
    // A failed file named by the image means the host side broke the copy; with no name the
    // drive's write is blamed.
    if (!written) return image.FailedFile().empty() ? Fail(PARTITION_ERR_WRITE) : CopyFailed(image);
    // Uses the same reader as the write, so the expected data is produced again and not kept in
    // memory.
    bool verified = d_.VerifyLunImage(lba, uint32_t(used / 512), read);
    if (verified && checkDirectories) verified = d_.VerifyDirectoryExtents(lba, read);
    // EndHostReads stands first so that it runs even when the comparison failed; the other way
    // round, && would skip it.
    verified = image.EndHostReads() && verified;
    if (!verified) return image.FailedFile().empty() ? Fail(PARTITION_ERR_VERIFY) : CopyFailed(image);
    return true;
  }

 private:
  bool CopyFailed(const CFatImage& image) {
    if (image.FailedFileFault() == CFatImage::FileFault::Unreadable)
      d_.Log("\t### Err: %s cannot be read.\r\n", image.FailedFile().c_str());
    else
      d_.Log("\t### Err: %s changed since it was copied.\r\n", image.FailedFile().c_str());
    return Fail(PARTITION_ERR_OPEN);
  }
  // Returns false so that a caller can record the code and leave in one statement.
  bool Fail(int32_t code) {
    d_.partitionError = code;
    return false;
  }
  CVDDrive& d_;
  uint32_t fatType_;
};

// Only a FAT32 setting of exactly 1 forces the type; other values leave the choice to the image
// builder.
uint32_t ChooseFatTypeSetting(CVDDrive& d) {
  if (g_mpSettings.FAT32 == 1) {
    d.Log("\tForce FAT32 format\r\n");
    return FAT_TYPE_32;
  }
  return FAT_TYPE_AUTO;
}

// The ISO file is opened as its write will open it, and its size taken from
// the open file; a file that does not open, or is no plain file, has none.
bool IsoFileSize(const std::string& path, uint64_t* bytes) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
#ifdef _WIN32
  struct _stati64 st;
  const bool sized = _fstati64(_fileno(f), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
#else
  struct stat st;
  const bool sized = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
#endif
  std::fclose(f);
  // Folders and devices are turned away here, as is a negative size, which the unsigned conversion
  // would make huge.
  if (!sized || st.st_size < 0) return false;
  *bytes = uint64_t(st.st_size);
  return true;
}

// Reads, clears bit 1 and writes back, so the other bits survive: 0x07 becomes 0x05. If the read
// fails nothing is written, because the other bits would be unknown.
void ClearWriteProtectBit(CVDDrive& d) {
  uint8_t status = 0;
  if (d.ReadStatusByte(&status)) d.WriteStatusByte(uint8_t(status & ~0x02));
}

// Clearing matters as much as setting: the page was read from the drive and may still carry a
// marker from an earlier layout.
void PutMarker(uint8_t* at, bool set) {
  if (set) std::memcpy(at, "USBC", 4);
  else std::memset(at, 0, 4);
}

}  // namespace

int CVDDrive::ReadStatusByte(uint8_t* status) {
  if (!status) return 0;
  CommandBlock c = CommandBlock::Vendor(VC_GET_STATUS);
  c[2] = 0x01;
  return SendCommand(c, status, 1, DATA_IN);
}

// Chips below 0x30 take the status through opcode 0xFE, later ones through the vendor command;
// both have it in byte 2.
int CVDDrive::WriteStatusByte(uint8_t status) {
  CommandBlock c;
  if (asicCode < 0x30) {
    c = CommandBlock::Op(0xFE);
    c[1] = 0x00;
  } else {
    c = CommandBlock::Vendor(VC_SET_STATUS);
  }
  c[2] = status;
  return SendCommand(c, nullptr, 0, DATA_NONE);
}

// The sector count goes little-endian into command bytes 2-5. Families B0 and C0 are sent nothing
// and report success.
int CVDDrive::SetPartitionTotal(uint32_t sectors) {
  if (SkipsPartitionCommands(asicCode)) return 1;
  CommandBlock c = CommandBlock::Vendor(VC_PARTITION_TOTAL);
  qel::PutLE32(&c[2], sectors);
  return SendCommand(c, nullptr, 0, DATA_NONE);
}

int CVDDrive::SetPartitionStart(uint32_t sector) {
  if (SkipsPartitionCommands(asicCode)) return 1;
  CommandBlock c = CommandBlock::Vendor(VC_PARTITION_START);
  qel::PutLE32(&c[2], sector);
  return SendCommand(c, nullptr, 0, DATA_NONE);
}

// Does nothing, successfully, on chips outside 0x90-0x9F. Area 0 takes the public key length and
// other areas the secure one. Chips 0x92 and 0x93 also receive aesKey as data, so CreatePartition
// has to fill it before the first call.
int CVDDrive::SelectArea(int aesEnabled, int area) {
  if (!IsSecureChip(asicCode)) return 1;
  CommandBlock c = CommandBlock::Vendor(VC_SELECT_AREA);
  c[2] = aesEnabled != 0 ? 1 : 0;
  c[3] = uint8_t(area);
  c[4] = AesKeyLengthCode(area == 0 ? g_mpSettings.PublicAESKey : g_mpSettings.SecureAESKey);
  if (asicCode == 0x92 || asicCode == 0x93) return SendCommand(c, aesKey, sizeof aesKey, DATA_OUT);
  return SendCommand(c, nullptr, 0, DATA_NONE);
}

// Without image data there is nothing to compare against, so this succeeds only when no extents
// are listed.
int CVDDrive::VerifyDirectoryExtents(uint32_t startLba, const uint8_t* imageData) {
  if (!imageData) {
    Log("\t--- Check %d culsters of directory.\r\n", dirExtents.size());
    return dirExtents.empty() ? 1 : 0;
  }
  return VerifyDirectoryExtents(startLba, FlatImageReader(imageData));
}

int CVDDrive::VerifyDirectoryExtents(uint32_t startLba, const ImageReader& read) {
  Log("\t--- Check %d culsters of directory.\r\n", dirExtents.size());
  for (const DirectoryExtent& e : dirExtents) {
    // Shifts the reader to the extent: for firstSector 100, request 0 reads image sector 100,
    // matching the unit at startLba + 100. It holds references, so it is good only within this
    // pass of the loop.
    const ImageReader within = [&read, &e](uint64_t first, uint32_t count, uint8_t* out) {
      return read(e.firstSector + first, count, out);
    };
    if (!VerifyLunImage(startLba + e.firstSector, e.sectorCount, within)) return 0;
  }
  return 1;
}

// Returns 1 when all steps went through. The order matters: key and chip parameters first, then
// the plan and size checks that can still refuse without touching an area, then the areas, and the
// records describing them last.
int CVDDrive::CreatePartition(uint32_t total, uint32_t cdromSectors, const char* password, const char* /*password2*/,
                              const char* hint, uint32_t secureSectors, uint32_t reserve, const char* publicFolder,
                              const char* secureFolder, const char* isoPath) {
  const MpSettings& mp = g_mpSettings;
  ShowStatus("Create Partition");
  if (asicCode < 0x61) {
    partitionError = PARTITION_ERR_CHIP;
    return 0;
  }
  // Each drive gets its own key from the system's cryptographic source.
  if (asicCode == 0x92 || asicCode == 0x93) {
    if (!qel::CryptoRandomBytes(aesKey, sizeof aesKey)) {
      Log("\t### Err: no random source for the AES key\r\n");
      partitionError = PARTITION_ERR_WRITE;
      return 0;
    }
  }
  // This chip must have its timing, AES key and scrambled password before any area is selected.
  // The || chain stops at the first one it does not accept.
  if (asicCode == 0x93) {
    auto field = PasswordField(password);
    ScramblePassword(field.data());
    // A baud rate of 0 gives no timing at all: refused, not sent.
    if (mp.Uart_BaudRate == 0 || !SetTiming(mp.Uart_BaudRate) || !SendParamPacket(9, aesKey, sizeof aesKey) ||
        !SendParamPacket(5, field.data(), uint32_t(field.size()))) {
      Log("\t### Err: secure parameters not accepted\r\n");
      partitionError = PARTITION_ERR_WRITE;
      return 0;
    }
  }
  // Public-area AES is possible on 0x90 and 0x94 only; 0x92 and 0x93 can have it on the secure
  // area alone. Other chips get 0 for both, whatever the settings say.
  const bool aesChip = asicCode == 0x90 || asicCode == 0x94;
  publicAes = aesChip ? mp.PublicAESEnable : 0;
  secureAes = (aesChip || asicCode == 0x92 || asicCode == 0x93) ? mp.SecureAESEnable : 0;
  if (publicAes) Log("\t### Public Area AES enable ###\r\n");
  if (secureAes) Log("\t### Secure Area AES enable ###\r\n");

  // Read, changed and written back as a whole, so bytes not set below keep the drive's values. For
  // families B0 and C0 it stays zero and is not sent.
  std::vector<uint8_t> cis(CIS_PAGE_SIZE, 0);
  const bool familyB0C0 = SkipsPartitionCommands(asicCode);
  if (!familyB0C0) {
    ClearWriteProtectBit(*this);
    if (!ReadSecureCis(cis.data())) return 0;
  }

  const PartitionPlan plan = PlanPartition(asicCode, total, cdromSectors, secureSectors, reserve);
  if (plan.adjusted) Log("\tSecure Area Adjust(Public=%ld, Secure=%ld)\r\n", plan.publicSize, plan.secure);
  if (plan.error) {
    partitionError = plan.error;
    Log("\t### Err: areas do not fit (total %ld, CD-ROM %ld, secure %ld)\r\n", total, cdromSectors, secureSectors);
    return 0;
  }

  const std::string iso = Text(isoPath);
  const bool withIso = !iso.empty();
  // The B0 family carries the CD-ROM on unit 1, the others on unit 0.
  const uint32_t cdromLun = plan.familyB0 ? plan.lun1 : plan.lun0;
  if (withIso) {
    uint64_t bytes = 0;
    if (!IsoFileSize(iso, &bytes)) {
      partitionError = PARTITION_ERR_OPEN;
      return 0;
    }
    // Rounded up to whole sectors: an ISO of 1,000,000 bytes needs 1954. Checked here so that a
    // file too large is refused before any area is written.
    if (uint64_t(cdromLun) < (bytes + 511) / 512) {
      partitionError = PARTITION_ERR_SIZE;
      return 0;
    }
  }
  Log("\tCreate SECURE(CDROM=%d,Public=%ld MB,Secure=%ld MB)\r\n", withIso ? 1 : 0, plan.publicSize / 2048,
      plan.secure / 2048);

  SetPartitionTotal(total);
  if (!SetPartitionStart(0)) return 0;
  AreaWriter area(*this, ChooseFatTypeSetting(*this));
  const std::string publicLabel = Text(mp.DOS_Volume, sizeof mp.DOS_Volume);
  const std::string secureLabel = Text(mp.SecureDosVolume, sizeof mp.SecureDosVolume);
  const std::string pubFolder = Text(publicFolder), secFolder = Text(secureFolder);
  // Writes the public area, if it has a size, and then the secure one. SelectArea comes before
  // each build so that the area and its AES state are in force when the data goes out.
  auto buildSecurePair = [&](int lun) {
    if (plan.publicSize > 0) {
      ShowStatus(lun == 0 ? "Build Lun(0) PUBLIC" : "Build Lun(1) PUBLIC");
      SelectArea(publicAes, 0);
      if (!area.Build(plan.publicLba, plan.publicSize, publicLabel, pubFolder, false, false)) return false;
    }
    ShowStatus(lun == 0 ? "Build Lun(0) SECURE" : "Build Lun(1) SECURE");
    SelectArea(secureAes, 1);
    return area.Build(plan.secureLba, plan.secure, secureLabel, secFolder, true, false);
  };
  // A CD-ROM area is written with AES off. The file calls return 0 for success, so verifying
  // follows only r == 0, and their code becomes partitionError.
  auto buildCdrom = [&](int lun, uint32_t lba) {
    SelectArea(0, 0);
    ShowStatus(lun == 0 ? "Build Lun(0) CD-ROM" : "Build Lun(1) CD-ROM");
    int r = WriteFileToLun(lba, iso.c_str());
    if (r == 0) r = VerifyLunWithFile(lba, iso.c_str());
    if (r != 0) partitionError = r;
    return r == 0;
  };

  ShowStatus("Build Lun(0)");
  // Unit 0 gets the secure pair if the plan puts it there, else the CD-ROM outside the B0 family,
  // else one public volume.
  if (plan.secure > 0 && !plan.secureOnLun1) {
    if (!buildSecurePair(0)) return 0;
  } else if (withIso && !plan.familyB0) {
    if (!buildCdrom(0, plan.cdromLba)) return 0;
  } else {
    SelectArea(0, 0);
    ShowStatus("Build Lun(0) PUBLIC");
    SelectArea(publicAes, 0);
    if (!area.Build(0, plan.lun0, publicLabel, pubFolder, false, false)) return 0;
  }

  ShowStatus("Build Lun(1)");
  // A zero size means there is no second unit. Otherwise the choice mirrors unit 0, with the
  // CD-ROM here for the B0 family only.
  if (plan.lun1 > 0) {
    if (plan.secure > 0 && plan.secureOnLun1) {
      if (!buildSecurePair(1)) return 0;
    } else if (withIso && plan.familyB0) {
      if (!buildCdrom(1, plan.cdromLba)) return 0;
    } else {
      ShowStatus("Build Lun(1) PUBLIC");
      SelectArea(publicAes, 0);
      // The second volume starts where unit 0 ends.
      if (!area.Build(plan.lun0, plan.lun1, publicLabel, pubFolder, false, false)) return 0;
    }
  }

  if (plan.familyB0) {
    // Looks at the second character only when the first exists, so an empty version string matches
    // nothing.
    const char version = mp.IspVersion[0] ? mp.IspVersion[1] : '\0';
    // Chips from 0xB4 up rewrite the boot configuration; 0xB2 and 0xB3 do so when the second
    // version character is A, and SN_Format 5 asks for it on the whole family.
    const bool rewrite = asicCode >= 0xB4 || ((asicCode == 0xB2 || asicCode == 0xB3) && version == 'A') ||
                         mp.SN_Format == 5;
    if (rewrite) {
      BootConfigFigures f;
      f.lun0PlusReserve = plan.lun0 + reserve;
      f.lun1 = plan.lun1;
      // Counts the reserve as public space: a unit 0 of 1000 sectors, a reserve of 24 and a secure
      // area of 200 give 824.
      f.publicSize = plan.lun0 + reserve - plan.secure;
      f.secure = plan.secure;
      f.cdrom = withIso;
      BootConfigUpdater update = GetBootConfigUpdater();
      // With no updater registered the layout could not be recorded, so that counts as a write
      // failure too.
      if (!update || !update(deviceHandle, f)) {
        partitionError = PARTITION_ERR_WRITE;
        return 0;
      }
    }
  }
  if (familyB0C0) return 1;

  ShowStatus("Update Secure CIS");
  uint8_t* p = cis.data();
  const bool secure = plan.secure > 0;
  PutMarker(p + CIS_SECURE_MARKER, secure);
  // The secure area's position equals the public size; a flag bit in the same word tells that it
  // lies on unit 1. Without a secure area the word is 0.
  qel::PutLE32(p + CIS_SECURE_POSITION, secure ? plan.publicSize | (plan.secureOnLun1 ? CIS_SECURE_ON_LUN1 : 0) : 0);
  p[CIS_STRING_DESC] = mp.STRING_DESC_ENABLE ? 0x55 : 0;
  PutMarker(p + CIS_LUN1_MARKER, plan.lun1 > 0);
  qel::PutLE32(p + CIS_LUN0_SIZE, plan.lun1 > 0 ? plan.lun0 : 0);
  p[CIS_ONE] = 1;
  // Multiplying by 17 repeats the value in both nibbles: 9 becomes 0x99, the figure SecureConfig
  // stores directly. Only 0 to 15 fit the byte.
  p[CIS_RETRY_COUNT] = uint8_t(mp.SetMaxRetryCount * 17);
  qel::PutLE32(p + CIS_USABLE, plan.usable);
  p[CIS_CDROM_FLAG] = withIso ? 200 : 0;
  p[CIS_ISO_FLAG] = withIso ? 5 : 0;
  p[CIS_FLAG_517] = 0x80;
  const std::string hintText = Text(hint);
  // Secure chips get the hint through the password block further down, not through this page.
  if (!hintText.empty() && !IsSecureChip(asicCode)) {
    std::memcpy(p + CIS_HINT_MARKER, "HINT", 4);
    EncodeCisHint(hintText, p + CIS_HINT);
  }
  std::memcpy(p + CIS_SECURITY_MARKER, "USBC", 4);
  uint8_t flags = 0;
  if (secure) {
    const bool hasPassword = password && password[0];
    // A secure area with a password but no public part gets both bits; one with a public part and
    // no password gets 0.
    flags = uint8_t((hasPassword ? CIS_SECURITY_PASSWORD : 0) | (plan.publicSize == 0 ? CIS_SECURITY_NO_PUBLIC : 0));
  }
  // Only the unit holding the secure area carries the flags. The other byte is set to 0, which
  // also removes what an earlier layout left there.
  p[CIS_LUN0_SECURITY] = secure && !plan.secureOnLun1 ? flags : 0;
  p[CIS_LUN1_SECURITY] = secure && plan.secureOnLun1 ? flags : 0;
  if (password && password[0] && !IsSecureChip(asicCode)) {
    auto field = PasswordField(password);
    ScramblePassword(field.data());
    std::memcpy(p + CIS_PASSWORD, field.data(), field.size());
  }
  // Sent only now, when the areas it describes have been written and verified. For chips outside
  // 0x90-0x9F it is the last step.
  if (!WriteSecureCis(p)) return 0;
  if (!IsSecureChip(asicCode)) return 1;

  // The password block of the secure controllers.
  PasswordBlockInputs in;
  in.chipCode = asicCode;
  // The CD-ROM mode takes the place of the security flags on unit 0.
  in.lun0Mode = withIso ? 2 : p[CIS_LUN0_SECURITY];
  in.lun1Mode = p[CIS_LUN1_SECURITY];
  in.securePosition = qel::GetLE32(p + CIS_SECURE_POSITION);
  in.publicAes = publicAes != 0;
  in.secureAes = secureAes != 0;
  in.publicKeyCode = AesKeyLengthCode(mp.PublicAESKey);
  in.secureKeyCode = AesKeyLengthCode(mp.SecureAESKey);
  in.publicWp = mp.PublicSoftwareWP != 0;
  in.secureWp = mp.SecureSoftwareWP != 0;
  // Slot 0 is the password passed in; slots 1 to 3 come from the settings entries with the same
  // index, so entry 0 of the settings is not used here.
  in.passwords[0] = Text(password);
  for (int k = 1; k < 4; ++k)
    in.passwords[size_t(k)] = Text(mp.UserPasswords[k].Password, sizeof mp.UserPasswords[k].Password);
  in.secureHint = hintText;
  in.user1Hint = Text(mp.UserPasswords[1].Hint, sizeof mp.UserPasswords[1].Hint);
  in.aesKey = aesKey;
  uint8_t filler[PASSWORD_BLOCK_SIZE - 32];
  qel::CryptoRandomBytes(filler, sizeof filler);
  PasswordBlock block;
  const uint32_t installed = BuildPasswordBlock(in, filler, &block);
  const bool keyed = asicCode == 0x92 || asicCode == 0x93;
  // Chips 0x92 and 0x93 keep their password block at the number stored in the CIS page, cut to 16
  // bits; the others use 0.
  const uint16_t blockNumber = keyed ? uint16_t(qel::GetLE32(p + CIS_SYSTEM_BLOCK2) & 0xFFFF) : 0;
  if (asicCode != 0x92 && asicCode != 0x93) {
    for (int k = 0; k < 4; ++k)
      if (installed & (1u << k)) Log("\tPassword-%d installed\r\n", k + 1);
  }
  if (!WritePasswordBlock(blockNumber, &block)) {
    Log(asicCode == 0x92 ? "### Error: Password block create failed.\r\n" : "### Error: Password block update failed.\r\n");
    return 0;
  }
  return 1;
}

// Splits the drive into two plain disks without a secure area, CD-ROM or password. It goes through
// the same sequence as CreatePartition: read the page, plan, build, write the page.
int CVDDrive::SecureConfig(uint32_t total, uint32_t disk2) {
  const MpSettings& mp = g_mpSettings;
  ShowStatus("Create Partition");
  // Drops the code of an earlier run, so that a later value belongs to this one.
  partitionError = 0;
  ClearWriteProtectBit(*this);
  std::vector<uint8_t> cis(CIS_PAGE_SIZE, 0);
  if (!ReadSecureCis(cis.data())) return 0;
  const TwoDiskPlan plan = PlanTwoDisks(total, disk2);
  if (plan.adjusted) Log("\tDisk Size Adjust(Disk-1=%ld, Disk-2=%ld)\r\n", plan.disk1, plan.disk2);
  // Checked before the partition commands, so disks that do not fit are refused with the areas
  // untouched.
  if (plan.error) {
    partitionError = plan.error;
    Log("\t### Err: disks do not fit (total %ld, Disk-2 %ld)\r\n", total, disk2);
    return 0;
  }
  SetPartitionTotal(total);
  if (!SetPartitionStart(0)) return 0;
  AreaWriter area(*this, ChooseFatTypeSetting(*this));

  ShowStatus("Build Lun(0)");
  if (plan.disk1 > 0) {
    Log("\t### SecureConfig() : Build LUN(0) ...\r\n");
    // The last argument asks for the whole image to be read back, which also switches off the ID49
    // directory check.
    if (!area.Build(0, plan.disk1, Text(mp.DOS_Volume, sizeof mp.DOS_Volume), "", false, true)) return 0;
  }
  ShowStatus("Build Lun(1)");
  if (plan.disk2 > 0) {
    Log("\t### SecureConfig() : Build LUN(1) ...\r\n");
    if (!area.Build(plan.disk1, plan.disk2, Text(mp.SecureDosVolume, sizeof mp.SecureDosVolume), "", false, true))
      return 0;
  }

  ShowStatus("Update Secure CIS");
  uint8_t* p = cis.data();
  // The page still holds the previous layout, so the secure marker and position are cleared
  // explicitly; otherwise an old secure area would stay recorded.
  PutMarker(p + CIS_SECURE_MARKER, false);
  qel::PutLE32(p + CIS_SECURE_POSITION, 0);
  p[CIS_STRING_DESC] = mp.STRING_DESC_ENABLE ? 0x55 : 0;
  PutMarker(p + CIS_LUN1_MARKER, true);
  qel::PutLE32(p + CIS_LUN0_SIZE, plan.disk1);
  p[CIS_ONE] = 1;
  p[CIS_RETRY_COUNT] = 0x99;
  qel::PutLE32(p + CIS_USABLE, total);
  p[CIS_CDROM_FLAG] = 0;
  p[CIS_ISO_FLAG] = 0;
  p[CIS_FLAG_517] = 0x80;
  std::memcpy(p + CIS_SECURITY_MARKER, "USBC", 4);
  p[CIS_LUN0_SECURITY] = 0;
  p[CIS_LUN1_SECURITY] = 0;
  // The page goes out last, after both disks have passed their read-back, and its result is the
  // method's result.
  return WriteSecureCis(p);
}

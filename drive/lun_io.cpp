// Whole images between the host and a logical unit: WRITE(10) out, READ(10)
// back and compared. A unit that reports itself as a CD-ROM counts 2048-byte
// sectors; callers always speak in 512-byte sectors.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "settings/byte_order.h"
#include "drive/partition.h"
#include "drive/vd_drive.h"

namespace {

// Moves images and files to a logical unit and compares them with what the unit gives back. An
// INQUIRY decides the unit's sector size, and the LUN-level calls convert the caller's 512-byte
// sectors to it before splitting the transfer into commands. Data comes through an ImageReader,
// asked for runs of 512-byte sectors counted from the image's start; the flat-buffer forms wrap
// their pointer in one. The file calls work in chunks on top of these and return 0 for success,
// whereas the sector and image calls return 1. The last two methods carry the CIS page to and from
// the controller.
constexpr uint32_t kInquiryLength = 56;
constexpr uint8_t kCdromDeviceType = 5;
constexpr uint32_t kCdromSector = 2048;
constexpr uint32_t kPerCdromSector = kCdromSector / 512;
constexpr uint32_t kCdromPerCommand = 16;
constexpr uint32_t kDiskPerCommand = 128;
constexpr uint32_t kCaptionEvery = 16;
// Counts failures in a row of one read command: three are retried and the fourth gives up.
constexpr int kReadAttempts = 4;
// 10 MB is a whole number of sectors in both sizes (20480 of 512 bytes, 5120 of 2048), so only a
// file's last chunk can need padding.
constexpr size_t kFileChunk = 0xA00000;

// Puts the LBA in bytes 2-5 and the count in bytes 7-8, both big-endian. The count is in the
// unit's own sectors and has to fit 16 bits; callers here pass at most 128.
CommandBlock BlockCommand(uint8_t op, uint32_t lba, uint32_t count) {
  CommandBlock c = CommandBlock::Op(op);
  qel::PutBE32(&c.b[2], lba);
  qel::PutBE16(&c.b[7], count);
  return c;
}

// A null or empty path gives null like a file that cannot be opened, so callers need one test for
// both.
std::FILE* OpenForReading(const char* path) { return path && path[0] ? std::fopen(path, "rb") : nullptr; }

}  // namespace

// The length travels in a single command byte, hence the limit of 255.
int CVDDrive::Inquiry(void* buffer, uint32_t length) {
  if (!buffer || length == 0 || length > 255) return 0;
  CommandBlock c = CommandBlock::Op(SCSI_INQUIRY);
  c[4] = uint8_t(length);
  return SendCommand(c, buffer, length, DATA_IN);
}

namespace {
// Byte 0 as a whole: a unit that reports the CD-ROM type with a peripheral
// qualifier (none connected) is no CD-ROM unit.
bool IsCdromReply(const uint8_t* reply) { return reply[0] == kCdromDeviceType; }

// A failed INQUIRY counts as a plain disk: the reply is zeroed again in case the command left part
// of one behind.
bool IsCdromUnit(CVDDrive& d) {
  uint8_t reply[kInquiryLength] = {};
  if (!d.Inquiry(reply, sizeof reply)) std::memset(reply, 0, sizeof reply);
  return IsCdromReply(reply);
}
}  // namespace

int CVDDrive::WriteCdromSectors(uint32_t lba, uint32_t count, const uint8_t* data) {
  if (count && !data) return 0;
  return WriteCdromSectors(lba, count, FlatImageReader(data));
}

// Here lba and count are in 2048-byte sectors while the reader is asked in 512-byte ones: at done
// = 16 it is asked for image sector 64. A count of 40 goes out as commands of 16, 16 and 8. A
// failure leaves the earlier commands' data on the unit.
int CVDDrive::WriteCdromSectors(uint32_t lba, uint32_t count, const ImageReader& read) {
  std::vector<uint8_t> buffer(size_t(kCdromPerCommand) * kCdromSector);
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(kCdromPerCommand, count - done);
    ShowStatus("Build CDROM (%08X)", lba + done);
    if (!read(uint64_t(done) * kPerCdromSector, n * kPerCdromSector, buffer.data())) return 0;
    if (!SendCommand(BlockCommand(SCSI_WRITE10, lba + done, n), buffer.data(), n * kCdromSector, DATA_OUT)) return 0;
    done += n;
  }
  return 1;
}

int CVDDrive::WriteDiskSectors(uint32_t lba, uint32_t count, const uint8_t* data) {
  if (count == 0) return 1;
  if (!data) return 0;
  return WriteDiskSectors(lba, count, FlatImageReader(data));
}

int CVDDrive::WriteDiskSectors(uint32_t lba, uint32_t count, const ImageReader& read) {
  std::vector<uint8_t> buffer(size_t(kDiskPerCommand) * 512);
  uint32_t commands = 0;
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(kDiskPerCommand, count - done);
    // Every 16th command is shown, which is once per 2048 sectors or 1 MB.
    if (++commands % kCaptionEvery == 0) ShowStatus("Build DOS (%08X)", lba + done);
    if (!read(done, n, buffer.data())) return 0;
    if (!SendCommand(BlockCommand(SCSI_WRITE10, lba + done, n), buffer.data(), n * 512, DATA_OUT)) {
      Log("\t  Write LBA(0x%08X,%d) Fail !\r\n", lba + done, n);
      return 0;
    }
    done += n;
  }
  return 1;
}

// Keeps only the pointer, so the buffer must outlive the reader. There is no bounds check: the
// caller's count has to match the buffer.
CVDDrive::ImageReader CVDDrive::FlatImageReader(const uint8_t* data) {
  return [data](uint64_t first, uint32_t count, uint8_t* out) {
    std::memcpy(out, data + first * 512, size_t(count) * 512);
    return true;
  };
}

int CVDDrive::WriteLunImage(uint32_t lba, uint32_t count, const uint8_t* data) {
  if (count && !data) return 0;
  return WriteLunImage(lba, count, FlatImageReader(data));
}

int CVDDrive::WriteLunImage(uint32_t lba, uint32_t count, const ImageReader& read) {
  if (!IsCdromUnit(*this)) return WriteDiskSectors(lba, count, read);
  // A CD-ROM unit cannot start a write inside one of its sectors: a
  // truncated LBA would land the image 1-3 sectors early.
  if (lba % kPerCdromSector != 0) {
    Log("\t### Err: LBA 0x%08X is not on a CD-ROM sector\r\n", lba);
    return 0;
  }
  // A count of 10 gives two whole CD-ROM sectors and a rest of 2, so the tail carries 1024 image
  // bytes followed by 1024 zeros.
  const uint32_t whole = count / kPerCdromSector;
  if (!WriteCdromSectors(lba / kPerCdromSector, whole, read)) return 0;
  const uint32_t rest = count % kPerCdromSector;
  if (rest == 0) return 1;
  // The image's tail is shorter than a CD-ROM sector: it goes out padded.
  uint8_t tail[kCdromSector] = {};
  if (!read(uint64_t(whole) * kPerCdromSector, rest, tail)) return 0;
  return WriteCdromSectors(lba / kPerCdromSector + whole, 1, tail);
}

int CVDDrive::VerifyLunImage(uint32_t lba, uint32_t count, const uint8_t* expected) {
  if (count && !expected) return 0;
  return VerifyLunImage(lba, count, FlatImageReader(expected));
}

// Reads the unit back command by command and asks the reader for the same range to compare. It
// stops at the first difference.
int CVDDrive::VerifyLunImage(uint32_t lba, uint32_t count, const ImageReader& read) {
  const bool cdrom = IsCdromUnit(*this);
  if (cdrom && lba % kPerCdromSector != 0) {
    Log("\t### Err: LBA 0x%08X is not on a CD-ROM sector\r\n", lba);
    return 0;
  }
  const uint32_t unit = cdrom ? kPerCdromSector : 1;
  const uint32_t perCommand = cdrom ? kCdromPerCommand : kDiskPerCommand;
  // A CD-ROM unit is read in whole sectors; every byte the caller gave is
  // compared, the last sector's padding is not.
  const uint32_t units = (count + unit - 1) / unit;
  std::vector<uint8_t> buffer(size_t(perCommand) * unit * 512), want(buffer.size());
  uint32_t commands = 0;
  int failures = 0;
  for (uint32_t done = 0; done < units;) {
    const uint32_t n = std::min(perCommand, units - done);
    const uint32_t unitLba = lba / unit + done;
    // Retries are kept out of the command count, so they do not shift the caption's rhythm.
    if (failures == 0 && ++commands % kCaptionEvery == 0) ShowStatus("Check DOS (%08X)", unitLba);
    if (!SendCommand(BlockCommand(SCSI_READ10, unitLba, n), buffer.data(), n * unit * 512, DATA_IN)) {
      if (++failures >= kReadAttempts) {
        Log("\tSend [read data] command timeout 3 times !\r\n");
        return 0;
      }
      // done has not moved, so the same range is read again.
      continue;
    }
    failures = 0;
    const uint64_t first = uint64_t(done) * unit;  // in 512-byte sectors
    // Cuts off the padding: for 10 sectors on a CD-ROM unit, three units or 12 sectors are read,
    // but count - first leaves 10 to compare.
    const uint32_t sectors = uint32_t(std::min<uint64_t>(uint64_t(n) * unit, count - first));
    if (!read(first, sectors, want.data())) return 0;
    const size_t bytes = size_t(sectors) * 512;
    const auto diff = std::mismatch(buffer.begin(), buffer.begin() + std::ptrdiff_t(bytes), want.begin());
    if (diff.first != buffer.begin() + std::ptrdiff_t(bytes)) {
      // Byte offset within this command's data: 1030 is reported as two sectors on, offset 6. The
      // log gives the expected byte first, then the one read.
      const size_t at = size_t(diff.first - buffer.begin());
      Log("\tDOS check fail- LBA(0x%08X): %04X=%02X,%02X\r\n", uint32_t(lba + first + at / 512), uint32_t(at % 512),
          want[at], buffer[at]);
      return 0;
    }
    done += n;
  }
  return 1;
}

// Returns 0 or a PARTITION_ERR code. Unlike the image calls it fails when INQUIRY fails, since the
// unit size fixes how the file is cut. An empty file writes nothing and succeeds.
int CVDDrive::WriteFileToLun(uint32_t lba, const char* path) {
  uint8_t reply[kInquiryLength] = {};
  if (!Inquiry(reply, sizeof reply)) {
    partitionError = PARTITION_ERR_INQUIRY;
    return PARTITION_ERR_INQUIRY;
  }
  const bool cdrom = IsCdromReply(reply);
  if (cdrom && lba % kPerCdromSector != 0) {
    Log("\t### Err: LBA 0x%08X is not on a CD-ROM sector\r\n", lba);
    return PARTITION_ERR_WRITE;
  }
  std::FILE* f = OpenForReading(path);
  if (!f) return PARTITION_ERR_OPEN;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kFileChunk]);
  if (!buffer) {
    std::fclose(f);
    return PARTITION_ERR_MEMORY;
  }
  int result = 0;
  uint32_t position = cdrom ? lba / kPerCdromSector : lba;
  for (;;) {
    // Clears what the previous chunk left, so that a short last chunk is padded with zeros.
    std::memset(buffer.get(), 0, kFileChunk);
    const size_t n = std::fread(buffer.get(), 1, kFileChunk, f);
    if (n == 0) {
      if (std::ferror(f)) result = PARTITION_ERR_WRITE;
      break;
    }
    // Rounds up to whole unit sectors: 5000 bytes make 3 CD-ROM sectors or 10 disk sectors.
    const uint32_t sectors = uint32_t(cdrom ? (n + kCdromSector - 1) / kCdromSector : (n + 511) / 512);
    const bool ok = cdrom ? WriteCdromSectors(position, sectors, buffer.get()) != 0
                          : WriteDiskSectors(position, sectors, buffer.get()) != 0;
    if (!ok) {
      result = PARTITION_ERR_WRITE;
      break;
    }
    position += sectors;
  }
  std::fclose(f);
  return result;
}

// Stays in 512-byte sectors throughout and leaves the conversion to VerifyLunImage. A full chunk
// moves lba by 20480, a multiple of 4, so a CD-ROM unit stays aligned from chunk to chunk.
int CVDDrive::VerifyLunWithFile(uint32_t lba, const char* path) {
  std::FILE* f = OpenForReading(path);
  if (!f) return PARTITION_ERR_OPEN;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kFileChunk]);
  if (!buffer) {
    std::fclose(f);
    return PARTITION_ERR_MEMORY;
  }
  int result = 0;
  for (;;) {
    // Zeroed first: a partial last sector compares against the zeros it
    // was written with.
    std::memset(buffer.get(), 0, kFileChunk);
    const size_t n = std::fread(buffer.get(), 1, kFileChunk, f);
    if (n == 0) {
      if (std::ferror(f)) result = PARTITION_ERR_VERIFY;
      break;
    }
    const uint32_t sectors = uint32_t((n + 511) / 512);
    if (!VerifyLunImage(lba, sectors, buffer.get())) {
      result = PARTITION_ERR_VERIFY;
      break;
    }
    lba += sectors;
  }
  std::fclose(f);
  return result;
}

// The B0 and C0 families report success without touching page, so callers must not take 1 as proof
// that it was filled. For other chips the page has to begin with USBC.
int CVDDrive::ReadSecureCis(uint8_t* page) {
  const uint8_t family = asicCode & 0xF0;
  if (family == 0xB0 || family == 0xC0) return 1;
  if (!page) return 0;
  CommandBlock c = CommandBlock::Vendor(VC_READ_CIS);
  if (!SendCommand(c, page, CIS_PAGE_SIZE, DATA_IN) || std::memcmp(page, "USBC", 4) != 0) {
    partitionError = PARTITION_ERR_CIS;
    return 0;
  }
  return 1;
}

int CVDDrive::WriteSecureCis(const uint8_t* page) {
  const uint8_t family = asicCode & 0xF0;
  if (family == 0xB0 || family == 0xC0) return 1;
  if (!page) return 0;
  CommandBlock c = CommandBlock::Vendor(VC_WRITE_CIS);
  int r = SendCommand(c, const_cast<uint8_t*>(page), CIS_PAGE_SIZE, DATA_OUT);
  // Chip 0x61 is sent the page twice, and the second result is the one returned.
  if (asicCode == 0x61) r = SendCommand(c, const_cast<uint8_t*>(page), CIS_PAGE_SIZE, DATA_OUT);
  return r;
}

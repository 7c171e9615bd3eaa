// CK450Byte: the ROOT block pair (three boot pages and the controller code
// of the ISP file), the MP ISP sent to the controller's RAM, and the ISP
// file-name rule.
#include <cstdio>
#include <cstring>
#include <memory>

#include "settings/result_codes.h"
#include "controllers/k450_byte.h"
#include "controllers/k450_pages.h"

namespace {

// Puts boot pages and controller code on the drive, both from the one configured ISP file and this
// drive's settings. One chunk of the file goes straight to the controller by vendor command; later
// three generated boot pages, then eight chunks from the start of the file, are programmed into
// both blocks of rootBlocks at page numbers taken from the page table. The page table, firstPage
// and the two root blocks must therefore be settled before the boot writer runs. A refused page
// takes its root block out of the good-block map, and the boot writer leaves the reason in
// errorCode.
constexpr uint32_t kAlternateActl = 0xA10A8800;

// A file closed however the download ends.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

// Judges the name by the maker flags and ceCount, which is why Format calls it after CheckFlash. A
// misfit is only logged here; the caller chooses the error code.
int CK450Byte::CheckIspFileName() {
  qel::k450::FlashMakers m;
  m.samsung = isSamsung != 0;
  m.intelOrMicron = isIntel || isMicron;
  m.toshibaOrPsc = isToshiba != 0;
  m.hynixOrSt = stOrHynixFlash != 0;
  const std::string path = IspPath();
  if (qel::k450::IspFileNameFits(path, m, ceCount)) return 1;
  Log("\tError ISP code - %s\r\n", path);
  return 0;
}

// Sends a single chunk that starts at MP_ISP_OFFSET, whereas DownloadIspCode reads from byte 0.
// Nothing is sent unless the whole chunk could be read, and with log false an unset path returns 0
// silently.
int CK450Byte::DownloadMpIsp(bool log) {
  if (log) {
    ShowStatus("Download MP ISP");
    Log("\t--- Download MP ISP ---\r\n");
  }
  const std::string path = IspPath();
  if (path.empty()) {
    if (log) Log("\t### Err: ISP code is not set ###\r\n");
    return 0;
  }
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return 0;
  std::vector<uint8_t> code(qel::k450::ISP_CHUNK);
  if (std::fseek(f.get(), long(qel::k450::MP_ISP_OFFSET), SEEK_SET) != 0 ||
      std::fread(code.data(), 1, code.size(), f.get()) != code.size())
    return 0;
  CommandBlock c = CommandBlock::Vendor(VC_DOWNLOAD_ISP);
  int r = SendCommand(c, code.data(), qel::k450::ISP_CHUNK, DATA_OUT);
  // A refused transfer gets one more try with the same command and data; the second answer is
  // final.
  if (!r) r = SendCommand(c, code.data(), qel::k450::ISP_CHUNK, DATA_OUT);
  return r;
}

// Chunk i is read in sequence, so it comes from offset i * ISP_CHUNK and the loop cannot skip or
// reorder pages without a seek. The first refusal ends the whole download: the second root block
// does not get a page that the first one refused.
int CK450Byte::DownloadIspCode() {
  const std::string path = IspPath();
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return 0;
  ShowStatus("Download ISP Code");
  Log("\t--- Download ISP Code:%s---\r\n", path);
  std::vector<uint8_t> page(qel::k450::PAGE4K_BUFFER);
  int result = 1;
  for (uint32_t i = 0; i < 8 && result; ++i) {
    const uint32_t p = pageTable[qel::k450::ISP_PAGE_ENTRY + i];
    Log("\t  ISP %d at page %d\r\n", i, p);
    // The spare bytes lie in front of the data in the transfer buffer. Code pages carry the mark
    // 0xA5, the three boot pages 0xA0.
    std::memset(page.data(), 0xFF, qel::k450::SPARE);
    qel::k450::FillSpare(page.data(), 0xA5, 0xFF);
    // A file shorter than the code would put undefined bytes into the boot.
    if (std::fread(page.data() + qel::k450::SPARE, 1, qel::k450::ISP_CHUNK, f.get()) != qel::k450::ISP_CHUNK) {
      Log("\t### Err: ISP code file is too short\r\n");
      result = 0;
      break;
    }
    for (uint16_t root : rootBlocks) {
      if (!WritePage4KK450(CePageAddress(root, p), page.data())) {
        ClearGoodBit(root);
        result = 0;
        break;
      }
    }
  }
  ShowStatus("Download ISP Code");
  Log("\t--- ISP Code installed.\r\n");
  return result;
}

int CK450Byte::WriteBootBlock(uint32_t windows) {
  uint8_t page[qel::k450::PAGE_BUFFER];
  qel::k450::BootGeometry g;
  g.blocksPerCe = blocksPerCe[0];
  g.pagesPerBlock = pagesPerBlock;
  g.sectorsPerPage = uint32_t(pageSizeCode);
  for (int k = 0; k < 2; ++k) {
    g.root[k] = rootBlocks[k];
    g.rootAddress[k] = CePageAddress(rootBlocks[k], 0);
  }
  qel::k450::BootSystem s;
  const std::string path = IspPath();
  const size_t dash = path.find('-');
  // The tag is the character after the first dash: "x-5.bin" gives '5'. No dash, or a dash at the
  // very end, gives 0.
  s.ispTag = dash != std::string::npos && dash + 1 < path.size() ? path[dash + 1] : 0;
  const std::string version(settings.IspVersion, strnlen(settings.IspVersion, sizeof settings.IspVersion));
  qel::k450::IspVersionBytes(version.c_str(), s.version);
  s.windows = uint8_t(windows);
  s.lastPairs = uint8_t(lastTablePairs);
  s.root[0] = rootBlocks[0];
  s.root[1] = rootBlocks[1];
  s.dirBlock = dirBlock;
  s.spareBlock = spareBlock;
  s.singleBlock = singleBlock;
  s.cisBlock = cisBlock;
  s.alignment = GetClusterAlignment(maxLba);
  s.ceSetting = qel::k450::CeSettingByte(qel::k450::Id0FromCode(options.ID0), isToshiba != 0, ceCount);
  s.id4 = options.ID4;
  s.id32 = options.ID32Long;
  s.id5 = options.ID5;
  s.noCacheProgram = noCacheProgram != 0;

  bool failed = false;
  // A refusal is noted and the loop goes on, so the remaining pages are still tried and the log
  // names each page that failed.
  auto put = [&](uint32_t pageNo, int which, bool backupMessage) {
    const uint16_t b = rootBlocks[which];
    if (WriteSystemPage(b, pageNo, page, nullptr)) return;
    failed = true;
    Log(backupMessage ? "### Error: Bakup Boot-block(0x%04X) page %d write\r\n"
                      : "### Error: Boot block(0x%04X) page %d write\r\n",
        b, pageNo);
  };
  for (int k = 0; k < 3; ++k) {
    std::memset(page, 0xFF, qel::k450::SPARE);
    qel::k450::FillSpare(page, 0xA0, 0xFF);
    uint8_t* data = page + qel::k450::SPARE;
    uint32_t at = 0;
    if (k == 0) {
      qel::k450::BuildPageA(data, pageTable, uint8_t(firstPage));
      at = uint32_t(firstPage);
    } else if (k == 1) {
      qel::k450::BuildPageB(data, g, pageTable);
      at = pageTable[1];
    } else {
      // -1 stands for "not set". The default is stored in this drive's settings as well as in the
      // page, so both hold the same value.
      if (settings.ACTL == -1) settings.ACTL = int32_t(kAlternateActl);
      else Log("\t  Alternate ACTL=0x%08X\r\n", uint32_t(settings.ACTL));
      s.actl = uint32_t(settings.ACTL);
      qel::k450::BuildPageC(data, s);
      at = pageTable[2];
    }
    put(at, 0, false);
    put(at, 1, k == 0);
  }
  if (failed) errorCode = RESULT_PREFORMAT;
  // The code is installed even after a refused boot page. If that fails too, RESULT_ISP_INSTALL
  // replaces RESULT_PREFORMAT, the one code for which Format tries again.
  if (!DownloadIspCode()) {
    errorCode = RESULT_ISP_INSTALL;
    return 0;
  }
  return failed ? 0 : 1;
}

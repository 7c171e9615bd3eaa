#include "app/run/chip_class_table.h"

#include <cstring>

#include "controllers/j90_3x.h"
#include "controllers/j90_4x.h"
#include "controllers/j90_5x.h"
#include "controllers/j90_6x.h"
#include "controllers/k410a.h"
#include "controllers/k410ap.h"
#include "controllers/k420_byte.h"
#include "controllers/k450_byte.h"
#include "controllers/k420_parallel.h"
#include "controllers/k430_byte.h"
#include "controllers/k430_parallel.h"
#include "controllers/k462b.h"
#include "controllers/k462bp.h"
#include "controllers/k464_byte.h"
#include "controllers/k464_parallel.h"
#include "controllers/k46m.h"
#include "controllers/k46m_parallel.h"
#include "controllers/k470_byte.h"
#include "controllers/k480_byte.h"
#include "controllers/k480b_cm.h"
#include "controllers/k480b_d3.h"
#include "controllers/k480b_im.h"
#include "drive/vendor_commands.h"

namespace qel::run {
namespace {

void Attach(CDrive& d, const FormatJob& job) {
  d.hwndMain = job.mainWindow;
  d.statusItemId = job.statusItemId;
  d.logText = job.log;
  d.settingIniPath = job.settingIni;
}

void ReadBack(const CDrive& d, int returned, FormatOutcome* out) {
  out->returned = returned;
  out->errorCode = uint8_t(d.GetErrorCode());
  d.GetBlockCounts(&out->badBlocks, &out->totalBlocks);
}

// A class that lives on the worker's stack for one Format.
template <class T>
void RunOnStack(const FormatJob& job, FormatOutcome* out) {
  T d(job.handle);
  Attach(d, job);
  const int r = d.Format();
  ReadBack(d, r, out);
}

// CK470Byte decodes the worker's flash-ID reply when the drive does not
// answer its own read.
void RunK470(const FormatJob& job, FormatOutcome* out) {
  CK470Byte d(job.handle, job.flashIds);
  Attach(d, job);
  const int r = d.Format();
  ReadBack(d, r, out);
}

// A K480-family class: on the heap, deleted through the virtual destructor
// right after its Format; its alignment values are kept for the layout.
template <class T>
void RunOnHeap(const FormatJob& job, FormatOutcome* out) {
  std::unique_ptr<CVDDrive> d(new T(job.handle));
  Attach(*d, job);
  const int r = d->Format();
  ReadBack(*d, r, out);
  out->alignValue = d->partitionParam;
  if (auto* k = dynamic_cast<CK480Family*>(d.get())) out->dataStart = k->copyTestStartLba;
}

// The table. Codes of one row share the classes; a row without a runner is
// a class this build does not have.
struct Row {
  uint8_t codes[12];  // 0-terminated list (no row holds code 0)
  uint8_t lo, hi;     // or a range when codes is empty
  bool busRequired;
  const char* byteClass;      // the class for 55 AA (or the only class)
  const char* parallelClass;  // null: AA 55 is not accepted
  uint8_t parallelFrom;       // AA 55 only for codes from this one on
  bool heap;
  FormatRunner byteRun;
  FormatRunner parallelRun;
  bool ispTags;   // 0xB0-0xB8: the ISP file name decides
  bool eraseOnly; // heap classes with the erase-only mode
};

const Row kRows[] = {
    {{0x32, 0x33}, 0, 0, false, "CJ90_3X", nullptr, 0, false, &RunOnStack<CJ90_3X>, nullptr, false, false},
    {{}, 0x41, 0x43, false, "CJ90_4X", nullptr, 0, false, &RunOnStack<CJ90_4X>, nullptr, false, false},
    {{0x51, 0x53, 0x54}, 0, 0, false, "CJ90_5X", nullptr, 0, false, &RunOnStack<CJ90_5X>, nullptr, false, false},
    {{}, 0x60, 0x62, false, "CJ90_6X", nullptr, 0, false, &RunOnStack<CJ90_6X>, nullptr, false, false},
    {{0x70, 0x71, 0x72, 0x77, 0x78}, 0, 0, true, "CK46m", "CK46mParallelByte", 0x71, false, &RunOnStack<CK46m>,
     &RunOnStack<CK46mParallelByte>, false, false},
    {{0x74, 0x76}, 0, 0, true, "CK462B", "CK462Bp", 0x71, false, &RunOnStack<CK462B>, &RunOnStack<CK462Bp>, false, false},
    {{0x75}, 0, 0, true, "CK410A", "CK410AP", 0, false, &RunOnStack<CK410A>, &RunOnStack<CK410AP>, false, false},
    {{0x81}, 0, 0, true, "CK420Byte", "CK420ParallelByte", 0, false, &RunOnStack<CK420Byte>,
     &RunOnStack<CK420ParallelByte>, false, false},
    {{0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x8A}, 0, 0, true, "CK464Byte", "CK464ParallelByte", 0, false,
     &RunOnStack<CK464Byte>, &RunOnStack<CK464ParallelByte>, false, false},
    {{}, 0x90, 0x95, true, "CK430Byte", "CK430ParallelByte", 0, false, &RunOnStack<CK430Byte>,
     &RunOnStack<CK430ParallelByte>, false, false},
    {{}, 0xA0, 0xAB, true, "CK470Byte", nullptr, 0, false, &RunK470, nullptr, false, false},
    {{}, 0xB0, 0xB8, false, "CK480Byte", nullptr, 0, true, &RunOnHeap<CK480Byte>, nullptr, true, true},
    {{0xC0, 0xC1}, 0, 0, false, "CK450Byte", nullptr, 0, true, &RunOnHeap<CK450Byte>, nullptr, false, true},
};

bool RowHolds(const Row& r, uint8_t code) {
  if (r.codes[0] == 0) return code >= r.lo && code <= r.hi;
  for (uint8_t c : r.codes) {
    if (c == 0) break;
    if (c == code) return true;
  }
  return false;
}

// K480-family classes by the ISP file name, first hit wins.
struct IspTag {
  const char* tags[2];
  const char* className;
  bool alignFlag;
  FormatRunner run;
};
const IspTag kIspTags[] = {
    {{"-IM_", "-D_"}, "CK480B_IM", true, &RunOnHeap<CK480B_IM>},
    {{"-D3_", "-B_"}, "CK480B_D3", true, &RunOnHeap<CK480B_D3>},
    {{"-CM_", "-C_"}, "CK480B_CM", false, &RunOnHeap<CK480B_CM>},
};

}  // namespace

BusMark BusMarkOf(const uint8_t* ids) {
  if (!ids) return BusMark::None;
  const uint8_t* m = ids + FLASH_ID_MARKER_OFFSET;
  if (m[0] == MARK_BYTE_MODE[0] && m[1] == MARK_BYTE_MODE[1]) return BusMark::Byte;
  if (m[0] == MARK_PARALLEL_MODE[0] && m[1] == MARK_PARALLEL_MODE[1]) return BusMark::Parallel;
  return BusMark::None;
}

ChipClassChoice SelectChipClass(uint8_t code, const uint8_t* ids, const char* ispPath) {
  ChipClassChoice c;
  const Row* row = nullptr;
  for (const Row& r : kRows)
    if (RowHolds(r, code)) row = &r;
  if (!row) return c;  // Unsupported
  c.heap = row->heap;
  c.eraseOnlyCapable = row->eraseOnly;
  if (row->ispTags) {
    c.k480 = true;
    c.kind = ChipClassChoice::Class;
    c.className = row->byteClass;
    const std::string path = ispPath ? ispPath : "";
    for (const IspTag& t : kIspTags) {
      if (path.find(t.tags[0]) != std::string::npos || path.find(t.tags[1]) != std::string::npos) {
        c.className = t.className;
        c.alignFlag = t.alignFlag;
        c.run = t.run;
        return c;
      }
    }
    c.alignFlag = true;
    c.run = row->byteRun;
    return c;
  }
  if (!row->busRequired) {
    c.kind = ChipClassChoice::Class;
    c.className = row->byteClass;
    c.run = row->byteRun;
    return c;
  }
  const BusMark mark = BusMarkOf(ids);
  if (mark == BusMark::Byte) {
    c.kind = ChipClassChoice::Class;
    c.className = row->byteClass;
    c.run = row->byteRun;
  } else if (mark == BusMark::Parallel && row->parallelClass && code >= row->parallelFrom) {
    c.kind = ChipClassChoice::Class;
    c.className = row->parallelClass;
    c.run = row->parallelRun;
  } else {
    c.kind = ChipClassChoice::WrongBus;
  }
  return c;
}

}  // namespace qel::run

// The old-generation leaf classes as they are built: each takes its class
// name, the drive's handle and the chip code read once more from the
// controller, on top of the read the drive base makes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "controllers/j90_3x.h"
#include "controllers/j90_4x.h"
#include "controllers/j90_5x.h"
#include "controllers/j90_6x.h"
#include "controllers/k410a.h"
#include "controllers/k410ap.h"
#include "controllers/k420_byte.h"
#include "controllers/k420_parallel.h"
#include "controllers/k430_byte.h"
#include "controllers/k430_parallel.h"
#include "controllers/k462b.h"
#include "controllers/k462bp.h"
#include "controllers/k464_byte.h"
#include "controllers/k464_parallel.h"
#include "controllers/k46m.h"
#include "controllers/k46m_parallel.h"
#include "drive/storage_host.h"
#include "settings/mp_settings.h"
#include "sim/rig.h"

namespace {

// Wraps the constructor of one leaf class so that different types fit the same std::function
// signature in the table; the unique_ptr<T> converts to the base pointer on return.
template <class T>
std::unique_ptr<CFlashDrive> Build(UdiskHandle h) {
  return std::make_unique<T>(h);
}

TEST(OldGenLeaves, EachReadsTheChipCodeOnceMore) {
  struct Case {
    const char* name;
    // Differs from the case name for CK46mParallelByte, which reports itself as CK46m.
    const char* classText;  // what the class writes into className
    uint8_t chip;
    std::function<std::unique_ptr<CFlashDrive>(UdiskHandle)> build;
    uint8_t code;           // the chip code the object ends with
    // CK46m on chip 0x72 is the one row that needs them: each of its two chip code reads costs its
    // own INQUIRY, and the object ends with 0x77.
    size_t inquiries;       // 0x72 is told from 0x77 by an INQUIRY
  } cases[] = {
      {"CJ90_3X", "CJ90_3X", 0x32, Build<CJ90_3X>, 0x32, 0},
      {"CJ90_4X", "CJ90_4X", 0x41, Build<CJ90_4X>, 0x41, 0},
      {"CJ90_5X", "CJ90_5X", 0x53, Build<CJ90_5X>, 0x53, 0},
      {"CJ90_6X", "CJ90_6X", 0x60, Build<CJ90_6X>, 0x60, 0},
      {"CK46m", "CK46m", 0x72, Build<CK46m>, 0x77, 2},
      {"CK46mParallelByte", "CK46m", 0x71, Build<CK46mParallelByte>, 0x71, 0},
      {"CK462B", "CK462B", 0x74, Build<CK462B>, 0x74, 0},
      {"CK462Bp", "CK462Bp", 0x76, Build<CK462Bp>, 0x76, 0},
      {"CK410A", "CK410A", 0x75, Build<CK410A>, 0x75, 0},
      {"CK410AP", "CK410AP", 0x75, Build<CK410AP>, 0x75, 0},
      {"CK420Byte", "CK420Byte", 0x81, Build<CK420Byte>, 0x81, 0},
      {"CK420ParallelByte", "CK420ParallelByte", 0x81, Build<CK420ParallelByte>, 0x81, 0},
      {"CK464Byte", "CK464Byte", 0x85, Build<CK464Byte>, 0x85, 0},
      {"CK464ParallelByte", "CK464ParallelByte", 0x85, Build<CK464ParallelByte>, 0x85, 0},
      {"CK430Byte", "CK430Byte", 0x92, Build<CK430Byte>, 0x92, 0},
      {"CK430ParallelByte", "CK430ParallelByte", 0x92, Build<CK430ParallelByte>, 0x92, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are global, so they are reset for each class to keep one case from affecting
    // the next.
    ResetMpSettings(&g_mpSettings);
    sim::Rig rig;
    sim::DriveConfig dc;
    dc.name = "dut";
    dc.letter = 'E';
    dc.chip = c.chip;
    dc.vendor = "PELLOSAN";
    sim::DutDevice& dut = rig.AddDrive(dc);
    udisk_SetHost(&rig);
    const UdiskHandle h = rig.OpenVolume("\\\\.\\E:");
    // Drops whatever opening the volume sent, so that the counts below start with the object's
    // constructor.
    dut.ClearTrace();
    {
      // The inner scope destroys the object before the counts are taken and before the handle it
      // holds is closed, so commands sent by its destructor would be counted too.
      std::unique_ptr<CFlashDrive> d = c.build(h);
      EXPECT_EQ(d->className, std::string(c.classText));
      EXPECT_EQ(d->deviceHandle, h);
      EXPECT_EQ(d->asicCode, c.code);
    }
    EXPECT_EQ(dut.CountCommands(0xFF, 0x02), 2u);
    EXPECT_EQ(dut.CountCommands(0x12), c.inquiries);
    rig.CloseHandle(h);
    // The host pointer is global while the rig lives for one pass of the loop, so it is cleared
    // before the rig goes away.
    udisk_SetHost(nullptr);
  }
}

}  // namespace

/*
 * Turns a finished check into what the operator and the drive see. The dialog's sink and the drive
 * signals sit in two atomic pointers, so workers may read them while the UI thread installs or
 * removes them. ShowDutResult works on one record: picture and caption first, then the stored
 * code, then LED and test state. ResetSlotDisplays puts the slots back to empty before a run.
 */
#include "app/result_display.h"

#include <atomic>
#include <cstdio>

#include "drive/disk_commands.h"

namespace {
std::atomic<ISlotDisplaySink*> g_slotDisplay{nullptr};
std::atomic<IDutSignals*> g_dutSignals{nullptr};
}  // namespace

void SetSlotDisplay(ISlotDisplaySink* sink) {
  // The release store pairs with the acquire load in GetSlotDisplay: a worker that sees the
  // pointer also sees the finished sink behind it.
  g_slotDisplay.store(sink, std::memory_order_release);
  SetRunUi(sink);
}
ISlotDisplaySink* GetSlotDisplay() { return g_slotDisplay.load(std::memory_order_acquire); }

namespace {
class DeviceSignals : public IDutSignals {
 public:
  void SetLed(UdiskHandle handle, bool on) override { udisk_SetLed(handle, on ? 1 : 0, 0xFF); }
  void SetTestState(UdiskHandle handle, uint8_t state) override { udisk_SetTestState(handle, state); }
};
}  // namespace

IDutSignals& DeviceDutSignals() {
  static DeviceSignals signals;
  return signals;
}

void SetDutSignals(IDutSignals* signals) { g_dutSignals.store(signals, std::memory_order_release); }
IDutSignals* GetDutSignals() { return g_dutSignals.load(std::memory_order_acquire); }

bool DutTakesLed(uint8_t chipCode) { return chipCode < 0xB0 || chipCode > 0xBF; }
bool DutTakesTestState(uint8_t chipCode) { return chipCode < 0xB0 || chipCode > 0xCF; }

int ShowDutResult(DutRecord* record, int failed, uint8_t code) {
  if (!record) return failed;
  ISlotDisplaySink* sink = GetSlotDisplay();
  if (record->pictureControl) {
    if (failed) {
      if (sink) {
        sink->SetSlotPicture(*record, SlotPicture::Fail);
        char caption[32];
        std::snprintf(caption, sizeof caption, "Error %d", static_cast<int>(code));
        sink->SetCaption(record->labelId, caption);
      }
      // Set even without a sink; fetch_or leaves the port's other state bits alone, and the range
      // test guards the array.
      if (record->slot < DUT_SLOT_COUNT) g_portState[record->slot].fetch_or(PORT_RESULT_SHOWN);
    } else if (sink) {
      sink->SetSlotPicture(*record, SlotPicture::Pass);
    }
  }
  // Stored before the handle test, so a slot without a drive keeps its code too.
  record->result = code;
  if (record->handle == UDISK_NO_HANDLE) return failed;

  if (IDutSignals* signals = GetDutSignals()) {
    if (DutTakesLed(record->chipCode)) signals->SetLed(record->handle, failed != 0);
    if (DutTakesTestState(record->chipCode)) {
      // Low six bits carry the slot, the top two the verdict: slot 5 sends 0x85 on failure, 0x45
      // on a pass.
      const uint8_t state = static_cast<uint8_t>((record->slot & 0x3F) | (failed ? 0x80 : 0x40));
      signals->SetTestState(record->handle, state);
    }
  }
  return failed;
}

void ResetSlotDisplays(int shownSlots, bool statusPicture) {
  ISlotDisplaySink* sink = GetSlotDisplay();
  for (int slot = 0; slot < DUT_SLOT_COUNT; ++slot) {
    DutRecord& r = g_dutRecords[slot];
    r.result = 0;
    ClearDutLog(&r);
    if (!sink) continue;
    sink->SetCaption(r.labelId, "");
    sink->SetSlotPicture(r, SlotPicture::Empty);
    sink->SetSlotBoxColor(slot, SLOT_BOX_IDLE_COLOR);
    sink->ShowSlotControls(slot, slot < shownSlots);
  }
  if (sink) sink->SetStatusPicture(statusPicture);
}

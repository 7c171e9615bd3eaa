#pragma once
// The one place where a result code becomes a slot's result: the slot's
// picture and caption in the main dialog, the record's code, and the drive's
// own LED and result signal.
#include <cstdint>

#include "app/run_state.h"

enum class SlotPicture { Empty, Pass, Fail };

constexpr uint32_t BITMAP_SLOT_FAIL = 129;
constexpr uint32_t BITMAP_SLOT_PASS = 130;
constexpr uint32_t BITMAP_STATUS = 1009;
constexpr uint32_t STATUS_PICTURE_ID = 1084;
constexpr uint32_t SLOT_GROUP_ID_BASE = 1194;   // group boxes 1194-1209
constexpr uint32_t SLOT_SOCKET_ID_BASE = 1158;  // socket indicators 1158-1173
constexpr uint32_t SLOT_BOX_IDLE_COLOR = 0xC8D0D4;

// What the main dialog shows for the slots. Calls from workers must reach the
// UI thread as window messages and return once it has handled them; calls on
// the UI thread act directly.
class ISlotDisplaySink : public IRunUi {
 public:
  // Shows the slot's picture control with the picture (Empty clears it).
  virtual void SetSlotPicture(const DutRecord& record, SlotPicture picture) = 0;
  // Background of the slot's coloured box (CColorEdit).
  virtual void SetSlotBoxColor(int slot, uint32_t color) = 0;
  // Group box, caption, picture and socket indicator of the slot.
  virtual void ShowSlotControls(int slot, bool shown) = 0;
  // Status picture 1084: bitmap 1009 when shown, else empty.
  virtual void SetStatusPicture(bool shown) = 0;
};

// Installs the dialog's sink for the result display and as the run UI
// (SetRunUi). Null removes both.
void SetSlotDisplay(ISlotDisplaySink* sink);
ISlotDisplaySink* GetSlotDisplay();

// The drive's own result signals (vendor commands FF 08 and FF 14).
class IDutSignals {
 public:
  virtual ~IDutSignals() = default;
  virtual void SetLed(UdiskHandle handle, bool on) = 0;
  virtual void SetTestState(UdiskHandle handle, uint8_t state) = 0;
};
// Installed once at start-up; without one no vendor command is sent.
void SetDutSignals(IDutSignals* signals);
IDutSignals* GetDutSignals();
// The signals as the drives take them: FF 08 FF <on> and FF 14 <state>.
IDutSignals& DeviceDutSignals();

// Chip-code families that take the signals: K480 family (0xB0-0xBF) takes
// neither, K450 (0xC0-0xCF) takes the LED only.
bool DutTakesLed(uint8_t chipCode);
bool DutTakesTestState(uint8_t chipCode);

// Any thread, for the caller's own record only. Returns failed.
int ShowDutResult(DutRecord* record, int failed, uint8_t code);

// UI thread, at dialog start and at Start: clears slots 0-15 and shows the
// first shownSlots of them (the dialog's g_slotCount).
void ResetSlotDisplays(int shownSlots, bool statusPicture);
// Status picture rule: hidden when [FEATURE_SETTING] ID26 is 0xFF.
inline bool StatusPictureShown(uint32_t id26) { return (id26 & 0xFF) != 0xFF; }

/*
 * Joins the per-slot texts of a run, or of the card information, into one string for display or
 * for saving.
 */
#include "app/result_text.h"

#include "app/run/power_on.h"
#include "app/run/run_done.h"
#include "app/run_state.h"

namespace qel::resulttext {
namespace {

// A mode other than MODE_CARD_INFO falls back to the run report, here and in the functions below.
const DutText* Texts(int mode) { return mode == MODE_CARD_INFO ? g_cardInfo : g_runReport; }

}  // namespace

std::string DialogText(int mode) {
  const DutText* texts = Texts(mode);
  std::string s;
  if (mode != MODE_CARD_INFO) s += run::g_startTimeText;
  for (int i = 0; i < DUT_SLOT_COUNT; ++i) {
    if (texts[i].empty()) continue;
    s += "\r\n";
    s += texts[i].view();
  }
  // Written even when all slots are empty, so the start and end times never share a line.
  s += "\r\n";
  if (mode != MODE_CARD_INFO) s += run::g_endTimeText;
  return s;
}

std::string SaveText(int mode) {
  const DutText* texts = Texts(mode);
  std::string s;
  for (int i = 0; i < DUT_SLOT_COUNT; ++i) s += texts[i].view();
  return s;
}

const char* Caption(int mode) { return mode == MODE_CARD_INFO ? "Card Information" : "Test Result"; }

const char* DefaultFileName(int mode) { return mode == MODE_CARD_INFO ? "cardinfo.txt" : "reportmsg.txt"; }

}  // namespace qel::resulttext

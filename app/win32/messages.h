#pragma once
// Private window messages of the main dialog. Worker and handler threads post
// or send these; they never touch a control themselves.
//
// The four run messages are also named by the portable run code
// (app/run_state.h declares WM_QEL_HANDLER_START ... as constants), so they
// are taken from there and checked here rather than declared twice.
#include <cstdint>

#include "app/run_state.h"

enum QelMessage : uint32_t {
  // A handler link asks for a run (RS232 or TCP thread, posted).
  QEL_MSG_HANDLER_START = WM_QEL_HANDLER_START,
  // The worker that cleared the last busy bit of a pass (posted, wParam 0x55, lParam 0xAA).
  QEL_MSG_RUN_DONE = WM_QEL_RUN_DONE,
  // The TCP handler asks for the hubs to be restarted (posted).
  QEL_MSG_RESET_HUB = WM_QEL_RESET_HUB,
  // A handler link asks the run to stop (posted).
  QEL_MSG_HANDLER_STOP = WM_QEL_HANDLER_STOP,
  // To the auto handler manager dialog from the RS232 link (posted): check
  // the named setting INI, show the last received, the last sent text.
  // Private to the program: in the application's range.
  WM_QEL_HM_CHECK_INI = 0x8000 + 0x2E2,
  WM_QEL_HM_RX = 0x8000 + 0x2E3,
  WM_QEL_HM_TX = 0x8000 + 0x2E4,
  // Runs a closure on the window's thread (CDialog::RunOnUiThread, dialog.h).
  QEL_MSG_INVOKE = 0x8000 + 0x2E1,  // WM_APP range
};

static_assert(WM_QEL_HANDLER_START == 0x3E9 && WM_QEL_RUN_DONE == 0x405 && WM_QEL_RESET_HUB == 0x406 &&
                  WM_QEL_HANDLER_STOP == 0x448,
              "the handler and worker threads post these exact values");
static_assert(QEL_RUN_DONE_WPARAM == 0x55 && QEL_RUN_DONE_LPARAM == 0xAA);

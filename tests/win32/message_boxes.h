#pragma once
// Message boxes the code under test opens on this thread, closed as they
// open and their texts kept: the dialogs run on the test's thread and would
// otherwise wait for an operator.
#include <windows.h>

#include <string>
#include <vector>

#include "app/win32/main_dialog.h"

namespace qeltest {

class MessageBoxCloser {
 public:
  MessageBoxCloser() {
    Texts().clear();
    Hook() = SetWindowsHookExA(WH_CALLWNDPROCRET, Close, nullptr, GetCurrentThreadId());
  }
  ~MessageBoxCloser() {
    if (Hook()) UnhookWindowsHookEx(Hook());
    Hook() = nullptr;
  }
  MessageBoxCloser(const MessageBoxCloser&) = delete;
  MessageBoxCloser& operator=(const MessageBoxCloser&) = delete;

  // Every text shown since the closer was made, in order.
  static std::vector<std::string>& Texts() {
    static std::vector<std::string> texts;
    return texts;
  }

 private:
  static HHOOK& Hook() {
    static HHOOK hook = nullptr;
    return hook;
  }
  static LRESULT CALLBACK Close(int code, WPARAM wp, LPARAM lp) {
    const CWPRETSTRUCT* m = reinterpret_cast<const CWPRETSTRUCT*>(lp);
    if (code == HC_ACTION && m->message == WM_INITDIALOG && m->hwnd != g_mainWnd.load()) {
      char text[1024] = {};
      if (GetDlgItemTextA(m->hwnd, 0xFFFF, text, sizeof text) > 0) {
        Texts().push_back(text);
        PostMessageA(m->hwnd, WM_COMMAND, IDOK, 0);
      }
    }
    return CallNextHookEx(Hook(), code, wp, lp);
  }
};

}  // namespace qeltest

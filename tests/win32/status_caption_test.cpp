// A drive's status caption reaches its slot's control through the hook the
// Win32 build installs, from the UI thread and from a worker whose
// SetDlgItemTextA waits for the UI thread to set it.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/win32/dialog.h"
#include "drive/drive.h"

namespace {

std::string Text(HWND w) {
  char buf[256] = {};
  GetWindowTextA(w, buf, sizeof buf);
  return buf;
}

TEST(StatusCaption, ShowStatusSetsTheSlotsControl) {
  InstallWin32Hooks();
  HWND parent = CreateWindowA("STATIC", "slots", WS_POPUP, 0, 0, 200, 100, nullptr, nullptr,
                              GetModuleHandleA(nullptr), nullptr);
  ASSERT_NE(parent, nullptr);
  HWND caption = CreateWindowA("STATIC", "", WS_CHILD, 0, 0, 200, 60, parent, reinterpret_cast<HMENU>(1201),
                               GetModuleHandleA(nullptr), nullptr);
  ASSERT_NE(caption, nullptr);

  CDrive d;
  d.hwndMain = parent;
  d.ShowStatus("no caption %d", 1);  // statusItemId -1: nothing shown
  EXPECT_EQ(Text(caption), "");
  d.statusItemId = 1201;
  d.ShowStatus("Scan Block\nBank %d\n%4d//%4d", 1, 16, 1024);
  EXPECT_EQ(Text(caption), "Scan Block\nBank 1\n  16//1024");

  std::atomic<bool> done{false};
  std::thread worker([&] {
    d.ShowStatus("Erase Block\nBank %d", 2);
    done = true;
  });
  const DWORD start = GetTickCount();
  while (!done && GetTickCount() - start < 5000) {
    Win32PumpMessages();
    Sleep(1);
  }
  worker.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(Text(caption), "Erase Block\nBank 2");
  DestroyWindow(parent);
}

}  // namespace

// The dialog layer: a message map of commands and messages, timers bound to
// members (one that stops itself), modal and modeless use, code run on the
// dialog's thread for a worker (sent) and messages posted by one, and the
// portable PumpMessages reaching the dialog through the installed hook.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/win32/dialog.h"
#include "drive/pump.h"

namespace {

constexpr UINT kTemplate = 9100;
constexpr int kGo = 9101, kLabel = 9102;
constexpr UINT kWorkerDone = WM_APP + 0x101;

class TestDialog : public CDialog {
 public:
  TestDialog() : CDialog(kTemplate) {}
  ~TestDialog() override {
    if (worker.joinable()) worker.join();
  }

  int ticks = 0;
  int ticksAtStop = 0;
  int goClicks = 0;
  bool posted = false;
  bool destroyed = false;
  DWORD uiThread = 0;
  std::atomic<bool> ranOnUiThread{false};
  std::thread worker;

 protected:
  BOOL OnInitDialog() override {
    uiThread = GetCurrentThreadId();
    MapCommand(kGo, &TestDialog::OnGo);
    MapMessage(kWorkerDone, &TestDialog::OnWorkerDone);
    // A worker updates a control through the dialog's thread, then posts.
    worker = std::thread([this] {
      RunOnUiThread([this] {
        SetItemText(kLabel, "from the worker");
        ranOnUiThread = GetCurrentThreadId() == uiThread;
      });
      PostToDialog(kWorkerDone, 7, 0);
    });
    if (IsModal()) StartTimer(1, 10, &TestDialog::OnTick);
    return TRUE;
  }
  void OnDestroy() override { destroyed = true; }

 private:
  void OnTick() {
    ++ticks;
    if (ticks > 500) EndDialog(-2);  // the test's own time limit
    if (ticks < 3 || !posted || ticksAtStop) return;
    ticksAtStop = ticks;
    StopTimer(1);  // from inside its own handler: it must not tick again
    StartTimer(2, 60, &TestDialog::OnFinish);
  }
  void OnFinish() {
    StopTimer(2);
    SendMessageA(GetSafeHwnd(), WM_COMMAND, MAKEWPARAM(kGo, BN_CLICKED), reinterpret_cast<LPARAM>(Item(kGo)));
  }
  void OnGo() {
    ++goClicks;
    if (IsModal()) EndDialog(42);
  }
  LRESULT OnWorkerDone(WPARAM w, LPARAM) {
    posted = w == 7;
    return 0;
  }
};

TEST(DialogLayer, ModalMapTimersAndCrossThreadUpdates) {
  InstallWin32Hooks();
  TestDialog d;
  EXPECT_EQ(d.DoModal(), 42);
  EXPECT_EQ(d.goClicks, 1);
  EXPECT_GE(d.ticksAtStop, 3);
  EXPECT_EQ(d.ticks, d.ticksAtStop) << "timer 1 ticked after it was stopped";
  EXPECT_TRUE(d.posted);
  EXPECT_TRUE(d.ranOnUiThread);
  EXPECT_TRUE(d.destroyed);
  EXPECT_EQ(d.GetSafeHwnd(), nullptr);
}

TEST(DialogLayer, ModelessDialogPumpedByThePortableHook) {
  InstallWin32Hooks();
  TestDialog d;
  ASSERT_TRUE(d.Create());
  ASSERT_NE(d.GetSafeHwnd(), nullptr);
  const DWORD start = GetTickCount();
  while (!(d.posted && d.ranOnUiThread) && GetTickCount() - start < 5000) {
    PumpMessages();  // what the block loops call
    Sleep(1);
  }
  EXPECT_TRUE(d.posted);
  EXPECT_EQ(d.ItemText(kLabel), "from the worker");
  SendMessageA(d.GetSafeHwnd(), WM_COMMAND, MAKEWPARAM(kGo, BN_CLICKED), reinterpret_cast<LPARAM>(d.Item(kGo)));
  EXPECT_EQ(d.goClicks, 1);
  d.EndDialog(0);  // modeless: destroys the window
  EXPECT_TRUE(d.destroyed);
  EXPECT_EQ(d.GetSafeHwnd(), nullptr);
}

}  // namespace

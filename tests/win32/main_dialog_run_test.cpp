// The main dialog around a run, on a simulated rig: which commands a run
// keeps out, a Start that arrives while a start is still waiting, and Quit
// while workers still hold their drives. The run itself is stood in for by
// the dialog's run hooks.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/run_state.h"
#include "settings/mp_settings.h"
#include "app/win32/main_dialog.h"
#include "app/win32/messages.h"
#include "drive/device_table.h"
#include "drive/scsi_transport.h"
#include "drive/storage_host.h"
#include "res/resource.h"
#include "sim/rig.h"

#include "dialog_folder.h"
#include "message_boxes.h"
#include "pump_until.h"
#include "write_protected.h"

namespace fs = std::filesystem;

namespace {

// One tester board (slot 16) with two drives on its powered ports.
const char kRig[] =
    "[rig]\nos = xp\nclock = real\nsystem_disk = C\n"
    "[tester0]\ntype = tester\nletter = E\nnumber = 15\npowered = 1\nattach_ms = 50\nport0 = dut00\nport1 = dut01\n"
    "[dut00]\ntype = drive\nletter = J\nchip = 0xB3\ncapacity = 1G\nserial = QELRUN0000000001\n"
    "[dut01]\ntype = drive\nletter = K\nchip = 0xB3\ncapacity = 1G\nserial = QELRUN0000000002\n";

int OpenDuts() {
  int n = 0;
  for (int i = 0; i < UDISK_DUT_SLOTS; ++i) n += g_udiskSlots[i].handle != UDISK_NO_HANDLE;
  return n;
}

class MainDialogRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qeltest::FreshTestFolder("qel_dialog_run");
    std::ofstream(dir_ / "KLN2.INI", std::ios::binary)
        << "[INI]\r\nSetting_Mode=0\r\nLog_Path=" << dir_.string()
        << "\r\n[OPERATOR]\r\nDUTs=16\r\nSOUND_ENABLE=0\r\nCurrentSN=100\r\nDisplayTestingTime=120\r\n"
        << OperatorKeys()
        << "[ARCHAISM]\r\nUseSensorKit=0\r\n[OEM]\r\nVID=0x13FE\r\nPID=0x1F00\r\nVENDOR_NAME=QELTEST\r\n"
        << OemKeys() << "[TESTER]\r\nT1/T2 Function=1\r\n";
    std::string err;
    rig_ = sim::Rig::FromText(kRig, &err);
    ASSERT_TRUE(rig_) << err;
    udisk_SetHost(rig_.get());
    CDialog::SetResourceInstance(GetModuleHandleA(nullptr));
    ResetRunFlags();

    dlg_ = std::make_unique<CQelMpDlg>(qeltest::DialogContextIn(dir_));
    ASSERT_TRUE(dlg_->Create());
    hwnd_ = dlg_->GetSafeHwnd();
    // The first-scan timer finds the tester board and enables Start.
    ASSERT_TRUE(PumpUntil([&] { return IsWindowEnabled(Item(IDC_START)) != FALSE; }, 10000));
    ASSERT_EQ(OpenDuts(), 2);
  }

  void TearDown() override {
    dlg_.reset();
    CQelMpDlg::SetRunHooks(nullptr, nullptr, nullptr);
    for (auto& w : workers_) w.join();
    ResetRunFlags();
    udisk_CloseAll();
    udisk_SetHost(nullptr);
    rig_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Further lines of the two sections, for fixtures that need them.
  virtual std::string OperatorKeys() const { return ""; }
  virtual std::string OemKeys() const { return ""; }

  static void ResetRunFlags() {
    g_runState = RUN_IDLE;
    g_busyMask = 0;
    g_abortFlag = 0;
    g_stopRequest = 0;
    g_progressBusy = 0;
  }

  HWND Item(int id) const { return GetDlgItem(hwnd_, id); }
  void Command(int id) { SendMessageA(hwnd_, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

  fs::path dir_;
  std::unique_ptr<sim::Rig> rig_;
  std::unique_ptr<CQelMpDlg> dlg_;
  HWND hwnd_ = nullptr;
  std::vector<std::thread> workers_;
};

const int kIdleOnlyCommands[] = {IDC_START,       IDC_REPORT,        IDC_CARD_INFO, IDC_SETTING,
                                 IDC_POWER_ENABLE, IDC_RESET_COUNTER, IDCANCEL};

TEST_F(MainDialogRun, ARunKeepsOutEveryCommandThatTouchesTheDrives) {
  int starts = 0, runsDone = 0;
  CQelMpDlg::SetRunHooks(
      [&](CQelMpDlg&) {
        ++starts;
        g_runState = RUN_DUTS;
        g_busyMask = 0x3;
      },
      nullptr, [&](CQelMpDlg&) { ++runsDone; });
  Command(IDC_START);
  ASSERT_EQ(starts, 1);
  for (int id : kIdleOnlyCommands) EXPECT_FALSE(IsWindowEnabled(Item(id))) << "control " << id;
  EXPECT_TRUE(IsWindowEnabled(Item(IDC_STOP)));

  // The TCP handler's hub reset would close the drives under the workers.
  SendMessageA(hwnd_, WM_QEL_RESET_HUB, 0, 0);
  EXPECT_EQ(OpenDuts(), 2);
  // Start from the handler, the button or Ctrl+S again: still one run.
  SendMessageA(hwnd_, WM_QEL_HANDLER_START, 0, 0);
  Command(IDC_START);
  SendMessageA(hwnd_, WM_HOTKEY, 0, 0x530002);
  EXPECT_EQ(starts, 1);

  // Stop comes from the button, Ctrl+T and the handlers, in any state.
  const struct {
    const char* what;
    UINT msg;
    WPARAM wp;
    LPARAM lp;
  } stops[] = {{"Stop button", WM_COMMAND, MAKEWPARAM(IDC_STOP, BN_CLICKED), 0},
               {"Ctrl+T", WM_HOTKEY, 0, 0x540002},
               {"handler stop", WM_QEL_HANDLER_STOP, 0, 0}};
  for (const auto& stop : stops) {
    g_abortFlag = 0;
    g_stopRequest = 0;
    SendMessageA(hwnd_, stop.msg, stop.wp, stop.lp);
    EXPECT_EQ(g_abortFlag.load(), 1u) << stop.what;
    EXPECT_EQ(g_stopRequest.load(), 1u) << stop.what;
  }

  g_busyMask = 0;
  SendMessageA(hwnd_, WM_QEL_RUN_DONE, QEL_RUN_DONE_WPARAM, QEL_RUN_DONE_LPARAM);
  EXPECT_EQ(runsDone, 1);
  EXPECT_EQ(g_runState.load(), RUN_IDLE);
  for (int id : kIdleOnlyCommands) EXPECT_TRUE(IsWindowEnabled(Item(id))) << "control " << id;

  // Idle, the hub reset goes ahead and closes the drive slots.
  SendMessageA(hwnd_, WM_QEL_RESET_HUB, 0, 0);
  EXPECT_EQ(OpenDuts(), 0);
}

TEST_F(MainDialogRun, AStartArrivingDuringTheWaitsOfAStartBeginsNoSecondRun) {
  int starts = 0;
  CQelMpDlg::SetRunHooks(
      [&](CQelMpDlg& dlg) {
        ++starts;
        // While this start waits for its drives, the tester button and a
        // handler ask again.
        PostMessageA(hwnd_, WM_COMMAND, MAKEWPARAM(IDC_START, BN_CLICKED), 0);
        PostMessageA(hwnd_, WM_QEL_HANDLER_START, 0, 0);
        dlg.WaitPumping(300);
        g_runState = RUN_STARTING;
      },
      nullptr, nullptr);
  Command(IDC_START);
  Win32PumpMessages();
  EXPECT_EQ(starts, 1);
  g_runState = RUN_IDLE;
}

TEST_F(MainDialogRun, QuitDuringARunStopsWaitsSavesTheSerialThenClosesTheDrives) {
  std::mutex serialLock;
  std::atomic<int> endedWithDriveOpen{0}, ended{0};
  CQelMpDlg::SetRunHooks(
      [&](CQelMpDlg&) {
        g_runState = RUN_DUTS;
        g_busyMask = 0x3;
        for (int slot = 0; slot < 2; ++slot) {
          workers_.emplace_back([&, slot] {
            // A drive class loop: works until the abort flag is seen.
            while (!g_abortFlag.load()) Sleep(5);
            Sleep(100 * (slot + 1));
            {
              std::lock_guard<std::mutex> l(serialLock);
              g_mpSettings.CurrentSN = g_mpSettings.CurrentSN + 5;
            }
            if (g_udiskSlots[slot].handle != UDISK_NO_HANDLE) ++endedWithDriveOpen;
            ++ended;
            EndDutThread(slot);  // the last one posts WM_QEL_RUN_DONE
          });
        }
      },
      nullptr, nullptr);
  Command(IDC_START);
  ASSERT_EQ(g_runState.load(), RUN_DUTS);
  // The window's close box (the Quit button itself is disabled).
  SendMessageA(hwnd_, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);

  EXPECT_FALSE(IsWindow(hwnd_));
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(endedWithDriveOpen.load(), 2) << "drives were closed under a running worker";
  EXPECT_EQ(OpenDuts(), 0);
  EXPECT_EQ(g_runState.load(), RUN_IDLE);
  // The numbers the workers took are saved: a restart never hands them out again.
  EXPECT_EQ(GetPrivateProfileIntA("OPERATOR", "CurrentSN", 0, (dir_ / "sn.log").string().c_str()), 110);
  EXPECT_EQ(GetPrivateProfileIntA("OPERATOR", "CurrentSN", 0, (dir_ / "KLN2.INI").string().c_str()), 110);
}

// A write-protected "sn.log" refuses the number at the end of a run: the
// next start would take an older one from it and print this run's numbers
// again. The operator is told which file once the slots show their results,
// SAVELOG.log says so, the tool INI takes the number and the drives keep
// their results. Both ways a run ends: WM_QEL_RUN_DONE, and Quit during a
// run.
class MainDialogSnLogProtected : public MainDialogRun {
 protected:
  void SetUp() override {
    MainDialogRun::SetUp();
    std::ofstream(SnLog(), std::ios::binary) << "[OPERATOR]\r\nCurrentSN=100\r\n";
    protect_ = std::make_unique<qeltest::WriteProtected>(SnLog());
    ASSERT_TRUE(protect_->ok());
    boxes_ = std::make_unique<qeltest::MessageBoxCloser>();
  }
  void TearDown() override {
    boxes_.reset();
    protect_.reset();
    MainDialogRun::TearDown();
  }
  std::string SnLog() const { return (dir_ / "sn.log").string(); }
  std::string ReadLog(const char* name) const {
    std::ifstream f(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // What the operator and the run's log were told, and where the number is.
  void ExpectToldAndLogged(int sn) {
    const std::string value = "CurrentSN=" + std::to_string(sn);
    ASSERT_EQ(qeltest::MessageBoxCloser::Texts().size(), 1u);
    const std::string& shown = qeltest::MessageBoxCloser::Texts()[0];
    EXPECT_NE(shown.find(value + " could not be written to [" + SnLog() + "]"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("KLN2.INI"), std::string::npos) << shown;
    EXPECT_NE(ReadLog("SAVELOG.log").find("\t" + value + " not saved to [" + SnLog() + "]"), std::string::npos)
        << ReadLog("SAVELOG.log");
    EXPECT_EQ(GetPrivateProfileIntA("OPERATOR", "CurrentSN", 0, (dir_ / "KLN2.INI").string().c_str()), sn);
    EXPECT_EQ(GetPrivateProfileIntA("OPERATOR", "CurrentSN", 0, SnLog().c_str()), 100);
  }
  std::unique_ptr<qeltest::MessageBoxCloser> boxes_;
  std::unique_ptr<qeltest::WriteProtected> protect_;
};

TEST_F(MainDialogSnLogProtected, AtTheEndOfARun) {
  // A pass that has ended: slot 0 passed, slot 1 failed, 16 numbers taken.
  g_mpSettings.CurrentSN = 116;
  g_portState[0] = 0;
  g_portState[1] = 0;
  g_dutRecords[0].result = 0;
  g_dutRecords[1].result = 35;
  g_startDriveMask = udisk_Host()->GetLogicalDrives();
  g_runState = RUN_DUTS;
  SendMessageA(hwnd_, WM_QEL_RUN_DONE, QEL_RUN_DONE_WPARAM, QEL_RUN_DONE_LPARAM);
  EXPECT_EQ(g_runState.load(), RUN_IDLE);
  ExpectToldAndLogged(116);
  EXPECT_EQ(g_dutRecords[0].result, 0);
  EXPECT_EQ(g_dutRecords[1].result, 35);
  char counter[128] = {};
  GetDlgItemTextA(hwnd_, IDC_TESTER_COUNTER, counter, sizeof counter);
  EXPECT_STREQ(counter, "Test=2, Pass=1, Fail=1");
}

TEST_F(MainDialogSnLogProtected, WhenQuitStopsARun) {
  CQelMpDlg::SetRunHooks(
      [&](CQelMpDlg&) {
        g_runState = RUN_DUTS;
        g_busyMask = 0x1;
        workers_.emplace_back([] {
          while (!g_abortFlag.load()) Sleep(5);
          g_mpSettings.CurrentSN = g_mpSettings.CurrentSN + 5;
          EndDutThread(0);
        });
      },
      nullptr, nullptr);
  Command(IDC_START);
  ASSERT_EQ(g_runState.load(), RUN_DUTS);
  SendMessageA(hwnd_, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  EXPECT_FALSE(IsWindow(hwnd_));
  ExpectToldAndLogged(105);
}

// The setting shapes the dialog it opens: the check-only box and the
// operator's language.
class MainDialogFromSetting : public MainDialogRun {
 protected:
  std::string OperatorKeys() const override { return "Language=1\r\n"; }
  std::string OemKeys() const override { return "CHECK_SETTING_ONLY=1,1\r\n"; }
};

TEST_F(MainDialogFromSetting, CheckOnlyBoxAndCaptions) {
  EXPECT_EQ(IsDlgButtonChecked(hwnd_, IDC_CHECK_ONLY), BST_CHECKED);
  EXPECT_FALSE(IsWindowEnabled(Item(IDC_CHECK_ONLY)));
  auto text = [&](int id) {
    wchar_t buf[64] = {};
    GetWindowTextW(Item(id), buf, 64);
    return std::wstring(buf);
  };
  EXPECT_EQ(text(IDC_START), L"\u958b\u59cb");
  EXPECT_EQ(text(IDC_CARD_INFO), L"\u5361\u7247\u8cc7\u8a0a");
  EXPECT_EQ(text(IDCANCEL), L"\u96e2\u958b");
  // Below Setting_Mode 5 the group, counter and sound captions stay English.
  EXPECT_EQ(text(IDC_DUT_GROUP), L"Number of DUTs to test");
  EXPECT_EQ(text(IDC_SOUND), L"Enable SOUND");
}

}  // namespace

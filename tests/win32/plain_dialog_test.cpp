// QEL_MP's main dialog between runs, on drives in plain hubs: what a
// device-change notification does to the dialog when it calls for no rescan.
#include <gtest/gtest.h>
#include <windows.h>
#include <dbt.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/run_state.h"
#include "app/win32/main_dialog.h"
#include "app/win32/variants/program_variant.h"
#include "drive/device_table.h"
#include "drive/scsi_transport.h"
#include "res/resource.h"
#include "sim/rig.h"

#include "dialog_folder.h"
#include "pump_until.h"

namespace fs = std::filesystem;

namespace {

const char kRig[] =
    "[rig]\nos = xp\nclock = real\nsystem_disk = C\n"
    "[dut00]\ntype = drive\nletter = J\nchip = 0xB3\ncapacity = 1G\nserial = QELMP00000000001\n";

class PlainDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = CurrentProgram();
    SetCurrentProgram({"QEL_MP", ProgramVariant::Mp});
    dir_ = qeltest::FreshTestFolder("qel_plain_dialog");
    std::ofstream(dir_ / "KLN2.INI", std::ios::binary)
        << "[INI]\r\nSetting_Mode=0\r\nLog_Path=" << dir_.string()
        << "\r\n[OPERATOR]\r\nDUTs=16\r\nSOUND_ENABLE=0\r\nCurrentSN=100\r\n"
        << "[OEM]\r\nVID=0x13FE\r\nPID=0x1F00\r\nVENDOR_NAME=QELTEST\r\n";
    std::string err;
    rig_ = sim::Rig::FromText(kRig, &err);
    ASSERT_TRUE(rig_) << err;
    udisk_SetHost(rig_.get());
    CDialog::SetResourceInstance(GetModuleHandleA(nullptr));
    g_runState = RUN_IDLE;
    g_busyMask = 0;

    dlg_ = std::make_unique<CQelMpDlg>(qeltest::DialogContextIn(dir_));
    ASSERT_TRUE(dlg_->Create());
    hwnd_ = dlg_->GetSafeHwnd();
    // The first-scan timer finds the drive and enables Start.
    ASSERT_TRUE(PumpUntil([&] { return IsWindowEnabled(Item(IDC_START)) != FALSE; }, 10000));
  }

  void TearDown() override {
    dlg_.reset();
    udisk_CloseAll();
    udisk_SetHost(nullptr);
    rig_.reset();
    SetCurrentProgram(saved_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  HWND Item(int id) const { return GetDlgItem(hwnd_, id); }

  QelProgramInfo saved_{};
  fs::path dir_;
  std::unique_ptr<sim::Rig> rig_;
  std::unique_ptr<CQelMpDlg> dlg_;
  HWND hwnd_ = nullptr;
};

// Any notification outside a run gives Start the focus, also one that calls
// for no rescan.
TEST_F(PlainDialog, ADeviceChangeWithoutARescanStillFocusesStart) {
  SetFocus(Item(IDC_REPORT));
  ASSERT_EQ(GetFocus(), Item(IDC_REPORT));
  SendMessageA(hwnd_, WM_DEVICECHANGE, DBT_CONFIGCHANGED, 0);
  EXPECT_EQ(GetFocus(), Item(IDC_START));
  // During a run the notification is not the dialog's.
  SetFocus(Item(IDC_REPORT));
  g_busyMask = 0x1;
  SendMessageA(hwnd_, WM_DEVICECHANGE, DBT_CONFIGCHANGED, 0);
  EXPECT_EQ(GetFocus(), Item(IDC_REPORT));
  g_busyMask = 0;
}

}  // namespace

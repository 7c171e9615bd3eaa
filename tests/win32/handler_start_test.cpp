// A start the handler asks for that does not become a run, from the
// handler's message over the line through the main dialog to the bytes that
// come back: a setting that cannot produce drives owes the handler its
// report (every site it loaded failed with 23) and Handler.log the reason;
// a start that finds no tester board ends without a word to the handler.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/handler/lan_handler.h"
#include "app/handler/rs232_handler.h"
#include "app/run_state.h"
#include "app/startup.h"
#include "app/win32/handler_links_win32.h"
#include "app/win32/main_dialog.h"
#include "drive/device_table.h"
#include "dialog_folder.h"
#include "handler_line.h"
#include "message_boxes.h"
#include "res/resource.h"
#include "sim/rig.h"

namespace fs = std::filesystem;
using namespace qel::handler;
using namespace qel::handler::test;

namespace {

// Two drives on plain hubs: no tester board.
const char kRig[] =
    "[rig]\nos = xp\nclock = real\nsystem_disk = C\n"
    "[dut00]\ntype = drive\nletter = J\nchip = 0xB3\ncapacity = 1G\nserial = QELHS00000000001\n"
    "[dut01]\ntype = drive\nletter = K\nchip = 0xB3\ncapacity = 1G\nserial = QELHS00000000002\n";

std::string ReadText(const fs::path& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class HandlerStart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qeltest::FreshTestFolder("qel_handler_start");
    std::string err;
    rig_ = sim::Rig::FromText(kRig, &err);
    ASSERT_TRUE(rig_) << err;
    udisk_SetHost(rig_.get());
    CDialog::SetResourceInstance(GetModuleHandleA(nullptr));
    InstallHandlerLinks();
    g_runState = RUN_IDLE;
    g_busyMask = 0;
    g_abortFlag = 0;
    g_stopRequest = 0;
    g_siteMask.Clear();
    g_logDir = dir_.string();
    g_logHandlerTraffic = 1;
    // The loader's message boxes: the dialog opens on this thread.
    boxes_ = std::make_unique<qeltest::MessageBoxCloser>();
  }

  // The main dialog over KLN2.INI as its setting, with these keys added;
  // returns when the first scan has shown what it found.
  void OpenDialog(const std::string& settingKeys) {
    std::ofstream(dir_ / "KLN2.INI", std::ios::binary)
        << "[INI]\r\nSetting_Mode=0\r\nLog_Path=" << dir_.string()
        << "\r\n[OPERATOR]\r\nDUTs=16\r\nSOUND_ENABLE=0\r\nCurrentSN=100\r\nLogHandler=1\r\n"
        << "[ARCHAISM]\r\nUseSensorKit=0\r\n[OEM]\r\nVID=0x13FE\r\nPID=0x1F00\r\nVENDOR_NAME=QELTEST\r\n"
        << settingKeys;
    const MainDialogContext ctx = qeltest::DialogContextIn(dir_);
    g_toolIniPath = ctx.toolIniPath;
    dlg_ = std::make_unique<CQelMpDlg>(ctx);
    ASSERT_TRUE(dlg_->Create());
    ASSERT_TRUE(PumpUntil([&] { return Status().find("Devices") != std::string::npos; }, 15000)) << Status();
  }

  void TearDown() override {
    g_rs232Handler.Close();
    g_rs232Handler.SetPort(nullptr);
    g_lanHandler.Close();
    dlg_.reset();
    boxes_.reset();
    g_logHandlerTraffic = 0;
    g_runState = RUN_IDLE;
    udisk_CloseAll();
    udisk_SetHost(nullptr);
    rig_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Status() const { return dlg_ ? dlg_->ItemText(IDC_STATUS) : std::string(); }

  // The RS232 link open on the pipe line, its reader running.
  void OpenRs232() {
    g_rs232Handler.SetPort(&line_);
    ASSERT_TRUE(g_rs232Handler.Open(SerialSettings{}));
    g_rs232Handler.StartThread();
  }
  // The TCP link connected to the listener.
  void ConnectLan() {
    const fs::path file = dir_ / "HandlerIP.txt";
    std::ofstream(file, std::ios::binary) << "[Handler]\r\nIP=127.0.0.1\r\nPORT=" << handler_.Port() << "\r\n";
    ASSERT_TRUE(g_lanHandler.Connect(file.string()));
    ASSERT_TRUE(handler_.Accept());
  }

  // Everything the handler hears until it has heard `want`, the dialog
  // running meanwhile.
  std::string HearOverLine(const std::string& want) {
    std::string heard;
    PumpUntil([&] { return (heard += line_.HandlerReceives()).size() >= want.size(); }, 15000);
    return heard;
  }
  std::string HearOverLan(const std::string& want) {
    std::string heard;
    PumpUntil([&] { return (heard += handler_.ReceiveNow()).size() >= want.size(); }, 15000);
    return heard;
  }

  fs::path dir_;
  std::unique_ptr<sim::Rig> rig_;
  std::unique_ptr<CQelMpDlg> dlg_;
  std::unique_ptr<qeltest::MessageBoxCloser> boxes_;
  PipeLine line_;
  Listener handler_;
};

// An ISP code that is not there: the setting cannot produce drives.
const char kUnusableSetting[] = "[ISP]\r\nCODE=K480_V1.00_0000.BIN\r\n";

TEST_F(HandlerStart, AnUnusableSettingIsReportedOverTcpAsEverySiteFailed) {
  OpenDialog(kUnusableSetting);
  ASSERT_EQ(qeltest::MessageBoxCloser::Texts().size(), 1u);
  EXPECT_NE(qeltest::MessageBoxCloser::Texts()[0].find("is crashed"), std::string::npos) << qeltest::MessageBoxCloser::Texts()[0];
  ConnectLan();
  handler_.Send("@START_TEST 1101+");
  const std::string report = "@TEST_DONE 0023 0023 FFFF 0023 FFFF FFFF FFFF FFFF FFFF FFFF FFFF FFFF+";
  EXPECT_EQ(HearOverLan(report), report);
  EXPECT_EQ(Status(), report);
  EXPECT_FALSE(g_lanHandler.StartFlag());
  const std::string log = ReadText(dir_ / "Handler.log");
  EXPECT_NE(log.find(" Start refused: ISP code ["), std::string::npos) << log;
  EXPECT_NE(log.find(" Tx: " + report), std::string::npos) << log;
}

TEST_F(HandlerStart, AnUnusableSettingIsReportedOverRs232AsEverySiteFailed) {
  OpenDialog(kUnusableSetting);
  OpenRs232();
  line_.HandlerSends("@START_TEST 00" + std::string("1011") + std::string(10, '0') + "+");
  // The start's own reply, then the report: 23 for every site the handler
  // loaded among the 16 slots, FF for the others.
  const std::string expect = "@START_TEST RES 0200222222222222+"
                             "@TEST_DONE 1 23 FF 23 23 FF FF FF FF FF FF FF FF FF FF FF FF +";
  EXPECT_EQ(HearOverLine(expect), expect);
  EXPECT_NE(ReadText(dir_ / "Handler.log").find(" Start refused: ISP code ["), std::string::npos);
}

TEST_F(HandlerStart, NoTesterBoardEndsTheStartWithoutAReport) {
  OpenDialog("");
  EXPECT_TRUE(qeltest::MessageBoxCloser::Texts().empty());
  OpenRs232();
  const std::string scanned = Status();
  line_.HandlerSends("@START_TEST 0011" + std::string(12, '0') + "+");
  const std::string reply = "@START_TEST RES 0022222222222222+";
  EXPECT_EQ(HearOverLine(reply), reply);
  // A status the start set is seen here only once the message that ran the
  // start has returned, so anything it sent the handler is on the line by
  // then. It ran as far as its tester check and ended there, its own status
  // standing.
  ASSERT_TRUE(PumpUntil([&] { return Status() != scanned; }, 15000));
  EXPECT_EQ(Status(), "DISK preformat Processing");
  EXPECT_EQ(g_runState.load(), RUN_IDLE);
  // The next thing the handler hears is the answer to its next message.
  line_.HandlerSends("@HI+");
  EXPECT_EQ(HearOverLine("@HI+"), "@HI+");
  EXPECT_EQ(ReadText(dir_ / "Handler.log").find("Start refused"), std::string::npos);
}

}  // namespace

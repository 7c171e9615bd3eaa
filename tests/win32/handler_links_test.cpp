// The handler links over the real Win32 services: the TCP link's Winsock
// socket against a loopback listener of the test (the handler's end), the
// address file read with the profile functions, and the auto handler
// manager dialog checking a named setting INI.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "app/handler/handler_windows.h"
#include "app/handler/lan_handler.h"
#include "app/handler/rs232_handler.h"
#include "app/startup.h"
#include "app/win32/dialog.h"
#include "app/win32/handler_links_win32.h"
#include "app/win32/handler_manager_dlg.h"
#include "app/win32/messages.h"
#include "handler_line.h"
#include "res/resource.h"

namespace {

using namespace qel::handler;
using namespace qel::handler::test;

// Nothing is emptied here: CreateDirectoryA's failure on an existing folder is ignored, so files
// of an earlier run are still there. GetTempPathA's result ends in a backslash, so the name is
// appended directly.
std::string TempFolder(const char* name) {
  char base[MAX_PATH];
  GetTempPathA(sizeof base, base);
  std::string dir = std::string(base) + name;
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

// Binary mode keeps the callers' CR LF as written, and truncation replaces what an earlier run
// left. The stream closes on return, so the text is on disk before a link or dialog reads it.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Text mode: the logs are written as text, with CR LF.
std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Stands in for the program's windows with no manager dialog open. The TCP test only sleeps while
// it waits, so the link calls PostMain from another thread, hence the atomics.
class Recording : public IHandlerWindows {
 public:
  bool ManagerOpen() override { return false; }
  bool PostManager(ManagerNote) override { return false; }
  bool PostMain(MainRequest r) override {
    // Stored before the count goes up: a test that sees posts above zero then reads the request
    // that raised it.
    last = r;
    ++posts;
    return true;
  }
  void Message(const std::string& t) override { message = t; }
  std::string SettingFolder() override { return "."; }
  void Sleep(unsigned ms) override { ::Sleep(ms); }
  std::atomic<int> posts{0};
  std::atomic<MainRequest> last{MainRequest::Cancel};
  std::string message;
};

TEST(HandlerLinksWin32, TcpLinkOverWinsockToALoopbackHandler) {
  InstallHandlerLinks();
  Recording windows;
  SetHandlerWindows(&windows);
  Listener handler;
  const std::string dir = TempFolder("qel_handler_tcp");
  const std::string file = dir + "\\HandlerIP.txt";
  // The listener binds to port 0 and learns its real port from the system, so the file can be
  // written only once the listener exists.
  WriteText(file, "[Handler]\r\nIP=127.0.0.1\r\nPORT=" + std::to_string(handler.Port()) + "\r\n");
  // The program's own link, as InstallHandlerLinks set it up.
  CLanHandler& link = g_lanHandler;
  ASSERT_TRUE(link.Connect(file));
  ASSERT_TRUE(handler.Accept());
  link.SendOpenAp();
  EXPECT_EQ(handler.Receive(24), "@OPEN_AP VexalDT V2.173+");
  handler.Send("@LANTest+");
  EXPECT_EQ(handler.Receive(11), "@LANTestOK+");
  handler.Send("@START_TEST 011+");
  // Waits at most 250 x 20 ms = 5 s for the link to pass the start on.
  for (int i = 0; i < 250 && windows.posts.load() == 0; ++i) Sleep(20);
  EXPECT_EQ(windows.last.load(), MainRequest::HandlerStart);
  // "011" marks two loaded sites, so two drives are expected.
  EXPECT_EQ(link.ExpectedDuts(), 2);
  link.Close();
  EXPECT_FALSE(link.IsConnected());
  // Without the file: no link and no message.
  EXPECT_FALSE(link.Connect(dir + "\\none.txt"));
  EXPECT_TRUE(windows.message.empty());
  // The recorder is a local, so the global pointer to it is cleared before it goes, after the link
  // has closed.
  SetHandlerWindows(nullptr);
}

TEST(HandlerLinksWin32, ManagerAcceptsANamedSettingThatReads) {
  InstallHandlerLinks();
  const std::string dir = TempFolder("qel_handler_manager");
  g_logDir = dir;
  g_toolIniPath = dir + "\\KLN2.INI";
  const std::string ini = dir + "\\P7.INI";
  WriteText(ini, "[OEM]\r\nPN=PN-7;part\r\nNote=first lot\r\n");
  // The folder outlives a run, and an old entry would satisfy the search of the log below.
  DeleteFileA((dir + "\\Select_INI.log").c_str());

  CAutoHandlerManagerDlg dlg(0);
  ASSERT_TRUE(dlg.Create());
  Win32PumpMessages();
  // A port that opens or not, the box says which.
  EXPECT_EQ(dlg.IsChecked(IDC_HM_ACTIVE), dlg.Active());
  EXPECT_EQ(dlg.IsItemEnabled(IDC_HM_PORT), !dlg.Active());
  // COM1 may or may not exist on the machine, so the expected line follows what the dialog
  // reports.
  const char* opened = dlg.Active() ? "RS232 open: COM1,9600,8,None,1" : "### Err:RS232 open fail ###";
  EXPECT_NE(dlg.LogText().find(opened), std::string::npos) << dlg.LogText();

  // A name that does not read: the dialog stays.
  SetSettingIniPathLocked(dir + "\\MISSING.INI");
  dlg.PostToDialog(WM_QEL_HM_CHECK_INI);
  Win32PumpMessages();
  ASSERT_NE(dlg.GetSafeHwnd(), nullptr);
  EXPECT_NE(dlg.LogText().find("### Checking INI file:" + dir + "\\MISSING.INI ###"), std::string::npos);
  EXPECT_EQ(g_handlerManagerWnd.load(), dlg.GetSafeHwnd());

  SetSettingIniPathLocked(ini);
  // Posting only queues the check; the pump below runs it, with the path set just above. PN
  // "PN-7;part" is then kept up to the semicolon, as "PN-7".
  dlg.PostToDialog(WM_QEL_HM_CHECK_INI);
  Win32PumpMessages();
  EXPECT_EQ(g_settingPn, "PN-7");
  EXPECT_EQ(g_settingNote, "first lot");
  EXPECT_EQ(g_handlerManagerWnd.load(), nullptr);
  const std::string log = ReadText(dir + "\\Select_INI.log");
  EXPECT_NE(log.find("\n\t   PN  : PN-7\n\t   Note: first lot\n\t   INI_File=" + ini), std::string::npos) << log;
  g_rs232Handler.Close();
  dlg.DestroyWindow();
}

TEST(HandlerLinksWin32, ManagerAnswersTheHandlerThatNamesASetting) {
  InstallHandlerLinks();
  PipeLine line;
  // Set before the dialog is created, which opens the link. The pipe line's Open succeeds every
  // time, so here the dialog must be active.
  g_rs232Handler.SetPort(&line);
  const std::string dir = TempFolder("qel_handler_rs232");
  g_logDir = dir;
  g_toolIniPath = dir + "\\KLN2.INI";
  WriteText(g_toolIniPath, "[INI]\r\nPath=" + dir + "\\\r\n");
  WriteText(dir + "\\P9.INI", "[OEM]\r\nPN=PN-9\r\nNote=by handler\r\n");

  CAutoHandlerManagerDlg dlg(0);
  ASSERT_TRUE(dlg.Create());
  Win32PumpMessages();
  ASSERT_TRUE(dlg.Active());
  EXPECT_FALSE(dlg.IsItemEnabled(IDC_HM_PORT));
  EXPECT_NE(dlg.LogText().find("RS232 open: COM1,9600,8,None,1"), std::string::npos);

  // A name that is not there: "DOWNLOADINI Fail", the dialog waits.
  line.HandlerSends("DOWNLOADINI none.ini");
  std::string heard;
  // A reply may arrive in pieces, so each poll adds to what was heard and searches the whole.
  ASSERT_TRUE(PumpUntil([&] { return (heard += line.HandlerReceives()).find("DOWNLOADINI Fail") != std::string::npos; }));
  EXPECT_NE(dlg.GetSafeHwnd(), nullptr);
  EXPECT_NE(dlg.LogText().find("Rx:DOWNLOADINI none.ini"), std::string::npos) << dlg.LogText();

  line.HandlerSends("DOWNLOADINI p9.ini");
  // Drops the earlier "Fail" reply, so that the exact comparison below covers this answer alone.
  heard.clear();
  ASSERT_TRUE(PumpUntil([&] { return (heard += line.HandlerReceives()).find("DOWNLOADINIOK") != std::string::npos; }));
  EXPECT_EQ(heard, "DOWNLOADINIOK");
  // The name arrived as "p9.ini" and is stored in upper case behind the folder from [INI] Path.
  EXPECT_EQ(SettingIniPathSnapshot(), dir + "\\P9.INI");
  EXPECT_EQ(g_settingPn, "PN-9");
  EXPECT_EQ(g_handlerManagerWnd.load(), nullptr);
  // The link stays open for the main dialog.
  EXPECT_TRUE(g_rs232Handler.IsOpen());
  // The global link must let go of the port before the local pipe line is destroyed: close first,
  // then detach.
  g_rs232Handler.Close();
  g_rs232Handler.SetPort(nullptr);
  dlg.DestroyWindow();
}

}  // namespace

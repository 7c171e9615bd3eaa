/*
 * Gives the portable handler code its Win32 ends: a COM port, a Winsock TCP socket, messages
 * posted to the manager and main dialogs, and the start of the hub tool. InstallHandlerLinks hands
 * these objects and functions over, so it has to run before a link is opened; from then on control
 * comes from the handler code through the interfaces. Notes to the dialogs are posted, not sent,
 * so the posting thread does not wait for a dialog. Handles and windows are held in atomics, so
 * one thread may close a link while another still uses it.
 */
#include "app/win32/handler_links_win32.h"

#include <winsock2.h>

#include <cstdio>

#include "app/handler/handler_address.h"
#include "app/handler/handler_run.h"
#include "app/handler/handler_windows.h"
#include "settings/tool_ini.h"
#include "app/startup.h"
#include "app/win32/main_dialog.h"
#include "app/win32/messages.h"
#include "app/win32/setting_io_win32.h"
#include "drive/port_power.h"
#include "res/resource.h"

// The manager dialog clears this as soon as it accepts a setting or is cancelled, before its
// window is gone, so null also means that it takes no more notes.
std::atomic<HWND> g_handlerManagerWnd{nullptr};

namespace {

using namespace qel::handler;

// ---------------------------------------------------------------------------
class WinsockSocket : public ILanSocket {
 public:
  // The socket is closed first because closesocket needs Winsock still started; WSACleanup then
  // balances a WSAStartup that succeeded.
  ~WinsockSocket() override {
    Shutdown();
    if (started_) WSACleanup();
  }
  bool Connect(const std::string& ip, int port, int* stage) override {
    WSADATA data;
    // The comma expression stores the stage and returns false. Stage 1 is a failure before
    // connecting, stage 2 a failed connect; on success *stage is left alone.
    if (WSAStartup(MAKEWORD(2, 0), &data) != 0) return *stage = 1, false;
    started_ = true;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return *stage = 1, false;
    // Stored before connect, so Shutdown can reach the socket while connect still blocks. After a
    // failed connect it stays stored until Shutdown or the destructor closes it.
    socket_.store(s);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    // inet_addr reads dotted numbers only and looks up no host names.
    a.sin_addr.s_addr = inet_addr(ip.c_str());
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == SOCKET_ERROR) return *stage = 2, false;
    return true;
  }
  // Returns 0 when the peer has closed in order, -1 on an error or once Shutdown has taken the
  // socket.
  int Receive(char* buffer, size_t capacity) override {
    const SOCKET s = socket_.load();
    if (s == INVALID_SOCKET) return -1;
    const int n = recv(s, buffer, static_cast<int>(capacity), 0);
    return n == SOCKET_ERROR ? -1 : n;
  }
  int Send(const char* data, size_t length) override {
    const SOCKET s = socket_.load();
    if (s == INVALID_SOCKET) return -1;
    const int n = send(s, data, static_cast<int>(length), 0);
    return n == SOCKET_ERROR ? -1 : n;
  }
  void Shutdown() override {
    // The exchange lets a single caller take the socket, so it is closed once however many threads
    // call this. The shutdown before the close ends a recv that still waits in another thread.
    const SOCKET s = socket_.exchange(INVALID_SOCKET);
    if (s == INVALID_SOCKET) return;
    shutdown(s, SD_BOTH);
    closesocket(s);
  }

 private:
  std::atomic<SOCKET> socket_{INVALID_SOCKET};
  bool started_ = false;
};

LanAddress ReadLanAddress(const std::string& path) {
  qel::settings::Win32SettingIo io;
  const qel::settings::HandlerAddress h = qel::settings::ReadHandlerAddress(io, path);
  LanAddress a;
  a.present = h.present;
  a.ip = h.ip;
  // Read as written: the profile's integer reading would wrap 70000 into a
  // port of its own.
  a.port = ParseHandlerPort(h.portText);
  return a;
}

// ---------------------------------------------------------------------------
class Win32HandlerWindows : public IHandlerWindows {
 public:
  bool ManagerOpen() override { return g_handlerManagerWnd.load() != nullptr; }
  // The window is loaded once, so the one tested is the one posted to. If it is destroyed in
  // between, PostMessage fails and the caller gets false, as with no window.
  bool PostManager(ManagerNote note) override {
    HWND w = g_handlerManagerWnd.load();
    if (!w) return false;
    switch (note) {
      case ManagerNote::Rx: return PostMessageA(w, WM_QEL_HM_RX, 0, 0) != FALSE;
      case ManagerNote::Tx: return PostMessageA(w, WM_QEL_HM_TX, 0, 0) != FALSE;
      case ManagerNote::CheckIni: return PostMessageA(w, WM_QEL_HM_CHECK_INI, 0, 0) != FALSE;
      case ManagerNote::Cancel: return PostMessageA(w, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0) != FALSE;
    }
    return false;
  }
  bool PostMain(MainRequest request) override {
    HWND w = g_mainWnd.load();
    if (!w) return false;
    switch (request) {
      case MainRequest::HandlerStart: return PostMessageA(w, WM_QEL_HANDLER_START, 0, 0) != FALSE;
      case MainRequest::HandlerStop: return PostMessageA(w, WM_QEL_HANDLER_STOP, 0, 0) != FALSE;
      case MainRequest::ResetHub: return PostMessageA(w, WM_QEL_RESET_HUB, 0, 0) != FALSE;
      case MainRequest::Cancel: return PostMessageA(w, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0) != FALSE;
    }
    return false;
  }
  // The main dialog is topmost, so a box without an owner needs MB_TOPMOST too or it could open
  // behind it. The calling thread waits until it is answered.
  void Message(const std::string& text) override { MessageBoxA(nullptr, text.c_str(), "", MB_OK | MB_TOPMOST); }
  std::string SettingFolder() override {
    qel::settings::Win32SettingIo io;
    std::string f = qel::settings::ReadSettingFolder(io, g_toolIniPath, ".");
    return f.empty() ? std::string(".") : f;
  }
  void Sleep(unsigned ms) override { ::Sleep(ms); }
};

// The hub-restart tool, started through the command interpreter; the run
// goes on without waiting for it.
void RunRestartHubTool() {
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  // An array and not a literal, because CreateProcessA takes the command line as a writable char
  // pointer.
  char cmd[] = "cmd.exe /c c:\\tool\\RESTARTHUB.EXE";
  if (CreateProcessA(nullptr, cmd, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    // Closing the handles does not end the tool; it only keeps them from leaking here.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

// Setting_Mode 8's large drive counter, from the start's waits (UI thread).
void ShowBigCounter(int drives) {
  if (HWND w = g_mainWnd.load()) {
    // The longest int, -2147483648, needs 11 characters and the terminator, so 16 are enough.
    char text[16];
    std::snprintf(text, sizeof text, "%d", drives);
    SetDlgItemTextA(w, IDC_BIG_COUNTER, text);
  }
}

// Handed out by address, so these live at file level and last until the program ends.
Win32HandlerWindows g_win32HandlerWindows;
CSerialPort g_serialPort;

}  // namespace

std::unique_ptr<ILanSocket> MakeWinsockSocket() { return std::make_unique<WinsockSocket>(); }

void InstallHandlerLinks() {
  SetHandlerWindows(&g_win32HandlerWindows);
  g_rs232Handler.SetPort(&g_serialPort);
  g_lanHandler.SetSocketFactory(&MakeWinsockSocket);
  g_lanHandler.SetAddressReader(&ReadLanAddress);
  SetRestartHubTool(&RunRestartHubTool);
  SetDriveCountDisplay(&ShowBigCounter);
  // The drives' power-off asks whether the handler retries the test.
  portpower_SetRetryQuery([] { return g_lanHandler.IsRetry(); });
}

void CloseHandlerLinks() {
  if (g_rs232Handler.IsOpen()) g_rs232Handler.Close();
  g_lanHandler.Close();
}

// ---------------------------------------------------------------------------
bool CSerialPort::Open(const SerialSettings& s) {
  // Data bits index 0 is 7 bits and index 1 is 8, the order of the manager's combo box.
  return Open(s.portIndex, s.baudIndex, s.dataBitsIndex != 0, s.stopIndex, s.parityIndex);
}

bool CSerialPort::Open(int portIndex, int baudIndex, bool eightDataBits, int stopBitsCode, int parityCode) {
  // The port is opened without sharing, so a second open of the same port would fail while the old
  // handle is held.
  Close();
  char name[32];
  std::snprintf(name, sizeof name, "\\\\.\\COM%d", SerialPortNumber(portIndex));
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The handle is not in handle_ yet, so Close could not find it; a step that fails has to close
  // it here.
  auto fail = [h] {
    CloseHandle(h);
    return false;
  };
  DCB dcb = {};
  dcb.DCBlength = sizeof dcb;
  // Fills the fields that are not set below with the driver's current values.
  if (!GetCommState(h, &dcb)) return fail();
  dcb.BaudRate = static_cast<DWORD>(SerialBaudRate(baudIndex));
  // Codes 0 to 2 are none, odd and even, as Win32 numbers them; a code outside, such as 5, gives
  // no parity. Stop bits below work alike: 0 to 2 are 1, 1.5 and 2, else 1.
  dcb.Parity = static_cast<BYTE>(parityCode >= 0 && parityCode <= 2 ? parityCode : NOPARITY);
  dcb.ByteSize = eightDataBits ? 8 : 7;
  dcb.StopBits = static_cast<BYTE>(stopBitsCode >= 0 && stopBitsCode <= 2 ? stopBitsCode : ONESTOPBIT);
  dcb.fBinary = TRUE;
  dcb.fParity = dcb.Parity != NOPARITY;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = FALSE;
  if (!SetCommState(h, &dcb)) return fail();
  COMMTIMEOUTS t = {};
  // MAXDWORD with both totals at zero makes ReadFile return at once with the bytes already
  // received, even when there are none.
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = 0;
  t.ReadTotalTimeoutConstant = 0;
  // The limit grows with the length: a write of 13 bytes may take 13 * 10 + 1000 = 1130 ms.
  t.WriteTotalTimeoutMultiplier = 10;
  t.WriteTotalTimeoutConstant = 1000;
  if (!SetCommTimeouts(h, &t)) return fail();
  // Raised by hand after SetCommState, since the DISABLE settings above leave both lines low.
  if (!EscapeCommFunction(h, SETDTR) || !EscapeCommFunction(h, SETRTS)) return fail();
  if (!PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) return fail();
  // Published last, so IsOpen, Read and Write on other threads see only a port that is fully set
  // up.
  handle_.store(h);
  return true;
}

// True when a port was open. The exchange keeps two callers from closing the same handle.
bool CSerialPort::Close() {
  HANDLE h = handle_.exchange(nullptr);
  if (!h) return false;
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return true;
}

void CSerialPort::Purge() {
  if (HANDLE h = handle_.load()) PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
}

// The buffer must hold kReadChunk bytes. A result of 0 may mean no data, a closed port or a failed
// read.
int CSerialPort::Read(char* buffer) {
  HANDLE h = handle_.load();
  if (!h) return 0;
  DWORD n = 0;
  if (!ReadFile(h, buffer, static_cast<DWORD>(kReadChunk), &n, nullptr)) return 0;
  return static_cast<int>(n);
}

// True only when the whole length went out. A write cut short is a failure, with *written telling
// how much was sent.
bool CSerialPort::Write(const char* data, size_t length, size_t* written) {
  *written = 0;
  HANDLE h = handle_.load();
  if (!h) return false;
  DWORD n = 0;
  const BOOL ok = WriteFile(h, data, static_cast<DWORD>(length), &n, nullptr);
  *written = n;
  return ok && n == length;
}

#pragma once
// The TCP link to an automatic handler machine. A handler that starts the
// program with the INI files on its command line may also hold a TCP
// connection to it (address in "c:\HandlerIP.txt"): over it the handler
// tests the link, starts and stops runs with a site mask, asks for a hub
// reset and closes the program; the program announces itself and reports
// every site's result at the end of each run.
//
// The class is portable: the socket and the main window are reached through
// ILanSocket and IHandlerWindows (app/handler/handler_windows.h), which the
// Win32 side installs (Winsock, PostMessage).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/handler/handler_text.h"

struct DutRecord;

namespace qel::handler {

// One connected TCP client socket.
class ILanSocket {
 public:
  virtual ~ILanSocket() = default;
  // Connects to the dotted address and port. False on failure, with the
  // reason in *stage: 1 = the socket could not be created, 2 = the
  // connection failed.
  virtual bool Connect(const std::string& ip, int port, int* stage) = 0;
  // Up to capacity bytes; 0 when the peer closed, -1 on an error. Blocks
  // until something arrives or the socket is shut down.
  virtual int Receive(char* buffer, size_t capacity) = 0;
  // Sends up to length bytes; returns how many went, -1 on an error.
  virtual int Send(const char* data, size_t length) = 0;
  // Wakes a blocked Receive and closes the socket (any thread).
  virtual void Shutdown() = 0;
};
using LanSocketFactory = std::unique_ptr<ILanSocket> (*)();

// The handler's file of address and port.
struct LanAddress {
  bool present = false;  // the file opened: a link is wanted
  std::string ip;
  int port = 7000;       // as written; -1 when PORT is not a number
};
using LanAddressReader = LanAddress (*)(const std::string& path);

class CLanHandler {
 public:
  static constexpr size_t kReceiveChunk = 100;

  CLanHandler() = default;
  virtual ~CLanHandler();  // closes the link
  CLanHandler(const CLanHandler&) = delete;
  CLanHandler& operator=(const CLanHandler&) = delete;

  // The socket maker and the reader of the address file (the Win32 side
  // installs Winsock and the profile functions; tests their own).
  void SetSocketFactory(LanSocketFactory factory) { factory_ = factory; }
  void SetAddressReader(LanAddressReader reader) { addressReader_ = reader; }

  // Closes an open link; reads the address file (default "c:\HandlerIP.txt");
  // without it returns false silently. An IP that is not a dotted address or
  // a port outside 1-65535 is told to the operator and nothing is
  // connected. Connects and starts the receiving
  // thread; a failure is told to the operator ("Create socket error !",
  // "Socket Connect Error!") and returns false.
  bool Connect();
  bool Connect(const std::string& addressFile);
  // Ends the receiving thread and closes the socket. Any thread but the
  // receiving one.
  void Close();
  bool IsConnected() const { return connected_.load(); }

  // Up to 100 bytes; -1 on a socket error or when not connected.
  int Receive(char* buffer);
  // Logs (when [OPERATOR] LogHandler is set) and sends every byte. Sends
  // from the UI and the receiving thread never interleave.
  void Send(const char* text, size_t length);
  void Send(std::string_view text) { Send(text.data(), text.size()); }

  // The end-of-run report over the 24 records (results) and g_portState,
  // g_siteMask and the site bits; clears the start flag. Returns the text
  // sent (empty when not connected).
  std::string SendTestDone(const DutRecord* records);
  // The report of a handler start that did not become a run: every site the
  // handler loaded fails with 23, as when none of its drives came. Clears
  // the start flag; returns the text sent (empty when not connected).
  std::string SendNoRunReport();
  // "@OPEN_AP VexalDT V2.173+" when the link is up.
  void SendOpenAp();

  // Read by the start of a run ("@Retry_TEST") and the drives' power-off.
  // Nothing in this program sets it.
  bool IsRetry() const { return retry_.load() != 0; }

  // A run started by the handler is under way. Set by the main dialog when
  // it accepts WM_QEL_HANDLER_START, cleared by Stop and SendTestDone.
  bool StartFlag() const { return startFlag_.load() != 0; }
  void SetStartFlag(bool on) { startFlag_.store(on ? 1 : 0); }
  // OnHandlerStart: true when this start is to run (not connected: always;
  // connected: only when the flag was clear, which it then sets).
  bool AcceptHandlerStart();

  // Drives the handler announced in its last "@START_TEST" (sites 0-11).
  int ExpectedDuts() const { return expected_.load(); }

  // Sites confirmed for the report: cleared when a run starts; every pass
  // adds the slots whose workers it started.
  uint16_t SiteBits() const { return siteBits_.load(); }
  void ClearSiteBits() { siteBits_.store(0); }
  // Adds the pass's started slots. A drive in a device slot from 6 to 11
  // (where this handler has no sites) means the binding of drives to sites
  // cannot be trusted: every site then reports 23.
  void AddSiteBits(uint16_t startedSlots);

  // The receiving thread's interpretation of one buffered message (public
  // for the protocol tests; the thread calls it).
  void Interpret(const LanMessage& message);

 private:
  void ThreadProc();

  LanSocketFactory factory_ = nullptr;
  LanAddressReader addressReader_ = nullptr;
  std::unique_ptr<ILanSocket> socket_;
  std::atomic<bool> connected_{false};
  std::atomic<int32_t> expected_{0};
  std::atomic<int32_t> retry_{0};
  std::atomic<uint8_t> startFlag_{0};
  std::atomic<uint16_t> siteBits_{0};
  std::mutex sendLock_;
  std::thread thread_;
};

extern CLanHandler g_lanHandler;

// Traffic log of the link: "\n%s Rx: " / "\n%s Tx: " with "%Y-%m-%d %H:%M:%S",
// then the bytes, appended to "Handler.log" in the log folder when
// [OPERATOR] LogHandler is set.
void LogLanTraffic(bool receive, const char* bytes, size_t length);

}  // namespace qel::handler

using qel::handler::CLanHandler;
using qel::handler::g_lanHandler;

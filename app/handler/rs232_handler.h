#pragma once
// The RS232 link to an automatic handler machine: it names the setting INI
// ("DOWNLOADINI", "@AUTO_DOWNLOAD"), starts a test with a site mask, stops
// it, passes the batch texts ("@LOT") for the summary report and closes the
// program; the end of each run reports every site's result over it.
//
// Portable: the port is an ISerialPort (the Win32 side's CSerialPort opens
// a COM port; tests put a pipe-backed stand-in there), the windows are
// reached through IHandlerWindows.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/handler/handler_text.h"

namespace qel::handler {

class ISerialPort {
 public:
  static constexpr size_t kReadChunk = 100;
  virtual ~ISerialPort() = default;
  // Opens "COM<n>" (index 0-9) with the settings; closes an open port first.
  virtual bool Open(const SerialSettings& settings) = 0;
  // Closes a valid port; false when there was none.
  virtual bool Close() = 0;
  // Discards both queues and aborts pending transfers.
  virtual void Purge() = 0;
  // At most 100 bytes that are already there; 0 when none (or the adapter
  // is gone), never blocks for long.
  virtual int Read(char* buffer) = 0;
  // Writes up to length bytes within the port's write time-out; *written
  // says how many went. False on a failed or short write.
  virtual bool Write(const char* data, size_t length, size_t* written) = 0;
  virtual bool IsOpen() const = 0;
};

class CRs232Handler {
 public:
  CRs232Handler() = default;
  ~CRs232Handler();
  CRs232Handler(const CRs232Handler&) = delete;
  CRs232Handler& operator=(const CRs232Handler&) = delete;

  // The port this link uses (the program installs its CSerialPort once).
  void SetPort(ISerialPort* port) { port_ = port; }
  ISerialPort* Port() const { return port_; }

  // Opens the port (a running receiving thread is ended first).
  bool Open(const SerialSettings& settings);
  // Starts Rs232ThreadProc; it ends when the port is closed.
  void StartThread();
  // Ends the receiving thread, then closes the port. Any thread but the
  // receiving one.
  void Close();
  bool IsOpen() const { return port_ && port_->IsOpen(); }

  // Logs, shows it in the manager (when open) and writes it; a failed write
  // is tried again after 100 ms, with the bytes not yet written, at most six
  // writes in all.
  void Send(const char* text, size_t length);
  void Send(std::string_view text) { Send(text.data(), text.size()); }

  // Takes what was read: appends it to the receive buffer and interprets it.
  // Rs232ThreadProc calls it; public for the protocol tests.
  void Received(const char* data, size_t n);
  const ReceiveBuffer& Buffer() const { return buffer_; }

 private:
  void ThreadProc();
  bool Interpret();  // true: a message was taken and more is buffered
  void ClearBuffer();
  void NameSetting(const std::string& path);

  ISerialPort* port_ = nullptr;
  ReceiveBuffer buffer_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex writeLock_;
};

extern CRs232Handler g_rs232Handler;

// "\n%s Rx: " / "\n%s Tx: " ("%Y-%m-%d %H:%M") and the bytes, to
// "Handler.log" when [OPERATOR] LogHandler is set.
void LogRs232Traffic(bool receive, const char* bytes, size_t length);

// The setting INI path and the "@LOT" texts are written by the receiving
// thread and read by the UI thread: both sides go through these.
std::string SettingIniPathSnapshot();
void SetSettingIniPathLocked(const std::string& path);
struct LotTexts {
  std::string opNum, subLot, pcNum, handlerNum;
};
LotTexts LotSnapshot();

}  // namespace qel::handler

using qel::handler::CRs232Handler;
using qel::handler::g_rs232Handler;

#pragma once
// The Win32 side of the handler links: the COM port (CSerialPort), the
// Winsock socket of the TCP link, and the posts to the manager dialog and
// the main dialog.
#include <windows.h>

#include <atomic>
#include <string>

#include "app/handler/lan_handler.h"
#include "app/handler/rs232_handler.h"

// A serial port opened as "\\.\COM<n>" (the plain name does not reach
// COM10). Reads return at once with what is there; a write may take 10 ms a
// byte plus one second.
class CSerialPort : public qel::handler::ISerialPort {
 public:
  CSerialPort() = default;
  // Leaves an open port as it is: start-up closes it when the main dialog
  // ends (CloseHandlerLinks), and the system at the latest with the process.
  ~CSerialPort() override = default;
  bool Open(const qel::handler::SerialSettings& settings) override;
  bool Close() override;
  void Purge() override;
  int Read(char* buffer) override;
  bool Write(const char* data, size_t length, size_t* written) override;
  bool IsOpen() const override { return handle_.load() != nullptr; }
  // Open by the system's codes (used by Open): port index 0-9, baud index,
  // 8 data bits or 7, stop-bit code, parity code.
  bool Open(int portIndex, int baudIndex, bool eightDataBits, int stopBitsCode, int parityCode);

 private:
  std::atomic<HANDLE> handle_{nullptr};
};

// The manager dialog's window while it exists (0 when none).
extern std::atomic<HWND> g_handlerManagerWnd;

// Installs the port, the socket maker, the address reader and the windows
// the links post to. Once, before start-up opens a link.
void InstallHandlerLinks();
// At program end: the RS232 port and the TCP socket, when open.
void CloseHandlerLinks();

// The TCP link's socket over Winsock (version 2.0).
std::unique_ptr<qel::handler::ILanSocket> MakeWinsockSocket();

#pragma once
// The handler's end of the two links for the Win32 tests: a loopback TCP
// listener (the handler machine) and a serial line of two anonymous pipes
// (the link's stand-in port in this process, the handler's end in the test).
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <string>

#include "app/win32/dialog.h"
#include "app/handler/rs232_handler.h"
#include "pump_until.h"

namespace qel::handler::test {

// The handler's end: a listener on a loopback port.
class Listener {
 public:
  Listener() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 0), &d);
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(s_, 1);
  }
  ~Listener() {
    if (c_ != INVALID_SOCKET) closesocket(c_);
    closesocket(s_);
    WSACleanup();
  }
  int Port() const { return port_; }
  bool Accept() {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(s_, &r);
    timeval t = {5, 0};
    if (select(0, &r, nullptr, nullptr, &t) <= 0) return false;
    c_ = accept(s_, nullptr, nullptr);
    return c_ != INVALID_SOCKET;
  }
  void Send(const std::string& text) { send(c_, text.data(), int(text.size()), 0); }
  // What has arrived by now, without waiting.
  std::string ReceiveNow() {
    std::string got;
    for (;;) {
      fd_set r;
      FD_ZERO(&r);
      FD_SET(c_, &r);
      timeval t = {0, 0};
      if (select(0, &r, nullptr, nullptr, &t) <= 0) return got;
      char buf[256];
      const int n = recv(c_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, size_t(n));
    }
  }
  std::string Receive(size_t want, DWORD ms = 5000) {
    std::string got;
    const DWORD end = GetTickCount() + ms;
    while (got.size() < want && GetTickCount() < end) {
      fd_set r;
      FD_ZERO(&r);
      FD_SET(c_, &r);
      timeval t = {0, 20000};
      if (select(0, &r, nullptr, nullptr, &t) <= 0) continue;
      char buf[256];
      const int n = recv(c_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return got;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
  SOCKET c_ = INVALID_SOCKET;
  int port_ = 0;
};

// A serial line of two anonymous pipes: the link's stand-in port in this
// process, the handler's end in the test.
class PipeLine : public ISerialPort {
 public:
  PipeLine() {
    CreatePipe(&inRead_, &inWrite_, nullptr, 0);
    CreatePipe(&outRead_, &outWrite_, nullptr, 0);
  }
  ~PipeLine() override {
    for (HANDLE h : {inRead_, inWrite_, outRead_, outWrite_}) CloseHandle(h);
  }
  bool Open(const SerialSettings&) override { return open_.exchange(true), true; }
  bool Close() override { return open_.exchange(false); }
  void Purge() override {}
  int Read(char* buffer) override {
    DWORD avail = 0;
    if (!open_.load() || !PeekNamedPipe(inRead_, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return 0;
    DWORD n = 0;
    ReadFile(inRead_, buffer, avail < kReadChunk ? avail : DWORD(kReadChunk), &n, nullptr);
    return int(n);
  }
  bool Write(const char* data, size_t length, size_t* written) override {
    DWORD n = 0;
    const BOOL ok = WriteFile(outWrite_, data, DWORD(length), &n, nullptr);
    *written = n;
    return ok && n == length;
  }
  bool IsOpen() const override { return open_.load(); }

  void HandlerSends(const std::string& text) {
    DWORD n = 0;
    WriteFile(inWrite_, text.data(), DWORD(text.size()), &n, nullptr);
  }
  std::string HandlerReceives() {
    std::string got;
    DWORD avail = 0;
    while (PeekNamedPipe(outRead_, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
      char buf[256];
      DWORD n = 0;
      ReadFile(outRead_, buf, avail < sizeof buf ? avail : DWORD(sizeof buf), &n, nullptr);
      got.append(buf, n);
    }
    return got;
  }

 private:
  HANDLE inRead_ = nullptr, inWrite_ = nullptr, outRead_ = nullptr, outWrite_ = nullptr;
  std::atomic<bool> open_{false};
};

}  // namespace qel::handler::test

#pragma once
// Stand-ins of the handler's line for the native tests: a serial port whose
// line is a pair of pipes, a TCP client socket over the POSIX calls, and
// the handler's end of a TCP link (a loopback listener).
#if !defined(_WIN32)
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "app/handler/lan_handler.h"
#include "app/handler/rs232_handler.h"

namespace qel::handler::test {

// A serial port whose line is two pipes. Reads return at once with what is
// there, like the real port's time-outs; a write may be limited to a few
// bytes, as a write time-out of the real port can cut one short.
class PipePort : public ISerialPort {
 public:
  size_t writeLimit = 0;  // 0: no limit
  std::atomic<int> writes{0};

  ~PipePort() override { Shut(); }
  bool Open(const SerialSettings& s) override {
    Shut();
    opened = s;
    if (pipe(in_) != 0 || pipe(out_) != 0) return false;
    fcntl(in_[0], F_SETFL, O_NONBLOCK);
    open_.store(true);
    return true;
  }
  bool Close() override {
    const bool was = open_.exchange(false);
    return was;
  }
  void Purge() override {}
  int Read(char* buffer) override {
    if (!open_.load()) return 0;
    const ssize_t n = read(in_[0], buffer, kReadChunk);
    return n > 0 ? int(n) : 0;
  }
  bool Write(const char* data, size_t length, size_t* written) override {
    ++writes;
    const size_t take = writeLimit ? std::min(writeLimit, length) : length;
    const ssize_t n = write(out_[1], data, take);
    *written = n > 0 ? size_t(n) : 0;
    return *written == length;
  }
  bool IsOpen() const override { return open_.load(); }

  // The peer's side.
  void PeerSend(const std::string& text) { ASSERT_EQ(write(in_[1], text.data(), text.size()), ssize_t(text.size())); }
  // What the link wrote within ms (everything that arrived by then).
  std::string PeerReceive(size_t want, int ms = 3000) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
      pollfd p{out_[0], POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        char buf[256];
        const ssize_t n = read(out_[0], buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
      }
    }
    return got;
  }
  std::string PeerDrain(int ms) { return PeerReceive(size_t(-1), ms); }

  SerialSettings opened;

 private:
  void Shut() {
    for (int* p : {in_, out_})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) close(p[i]), p[i] = -1;
  }
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::atomic<bool> open_{false};
};

// A TCP client socket over the POSIX calls, shaped like the Winsock one.
class PosixSocket : public ILanSocket {
 public:
  ~PosixSocket() override {
    if (fd_ >= 0) close(fd_);
  }
  bool Connect(const std::string& ip, int port, int* stage) override {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return *stage = 1, false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return *stage = 2, false;
    return true;
  }
  int Receive(char* buffer, size_t capacity) override {
    const ssize_t n = recv(fd_, buffer, capacity, 0);
    return n < 0 ? -1 : int(n);
  }
  int Send(const char* data, size_t length) override {
    const ssize_t n = send(fd_, data, length, MSG_NOSIGNAL);
    return n < 0 ? -1 : int(n);
  }
  void Shutdown() override { shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_ = -1;
};

// The handler's side: listens on a loopback port, accepts one link.
class Peer {
 public:
  Peer() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_, 1);
  }
  ~Peer() {
    if (conn_ >= 0) close(conn_);
    close(listen_);
  }
  int Port() const { return port_; }
  bool Accept() {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) return false;
    conn_ = accept(listen_, nullptr, nullptr);
    return conn_ >= 0;
  }
  void Send(const std::string& s) { ASSERT_EQ(send(conn_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  std::string Receive(size_t want, int ms = 3000) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
      pollfd p{conn_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        char buf[256];
        const ssize_t n = recv(conn_, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
    }
    return got;
  }
  void Hangup() {
    close(conn_);
    conn_ = -1;
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

inline std::unique_ptr<ILanSocket> MakePosixSocket() { return std::make_unique<PosixSocket>(); }

}  // namespace qel::handler::test
#endif

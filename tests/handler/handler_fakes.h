#pragma once
// What the handler link tests stand in for: the program's windows (posts
// are recorded) and the clock of the links' pauses; and Handler.log, where
// a test reads the traffic the links logged.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/handler/handler_windows.h"
#include "app/startup.h"

namespace qel::handler::test {

class RecordingWindows : public IHandlerWindows {
 public:
  bool managerOpen = true;
  std::string folder = "D:\\INI";

  bool ManagerOpen() override { return managerOpen; }
  bool PostManager(ManagerNote n) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (!managerOpen) return false;
    manager_.push_back(n);
    cv_.notify_all();
    return true;
  }
  bool PostMain(MainRequest r) override {
    std::lock_guard<std::mutex> lk(mu_);
    main_.push_back(r);
    cv_.notify_all();
    return true;
  }
  void Message(const std::string& text) override {
    std::lock_guard<std::mutex> lk(mu_);
    messages_.push_back(text);
  }
  std::string SettingFolder() override { return folder; }
  // The links' pauses run ten times faster here.
  void Sleep(unsigned ms) override { std::this_thread::sleep_for(std::chrono::microseconds(ms * 100)); }

  std::vector<ManagerNote> Manager() {
    std::lock_guard<std::mutex> lk(mu_);
    return manager_;
  }
  std::vector<MainRequest> Main() {
    std::lock_guard<std::mutex> lk(mu_);
    return main_;
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lk(mu_);
    return messages_;
  }
  bool WaitMain(size_t count, int ms = 3000) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return main_.size() >= count; });
  }
  bool WaitManager(ManagerNote n, int ms = 3000) { return WaitManagerNotes(n, 1, ms); }
  // Until the manager has had `count` notes n.
  bool WaitManagerNotes(ManagerNote n, size_t count, int ms = 3000) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
      size_t seen = 0;
      for (ManagerNote m : manager_) seen += m == n;
      return seen >= count;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ManagerNote> manager_;
  std::vector<MainRequest> main_;
  std::vector<std::string> messages_;
};

// Installs the windows for one test.
struct WindowsScope {
  explicit WindowsScope(IHandlerWindows* w) { SetHandlerWindows(w); }
  ~WindowsScope() { SetHandlerWindows(nullptr); }
};

// Handler.log switched on for one test, in an empty folder of its own.
class HandlerLogFolder {
 public:
  explicit HandlerLogFolder(const std::string& name) : dir_(std::filesystem::temp_directory_path() / name) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    g_logDir = dir_.string();
    g_logHandlerTraffic = 1;
  }
  ~HandlerLogFolder() {
    g_logHandlerTraffic = 0;
    g_logDir = ".";
  }
  HandlerLogFolder(const HandlerLogFolder&) = delete;
  HandlerLogFolder& operator=(const HandlerLogFolder&) = delete;

  std::string Text() const {
    std::ifstream f(dir_ / "Handler.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace qel::handler::test

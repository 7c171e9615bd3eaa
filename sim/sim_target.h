#pragma once
// A simulated SCSI target: the common part of every simulated drive and
// board. It applies injected faults, asks plugged-in firmware handlers and
// then its own built-in firmware, keeps sense data and a command trace.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/sim_device.h"

namespace sim {

enum class FaultKind : uint8_t {
  Fail,            // the request itself fails (the host call returns an error)
  CheckCondition,  // SCSI status 2
  Timeout,         // never completes within the host's time-out
  Gone,            // the device leaves the bus on this command
  Hold,            // the controller works on the command until its gate opens, then completes it as usual
};

// The gate a held command waits at: a controller busy for as long as a test
// wants, without any clock.
class CommandGate {
 public:
  // Blocks until Open(); counts the command as waiting meanwhile.
  void Pass();
  void Open();
  // Blocks until `n` commands have reached the gate.
  void WaitForArrivals(uint32_t n);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  uint32_t arrived_ = 0;
};

// Matches a command by operation code and, optionally, byte 1 (the vendor
// sub-command) and byte 2. A rule fires on its (skip + 1)-th match; a "once"
// rule fires a single time, an "always" rule on every match from then on.
struct FaultRule {
  uint8_t opcode = 0;
  int sub = -1;    // byte 1, -1 = any
  int param = -1;  // byte 2, -1 = any
  FaultKind kind = FaultKind::Fail;
  bool once = true;
  uint32_t skip = 0;

  bool Matches(const CommandBlock& cdb) const {
    return cdb[0] == opcode && (sub < 0 || cdb[1] == uint8_t(sub)) && (param < 0 || cdb[2] == uint8_t(param));
  }
};

struct TraceEntry {
  CommandBlock cdb;
  uint32_t length = 0;
  int direction = DATA_NONE;
  Status status = Status::Good;
  bool faulted = false;  // an injected fault decided the status
  uint64_t timeMs = 0;
};

// Result of one command as the bus sees it.
struct Outcome {
  Status status = Status::Good;
  bool failRequest = false;  // FaultKind::Fail: the request errors out without a SCSI status
};

class Target {
 public:
  explicit Target(std::string name);
  virtual ~Target();
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  const std::string& Name() const { return name_; }

  // Plugged-in firmware (flash access, CIS store, ...). Asked in the order
  // added, before the target's built-in commands, so a family's firmware can
  // take over a command.
  void AddHandler(std::shared_ptr<CommandHandler> handler);

  void AddFault(const FaultRule& rule);
  // A Hold rule: the matching command waits at `gate` before it runs.
  void AddHold(const FaultRule& rule, std::shared_ptr<CommandGate> gate);
  void ClearFaults();

  // Runs one command. Thread-safe: commands to one target are serialised.
  Outcome Execute(Command& cmd, uint64_t nowMs);

  // The commands this target received, oldest first (at most the last 4096).
  std::vector<TraceEntry> Trace() const;
  void ClearTrace();
  // Number of traced commands whose bytes 0 and 1 are op and sub (sub -1 = any).
  size_t CountCommands(uint8_t op, int sub = -1) const;

  // Sense data for the next REQUEST SENSE.
  void SetSense(uint8_t key, uint8_t asc, uint8_t ascq);

 protected:
  // The target's own firmware; false = unknown command.
  virtual bool HandleBuiltIn(const Command& cmd, Reply& reply) = 0;
  // The lock that serialises commands, for reading device state from
  // outside a command.
  std::mutex& CommandLock() const { return mu_; }
  // Builds the 18-byte fixed-format sense reply and clears the sense.
  void ReplySense(const Command& cmd);
  // Fills an IN reply from bytes of the device, never past the host's length.
  static void PutReply(const Command& cmd, const uint8_t* bytes, uint32_t n);

 private:
  struct FaultState {
    FaultRule rule;
    uint32_t matches = 0;
    bool spent = false;
    std::shared_ptr<CommandGate> gate;
  };
  void Record(const Command& cmd, Status st, bool faulted, uint64_t nowMs);

  std::string name_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<CommandHandler>> handlers_;
  std::vector<FaultState> faults_;
  uint8_t senseKey_ = 0, senseAsc_ = 0, senseAscq_ = 0;
  static constexpr size_t kTraceCapacity = 4096;
  std::vector<TraceEntry> trace_;  // ring of kTraceCapacity once full
  size_t traceNext_ = 0;
  size_t traceCount_ = 0;
};

}  // namespace sim

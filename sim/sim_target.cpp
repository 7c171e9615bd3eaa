#include "sim/sim_target.h"

#include <algorithm>
#include <cstring>

namespace sim {

Target::Target(std::string name) : name_(std::move(name)) {
  // Room for the whole ring, touched only as commands fill it: building a rig
  // of many drives writes none of it, and the ring never moves.
  trace_.reserve(kTraceCapacity);
}
Target::~Target() = default;

void Target::AddHandler(std::shared_ptr<CommandHandler> handler) {
  std::lock_guard<std::mutex> lk(mu_);
  if (handler) handlers_.push_back(std::move(handler));
}

void Target::AddFault(const FaultRule& rule) {
  std::lock_guard<std::mutex> lk(mu_);
  faults_.push_back(FaultState{rule, 0, false, nullptr});
}

void Target::AddHold(const FaultRule& rule, std::shared_ptr<CommandGate> gate) {
  std::lock_guard<std::mutex> lk(mu_);
  FaultRule held = rule;
  held.kind = FaultKind::Hold;
  faults_.push_back(FaultState{held, 0, false, std::move(gate)});
}

void Target::ClearFaults() {
  std::lock_guard<std::mutex> lk(mu_);
  faults_.clear();
}

void Target::SetSense(uint8_t key, uint8_t asc, uint8_t ascq) {
  senseKey_ = key;
  senseAsc_ = asc;
  senseAscq_ = ascq;
}

void Target::PutReply(const Command& cmd, const uint8_t* bytes, uint32_t n) {
  if (cmd.direction != DATA_IN || !cmd.data) return;
  std::memcpy(cmd.data, bytes, std::min(n, cmd.length));
}

void Target::ReplySense(const Command& cmd) {
  uint8_t s[18] = {};
  s[0] = 0x70;
  s[2] = senseKey_;
  s[7] = 10;
  s[12] = senseAsc_;
  s[13] = senseAscq_;
  PutReply(cmd, s, sizeof s);
  SetSense(0, 0, 0);
}

void Target::Record(const Command& cmd, Status st, bool faulted, uint64_t nowMs) {
  if (traceNext_ == trace_.size()) trace_.emplace_back();
  TraceEntry& e = trace_[traceNext_];
  e.cdb = cmd.cdb;
  e.length = cmd.length;
  e.direction = cmd.direction;
  e.status = st;
  e.faulted = faulted;
  e.timeMs = nowMs;
  traceNext_ = (traceNext_ + 1) % kTraceCapacity;
  traceCount_ = std::min(traceCount_ + 1, kTraceCapacity);
}

void CommandGate::Pass() {
  std::unique_lock<std::mutex> lk(mu_);
  ++arrived_;
  cv_.notify_all();
  cv_.wait(lk, [this] { return open_; });
}

void CommandGate::Open() {
  std::lock_guard<std::mutex> lk(mu_);
  open_ = true;
  cv_.notify_all();
}

void CommandGate::WaitForArrivals(uint32_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this, n] { return arrived_ >= n; });
}

Outcome Target::Execute(Command& cmd, uint64_t nowMs) {
  std::unique_lock<std::mutex> lk(mu_);
  for (FaultState& f : faults_) {
    if (f.spent || !f.rule.Matches(cmd.cdb)) continue;
    if (f.matches++ < f.rule.skip) continue;
    if (f.rule.once) f.spent = true;
    if (f.rule.kind == FaultKind::Hold) {
      // Busy on this command: the device's state stays readable meanwhile.
      std::shared_ptr<CommandGate> gate = f.gate;
      lk.unlock();
      if (gate) gate->Pass();
      lk.lock();
      break;
    }
    Outcome o;
    switch (f.rule.kind) {
      case FaultKind::Fail: o.failRequest = true; o.status = Status::Good; break;
      case FaultKind::CheckCondition: o.status = Status::CheckCondition; SetSense(4, 0x44, 0); break;
      case FaultKind::Timeout: o.status = Status::Timeout; break;
      case FaultKind::Gone: o.status = Status::Gone; break;
      case FaultKind::Hold: break;
    }
    Record(cmd, o.failRequest ? Status::CheckCondition : o.status, true, nowMs);
    return o;
  }

  Reply reply;
  bool handled = false;
  for (auto& h : handlers_) {
    if (h->Handle(cmd, reply)) {
      handled = true;
      break;
    }
  }
  if (!handled) handled = HandleBuiltIn(cmd, reply);
  if (!handled) {
    SetSense(5, 0x20, 0);  // ILLEGAL REQUEST, invalid command operation code
    reply.status = Status::CheckCondition;
  }
  Record(cmd, reply.status, false, nowMs);
  return Outcome{reply.status, false};
}

std::vector<TraceEntry> Target::Trace() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<TraceEntry> out;
  out.reserve(traceCount_);
  size_t start = (traceNext_ + kTraceCapacity - traceCount_) % kTraceCapacity;
  for (size_t i = 0; i < traceCount_; ++i) out.push_back(trace_[(start + i) % kTraceCapacity]);
  return out;
}

void Target::ClearTrace() {
  std::lock_guard<std::mutex> lk(mu_);
  traceNext_ = 0;
  traceCount_ = 0;
}

size_t Target::CountCommands(uint8_t op, int sub) const {
  size_t n = 0;
  for (const TraceEntry& e : Trace())
    if (e.cdb[0] == op && (sub < 0 || e.cdb[1] == uint8_t(sub))) ++n;
  return n;
}

}  // namespace sim

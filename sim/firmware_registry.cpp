#include "sim/firmware_registry.h"

#include <mutex>

#include "sim/sim_dut.h"

namespace sim {
namespace {

struct Entry {
  int id;
  uint8_t lo, hi;
  FirmwareFactory factory;
};

std::mutex& RegistryLock() {
  static std::mutex m;
  return m;
}
std::vector<Entry>& Registry() {
  static std::vector<Entry> r;
  return r;
}
int g_nextId = 1;

}  // namespace

int RegisterFirmware(uint8_t lo, uint8_t hi, FirmwareFactory factory) {
  std::lock_guard<std::mutex> lk(RegistryLock());
  int id = g_nextId++;
  Registry().push_back(Entry{id, lo, hi, std::move(factory)});
  return id;
}

void UnregisterFirmware(int id) {
  std::lock_guard<std::mutex> lk(RegistryLock());
  std::erase_if(Registry(), [id](const Entry& e) { return e.id == id; });
}

void ApplyFirmware(DutDevice& drive) {
  std::vector<FirmwareFactory> chosen;
  {
    std::lock_guard<std::mutex> lk(RegistryLock());
    for (const Entry& e : Registry())
      if (drive.ChipCode() >= e.lo && drive.ChipCode() <= e.hi) chosen.push_back(e.factory);
  }
  for (auto& f : chosen) f(drive);
}

}  // namespace sim

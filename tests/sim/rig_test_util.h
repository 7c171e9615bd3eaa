#pragma once
// Helpers shared by the rig tests: a rig from INI text installed as the
// storage host for the test's lifetime.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "drive/scsi_transport.h"
#include "drive/storage_host.h"
#include "sim/rig.h"

namespace simtest {

inline std::unique_ptr<sim::Rig> MakeRig(const std::string& text) {
  std::string err;
  auto rig = sim::Rig::FromText(text, &err);
  EXPECT_TRUE(rig) << err;
  return rig;
}

// Installs a rig as the host and clears it (and ASPI) again afterwards.
class HostScope {
 public:
  explicit HostScope(sim::Rig* rig) { udisk_SetHost(rig); }
  ~HostScope() {
    udisk_UnloadAspi();
    udisk_SetHost(nullptr);
  }
};

}  // namespace simtest

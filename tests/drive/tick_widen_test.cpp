#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "drive/tick_widen.h"

namespace {

TEST(TickWiden, CountsWrapsAndNeverGoesBackForALateRead) {
  struct Step {
    uint32_t tick;
    uint64_t want;
  };
  const Step steps[] = {
      {0xFFFFFFF0u, 0xFFFFFFF0u},  // the first read, whatever the uptime
      {0xFFFFFFFFu, 0xFFFFFFFFu},
      {5, 0x100000005ull},          // wrapped
      {3, 0x100000005ull},          // read before the last one was stored
      {0xFFFFFFFEu, 0x100000005ull},  // read before the wrap, stored after it
      {0x80000004u, 0x180000004ull},
      {0xF0000000u, 0x1F0000000ull},
      {0x10u, 0x200000010ull},      // the second wrap
      {0x10u, 0x200000010ull},
  };
  std::atomic<uint64_t> state{0};
  for (const Step& s : steps) EXPECT_EQ(qel::WidenTicks(state, s.tick), s.want) << std::hex << s.tick;
}

// Readers on several threads never see the widened tick go back, also
// across a wrap.
TEST(TickWiden, ConcurrentReadersSeeATickThatNeverGoesBack) {
  std::atomic<uint64_t> state{0xFFFFF000u};
  std::atomic<uint32_t> source{0xFFFFF000u};
  std::vector<std::thread> threads;
  std::atomic<bool> wentBack{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      uint64_t seen = 0;
      for (int i = 0; i < 20000; ++i) {
        const uint64_t v = qel::WidenTicks(state, source.fetch_add(1) + 1);
        if (v < seen) wentBack = true;
        seen = v;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(wentBack.load());
  EXPECT_EQ(state.load() >> 32, 1u);
}

}  // namespace

// The receive counter window: each counter once, any order inside the
// window, nothing behind it, nothing at the message limit.
#include <gtest/gtest.h>

#include "wireguard/replay.hpp"

namespace velk_wireguard {
namespace {

struct Step {
  std::uint64_t counter;
  bool accepted;
};

TEST(ReplayWindow, Sequences) {
  // The tests state their limits through the constants. With 10000 as the highest counter seen,
  // 10000 - W is still accepted and 10000 - W - 1 is too old.
  const std::uint64_t W = COUNTER_WINDOW_SIZE;
  // A jump of one whole ring brings a counter back to the position of an old one, so 5 + ring must
  // not be mistaken for the 5 already seen.
  const std::uint64_t ring = COUNTER_BITS_TOTAL;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"in order, then a duplicate", {{0, true}, {1, true}, {2, true}, {1, false}, {2, false}, {3, true}}},
      {"out of order inside the window",
       {{10, true}, {5, true}, {7, true}, {5, false}, {0, true}, {10, false}}},
      {"window edge after a jump", {{10000, true}, {10000 - W, true}, {10000 - W - 1, false}, {9999, true}}},
      {"jump by the ring clears stale bits",
       {{5, true}, {5 + ring, true}, {5 + ring, false}, {5, false}, {6 + ring, true}, {4 + ring, true}}},
      {"huge jump", {{1, true}, {1ull << 40, true}, {(1ull << 40) - 1, true}, {1, false}}},
      {"message limit", {{REJECT_AFTER_MESSAGES - 1, true}, {REJECT_AFTER_MESSAGES, false}, {~0ull, false}}},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty window, as its expectations depend on the steps before.
    ReplayWindow window;
    for (std::size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(window.accept(c.steps[i].counter), c.steps[i].accepted) << c.name << ", step " << i;
  }
}

TEST(ReplayWindow, EveryCounterOfAShuffledBurstOnce) {
  ReplayWindow window;
  // Counters 0..999 arriving in a scrambled but window-sized order.
  std::vector<std::uint64_t> order;
  // 389 and 1000 share no factor, so each value from 0 to 999 appears once: 0, 389, 778, 167 and
  // so on.
  for (std::uint64_t i = 0; i < 1000; ++i) order.push_back((i * 389) % 1000);
  for (auto c : order) EXPECT_TRUE(window.accept(c)) << c;
  for (auto c : order) EXPECT_FALSE(window.accept(c)) << c;
  // The refused second pass leaves this at one above the highest accepted counter, 999.
  EXPECT_EQ(window.next_expected(), 1000u);
}

} // namespace
} // namespace velk_wireguard

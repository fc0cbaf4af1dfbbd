// Replay window. Counters are kept shifted by one so that 0 can mean "none
// seen yet"; bit n of the ring stands for counter n - 1.
#include "wireguard/replay.hpp"

#include <algorithm>

namespace velk_wireguard {

bool ReplayWindow::accept(std::uint64_t counter) {
  if (counter >= REJECT_AFTER_MESSAGES) return false;
  const std::uint64_t n = counter + 1;
  if (n + COUNTER_WINDOW_SIZE < top_) return false;
  const std::uint64_t word = n / 64;
  if (n > top_) {
    // Moving ahead: clear every word between the old top and the new one
    // (at most the whole ring) so stale bits never read as seen.
    const std::uint64_t current = top_ / 64;
    const std::uint64_t clear = std::min<std::uint64_t>(word - current, WORDS);
    for (std::uint64_t i = 1; i <= clear; ++i) bits_[(current + i) % WORDS] = 0;
    top_ = n;
  }
  std::uint64_t& slot = bits_[word % WORDS];
  const std::uint64_t bit = 1ull << (n % 64);
  if (slot & bit) return false;
  slot |= bit;
  return true;
}

} // namespace velk_wireguard

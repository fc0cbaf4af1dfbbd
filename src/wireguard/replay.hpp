// The receive counter window of one key pair: accepts each counter at most
// once, in any order, as long as it is not more than COUNTER_WINDOW_SIZE
// behind the greatest counter seen (a bitmap ring, as in RFC 6479).
// Only counters of packets that authenticated are fed in.
#pragma once

#include <array>
#include <cstdint>

#include "wireguard/constants.hpp"

namespace velk_wireguard {

class ReplayWindow {
public:
  // Marks the counter as seen; false when it was seen before, lies behind
  // the window, or is at the message limit.
  bool accept(std::uint64_t counter);

  // The greatest counter accepted plus one (0 before the first).
  std::uint64_t next_expected() const { return top_; }

private:
  static constexpr std::size_t WORDS = COUNTER_BITS_TOTAL / 64;
  std::uint64_t top_ = 0;
  std::array<std::uint64_t, WORDS> bits_{};
};

} // namespace velk_wireguard

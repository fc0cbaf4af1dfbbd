// What the protocol code needs of the outside world, injected so tests can
// drive it: a monotonic clock, the wall clock (for TAI64N timestamps) and a
// source of secure random bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

namespace velk_wireguard {

// Time on a monotonic clock, from an arbitrary origin.
using Instant = std::chrono::nanoseconds;

struct Environment {
  std::function<Instant()> now;
  std::function<std::chrono::system_clock::time_point()> wall_now;
  std::function<void(std::span<std::uint8_t>)> random_bytes;

  // The steady clock, the system clock and libsodium's random generator.
  static Environment system();
};

} // namespace velk_wireguard

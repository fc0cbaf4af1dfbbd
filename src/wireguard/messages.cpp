// TAI64N timestamps.
#include "wireguard/messages.hpp"

namespace velk_wireguard::wire {

// Packs a wall-clock time into 12 bytes whose byte order is time order, so memcmp can compare two
// stamps.
Tai64n tai64n(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  // floor keeps the remainder non-negative before 1970: -0.5 s becomes -1 s plus 500000000 ns.
  const auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs);
  nanos -= nanos % TAI64N_GRANULARITY;
  const std::uint64_t label = 0x400000000000000aull + static_cast<std::uint64_t>(secs.count());
  const auto ns = static_cast<std::uint32_t>(nanos.count());
  Tai64n out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(ns >> (24 - 8 * i));
  return out;
}

} // namespace velk_wireguard::wire

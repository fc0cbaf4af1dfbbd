// The Internet checksum's sum the slow way, for checking the fast one and
// the packets built with it: big-endian words, byte by byte (RFC 1071).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk_tun::test {

inline std::uint16_t reference_sum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  std::uint64_t wide = sum;
  for (std::size_t i = 0; i < n; ++i) wide += (i % 2 == 0) ? p[i] << 8 : p[i];
  while (wide >> 16) wide = (wide & 0xffff) + (wide >> 16);
  return static_cast<std::uint16_t>(wide);
}

} // namespace velk_tun::test

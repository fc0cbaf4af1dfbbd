// The Internet checksum (RFC 1071) over packet bytes, and its incremental
// update when one field changes (RFC 1624).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velk_tun {

// The one's-complement sum of `bytes` as big-endian 16-bit words (an odd
// last byte padded with zero), folded to 16 bits and not inverted; `start`
// carries a partial sum in (a pseudo-header's, for instance).
std::uint16_t ones_sum(std::span<const std::uint8_t> bytes, std::uint32_t start = 0);

// The checksum a header field holds: the complement of the sum. Over bytes
// that include a correct checksum field it is 0.
inline std::uint16_t checksum(std::span<const std::uint8_t> bytes, std::uint32_t start = 0) {
  return static_cast<std::uint16_t>(~ones_sum(bytes, start));
}

// RFC 1624, eqn. 3: the checksum after one 16-bit word changed.
inline std::uint16_t checksum_adjust(std::uint16_t sum, std::uint16_t old_word, std::uint16_t new_word) {
  std::uint32_t s = static_cast<std::uint16_t>(~sum);
  s += static_cast<std::uint16_t>(~old_word);
  s += new_word;
  s = (s & 0xFFFF) + (s >> 16);
  s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

// The same for a 32-bit field (an IPv4 address), word by word.
inline std::uint16_t checksum_adjust32(std::uint16_t sum, std::uint32_t old_value, std::uint32_t new_value) {
  sum = checksum_adjust(sum, static_cast<std::uint16_t>(old_value >> 16),
                        static_cast<std::uint16_t>(new_value >> 16));
  return checksum_adjust(sum, static_cast<std::uint16_t>(old_value), static_cast<std::uint16_t>(new_value));
}

} // namespace velk_tun

#include "tun/checksum.hpp"

#include <cstring>

namespace velk_tun {

namespace {

std::uint16_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

} // namespace

std::uint16_t ones_sum(std::span<const std::uint8_t> bytes, std::uint32_t start) {
  // Summed in little-endian words and swapped at the end: the
  // one's-complement sum does not depend on the byte order. Every packet
  // cut from a large segment is summed whole, so the bulk goes 8 bytes at a
  // time in two independent sums; each keeps its carries out of 64 bits
  // apart, and 2^64 counts as 1 in the fold, as 2^16 does.
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::uint64_t s0 = 0, s1 = 0, c0 = 0, c1 = 0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    std::uint64_t w[2];
    std::memcpy(w, p + i, 16);
    s0 += w[0];
    c0 += s0 < w[0];
    s1 += w[1];
    c1 += s1 < w[1];
  }
  std::uint64_t acc = (s0 & 0xffffffff) + (s0 >> 32) + (s1 & 0xffffffff) + (s1 >> 32) + c0 + c1;
  for (; i + 4 <= n; i += 4) {
    std::uint32_t w;
    std::memcpy(&w, p + i, 4);
    acc += w;
  }
  if (i + 2 <= n) {
    std::uint16_t w;
    std::memcpy(&w, p + i, 2);
    acc += w;
    i += 2;
  }
  if (i < n) acc += p[i];
  const std::uint16_t le = fold(acc);
  const std::uint16_t be = static_cast<std::uint16_t>(le << 8 | le >> 8);
  return fold(std::uint64_t(be) + (start & 0xffff) + (start >> 16));
}

} // namespace velk_tun

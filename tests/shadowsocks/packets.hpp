// Hand-made IPv4 TCP packets with correct checksums, for the rewriting tests.
#pragma once

#include <cstdint>
#include <vector>

#include "shadowsocks/ip_packet.hpp"
#include "tun/checksum.hpp"

namespace velk_test {

inline std::uint32_t v4(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a << 24 | b << 16 | c << 8 | d);
}

inline void put16(std::vector<std::uint8_t>& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

inline void put32(std::vector<std::uint8_t>& p, std::size_t at, std::uint32_t v) {
  put16(p, at, static_cast<std::uint16_t>(v >> 16));
  put16(p, at + 2, static_cast<std::uint16_t>(v));
}

inline std::uint32_t pseudo_sum(const std::vector<std::uint8_t>& p, std::uint8_t proto, std::size_t l4_size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 12; i < 20; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  return sum + proto + static_cast<std::uint32_t>(l4_size);
}

// Whether both checksums of an IPv4 TCP or UDP packet verify.
inline bool checksums_valid(const std::vector<std::uint8_t>& p) {
  using velk_tun::checksum;
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 15) * 4;
  if (checksum({p.data(), ihl}) != 0) return false;
  const std::size_t l4 = p.size() - ihl;
  return checksum({p.data() + ihl, l4}, pseudo_sum(p, p[9], l4)) == 0;
}

// What an offloading kernel leaves in a TCP packet's checksum field: the
// pseudo-header's sum alone, folded and not complemented.
inline void leave_checksum_to_finish(std::vector<std::uint8_t>& p) {
  std::uint32_t sum = pseudo_sum(p, 6, p.size() - 20);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  put16(p, 36, static_cast<std::uint16_t>(sum));
}

// What the receiving end of an offloaded packet does: sums the TCP segment
// with the field as it stands and puts the complement there.
inline void finish_checksum(std::vector<std::uint8_t>& p) {
  put16(p, 36, velk_tun::checksum({p.data() + 20, p.size() - 20}));
}

inline std::vector<std::uint8_t> tcp_packet(velk_shadowsocks::ip::Endpoint src,
                                            velk_shadowsocks::ip::Endpoint dst, std::uint8_t flags,
                                            std::size_t payload = 0) {
  using velk_tun::checksum;
  std::vector<std::uint8_t> p(20 + 20 + payload);
  p[0] = 0x45;
  put16(p, 2, static_cast<std::uint16_t>(p.size()));
  put16(p, 4, 0x1234);
  put16(p, 6, 0x4000);
  p[8] = 64;
  p[9] = 6;
  put32(p, 12, src.addr);
  put32(p, 16, dst.addr);
  put16(p, 10, checksum({p.data(), 20}));
  put16(p, 20, src.port);
  put16(p, 22, dst.port);
  put32(p, 24, 0xA1B2C3D4); // sequence
  put32(p, 28, 0x01020304); // acknowledgement
  p[32] = 0x50;
  p[33] = flags;
  put16(p, 34, 65535);
  for (std::size_t i = 0; i < payload; ++i) p[40 + i] = static_cast<std::uint8_t>(i * 13);
  put16(p, 36, checksum({p.data() + 20, p.size() - 20}, pseudo_sum(p, 6, p.size() - 20)));
  return p;
}

} // namespace velk_test

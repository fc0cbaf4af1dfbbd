// IP packets as the Shadowsocks service reads them from its device: the
// header reader, then the TCP address rewriting, with one flow table kept
// across inputs so later packets meet earlier flows.
#include <chrono>
#include <vector>

#include "fuzz_support.hpp"
#include "shadowsocks/ip_packet.hpp"
#include "shadowsocks/tcp_nat.hpp"

namespace ss = velk_shadowsocks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ss::TcpNat nat(0x0aff0002, 0x0aff0001, 40000, ss::TcpNat::Timeouts{});
  static auto now = ss::TcpNat::Clock::time_point{};
  now += std::chrono::seconds(1);
  std::vector<std::uint8_t> packet(data, data + size);
  const auto info = ss::ip::parse(packet);
  if (info.kind == ss::ip::Kind::tcp) {
    (void)nat.on_packet(std::span(packet).first(info.total_size), info, now);
  } else if (info.kind == ss::ip::Kind::udp) {
    (void)ss::ip::is_multicast_or_broadcast(info.dst.addr);
    const auto payload = std::span<const std::uint8_t>(packet).subspan(info.payload_offset,
                                                                       info.total_size - info.payload_offset);
    (void)ss::ip::build_udp(info.dst, info.src, payload, 1);
  }
  if (size % 64 == 0) (void)nat.expire(now + std::chrono::hours(3));
  return 0;
}

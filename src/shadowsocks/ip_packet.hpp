// IPv4 packets as they cross the service's TUN device: reading the headers
// of TCP and UDP packets, rewriting TCP addresses and ports with incremental
// checksum updates, and building UDP packets from scratch. Plain code over
// bytes (with the shared helpers of src/tun); nothing here touches the
// device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velk_shadowsocks::ip {

inline constexpr std::uint8_t proto_tcp = 6;
inline constexpr std::uint8_t proto_udp = 17;

inline constexpr std::uint8_t tcp_fin = 0x01;
inline constexpr std::uint8_t tcp_syn = 0x02;
inline constexpr std::uint8_t tcp_rst = 0x04;
inline constexpr std::uint8_t tcp_ack = 0x10;

// An IPv4 address or port in host byte order.
struct Endpoint {
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

enum class Kind {
  tcp,
  udp,
  drop, // anything we do not relay: not IPv4, fragments, ICMP, other protocols, malformed
};

struct PacketInfo {
  Kind kind = Kind::drop;
  std::string_view drop_reason; // for kind drop: "not IPv4", "fragment", ...
  Endpoint src, dst;
  std::size_t ip_header_size = 0;
  std::size_t total_size = 0;     // IPv4 total length (bytes past it are ignored)
  std::size_t payload_offset = 0; // start of the TCP/UDP payload
  std::uint8_t tcp_flags = 0;
};

// Reads the IPv4 and TCP/UDP headers and checks that the lengths hold
// together; checksums are left to the receiving stack.
PacketInfo parse(std::span<const std::uint8_t> packet);

// What a TCP packet's checksum field holds: the complete checksum, or, when
// the kernel left the checksum to the device (offload), only the sum of the
// pseudo-header, which covers the addresses and not the ports, for the
// receiving end to finish.
enum class TcpChecksum { complete, pseudo_header };

// Replaces source and destination of a parsed TCP packet in place, keeping
// the IPv4 checksum and the TCP checksum field (of the given kind) right.
void rewrite_tcp(std::span<std::uint8_t> packet, const PacketInfo& info, Endpoint new_src, Endpoint new_dst,
                 TcpChecksum kind = TcpChecksum::complete);

// The kind of checksum a parsed TCP packet behind `vnet_header` (the
// virtio-net header, velk_tun::vnet) carries;
// none when the header asks for a checksum anywhere but the TCP checksum
// field, which the rewrite could not keep right.
std::optional<TcpChecksum> tcp_checksum_kind(std::span<const std::uint8_t> vnet_header,
                                             const PacketInfo& info);

// A complete IPv4/UDP packet with both checksums.
std::vector<std::uint8_t> build_udp(Endpoint src, Endpoint dst, std::span<const std::uint8_t> payload,
                                    std::uint16_t id);

bool is_multicast_or_broadcast(std::uint32_t addr);

} // namespace velk_shadowsocks::ip

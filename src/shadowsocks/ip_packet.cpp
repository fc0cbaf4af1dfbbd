/*
 * Reads, rewrites and builds IPv4 packets held in plain byte buffers. parse checks the lengths and
 * returns a PacketInfo whose offsets and endpoints the TCP functions rely on without checking
 * again, so it has to run first and report TCP. tcp_checksum_kind then tells what the checksum
 * field holds, and rewrite_tcp uses that answer to swap the addresses and ports in place.
 * build_udp stands apart and makes a whole packet from endpoints and a payload.
 */
#include "shadowsocks/ip_packet.hpp"

#include "tun/bytes.hpp"
#include "tun/checksum.hpp"
#include "tun/vnet.hpp"

namespace velk_shadowsocks::ip {

using velk_tun::checksum;
using velk_tun::checksum_adjust;
using velk_tun::checksum_adjust32;
using velk_tun::load_be16;
using velk_tun::load_be32;
using velk_tun::store_be16;
using velk_tun::store_be32;

namespace {

// The kind is already drop by default, so only the reason is set. It is stored as a view, so it
// must outlive the PacketInfo; the callers here pass string literals.
PacketInfo dropped(std::string_view reason) {
  PacketInfo info;
  info.drop_reason = reason;
  return info;
}

constexpr std::size_t udp_header_size = 8;
constexpr std::size_t ipv4_header_size = 20;

} // namespace

bool is_multicast_or_broadcast(std::uint32_t addr) { return (addr >> 28) == 0xE || addr == 0xFFFFFFFF; }

PacketInfo parse(std::span<const std::uint8_t> packet) {
  if (packet.size() < ipv4_header_size) return dropped(packet.empty() ? "empty" : "truncated");
  const std::uint8_t* p = packet.data();
  if ((p[0] >> 4) != 4) return dropped("not IPv4");
  // The header length counts 32-bit words: a first byte of 0x45 gives 20 bytes, 0x46 gives 24 with
  // options.
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
  const std::size_t total = load_be16(p + 2);
  // A total below the header length would make l4_size wrap round. A buffer longer than the total
  // is accepted.
  if (ihl < ipv4_header_size || total < ihl || total > packet.size()) return dropped("bad IPv4 lengths");
  const std::uint16_t frag = load_be16(p + 6);
  // 0x2000 is the more-fragments flag and the low 13 bits are the offset. Later fragments carry no
  // ports, so none are taken. Don't-fragment (0x4000) passes.
  if ((frag & 0x2000) != 0 || (frag & 0x1FFF) != 0) return dropped("fragment");

  PacketInfo info;
  info.src.addr = load_be32(p + 12);
  info.dst.addr = load_be32(p + 16);
  info.ip_header_size = ihl;
  info.total_size = total;
  const std::uint8_t* l4 = p + ihl;
  const std::size_t l4_size = total - ihl;
  switch (p[9]) {
    case proto_tcp: {
      if (l4_size < 20) return dropped("truncated TCP header");
      // The data offset also counts 32-bit words: 0x50 gives 5, so 20 bytes.
      const std::size_t doff = static_cast<std::size_t>(l4[12] >> 4) * 4;
      if (doff < 20 || doff > l4_size) return dropped("bad TCP header length");
      info.kind = Kind::tcp;
      info.tcp_flags = l4[13];
      info.payload_offset = ihl + doff;
      break;
    }
    case proto_udp: {
      if (l4_size < udp_header_size) return dropped("truncated UDP header");
      const std::size_t ulen = load_be16(l4 + 4);
      if (ulen < udp_header_size || ulen > l4_size) return dropped("bad UDP length");
      info.kind = Kind::udp;
      info.payload_offset = ihl + udp_header_size;
      // With a 20-byte IP header, an IP total of 60 and a UDP length of 30, this becomes 50.
      info.total_size = ihl + ulen; // trailing bytes past the UDP length are not payload
      break;
    }
    case 1:
      return dropped("ICMP");
    default:
      return dropped("protocol not relayed");
  }
  // TCP and UDP both start with the source and destination ports, and both cases above have made
  // sure those four bytes are there.
  info.src.port = load_be16(l4);
  info.dst.port = load_be16(l4 + 2);
  return info;
}

// `info` must come from parsing this same packet: the checksums are adjusted from its old
// endpoints, not from the bytes. It is not updated, so after the call it still describes the
// packet as it was before.
void rewrite_tcp(std::span<std::uint8_t> packet, const PacketInfo& info, Endpoint new_src, Endpoint new_dst,
                 TcpChecksum kind) {
  std::uint8_t* p = packet.data();
  std::uint8_t* tcp = p + info.ip_header_size;
  std::uint16_t ip_sum = load_be16(p + 10);
  // A pseudo-header sum is a plain sum, not its complement: adjusted as the
  // complement of a checksum, it changes the same way the finished one would.
  const bool partial = kind == TcpChecksum::pseudo_header;
  std::uint16_t tcp_sum = partial ? static_cast<std::uint16_t>(~load_be16(tcp + 16)) : load_be16(tcp + 16);

  ip_sum = checksum_adjust32(ip_sum, info.src.addr, new_src.addr);
  ip_sum = checksum_adjust32(ip_sum, info.dst.addr, new_dst.addr);
  // The TCP checksum covers the addresses through its pseudo-header.
  tcp_sum = checksum_adjust32(tcp_sum, info.src.addr, new_src.addr);
  tcp_sum = checksum_adjust32(tcp_sum, info.dst.addr, new_dst.addr);
  if (partial) {
    // Undoes the inversion made on loading. The ports are left out because whoever finishes the
    // checksum sums them from the segment itself.
    tcp_sum = static_cast<std::uint16_t>(~tcp_sum);
  } else {
    tcp_sum = checksum_adjust(tcp_sum, info.src.port, new_src.port);
    tcp_sum = checksum_adjust(tcp_sum, info.dst.port, new_dst.port);
  }

  store_be32(p + 12, new_src.addr);
  store_be32(p + 16, new_dst.addr);
  store_be16(p + 10, ip_sum);
  store_be16(tcp, new_src.port);
  store_be16(tcp + 2, new_dst.port);
  store_be16(tcp + 16, tcp_sum);
}

std::optional<TcpChecksum> tcp_checksum_kind(std::span<const std::uint8_t> vnet_header,
                                             const PacketInfo& info) {
  if (vnet_header.size() < velk_tun::vnet::header_size) return std::nullopt;
  const velk_tun::vnet::Header header = velk_tun::vnet::read_header(vnet_header.data());
  if ((header.flags & velk_tun::vnet::needs_checksum) == 0) return TcpChecksum::complete;
  constexpr std::size_t tcp_checksum_offset = 16;
  // The offsets count from the start of the IP packet: with a 20-byte header, start 20 and offset
  // 16 point to byte 36, the TCP checksum field.
  if (header.csum_start != info.ip_header_size || header.csum_offset != tcp_checksum_offset)
    return std::nullopt;
  return TcpChecksum::pseudo_header;
}

std::vector<std::uint8_t> build_udp(Endpoint src, Endpoint dst, std::span<const std::uint8_t> payload,
                                    std::uint16_t id) {
  const std::size_t udp_size = udp_header_size + payload.size();
  // The vector starts zeroed, so both checksum fields are zero while they are summed, as the
  // calculation requires.
  std::vector<std::uint8_t> packet(ipv4_header_size + udp_size);
  std::uint8_t* p = packet.data();
  p[0] = 0x45;
  // Covers both headers: a 100-byte payload gives a total of 128 here and a UDP length of 108
  // below.
  store_be16(p + 2, static_cast<std::uint16_t>(packet.size()));
  store_be16(p + 4, id);
  store_be16(p + 6, 0x4000); // don't fragment
  p[8] = 64;                 // TTL
  p[9] = proto_udp;
  store_be32(p + 12, src.addr);
  store_be32(p + 16, dst.addr);
  // Comes after every other header field is stored, since the sum covers them all.
  store_be16(p + 10, checksum({p, ipv4_header_size}));

  std::uint8_t* udp = p + ipv4_header_size;
  store_be16(udp, src.port);
  store_be16(udp + 2, dst.port);
  store_be16(udp + 4, static_cast<std::uint16_t>(udp_size));
  std::copy(payload.begin(), payload.end(), udp + udp_header_size);
  // Pseudo-header: addresses, protocol, UDP length.
  std::uint32_t pseudo = (src.addr >> 16) + (src.addr & 0xFFFF) + (dst.addr >> 16) + (dst.addr & 0xFFFF) +
                         proto_udp + static_cast<std::uint32_t>(udp_size);
  std::uint16_t sum = checksum({udp, udp_size}, pseudo);
  // In IPv4 a UDP checksum of 0 means that none was computed, so a sum of 0 is sent as 0xFFFF,
  // which is equal to it in one's complement.
  store_be16(udp + 6, sum == 0 ? 0xFFFF : sum);
  return packet;
}

} // namespace velk_shadowsocks::ip

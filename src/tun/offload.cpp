/*
 * Cuts a frame read from the device into wire packets, and joins received packets into one frame
 * to write back. The cutting half keeps no state: each call parses the frame again, so packets can
 * be written in any order, and a frame that fails to parse has no packets. The joining half keeps
 * one run in a buffer whose first ten bytes are reserved for the virtio-net header. Its first
 * packet supplies the headers, later ones add only payload, and the length and checksum fields are
 * put right when the frame is asked for.
 */
#include "tun/offload.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "tun/bytes.hpp"
#include "tun/checksum.hpp"

namespace velk_tun::offload {

namespace {

constexpr std::size_t k_header_len = vnet::header_size;
constexpr std::uint8_t k_tcp_fin = 0x01, k_tcp_psh = 0x08, k_tcp_cwr = 0x80;
constexpr std::size_t k_udp_check_offset = 6;

// Offsets count from the start of the IP packet, behind the virtio-net header. For an unsegmented
// packet, headers and segment stay 0 and count stays 1.
struct Layout {
  std::uint8_t flags = 0;
  bool segmented = false; // a TCP segment to cut
  bool v6 = false;
  std::size_t csum_start = 0, csum_offset = 0;
  std::size_t headers = 0; // IP and TCP headers
  std::size_t segment = 0; // payload bytes per packet
  std::size_t count = 1;
};

std::optional<Layout> layout_of(std::span<const std::uint8_t> frame) {
  // At least one packet byte must follow the header, since the version is read from packet[0]
  // below.
  if (frame.size() <= k_header_len) return std::nullopt;
  const auto packet = frame.subspan(k_header_len);
  const vnet::Header header = vnet::read_header(frame.data());
  Layout l;
  l.flags = header.flags;
  // The ECN bit can accompany either TCP type, so it is masked off before the comparisons.
  const std::uint8_t type = header.gso_type & static_cast<std::uint8_t>(~vnet::gso_ecn);
  l.csum_start = header.csum_start;
  l.csum_offset = header.csum_offset;
  // The sum is taken in size_t, so two large 16-bit fields cannot wrap past the bound; the 2 is
  // the checksum field itself.
  if ((l.flags & vnet::needs_checksum) && l.csum_start + l.csum_offset + 2 > packet.size())
    return std::nullopt;
  if (type == vnet::gso_none) return l;
  if (type != vnet::gso_tcpv4 && type != vnet::gso_tcpv6) return std::nullopt;
  l.segmented = true;
  l.v6 = type == vnet::gso_tcpv6;
  const std::uint8_t version = packet[0] >> 4;
  if (version != (l.v6 ? 6 : 4)) return std::nullopt;
  const std::size_t tcp = l.csum_start;
  if (tcp < (l.v6 ? 40u : 20u) || tcp + 20 > packet.size()) return std::nullopt;
  // The high four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes.
  const std::size_t tcp_len = std::size_t(packet[tcp + 12] >> 4) * 4;
  if (tcp_len < 20) return std::nullopt;
  l.headers = tcp + tcp_len;
  l.segment = header.gso_size;
  if (l.headers > packet.size() || l.segment == 0) return std::nullopt;
  const std::size_t payload = packet.size() - l.headers;
  // Rounds up: 3000 payload bytes at 1400 each give 4399 / 1400 = 3 packets. A segment without
  // payload still counts as one.
  l.count = std::max<std::size_t>(1, (payload + l.segment - 1) / l.segment);
  return l;
}

// The TCP checksum of a packet whose checksum field is zero.
std::uint16_t tcp_checksum(std::span<const std::uint8_t> packet, std::size_t tcp, bool v6) {
  const std::size_t tcp_bytes = packet.size() - tcp;
  // 6 is TCP's protocol number. The length is added as two 16-bit halves, because it may exceed 16
  // bits.
  std::uint32_t pseudo =
      6 + static_cast<std::uint32_t>(tcp_bytes >> 16) + static_cast<std::uint32_t>(tcp_bytes & 0xffff);
  // The source and destination addresses: bytes 8 to 39 in IPv6, 12 to 19 in IPv4.
  pseudo += ones_sum(v6 ? packet.subspan(8, 32) : packet.subspan(12, 8));
  return checksum(packet.subspan(tcp), pseudo);
}

} // namespace

std::size_t packet_count(std::span<const std::uint8_t> frame) {
  auto l = layout_of(frame);
  return l ? l->count : 0;
}

std::size_t write_packet(std::span<const std::uint8_t> frame, std::size_t index,
                         std::span<std::uint8_t> out) {
  auto l = layout_of(frame);
  if (!l || index >= l->count) return 0;
  const auto packet = frame.subspan(k_header_len);

  if (!l->segmented) {
    if (out.size() < packet.size()) return 0;
    std::memcpy(out.data(), packet.data(), packet.size());
    if (l->flags & vnet::needs_checksum) {
      // The field holds the pseudo-header's sum; the rest is ours to add.
      std::uint16_t sum = checksum(std::span(out.data(), packet.size()).subspan(l->csum_start));
      if (sum == 0 && l->csum_offset == k_udp_check_offset) sum = 0xffff; // UDP: 0 means "no checksum"
      store_be16(out.data() + l->csum_start + l->csum_offset, sum);
    }
    return packet.size();
  }

  const std::size_t payload = packet.size() - l->headers;
  const std::size_t from = l->headers + index * l->segment;
  // The last packet takes what is left: with 3000 bytes at 1400, index 2 gets 200.
  const std::size_t chunk = payload == 0 ? 0 : std::min(l->segment, packet.size() - from);
  const std::size_t length = l->headers + chunk;
  if (out.size() < length) return 0;
  std::uint8_t* p = out.data();
  std::memcpy(p, packet.data(), l->headers);
  std::memcpy(p + l->headers, packet.data() + from, chunk);

  if (l->v6) {
    // IPv6 counts its payload without the fixed 40-byte header, but with any extension headers.
    store_be16(p + 4, static_cast<std::uint16_t>(length - 40));
  } else {
    const std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
    store_be16(p + 2, static_cast<std::uint16_t>(length));
    // Each packet gets its own identifier, counted up from the original and wrapping at 16 bits.
    store_be16(p + 4, static_cast<std::uint16_t>(load_be16(p + 4) + index));
    store_be16(p + 10, 0);
    store_be16(p + 10, checksum(std::span<const std::uint8_t>(p, std::min(ihl, length))));
  }
  std::uint8_t* tcp = p + l->csum_start;
  // The sequence number advances by the payload bytes before this packet, modulo 2^32.
  store_be32(tcp + 4, load_be32(tcp + 4) + static_cast<std::uint32_t>(index * l->segment));
  // FIN and PSH belong to the end of the data, so only the last packet keeps them; CWR below stays
  // on the first alone.
  if (index + 1 < l->count) tcp[13] &= static_cast<std::uint8_t>(~(k_tcp_fin | k_tcp_psh));
  if (index > 0) tcp[13] &= static_cast<std::uint8_t>(~k_tcp_cwr);
  // The checksum comes last, as it covers the sequence number and flags changed above, and its own
  // field must be zero while summing.
  store_be16(tcp + 16, 0);
  store_be16(tcp + 16, tcp_checksum(std::span<const std::uint8_t>(p, length), l->csum_start, l->v6));
  return length;
}

namespace {

constexpr std::size_t k_max_joined = 64;
constexpr std::uint8_t k_tcp_ack = 0x10;

// The header bytes of an IPv4 TCP packet that may start or join a run, or
// 0: no options in IP, not a fragment, DF set, lengths consistent, only ACK
// (and PSH) among the flags, some payload.
std::size_t joinable_headers(std::span<const std::uint8_t> p) {
  if (p.size() < 40 || p[0] != 0x45 || p[9] != 6) return 0;
  if (load_be16(p.data() + 2) != p.size()) return 0;
  const std::uint16_t fragment = load_be16(p.data() + 6);
  if (fragment != 0x4000) return 0; // DF only: no MF, no offset
  const std::size_t tcp_len = std::size_t(p[32] >> 4) * 4;
  // The strict comparison demands at least one payload byte, so bare acknowledgements never join.
  if (tcp_len < 20 || 20 + tcp_len >= p.size()) return 0;
  if ((p[33] & ~k_tcp_psh) != k_tcp_ack) return 0;
  return 20 + tcp_len;
}

} // namespace

Coalescer::Coalescer() : buf_(k_max_frame) {}

// The other fields may go stale: add() sets them again for a first packet, or leaves open_ false
// so they are not read.
void Coalescer::clear() { length_ = count_ = 0; }

bool Coalescer::add(std::span<const std::uint8_t> packet) {
  std::uint8_t* held = buf_.data() + k_header_len;
  if (count_ == 0) {
    if (packet.size() > buf_.size() - k_header_len) return true; // cannot happen for a device packet; dropped
    std::memcpy(held, packet.data(), packet.size());
    length_ = packet.size();
    count_ = 1;
    headers_ = joinable_headers(packet);
    // A first packet that cannot be joined, or already carries PSH, is held alone and closes the
    // run at once.
    open_ = headers_ > 0 && !(packet[33] & k_tcp_psh);
    if (headers_ > 0) {
      segment_ = packet.size() - headers_;
      next_seq_ = load_be32(packet.data() + 24) + static_cast<std::uint32_t>(segment_);
    }
    return true;
  }
  // While open_ is true headers_ is not 0, so an unjoinable packet, which yields 0, fails this
  // comparison too.
  if (!open_ || joinable_headers(packet) != headers_) return false;
  const std::size_t payload = packet.size() - headers_;
  // A joined run is cut again at segment_ bytes, so no part may be larger; 65535 is the most
  // IPv4's length field can hold.
  if (payload > segment_ || count_ == k_max_joined || length_ + payload > 65535) return false;
  if (load_be32(packet.data() + 24) != next_seq_) return false;
  // Same TOS, DF, TTL, protocol, addresses (bytes 1, 6-9, 12-19); same ports,
  // acknowledgement, header length, flags but PSH, window, options.
  if (held[1] != packet[1] || std::memcmp(held + 6, packet.data() + 6, 4) != 0 ||
      std::memcmp(held + 12, packet.data() + 12, 8) != 0 ||
      std::memcmp(held + 20, packet.data() + 20, 4) != 0 ||
      std::memcmp(held + 28, packet.data() + 28, 5) != 0 ||
      std::memcmp(held + 34, packet.data() + 34, 2) != 0 ||
      std::memcmp(held + 40, packet.data() + 40, headers_ - 40) != 0)
    return false;
  std::memcpy(held + length_, packet.data() + headers_, payload);
  length_ += payload;
  ++count_;
  next_seq_ += static_cast<std::uint32_t>(payload);
  held[33] |= packet[33] & k_tcp_psh;
  // Only the last part may be short: after 1400, 1400 and 200 bytes nothing more can join, or the
  // cuts would fall in the wrong places.
  if (payload < segment_ || (packet[33] & k_tcp_psh)) open_ = false;
  return true;
}

// A lone packet goes out unchanged behind an all-zero header. The fields of a joined run are
// computed afresh from length_, so calling this again gives the same bytes.
std::span<const std::uint8_t> Coalescer::frame() {
  std::uint8_t* h = buf_.data();
  vnet::Header header;
  if (count_ > 1) {
    std::uint8_t* p = h + k_header_len;
    header.flags = vnet::needs_checksum;
    header.gso_type = vnet::gso_tcpv4;
    header.hdr_len = static_cast<std::uint16_t>(headers_);
    header.gso_size = static_cast<std::uint16_t>(segment_);
    header.csum_start = 20;
    header.csum_offset = 16;
    store_be16(p + 2, static_cast<std::uint16_t>(length_));
    store_be16(p + 10, 0);
    store_be16(p + 10, checksum(std::span<const std::uint8_t>(p, 20)));
    // A partial checksum: the pseudo header's sum, for the kernel to finish.
    const std::size_t tcp_bytes = length_ - 20;
    store_be16(p + 36,
               ones_sum(std::span<const std::uint8_t>(p + 12, 8), 6 + static_cast<std::uint32_t>(tcp_bytes)));
  }
  vnet::write_header(h, header);
  return std::span<const std::uint8_t>(h, k_header_len + length_);
}

} // namespace velk_tun::offload

#include "vpn/in_process/tunnels/tun_offload.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace velk_lib::vpn::in_process::tun_offload {

namespace {

// struct virtio_net_hdr, in the host's byte order (the device's default).
constexpr std::uint8_t k_needs_csum = 1;
constexpr std::uint8_t k_gso_none = 0, k_gso_tcpv4 = 1, k_gso_tcpv6 = 4, k_gso_ecn = 0x80;
constexpr std::uint8_t k_tcp_fin = 0x01, k_tcp_psh = 0x08, k_tcp_cwr = 0x80;
constexpr std::size_t k_udp_check_offset = 6;

std::uint16_t load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
std::uint16_t load_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t load_be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void store_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void store_be32(std::uint8_t* p, std::uint32_t v) {
  store_be16(p, static_cast<std::uint16_t>(v >> 16));
  store_be16(p + 2, static_cast<std::uint16_t>(v));
}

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
  if (frame.size() <= k_header_len) return std::nullopt;
  const auto packet = frame.subspan(k_header_len);
  Layout l;
  l.flags = frame[0];
  const std::uint8_t type = frame[1] & static_cast<std::uint8_t>(~k_gso_ecn);
  l.csum_start = load16(frame.data() + 6);
  l.csum_offset = load16(frame.data() + 8);
  if ((l.flags & k_needs_csum) && l.csum_start + l.csum_offset + 2 > packet.size()) return std::nullopt;
  if (type == k_gso_none) return l;
  if (type != k_gso_tcpv4 && type != k_gso_tcpv6) return std::nullopt;
  l.segmented = true;
  l.v6 = type == k_gso_tcpv6;
  const std::uint8_t version = packet[0] >> 4;
  if (version != (l.v6 ? 6 : 4)) return std::nullopt;
  const std::size_t tcp = l.csum_start;
  if (tcp < (l.v6 ? 40u : 20u) || tcp + 20 > packet.size()) return std::nullopt;
  const std::size_t tcp_len = std::size_t(packet[tcp + 12] >> 4) * 4;
  if (tcp_len < 20) return std::nullopt;
  l.headers = tcp + tcp_len;
  l.segment = load16(frame.data() + 4);
  if (l.headers > packet.size() || l.segment == 0) return std::nullopt;
  const std::size_t payload = packet.size() - l.headers;
  l.count = std::max<std::size_t>(1, (payload + l.segment - 1) / l.segment);
  return l;
}

std::uint16_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// The TCP checksum of a packet whose checksum field is zero.
std::uint16_t tcp_checksum(std::span<const std::uint8_t> packet, std::size_t tcp, bool v6) {
  const std::size_t tcp_bytes = packet.size() - tcp;
  std::uint32_t pseudo =
      6 + static_cast<std::uint32_t>(tcp_bytes >> 16) + static_cast<std::uint32_t>(tcp_bytes & 0xffff);
  pseudo += checksum(v6 ? packet.subspan(8, 32) : packet.subspan(12, 8));
  return static_cast<std::uint16_t>(~checksum(packet.subspan(tcp), pseudo));
}

} // namespace

std::uint16_t checksum(std::span<const std::uint8_t> bytes, std::uint32_t start) {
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
    acc += load16(p + i);
    i += 2;
  }
  if (i < n) acc += p[i];
  const std::uint16_t le = fold(acc);
  const std::uint16_t be = static_cast<std::uint16_t>(le << 8 | le >> 8);
  return fold(std::uint64_t(be) + (start & 0xffff) + (start >> 16));
}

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
    if (l->flags & k_needs_csum) {
      // The field holds the pseudo-header's sum; the rest is ours to add.
      std::uint16_t sum =
          static_cast<std::uint16_t>(~checksum(std::span(out.data(), packet.size()).subspan(l->csum_start)));
      if (sum == 0 && l->csum_offset == k_udp_check_offset) sum = 0xffff; // UDP: 0 means "no checksum"
      store_be16(out.data() + l->csum_start + l->csum_offset, sum);
    }
    return packet.size();
  }

  const std::size_t payload = packet.size() - l->headers;
  const std::size_t from = l->headers + index * l->segment;
  const std::size_t chunk = payload == 0 ? 0 : std::min(l->segment, packet.size() - from);
  const std::size_t length = l->headers + chunk;
  if (out.size() < length) return 0;
  std::uint8_t* p = out.data();
  std::memcpy(p, packet.data(), l->headers);
  std::memcpy(p + l->headers, packet.data() + from, chunk);

  if (l->v6) {
    store_be16(p + 4, static_cast<std::uint16_t>(length - 40));
  } else {
    const std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
    store_be16(p + 2, static_cast<std::uint16_t>(length));
    store_be16(p + 4, static_cast<std::uint16_t>(load_be16(p + 4) + index));
    store_be16(p + 10, 0);
    store_be16(p + 10, static_cast<std::uint16_t>(
                           ~checksum(std::span<const std::uint8_t>(p, std::min(ihl, length)))));
  }
  std::uint8_t* tcp = p + l->csum_start;
  store_be32(tcp + 4, load_be32(tcp + 4) + static_cast<std::uint32_t>(index * l->segment));
  if (index + 1 < l->count) tcp[13] &= static_cast<std::uint8_t>(~(k_tcp_fin | k_tcp_psh));
  if (index > 0) tcp[13] &= static_cast<std::uint8_t>(~k_tcp_cwr);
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
  if (tcp_len < 20 || 20 + tcp_len >= p.size()) return 0;
  if ((p[33] & ~k_tcp_psh) != k_tcp_ack) return 0;
  return 20 + tcp_len;
}

} // namespace

Coalescer::Coalescer() : buf_(k_max_frame) {}

void Coalescer::clear() { length_ = count_ = 0; }

bool Coalescer::add(std::span<const std::uint8_t> packet) {
  std::uint8_t* held = buf_.data() + k_header_len;
  if (count_ == 0) {
    if (packet.size() > buf_.size() - k_header_len) return true; // cannot happen for a device packet; dropped
    std::memcpy(held, packet.data(), packet.size());
    length_ = packet.size();
    count_ = 1;
    headers_ = joinable_headers(packet);
    open_ = headers_ > 0 && !(packet[33] & k_tcp_psh);
    if (headers_ > 0) {
      segment_ = packet.size() - headers_;
      next_seq_ = load_be32(packet.data() + 24) + static_cast<std::uint32_t>(segment_);
    }
    return true;
  }
  if (!open_ || joinable_headers(packet) != headers_) return false;
  const std::size_t payload = packet.size() - headers_;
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
  if (payload < segment_ || (packet[33] & k_tcp_psh)) open_ = false;
  return true;
}

std::span<const std::uint8_t> Coalescer::frame() {
  std::uint8_t* h = buf_.data();
  std::memset(h, 0, k_header_len);
  if (count_ > 1) {
    std::uint8_t* p = h + k_header_len;
    h[0] = k_needs_csum;
    h[1] = k_gso_tcpv4;
    const std::uint16_t hdr_len = static_cast<std::uint16_t>(headers_),
                        segment = static_cast<std::uint16_t>(segment_), start = 20, offset = 16;
    std::memcpy(h + 2, &hdr_len, 2);
    std::memcpy(h + 4, &segment, 2);
    std::memcpy(h + 6, &start, 2);
    std::memcpy(h + 8, &offset, 2);
    store_be16(p + 2, static_cast<std::uint16_t>(length_));
    store_be16(p + 10, 0);
    store_be16(p + 10, static_cast<std::uint16_t>(~checksum(std::span<const std::uint8_t>(p, 20))));
    // A partial checksum: the pseudo header's sum, for the kernel to finish.
    const std::size_t tcp_bytes = length_ - 20;
    store_be16(p + 36,
               checksum(std::span<const std::uint8_t>(p + 12, 8), 6 + static_cast<std::uint32_t>(tcp_bytes)));
  }
  return std::span<const std::uint8_t>(h, k_header_len + length_);
}

} // namespace velk_lib::vpn::in_process::tun_offload

// The header a TUN device opened with IFF_VNET_HDR puts in front of every
// packet, both ways (struct virtio_net_hdr, in the host's byte order, the
// device's default). A packet that comes with a checksum left to finish says
// where that checksum is; a large TCP segment says how to cut it.
// (<linux/virtio_net.h> does not compile as C++.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velk_tun::vnet {

struct Header {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};
inline constexpr std::size_t header_size = sizeof(Header);
static_assert(header_size == 10);

// flags
inline constexpr std::uint8_t needs_checksum = 1; // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr std::uint8_t data_valid = 2;     // VIRTIO_NET_HDR_F_DATA_VALID
// gso_type
inline constexpr std::uint8_t gso_none = 0;
inline constexpr std::uint8_t gso_tcpv4 = 1;
inline constexpr std::uint8_t gso_tcpv6 = 4;
inline constexpr std::uint8_t gso_ecn = 0x80;

// The header at the front of a frame of at least header_size bytes.
inline Header read_header(const std::uint8_t* frame) {
  Header header;
  std::memcpy(&header, frame, sizeof header);
  return header;
}

inline void write_header(std::uint8_t* frame, const Header& header) {
  std::memcpy(frame, &header, sizeof header);
}

} // namespace velk_tun::vnet

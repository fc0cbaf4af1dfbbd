// The framing of a TUN device opened with IFF_VNET_HDR and TCP segmentation
// offload: every read and write starts with a 10-byte virtio-net header, and
// a read may hand over one large TCP segment (up to 64 KiB) that the kernel
// did not cut into packets, or a packet whose checksum it left to us. Reads
// of a few large segments instead of many packets are what make the device
// cheap to drain; this file turns what was read into the packets the wire
// carries.
//
//   packet_count(frame)       how many wire packets one read holds (0: none usable)
//   write_packet(frame, i, out)  packet i with its own IP length, identifier,
//                                TCP sequence number, flags and checksums
//
// Pure functions over bytes, no system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velk_lib::vpn::in_process::tun_offload {

inline constexpr std::size_t k_header_len = 10; // struct virtio_net_hdr
// The largest read: a 64 KiB segment behind its header.
inline constexpr std::size_t k_max_frame = 65535 + k_header_len;

std::size_t packet_count(std::span<const std::uint8_t> frame);

// Returns the length written to out, 0 when the frame or index is unusable
// or out too small.
std::size_t write_packet(std::span<const std::uint8_t> frame, std::size_t index, std::span<std::uint8_t> out);

// The one's-complement sum of RFC 1071 over bytes, folded to 16 bits, not
// inverted; start carries a partial sum in.
std::uint16_t checksum(std::span<const std::uint8_t> bytes, std::uint32_t start = 0);

} // namespace velk_lib::vpn::in_process::tun_offload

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
//   Coalescer                 the other way: consecutive packets of one TCP
//                             flow joined into one large segment to write, so
//                             the kernel's TCP receive path runs once for
//                             them, not once each
//
// Pure functions over bytes, no system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tun/vnet.hpp"

namespace velk_tun::offload {

// The largest read: a 64 KiB segment behind its header.
inline constexpr std::size_t k_max_frame = 65535 + vnet::header_size;

std::size_t packet_count(std::span<const std::uint8_t> frame);

// Returns the length written to out, 0 when the frame or index is unusable
// or out too small.
std::size_t write_packet(std::span<const std::uint8_t> frame, std::size_t index, std::span<std::uint8_t> out);

// Joins what the session decrypted, packet by packet, into frames to write:
// an IPv4 TCP packet that continues the held one (same flow, next sequence
// number, same headers but for lengths, identifier and checksums, plain ACK
// or a final PSH, no shorter packet before it) is appended to it; anything
// else stands alone. The joined frame asks the kernel for the TCP checksum
// of its parts: WireGuard's authentication has already vouched for the
// packets, as the kernel's own WireGuard does.
class Coalescer {
public:
  Coalescer();

  // False when the packet cannot join what is held: write frame(), clear()
  // and add it again. A packet that fits nowhere else always joins an empty
  // coalescer.
  bool add(std::span<const std::uint8_t> packet);
  bool empty() const { return count_ == 0; }
  std::size_t packets() const { return count_; }
  // Header and packet(s), ready to write; valid until clear().
  std::span<const std::uint8_t> frame();
  void clear();

private:
  std::vector<std::uint8_t> buf_;
  std::size_t length_ = 0; // bytes of packet behind the header
  std::size_t count_ = 0;
  std::size_t segment_ = 0; // payload of the first packet
  std::size_t headers_ = 0; // IP and TCP header bytes
  std::uint32_t next_seq_ = 0;
  bool open_ = false; // later packets may still join
};

} // namespace velk_tun::offload

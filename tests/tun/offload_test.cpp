// Cutting what an offloading TUN device hands over into wire packets: each
// packet carries its own slice of the payload, lengths, identifier, sequence
// number, flags and checksums that a receiver accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tun/bytes.hpp"
#include "tun/offload.hpp"
#include "reference.hpp"

namespace velk_tun::offload {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::reference_sum;
constexpr std::size_t k_header_len = vnet::header_size;

// The sum of the pseudo header (without the length) the kernel seeds a
// partial checksum with, plus the length.
std::uint32_t pseudo_sum(const Bytes& packet, bool v6, std::uint8_t protocol, std::size_t l4_len) {
  const std::uint8_t* addresses = packet.data() + (v6 ? 8 : 12);
  return reference_sum(addresses, v6 ? 32 : 8) + protocol + static_cast<std::uint32_t>(l4_len);
}

bool l4_checksum_ok(const Bytes& packet, bool v6, std::uint8_t protocol, std::size_t l4) {
  return reference_sum(packet.data() + l4, packet.size() - l4,
                       pseudo_sum(packet, v6, protocol, packet.size() - l4)) == 0xffff;
}

constexpr std::uint8_t k_fin = 0x01, k_psh = 0x08, k_ack = 0x10, k_cwr = 0x80;

// A TCP segment of `payload` bytes (byte k is k mod 251) behind a virtio-net
// header asking for segments of `mss`; TCP carries 12 bytes of options.
Bytes tcp_frame(bool v6, std::size_t payload, std::uint16_t mss,
                std::uint8_t tcp_flags = k_fin | k_psh | k_ack | k_cwr) {
  const std::size_t ip = v6 ? 40 : 20, tcp = 32;
  Bytes f(k_header_len + ip + tcp + payload, 0);
  std::uint8_t* h = f.data();
  h[0] = 1;          // needs checksum
  h[1] = v6 ? 4 : 1; // TCPv6 / TCPv4
  std::uint16_t v = static_cast<std::uint16_t>(ip + tcp);
  std::memcpy(h + 2, &v, 2);
  std::memcpy(h + 4, &mss, 2);
  v = static_cast<std::uint16_t>(ip);
  std::memcpy(h + 6, &v, 2);
  v = 16;
  std::memcpy(h + 8, &v, 2);
  std::uint8_t* p = h + k_header_len;
  if (v6) {
    p[0] = 0x60;
    store_be16(p + 4, static_cast<std::uint16_t>(tcp + payload));
    p[6] = 6;
    p[7] = 64;
    for (int i = 0; i < 16; ++i)
      p[8 + i] = static_cast<std::uint8_t>(0xfd + i), p[24 + i] = static_cast<std::uint8_t>(0x20 + i);
  } else {
    p[0] = 0x45;
    store_be16(p + 2, static_cast<std::uint16_t>(ip + tcp + payload));
    store_be16(p + 4, 0x1234);
    p[6] = 0x40; // DF
    p[8] = 64;
    p[9] = 6;
    const std::uint8_t addresses[8] = {10, 99, 0, 2, 10, 77, 3, 1};
    std::memcpy(p + 12, addresses, 8);
  }
  std::uint8_t* t = p + ip;
  store_be16(t, 40000);
  store_be16(t + 2, 80);
  store_be16(t + 4, 0x0001), store_be16(t + 6, 0xfff0); // sequence 0x0001fff0
  t[12] = 8 << 4;                                       // 32-byte header
  t[13] = tcp_flags;
  for (std::size_t k = 0; k < payload; ++k) t[tcp + k] = static_cast<std::uint8_t>(k % 251);
  return f;
}

TEST(TunOffload, LargeTcpSegmentsAreCutIntoValidPackets) {
  struct Case {
    bool v6;
    std::size_t payload;
    std::uint16_t mss;
    std::size_t packets;
  };
  const Case cases[] = {
      {false, 2500, 1000, 3}, // the last one shorter
      {false, 3000, 1000, 3}, // all full
      {false, 0, 1000, 1},    // headers only
      {false, 999, 1000, 1},  {true, 2500, 1000, 3}, {true, 65000 - 72, 1368, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.v6 ? "v6 " : "v4 ") << c.payload << "/" << c.mss);
    const Bytes frame = tcp_frame(c.v6, c.payload, c.mss);
    ASSERT_EQ(packet_count(frame), c.packets);
    const std::size_t ip = c.v6 ? 40 : 20, headers = ip + 32;
    std::size_t carried = 0;
    for (std::size_t i = 0; i < c.packets; ++i) {
      Bytes out(1600);
      const std::size_t n = write_packet(frame, i, out);
      const std::size_t chunk = std::min<std::size_t>(c.mss, c.payload - carried);
      ASSERT_EQ(n, headers + chunk) << i;
      out.resize(n);
      if (c.v6) {
        EXPECT_EQ(load_be16(out.data() + 4), n - 40);
      } else {
        EXPECT_EQ(load_be16(out.data() + 2), n);
        EXPECT_EQ(load_be16(out.data() + 4), 0x1234 + i);
        EXPECT_EQ(reference_sum(out.data(), 20), 0xffff) << "IPv4 header checksum, packet " << i;
      }
      const std::uint8_t* t = out.data() + ip;
      EXPECT_EQ(load_be32(t + 4), 0x0001fff0u + carried) << i;
      const std::uint8_t flags = t[13];
      const bool first = i == 0, last = i + 1 == c.packets;
      EXPECT_EQ((flags & k_cwr) != 0, first) << i;
      EXPECT_EQ((flags & (k_fin | k_psh)) == (k_fin | k_psh), last) << i;
      EXPECT_EQ((flags & (k_fin | k_psh)) == 0, !last) << i;
      EXPECT_TRUE(flags & k_ack);
      EXPECT_TRUE(l4_checksum_ok(out, c.v6, 6, ip)) << "TCP checksum, packet " << i;
      for (std::size_t k = 0; k < chunk; ++k)
        ASSERT_EQ(out[headers + k], (carried + k) % 251) << i << " " << k;
      carried += chunk;
    }
    EXPECT_EQ(carried, c.payload);
    Bytes beyond(1600);
    EXPECT_EQ(write_packet(frame, c.packets, beyond), 0u);
  }
}

TEST(TunOffload, PacketWithItsChecksumLeftToUsGetsIt) {
  // A UDP datagram: 20 bytes of IPv4, 8 of UDP, 13 of data; the kernel left
  // the pseudo header's sum in the checksum field.
  Bytes frame(k_header_len + 41, 0);
  frame[0] = 1;
  std::uint16_t v = 20;
  std::memcpy(frame.data() + 6, &v, 2);
  v = 6;
  std::memcpy(frame.data() + 8, &v, 2);
  Bytes packet(41, 0);
  packet[0] = 0x45;
  store_be16(packet.data() + 2, 41);
  packet[9] = 17;
  const std::uint8_t addresses[8] = {10, 99, 0, 2, 10, 77, 3, 1};
  std::memcpy(packet.data() + 12, addresses, 8);
  store_be16(packet.data() + 20, 5353), store_be16(packet.data() + 22, 53),
      store_be16(packet.data() + 24, 21);
  for (int k = 0; k < 13; ++k) packet[28 + k] = static_cast<std::uint8_t>('a' + k);
  store_be16(packet.data() + 26, reference_sum(packet.data() + 12, 8, 17 + 21));
  std::copy(packet.begin(), packet.end(), frame.begin() + k_header_len);

  ASSERT_EQ(packet_count(frame), 1u);
  Bytes out(100);
  ASSERT_EQ(write_packet(frame, 0, out), 41u);
  out.resize(41);
  EXPECT_TRUE(l4_checksum_ok(out, false, 17, 20));
  EXPECT_NE(load_be16(out.data() + 26), 0);

  // Without the flag the packet passes unchanged.
  frame[0] = 0;
  Bytes same(100);
  ASSERT_EQ(write_packet(frame, 0, same), 41u);
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), same.begin()));
}

TEST(TunOffload, UnusableFramesGiveNoPackets) {
  Bytes no_mss = tcp_frame(false, 2000, 1000);
  std::memset(no_mss.data() + 4, 0, 2);
  Bytes bad_start = tcp_frame(false, 2000, 1000);
  const std::uint16_t far = 5000;
  std::memcpy(bad_start.data() + 6, &far, 2);
  Bytes udp_segments = tcp_frame(false, 2000, 1000);
  udp_segments[1] = 5; // UDP segmentation was never offered
  Bytes wrong_version = tcp_frame(true, 2000, 1000);
  wrong_version[1] = 1; // TCPv4 over an IPv6 packet
  for (const Bytes& frame :
       {no_mss, bad_start, udp_segments, wrong_version, Bytes(k_header_len, 0), Bytes{}}) {
    EXPECT_EQ(packet_count(frame), 0u);
    Bytes out(1600);
    EXPECT_EQ(write_packet(frame, 0, out), 0u);
  }
  Bytes small(100);
  EXPECT_EQ(write_packet(tcp_frame(false, 2000, 1000), 0, small), 0u); // out too small
}

// Wire packets of one flow: a large segment cut by write_packet, so each has
// valid checksums, consecutive sequence numbers and identifiers.
std::vector<Bytes> wire_packets(std::size_t payload, std::uint16_t mss, std::uint8_t flags = k_ack | k_psh) {
  const Bytes frame = tcp_frame(false, payload, mss, flags);
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < packet_count(frame); ++i) {
    Bytes p(1600);
    p.resize(write_packet(frame, i, p));
    packets.push_back(p);
  }
  return packets;
}

TEST(TunOffload, ConsecutivePacketsJoinIntoOneSegmentThatCutsBackIntoThem) {
  for (std::size_t payload : {5000u, 4500u}) { // all full; the last shorter
    SCOPED_TRACE(payload);
    const auto packets = wire_packets(payload, 1000);
    ASSERT_EQ(packets.size(), 5u);
    Coalescer joined;
    for (const auto& p : packets) ASSERT_TRUE(joined.add(p));
    EXPECT_EQ(joined.packets(), 5u);
    const auto frame = joined.frame();
    EXPECT_EQ(frame[0], 1); // the kernel finishes the TCP checksum
    EXPECT_EQ(frame[1], 1); // TCPv4
    const Bytes copy(frame.begin(), frame.end());
    ASSERT_EQ(packet_count(copy), 5u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      Bytes back(1600);
      back.resize(write_packet(copy, i, back));
      EXPECT_EQ(back, packets[i]) << i;
    }
    EXPECT_EQ(reference_sum(copy.data() + k_header_len, 20), 0xffff) << "IPv4 header checksum";
    EXPECT_EQ(load_be16(copy.data() + k_header_len + 2), copy.size() - k_header_len);
  }
}

TEST(TunOffload, PacketsThatCannotJoinStandAlone) {
  const auto packets = wire_packets(3000, 1000, k_ack);
  auto with = [&](std::size_t i, auto change) {
    Bytes p = packets[i];
    change(p);
    return p;
  };
  const Bytes other_port = with(1, [](Bytes& p) { p[20] ^= 1; });
  const Bytes other_options = with(1, [](Bytes& p) { p[45] ^= 1; });
  const Bytes other_ttl = with(1, [](Bytes& p) { p[8] ^= 1; });
  const Bytes fin = with(1, [](Bytes& p) { p[33] |= k_fin; });
  struct Case {
    const char* what;
    const Bytes& second;
  };
  const Case cases[] = {{"other flow", other_port},
                        {"sequence gap", packets[2]},
                        {"other options", other_options},
                        {"other TTL", other_ttl},
                        {"FIN", fin}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Coalescer joined;
    ASSERT_TRUE(joined.add(packets[0]));
    EXPECT_FALSE(joined.add(c.second));
    // Alone, the held packet is written as it came, behind an empty header.
    const auto frame = joined.frame();
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + k_header_len), Bytes(k_header_len, 0));
    EXPECT_EQ(Bytes(frame.begin() + k_header_len, frame.end()), packets[0]);
    joined.clear();
    EXPECT_TRUE(joined.add(c.second)); // an empty coalescer takes anything
  }

  // A pure ACK stands alone; after a PSH or a shorter packet nothing joins,
  // not even the packet that continues the flow.
  Bytes ack(packets[0].begin(), packets[0].begin() + 52);
  ack[2] = 0, ack[3] = 52;
  Coalescer joined;
  ASSERT_TRUE(joined.add(ack));
  EXPECT_FALSE(joined.add(packets[0]));

  auto flow = wire_packets(4000, 1000, k_ack);
  flow[1][33] |= k_psh;
  joined.clear();
  ASSERT_TRUE(joined.add(flow[0]));
  ASSERT_TRUE(joined.add(flow[1]));
  EXPECT_FALSE(joined.add(flow[2]));

  auto shorter = wire_packets(2500, 1000, k_ack); // 1000, 1000, 500
  Bytes after = shorter[1];
  const std::uint32_t next = load_be32(shorter[2].data() + 24) + 500;
  store_be16(after.data() + 24, static_cast<std::uint16_t>(next >> 16)),
      store_be16(after.data() + 26, static_cast<std::uint16_t>(next));
  joined.clear();
  for (const auto& p : shorter) ASSERT_TRUE(joined.add(p));
  EXPECT_FALSE(joined.add(after));
  EXPECT_EQ(joined.packets(), 3u);
}

} // namespace
} // namespace velk_tun::offload

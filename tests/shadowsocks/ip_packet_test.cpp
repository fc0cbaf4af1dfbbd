/*
 * Checks the IPv4 packet code on hand-built byte vectors, with no sockets or devices involved.
 * Packets come from tcp_packet or ip::build_udp, go through ip::parse, and the parsed result then
 * drives the later calls: the rewrite and the choice of checksum kind both take it as input. The
 * checksum helpers of the test recompute sums over the whole packet, so an incremental update in
 * the rewrite is compared with a full calculation. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "packets.hpp"
#include "shadowsocks/ip_packet.hpp"
#include "tun/vnet.hpp"

using namespace velk_shadowsocks;
using velk_test::tcp_packet;
using velk_test::v4;

TEST(ShadowsocksIpPacket, ReadsTcpAndUdpHeaders) {
  const auto tcp = tcp_packet({v4(10, 255, 0, 2), 40000}, {v4(10, 77, 3, 1), 80}, ip::tcp_syn, 3);
  const auto info = ip::parse(tcp);
  ASSERT_EQ(info.kind, ip::Kind::tcp);
  EXPECT_EQ(info.src, (ip::Endpoint{v4(10, 255, 0, 2), 40000}));
  EXPECT_EQ(info.dst, (ip::Endpoint{v4(10, 77, 3, 1), 80}));
  EXPECT_EQ(info.tcp_flags, ip::tcp_syn);
  // 20 bytes of IPv4 header and 20 of TCP without options put the payload at 40; its 3 bytes make
  // the total 43.
  EXPECT_EQ(info.payload_offset, 40u);
  EXPECT_EQ(info.total_size, 43u);

  const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5};
  const auto udp = ip::build_udp({v4(10, 77, 3, 1), 7}, {v4(10, 255, 0, 2), 5353}, payload, 9);
  EXPECT_TRUE(velk_test::checksums_valid(udp));
  const auto uinfo = ip::parse(udp);
  ASSERT_EQ(uinfo.kind, ip::Kind::udp);
  EXPECT_EQ(uinfo.src, (ip::Endpoint{v4(10, 77, 3, 1), 7}));
  EXPECT_EQ(uinfo.dst.port, 5353);
  EXPECT_EQ(
      std::vector<std::uint8_t>(udp.begin() + static_cast<std::ptrdiff_t>(uinfo.payload_offset), udp.end()),
      payload);

  // Bytes past the IPv4 total length are not part of the packet.
  auto padded = udp;
  // The datagram is 20 + 8 + 5 = 33 bytes and the buffer now 39; parse must still answer 33, taken
  // from the header and not from the buffer's size.
  padded.resize(padded.size() + 6, 0xFF);
  EXPECT_EQ(ip::parse(padded).total_size, udp.size());
}

TEST(ShadowsocksIpPacket, DropsWhatIsNotRelayed) {
  const auto base = tcp_packet({v4(10, 255, 0, 2), 1}, {v4(1, 2, 3, 4), 2}, ip::tcp_ack);
  struct Row {
    const char* reason;
    void (*mutate)(std::vector<std::uint8_t>&);
  };
  // The mutations leave the IPv4 header checksum stale, so the expected reasons also show that
  // parse does not report a checksum fault first. The length rows claim 100 bytes in a 40-byte
  // packet, then a 16-byte IPv4 header (0x44: 4 words); 0x40 at byte 32 likewise claims a 16-byte
  // TCP header, below the minimum of 20.
  const Row rows[] = {
      {"not IPv4", [](auto& p) { p[0] = 0x60; }},
      {"fragment", [](auto& p) { velk_test::put16(p, 6, 0x2000); }}, // more fragments
      {"fragment", [](auto& p) { velk_test::put16(p, 6, 0x0010); }}, // a later fragment
      {"ICMP", [](auto& p) { p[9] = 1; }},
      {"protocol not relayed", [](auto& p) { p[9] = 47; }},
      {"bad IPv4 lengths", [](auto& p) { velk_test::put16(p, 2, 100); }},
      {"bad IPv4 lengths", [](auto& p) { p[0] = 0x44; }},
      {"bad TCP header length", [](auto& p) { p[32] = 0x40; }},
      {"truncated", [](auto& p) { p.resize(10); }},
      {"empty", [](auto& p) { p.clear(); }},
  };
  for (const auto& row : rows) {
    // A fresh copy for each row, since a mutation may shrink or empty the packet.
    auto p = base;
    row.mutate(p);
    const auto info = ip::parse(p);
    EXPECT_EQ(info.kind, ip::Kind::drop) << row.reason;
    EXPECT_EQ(info.drop_reason, row.reason);
  }
}

TEST(ShadowsocksIpPacket, RewriteKeepsChecksumsRight) {
  struct Row {
    ip::Endpoint src, dst, new_src, new_dst;
    std::size_t payload;
  };
  // The second row undoes the first, as for a reply on the same flow, and its single payload byte
  // gives the TCP sum an odd length. The third uses extreme addresses and ports to provoke carries
  // in the sum.
  const Row rows[] = {
      {{v4(10, 255, 0, 2), 43210},
       {v4(10, 77, 3, 1), 80},
       {v4(10, 255, 0, 1), 1024},
       {v4(10, 255, 0, 2), 39999},
       0},
      {{v4(10, 255, 0, 2), 39999},
       {v4(10, 255, 0, 1), 1024},
       {v4(10, 77, 3, 1), 80},
       {v4(10, 255, 0, 2), 43210},
       1},
      {{v4(255, 255, 255, 254), 65535},
       {v4(0, 0, 0, 1), 0},
       {v4(0, 0, 0, 0), 1},
       {v4(255, 255, 255, 255), 65535},
       1400},
  };
  for (const auto& row : rows) {
    auto p = tcp_packet(row.src, row.dst, ip::tcp_ack, row.payload);
    ASSERT_TRUE(velk_test::checksums_valid(p));
    const auto info = ip::parse(p);
    // The rewrite works from offsets parsed beforehand; they stay valid because only addresses,
    // ports and checksums change, not sizes.
    ip::rewrite_tcp(p, info, row.new_src, row.new_dst);
    EXPECT_TRUE(velk_test::checksums_valid(p)) << row.payload;
    const auto after = ip::parse(p);
    EXPECT_EQ(after.src, row.new_src);
    EXPECT_EQ(after.dst, row.new_dst);

    // The same packet as an offloading kernel hands it over: the field holds
    // the pseudo-header sum only. Finished after the rewrite, as the
    // receiving end does, it must be the right checksum for the new header.
    auto offloaded = tcp_packet(row.src, row.dst, ip::tcp_ack, row.payload);
    velk_test::leave_checksum_to_finish(offloaded);
    // The field holds an uncomplemented sum of addresses, protocol and length. The rewrite must
    // therefore account for the new addresses but not the new ports, which finish_checksum adds
    // when it sums the segment.
    ip::rewrite_tcp(offloaded, ip::parse(offloaded), row.new_src, row.new_dst,
                    ip::TcpChecksum::pseudo_header);
    velk_test::finish_checksum(offloaded);
    EXPECT_EQ(offloaded, p) << row.payload;
  }
}

TEST(ShadowsocksIpPacket, VnetHeaderTellsTheChecksumKind) {
  const auto p = tcp_packet({v4(10, 255, 0, 2), 43210}, {v4(10, 77, 3, 1), 80}, ip::tcp_ack, 100);
  const auto info = ip::parse(p);
  struct Row {
    std::uint8_t flags;
    std::uint16_t csum_start, csum_offset;
    std::optional<ip::TcpChecksum> kind;
  };
  // Start 20 plus offset 16 is byte 36, the TCP checksum field behind a 20-byte IPv4 header. The
  // refused rows point at bytes 26 and 40, inside the sequence number and at the first payload
  // byte.
  const Row rows[] = {
      {0, 0, 0, ip::TcpChecksum::complete},
      {velk_tun::vnet::data_valid, 0, 0, ip::TcpChecksum::complete},
      {velk_tun::vnet::needs_checksum, 20, 16, ip::TcpChecksum::pseudo_header},
      // A checksum to finish anywhere else (the UDP field, a bad offset):
      // the rewrite could not keep it right.
      {velk_tun::vnet::needs_checksum, 20, 6, std::nullopt},
      {velk_tun::vnet::needs_checksum, 24, 16, std::nullopt},
  };
  for (const auto& row : rows) {
    velk_tun::vnet::Header header;
    header.flags = row.flags;
    header.csum_start = row.csum_start;
    header.csum_offset = row.csum_offset;
    std::uint8_t bytes[velk_tun::vnet::header_size];
    std::memcpy(bytes, &header, sizeof bytes);
    EXPECT_EQ(ip::tcp_checksum_kind(bytes, info), row.kind) << int(row.flags) << " " << row.csum_offset;
  }
  // Without a vnet header the kind is unknown, which must not pass for a complete checksum.
  EXPECT_EQ(ip::tcp_checksum_kind(std::span<const std::uint8_t>(), info), std::nullopt);
}

TEST(ShadowsocksIpPacket, MulticastAndBroadcast) {
  EXPECT_TRUE(ip::is_multicast_or_broadcast(v4(224, 0, 0, 251)));
  EXPECT_TRUE(ip::is_multicast_or_broadcast(v4(239, 255, 255, 250)));
  EXPECT_TRUE(ip::is_multicast_or_broadcast(v4(255, 255, 255, 255)));
  EXPECT_FALSE(ip::is_multicast_or_broadcast(v4(10, 77, 3, 1)));
}

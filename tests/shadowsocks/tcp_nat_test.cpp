/*
 * Drives the TCP address translation with hand-made packets and checks how each is rewritten or
 * dropped. An application's SYN opens a flow under a fake port and is redirected to the local
 * listener; the listener's replies to that fake port are turned back into packets from the real
 * target. Time is passed in as an argument, so expiry is tested without waiting, and packets must
 * come after the SYN that opens their flow.
 */
#include <gtest/gtest.h>

#include "packets.hpp"
#include "shadowsocks/tcp_nat.hpp"

using namespace velk_shadowsocks;
using velk_test::tcp_packet;
using velk_test::v4;
using namespace std::chrono_literals;

namespace {

const std::uint32_t device = v4(10, 255, 0, 2);
const std::uint32_t fake = v4(10, 255, 0, 1);
constexpr std::uint16_t listener = 39999;
const ip::Endpoint app{device, 43210};
const ip::Endpoint target{v4(10, 77, 3, 1), 80};

struct ShadowsocksTcpNat : ::testing::Test {
  // The port range includes both ends, so 2000 to 2002 holds three flows. The timeouts cover, in
  // order, an unanswered handshake, an established flow and a closed one.
  TcpNat nat{device, fake, listener, TcpNat::Timeouts{30s, 3600s, 15s}, 2000, 2002};
  TcpNat::Clock::time_point t0 = TcpNat::Clock::now();

  // Feeds a packet; returns the packet as rewritten, or empty when dropped.
  std::vector<std::uint8_t> feed(ip::Endpoint src, ip::Endpoint dst, std::uint8_t flags,
                                 TcpNat::Clock::time_point at) {
    // on_packet rewrites the buffer in place, so a forwarded p holds the translated packet, whose
    // checksums must be valid again.
    auto p = tcp_packet(src, dst, flags, 10);
    if (nat.on_packet(p, ip::parse(p), at) == TcpNat::Verdict::drop) return {};
    EXPECT_TRUE(velk_test::checksums_valid(p));
    return p;
  }
  // The fake port of the flow an application packet opened.
  std::uint16_t open(ip::Endpoint from, TcpNat::Clock::time_point at) {
    const auto p = feed(from, target, ip::tcp_syn, at);
    EXPECT_FALSE(p.empty());
    // Zero lies outside the port range, so a dropped SYN also fails the caller's comparison with
    // an expected port.
    return p.empty() ? 0 : ip::parse(p).src.port;
  }
};

} // namespace

TEST_F(ShadowsocksTcpNat, RewritesBothWaysOfAFlow) {
  const auto out = feed(app, target, ip::tcp_syn, t0);
  ASSERT_FALSE(out.empty());
  const auto info = ip::parse(out);
  EXPECT_EQ(info.src.addr, fake);
  EXPECT_EQ(info.src.port, 2000);
  EXPECT_EQ(info.dst, (ip::Endpoint{device, listener}));
  ASSERT_TRUE(nat.lookup(2000));
  EXPECT_EQ(nat.lookup(2000)->target, target);
  EXPECT_EQ(nat.lookup(2000)->app, app);

  const auto back = feed({device, listener}, {fake, 2000}, ip::tcp_syn | ip::tcp_ack, t0);
  ASSERT_FALSE(back.empty());
  const auto binfo = ip::parse(back);
  EXPECT_EQ(binfo.src, target);
  EXPECT_EQ(binfo.dst, app);

  // Later packets of the same flow keep the fake port.
  EXPECT_EQ(ip::parse(feed(app, target, ip::tcp_ack, t0)).src.port, 2000);
  EXPECT_EQ(nat.size(), 1u);
}

TEST_F(ShadowsocksTcpNat, DropsPacketsOfUnknownFlows) {
  EXPECT_TRUE(feed(app, target, ip::tcp_ack, t0).empty());               // no SYN first
  EXPECT_TRUE(feed(app, target, ip::tcp_syn | ip::tcp_ack, t0).empty()); // not an opening SYN
  EXPECT_TRUE(feed({device, listener}, {fake, 2000}, ip::tcp_ack, t0).empty());
  open(app, t0);
  EXPECT_TRUE(
      feed({device, listener}, {v4(10, 255, 0, 9), 2000}, ip::tcp_ack, t0).empty()); // not the fake peer
  EXPECT_FALSE(nat.lookup(2001));
}

TEST_F(ShadowsocksTcpNat, AllocatesPortsRoundRobinAndRunsOut) {
  // The target is the same each time; a different source port is enough to make a new flow.
  EXPECT_EQ(open({device, 1}, t0), 2000);
  EXPECT_EQ(open({device, 2}, t0), 2001);
  EXPECT_EQ(open({device, 3}, t0), 2002);
  EXPECT_TRUE(feed({device, 4}, target, ip::tcp_syn, t0).empty()); // the range is used up
  // Handshakes never answered are forgotten, freeing their ports.
  EXPECT_EQ(nat.expire(t0 + 31s).size(), 3u);
  // The search wraps around after 2002, so the freed 2000 comes next.
  EXPECT_EQ(open({device, 4}, t0 + 31s), 2000);
}

TEST_F(ShadowsocksTcpNat, ForgetsClosedAndIdleFlows) {
  // The two times sit one second either side of the limit: at kept_until the flow must survive,
  // and at exactly gone_at it must be gone.
  struct Row {
    const char* name;
    std::vector<std::pair<bool, std::uint8_t>> packets; // from the application?, flags
    std::chrono::seconds kept_until, gone_at;
  };
  // One RST from either side, or a FIN from both, moves a flow to the 15 s limit. A single FIN
  // leaves it half open, so the 3600 s limit still applies.
  const Row rows[] = {
      {"both FINs",
       {{false, ip::tcp_syn | ip::tcp_ack},
        {true, ip::tcp_fin | ip::tcp_ack},
        {false, ip::tcp_fin | ip::tcp_ack}},
       14s,
       15s},
      {"reset by the application", {{false, ip::tcp_syn | ip::tcp_ack}, {true, ip::tcp_rst}}, 14s, 15s},
      {"reset by the listener", {{false, ip::tcp_rst | ip::tcp_ack}}, 14s, 15s},
      {"one FIN only", {{false, ip::tcp_syn | ip::tcp_ack}, {true, ip::tcp_fin | ip::tcp_ack}}, 3599s, 3600s},
      {"established, idle", {{false, ip::tcp_syn | ip::tcp_ack}}, 3599s, 3600s},
      {"handshake only", {}, 29s, 30s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new table for each row keeps flows from earlier rows out of the results.
    TcpNat table{device, fake, listener, TcpNat::Timeouts{30s, 3600s, 15s}, 3000, 3100};
    auto syn = tcp_packet(app, target, ip::tcp_syn);
    ASSERT_EQ(table.on_packet(syn, ip::parse(syn), t0), TcpNat::Verdict::forward);
    // Read after on_packet, because the SYN now carries the fake port as its source.
    const std::uint16_t port = ip::parse(syn).src.port;
    for (const auto& [from_app, flags] : row.packets) {
      auto p =
          from_app ? tcp_packet(app, target, flags) : tcp_packet({device, listener}, {fake, port}, flags);
      EXPECT_EQ(table.on_packet(p, ip::parse(p), t0), TcpNat::Verdict::forward);
    }
    EXPECT_TRUE(table.expire(t0 + row.kept_until).empty());
    EXPECT_EQ(table.expire(t0 + row.gone_at), std::vector<std::uint16_t>{port});
    EXPECT_EQ(table.size(), 0u);
  }
}

TEST_F(ShadowsocksTcpNat, ReusedPortsOfAFinishedFlowStartAfresh) {
  const auto first = open(app, t0);
  // The reset flow would linger for 15 s, but a new SYN from the same application port one second
  // later replaces it at once. The new flow gets another fake port, and the old one no longer
  // resolves.
  feed(app, target, ip::tcp_rst, t0);
  const auto second = open(app, t0 + 1s);
  EXPECT_NE(first, second);
  EXPECT_FALSE(nat.lookup(first));
  EXPECT_TRUE(nat.lookup(second));
}

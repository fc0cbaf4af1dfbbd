// A soak across one rekey: steady pings through the tunnel for longer than
// REKEY_AFTER_TIME lose nothing while the keys change under them.
#include "tunnel_bed.hpp"

namespace {

using namespace tunnel_bed;

TEST_F(TunnelBed, NoLossAcrossARekey) {
  start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return http("/ip", 2s).has_value(); }, 10s)) << diagnostics();
  auto first = bed->run(Role::server, {"wg", "show", server_if, "latest-handshakes"});
  ASSERT_TRUE(first && first->success());
  // 135 s at 5 pings a second: the rekey is due at 120 s.
  auto ping = bed->run(
      Role::client, {"ping", "-q", "-c", "675", "-i", "0.2", "-W", "2", std::string(TestBed::internet_host)},
      {.timeout = 170s});
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_NE(ping->out.find(" 0% packet loss"), std::string::npos) << ping->out;
  auto second = bed->run(Role::server, {"wg", "show", server_if, "latest-handshakes"});
  ASSERT_TRUE(second && second->success());
  EXPECT_NE(first->out, second->out) << "no new handshake";
  EXPECT_EQ(count_in_log("VPN: WireGuard handshake complete"), 1);
}

} // namespace

// Routing and per-application split for real, in the network test bed: a
// veth pair with proxy ARP on the server side stands in for the tunnel
// device, so "through the tunnel" means "leaves the server, masqueraded".
#include <gtest/gtest.h>

#include <filesystem>

#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/testbed.hpp"

using velk_test::TestBed;
using Role = TestBed::Role;

namespace {

std::string routes_of(const TestBed& bed) {
  auto v4 = bed.run(Role::client, {"ip", "route", "show", "table", "all"});
  auto v6 = bed.run(Role::client, {"ip", "-6", "route", "show", "table", "all"});
  auto rules = bed.run(Role::client, {"ip", "rule", "show"});
  auto nft = bed.run(Role::client, {"nft", "list", "ruleset"});
  return (v4 ? v4->out : "?") + (v6 ? v6->out : "?") + (rules ? rules->out : "?") + (nft ? nft->out : "?");
}

void ok(const std::expected<velk_lib::process::Output, std::string>& r) {
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->success()) << r->err;
}

} // namespace

TEST(RoutingNetns, FullTunnelBypassAppAndExactUndo) {
  VELK_REQUIRE_ROOT();
  if (!std::filesystem::exists("/sys/fs/cgroup/unified/cgroup.procs") &&
      !std::filesystem::exists("/sys/fs/cgroup/cgroup.procs")) {
    GTEST_SKIP() << "no cgroup v2 hierarchy on this machine";
  }
  auto bed = TestBed::create();
  ASSERT_TRUE(bed) << bed.error();
  const auto client = bed->ns(Role::client), server = bed->ns(Role::server);

  // The stand-in tunnel device.
  ok(velk_lib::process::run({"ip", "-n", server, "link", "add", "tbtun1", "type", "veth", "peer", "name",
                             "tbtun0", "netns", client}));
  ok(bed->run(Role::server, {"ip", "addr", "add", "10.99.0.1/24", "dev", "tbtun1"}));
  ok(bed->run(Role::server, {"sysctl", "-qw", "net.ipv4.conf.tbtun1.proxy_arp=1"}));
  ok(bed->run(Role::server, {"ip", "link", "set", "tbtun1", "up"}));
  // IPv4 only, like the tunnel devices it stands for (and no link-local
  // routes appearing while the test compares tables).
  ok(bed->run(Role::client, {"sysctl", "-qw", "net.ipv6.conf.tbtun0.disable_ipv6=1"}));
  ok(bed->run(Role::client, {"ip", "addr", "add", "10.99.0.2/24", "dev", "tbtun0"}));
  ok(bed->run(Role::client, {"ip", "link", "set", "tbtun0", "up"}));

  const std::string before = routes_of(*bed);

  velk_test::TempDir dir;
  const auto bypass = dir / "bypass-app";
  std::filesystem::copy_file("/bin/bash", bypass);
  std::filesystem::permissions(bypass, std::filesystem::perms::owner_all);

  velk_lib::process::Options opts;
  opts.timeout = std::chrono::seconds(60);
  auto run = bed->run(Role::client,
                      {VELK_ROUTING_DRIVER, "tbtun0", std::string(TestBed::server_addr),
                       "http://" + std::string(TestBed::internet_host) + "/ip", bypass.string()},
                      opts);
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->success()) << run->status_text() << "\n" << run->out << run->err;

  // Through the tunnel the internet sees the server; the bypassed
  // application goes out directly, with the client's own address.
  EXPECT_NE(run->out.find("tunnel=" + std::string(TestBed::server_addr) + "\n"), std::string::npos)
      << run->out;
  EXPECT_NE(run->out.find("bypass=" + std::string(TestBed::client_addr) + "\n"), std::string::npos)
      << run->out;
  EXPECT_NE(run->out.find("done"), std::string::npos);

  // Install, then undo, leaves the tables exactly as they were, the LAN route
  // included (the LAN prefix was also a bypass range, whose add failed).
  EXPECT_EQ(routes_of(*bed), before);
  EXPECT_NE(run->err.find("VPN: per-app split (Linux) — 1 app(s), 1 live pid(s) classified"),
            std::string::npos)
      << run->err;
  // Torn down while the application ran: it was moved back, and the group went.
  EXPECT_EQ(run->err.find("VPN: per-app split: cgroup cleanup failed"), std::string::npos) << run->err;
  EXPECT_NE(run->err.find("VPN: per-app split (Linux) torn down"), std::string::npos) << run->err;
  EXPECT_NE(run->err.find("VPN: Linux routes restored (tbtun0)"), std::string::npos);
}

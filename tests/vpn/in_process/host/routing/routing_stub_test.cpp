// Routing and per-application split against stand-in `ip` and `nft`
// programs first on the search path: the exact command sequences of install
// and undo, without touching any real network state.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "vpn/in_process/host/app_split.hpp"
#include "vpn/in_process/host/routing.hpp"

namespace routing = velk_lib::vpn::in_process::routing;
namespace app_split = velk_lib::vpn::in_process::app_split;
using velk_lib::vpn::SplitAction;
using velk_lib::vpn::SplitApp;
using velk_lib::vpn::in_process::SplitRoutes;

namespace {

class StubTools : public ::testing::Test {
protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string path = std::string(VELK_ROUTING_STUBS) + ":" + old_path_;
    setenv("PATH", path.c_str(), 1);
    setenv("STUB_LOG", (dir_ / "log").c_str(), 1);
    // TearDown restores only PATH, so answers or failures set by an earlier test in this process
    // would otherwise leak into this one.
    unsetenv("STUB_IP_DEFAULT");
    unsetenv("STUB_IP6_DEFAULT");
    unsetenv("STUB_FAIL");
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  // The commands run since the last call.
  std::vector<std::string> take_log() {
    std::vector<std::string> lines;
    // If no command has run yet the file does not exist; the open fails, the loop reads nothing
    // and the result is empty.
    std::ifstream in(dir_ / "log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Truncating here is what lets a test check install and undo separately: the second call sees
    // only commands logged after the first.
    std::ofstream(dir_ / "log", std::ios::trunc);
    return lines;
  }

  // GoogleTest builds a new fixture object for each test, so each one starts with a folder and log
  // of its own.
  velk_test::TempDir dir_;
  std::string old_path_;
};

const auto endpoint4 = *velk_lib::net::parse_ip("203.0.113.9");
const auto endpoint6 = *velk_lib::net::parse_ip("2001:db8::9");

// Full-tunnel settings with optional bypass ranges, IPv4 first, then IPv6. No applications are
// set, so the logs of these tests hold route commands alone.
SplitRoutes full(std::vector<std::string> ex4 = {}, std::vector<std::string> ex6 = {}) {
  SplitRoutes r;
  r.full_tunnel = true;
  r.exclude_v4 = std::move(ex4);
  r.exclude_v6 = std::move(ex6);
  return r;
}

using Lines = std::vector<std::string>;

} // namespace

// The gateway must be known before the first route is added, so without one install returns
// nothing and the query is the only command. The four answers are: empty, a default without "via",
// a "via" without an address, and a blank first line that hides the usable second one.
TEST_F(StubTools, NoGatewayChangesNothing) {
  for (const char* out :
       {"", "default dev ppp0 scope link\n", "default via\n", "\ndefault via 192.0.2.1 dev eth0\n"}) {
    setenv("STUB_IP_DEFAULT", out, 1);
    EXPECT_FALSE(routing::install("tun7", endpoint4, full({"10.0.0.0/8"}))) << out;
    EXPECT_EQ(take_log(), Lines{"ip route show default"}) << out;
  }
}

TEST_F(StubTools, FullTunnelWithBypassRangesAndIpv6) {
  setenv("STUB_IP_DEFAULT",
         "default via 192.0.2.1 dev eth0 proto dhcp\\ndefault via 198.51.100.1 dev wlan0\\n", 1);
  // The first IPv6 default names no gateway and is passed over, so fe80::1 from the second is
  // used.
  setenv("STUB_IP6_DEFAULT", "default dev sit0\\ndefault via fe80::1 dev eth0 metric 1024\\n", 1);
  auto undo = routing::install("tun7", endpoint4, full({"10.0.0.0/8", "192.168.1.5/32"}, {"2001:db8::/32"}));
  ASSERT_TRUE(undo);
  // The endpoint's own route comes first, so the tunnel's carrier traffic keeps using the old
  // gateway once the halves are in place. The two /1 routes cover all of IPv4 and beat the /0
  // default by prefix length, so that default can stay; bypass ranges are longer still and beat
  // the halves. The IPv6 blackholes stop traffic that would otherwise go around the IPv4 tunnel.
  EXPECT_EQ(take_log(), (Lines{
                            "ip route show default",
                            "ip route add 203.0.113.9 via 192.0.2.1",
                            "ip route add 0.0.0.0/1 dev tun7",
                            "ip route add 128.0.0.0/1 dev tun7",
                            "ip route add 10.0.0.0/8 via 192.0.2.1",
                            "ip route add 192.168.1.5/32 via 192.0.2.1",
                            "ip -6 route add blackhole ::/1",
                            "ip -6 route add blackhole 8000::/1",
                            "ip -6 route show default",
                            "ip -6 route add 2001:db8::/32 via fe80::1",
                        }));
  std::move(*undo).run();
  // Undo takes the groups in reverse, though the two halves of a pair keep their order. The
  // endpoint route goes last, so it outlives the routes into the tunnel.
  EXPECT_EQ(take_log(), (Lines{
                            "ip -6 route del 2001:db8::/32",
                            "ip -6 route del ::/1",
                            "ip -6 route del 8000::/1",
                            "ip route del 192.168.1.5/32",
                            "ip route del 10.0.0.0/8",
                            "ip route del 0.0.0.0/1",
                            "ip route del 128.0.0.0/1",
                            "ip route del 203.0.113.9",
                        }));
}

TEST_F(StubTools, Ipv6ExcludesWithoutIpv6GatewayAreSkipped) {
  setenv("STUB_IP_DEFAULT", "default via 192.0.2.1 dev eth0\\n", 1);
  auto undo = routing::install("tun7", endpoint4, full({}, {"2001:db8::/32"}));
  ASSERT_TRUE(undo);
  const auto log = take_log();
  // The gateway query is the last command: it yielded no gateway, so no bypass route follows, yet
  // install still succeeds.
  EXPECT_EQ(log.back(), "ip -6 route show default");
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(), [](auto& l) { return l.find("2001:db8") != std::string::npos; }),
      0);
}

// With an IPv6 endpoint no "ip -6" command runs at all, not even the gateway query for the bypass
// range. A ::/1 blackhole would cover the endpoint itself, since 2001:db8::9 begins with a zero
// bit.
TEST_F(StubTools, Ipv6EndpointGetsNoBlackhole) {
  setenv("STUB_IP_DEFAULT", "default via 192.0.2.1 dev eth0\\n", 1);
  auto undo = routing::install("tun7", endpoint6, full({"10.0.0.0/8"}, {"2001:db8::/32"}));
  ASSERT_TRUE(undo);
  EXPECT_EQ(take_log(), (Lines{
                            "ip route show default",
                            "ip route add 2001:db8::9 via 192.0.2.1",
                            "ip route add 0.0.0.0/1 dev tun7",
                            "ip route add 128.0.0.0/1 dev tun7",
                            "ip route add 10.0.0.0/8 via 192.0.2.1",
                        }));
}

// Without full_tunnel there are no /1 halves and no blackholes: only the listed IPv4 ranges enter
// the tunnel, and the IPv6 range produces no command.
TEST_F(StubTools, IncludeModeRoutesOnlyIncludedIpv4) {
  setenv("STUB_IP_DEFAULT", "default via 192.0.2.1 dev eth0\\n", 1);
  SplitRoutes r;
  r.include_v4 = {"198.51.100.7/32", "203.0.113.0/24"};
  r.include_v6 = {"2001:db8::/32"};
  auto undo = routing::install("tun7", endpoint4, r);
  ASSERT_TRUE(undo);
  EXPECT_EQ(take_log(), (Lines{
                            "ip route show default",
                            "ip route add 203.0.113.9 via 192.0.2.1",
                            "ip route add 198.51.100.7/32 dev tun7",
                            "ip route add 203.0.113.0/24 dev tun7",
                        }));
  std::move(*undo).run();
  EXPECT_EQ(take_log(), (Lines{"ip route del 203.0.113.0/24", "ip route del 198.51.100.7/32",
                               "ip route del 203.0.113.9"}));
}

TEST_F(StubTools, FailedAddLeavesThePreexistingRouteAlone) {
  setenv("STUB_IP_DEFAULT", "default via 192.0.2.1 dev eth0\\n", 1);
  // The LAN prefix as a bypass range: its route exists, so the add fails.
  setenv("STUB_FAIL", "ip route add 192.0.2.0/24 via 192.0.2.1", 1);
  auto undo = routing::install("tun7", endpoint4, full({"192.0.2.0/24"}));
  ASSERT_TRUE(undo);
  // Drops the install commands, so the log read after the undo holds deletions only.
  take_log();
  std::move(*undo).run();
  const auto log = take_log();
  // A route is deleted only if its own add succeeded; otherwise undo would remove a LAN route that
  // was there before install.
  EXPECT_EQ(std::find(log.begin(), log.end(), "ip route del 192.0.2.0/24"), log.end());
  EXPECT_EQ(log.back(), "ip route del 203.0.113.9");
}

// The two parsers differ on purpose in reach: for IPv4 a first line without a gateway ends the
// search, while for IPv6 later lines are tried. Carriage returns, tabs and repeated spaces all
// count as separators.
TEST(Gateway, FirstLineForIpv4FirstViaForIpv6) {
  EXPECT_EQ(routing::ipv4_gateway("default via 192.0.2.1 dev eth0\r\ndefault via 10.0.0.1\n"), "192.0.2.1");
  EXPECT_EQ(routing::ipv4_gateway("default  via\t192.0.2.1"), "192.0.2.1");
  EXPECT_FALSE(routing::ipv4_gateway("default dev wg0\ndefault via 10.0.0.1\n"));
  EXPECT_EQ(routing::ipv6_gateway("default dev wg0\ndefault via fe80::1 dev eth0\n"), "fe80::1");
  EXPECT_FALSE(routing::ipv6_gateway("default via\n"));
}

TEST(AppSplit, SelectsTheOffDefaultAppsOnce) {
  app_split::Input in;
  in.full_tunnel = true;
  in.apps = {SplitApp{"/usr/bin/b", SplitAction::Bypass}, SplitApp{"  /usr/bin/b ", SplitAction::Bypass},
             SplitApp{"/usr/bin/a", SplitAction::Bypass}, SplitApp{"/usr/bin/t", SplitAction::Tunnel},
             SplitApp{"   ", SplitAction::Bypass}};
  // In a full tunnel the tunnel is the default, so only Bypass entries need handling. Paths are
  // trimmed before comparison, which makes the padded "/usr/bin/b" a duplicate and drops the blank
  // entry; the result comes out sorted, a before b.
  EXPECT_EQ(app_split::select_apps(in), (std::vector<std::string>{"/usr/bin/a", "/usr/bin/b"}));
  in.full_tunnel = false;
  EXPECT_EQ(app_split::select_apps(in), (std::vector<std::string>{"/usr/bin/t"}));
}

TEST(AppSplit, FindsTheCgroup2Mount) {
  // Mount table lines in the mountinfo layout. Optional fields such as "shared:10" may stand
  // before the lone "-", so the file system type has to be found relative to that dash, not by a
  // fixed column.
  const std::string hybrid =
      "25 30 0:23 / /sys rw,nosuid - sysfs sysfs rw\n"
      "33 25 0:28 / /sys/fs/cgroup ro - tmpfs tmpfs ro,mode=755\n"
      "34 33 0:29 / /sys/fs/cgroup/unified rw,nosuid shared:10 - cgroup2 cgroup2 rw\n";
  auto m = app_split::find_cgroup2(hybrid);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->folder, "/sys/fs/cgroup/unified/velkvpn.split");
  // The nft path is relative to /sys/fs/cgroup, but the level counts depth inside the cgroup
  // hierarchy. Hence "unified/velkvpn.split" has two parts and still level 1, while a mount whose
  // root is /box gives level 2 below.
  EXPECT_EQ(m->nft_path, "unified/velkvpn.split");
  EXPECT_EQ(m->level, 1);

  auto unified = app_split::find_cgroup2("30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n");
  ASSERT_TRUE(unified);
  EXPECT_EQ(unified->folder, "/sys/fs/cgroup/velkvpn.split");
  EXPECT_EQ(unified->nft_path, "velkvpn.split");

  auto nested = app_split::find_cgroup2("30 1 0:26 /box /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->level, 2);

  EXPECT_FALSE(app_split::find_cgroup2(hybrid.substr(0, hybrid.rfind("34 ")))); // v1 only
  EXPECT_FALSE(
      app_split::find_cgroup2("30 1 0:26 / /mnt/cg rw - cgroup2 cgroup2 rw\n")); // nft cannot name it
}

TEST_F(StubTools, AppSplitCommandsClassificationAndTeardown) {
  // No process can run from this path, so nothing is classified and the log shows just the setup
  // commands.
  app_split::Input in{"tun7", {SplitApp{"/no/such/program", SplitAction::Bypass}}, "192.0.2.1", true};
  app_split::CgroupMount cg{dir_ / "velkvpn.split", "velkvpn.split", 1};
  // A command that fails is logged and the rest still run.
  setenv("STUB_FAIL", "ip rule add fwmark 0x766c6b lookup 0x766c6b", 1);
  auto undo = app_split::linux::apply(in, app_split::select_apps(in), cg);
  ASSERT_TRUE(undo);
  EXPECT_TRUE(std::filesystem::is_directory(cg.folder));
  // Each nft object needs its parent, hence table, chain, rule. The group's packets get a mark,
  // the ip rule sends that mark to a table of the same number, and masquerade corrects the source
  // address after the change of route. The failing rule is logged too, and the route after it
  // still runs.
  EXPECT_EQ(take_log(),
            (Lines{
                "nft add table inet velkvpn_split",
                "nft add chain inet velkvpn_split mangle_out { type route hook output priority mangle ; }",
                "nft add rule inet velkvpn_split mangle_out socket cgroupv2 level 1 velkvpn.split meta mark "
                "set 0x766c6b",
                "nft add chain inet velkvpn_split nat_post { type nat hook postrouting priority srcnat ; }",
                "nft add rule inet velkvpn_split nat_post meta mark 0x766c6b masquerade",
                "ip rule add fwmark 0x766c6b lookup 0x766c6b",
                "ip route add default via 192.0.2.1 table 0x766c6b",
            }));
  std::move(*undo).run();
  // Unlike the plain routes, the ip rule is deleted even though its add failed. Deleting the nft
  // table takes its chains and rules with it, so one command is enough.
  EXPECT_EQ(take_log(), (Lines{"ip rule del fwmark 0x766c6b lookup 0x766c6b", "ip route flush table 0x766c6b",
                               "nft delete table inet velkvpn_split"}));
  EXPECT_FALSE(std::filesystem::exists(cg.folder));

  in.full_tunnel = false;
  in.apps[0].action = SplitAction::Tunnel;
  // With the default reversed, the marked traffic is what should enter the tunnel, so the table's
  // default route names the device instead of the gateway.
  EXPECT_EQ(app_split::linux_setup_cmds(in, cg).back(),
            (std::vector<std::string>{"ip", "route", "add", "default", "dev", "tun7", "table", "0x766c6b"}));
}

TEST_F(StubTools, AppSplitWithNothingSelectedDoesNothing) {
  // Tunnel is already the default in a full tunnel, so this application is not selected and apply
  // returns before running a command.
  app_split::Input in{"tun7", {SplitApp{"/usr/bin/curl", SplitAction::Tunnel}}, "192.0.2.1", true};
  EXPECT_FALSE(app_split::apply(in));
  EXPECT_TRUE(take_log().empty());
}

TEST_F(StubTools, AppSplitClassifiesRunningProcessesByExactPath) {
  // A fake /proc: two processes of the program, one of another, one entry
  // that is no process number; all of this test's user.
  velk_test::TempDir proc;
  auto make = [&](const std::string& pid, const std::string& exe) {
    std::filesystem::create_directories(proc / pid);
    // The link's target need not exist; the program path is taken from the link itself.
    std::filesystem::create_symlink(exe, proc / pid / "exe");
    const auto uid = std::to_string(::getuid());
    std::ofstream(proc / pid / "status")
        << "Uid:\t" << uid << "\t" << uid << "\t" << uid << "\t" << uid << "\n";
    std::ofstream(proc / pid / "stat") << "1 (app) S 1 1 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 777 0\n";
    std::ofstream(proc / pid / "cgroup") << "0::/user.slice\n";
  };
  make("100", "/opt/app/bin/app");
  make("200", "/opt/app/bin/app");
  // Same file name in another folder: matching by name alone would wrongly pick this process up.
  make("300", "/usr/bin/app");
  make("self", "/opt/app/bin/app");
  app_split::Input in{"tun7", {SplitApp{"/opt/app/bin/app", SplitAction::Bypass}}, "192.0.2.1", true};
  app_split::CgroupMount cg{dir_ / "velkvpn.split", "velkvpn.split", 1};
  std::filesystem::create_directories(cg.folder);
  // The kernel creates this file in a real cgroup; in a plain folder the test has to supply it.
  std::ofstream(cg.folder / "cgroup.procs").close();
  auto undo = app_split::linux::apply(in, app_split::select_apps(in), cg, proc.path());
  ASSERT_TRUE(undo);
  std::ifstream procs(cg.folder / "cgroup.procs");
  std::stringstream written;
  written << procs.rdbuf();
  // Plain files take each write over the last; a cgroup file takes each.
  EXPECT_TRUE(written.str() == "100" || written.str() == "200") << written.str();
  // In a plain folder this file would keep the directory from being removed as an empty one, which
  // a real cgroup's own files do not.
  std::filesystem::remove(cg.folder / "cgroup.procs");
  std::move(*undo).run();
}

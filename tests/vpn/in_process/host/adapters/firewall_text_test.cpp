// The kill-switch ruleset text, and how engage reports a missing or failing
// nft (stand-in programs on the search path; no root needed).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"
#include "vpn/in_process/host/firewall.hpp"

using namespace velk_lib::vpn::in_process;
using velk_lib::net::parse_ip;
namespace fs = std::filesystem;

namespace {

using velk_test::read_file;

// The start of every expected ruleset. It stops inside the open chain, so each test appends its
// own server and device rules and then the two closing braces. With the policy at drop, a packet
// leaves only if one of the accept lines matches.
const char* k_fixed_lines =
    "table inet velk_ks {\n"
    "  chain output {\n"
    "    type filter hook output priority 0; policy drop;\n"
    "    ct state established,related accept\n"
    "    oif \"lo\" accept\n"
    "    udp dport 67 accept\n"
    "    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 } accept\n"
    "    ip6 daddr { fe80::/10, ff00::/8 } accept\n";

// Puts a stand-in `nft` first on the search path for the test's lifetime.
class StandInNft {
public:
  // Each run first appends its arguments to `calls` as one line, then runs `script`, so a run that
  // fails is recorded too. The folder goes in front of the old search path instead of replacing
  // it, because the scripts still need `cat`.
  explicit StandInNft(const std::string& script) {
    const auto path = dir_ / "nft";
    // The temporary stream closes at the end of this statement. A program file still open for
    // writing could not be executed.
    std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> " << (dir_ / "calls").string() << "\n" << script;
    fs::permissions(path, fs::perms::owner_all);
    // Copied into saved_ before setenv is called, as changing the variable may invalidate the
    // pointer.
    const char* old = std::getenv("PATH");
    saved_ = old ? old : "";
    ::setenv("PATH", (dir_.path().string() + ":" + saved_).c_str(), 1);
  }
  // Runs before the members are destroyed, so the search path has stopped naming dir_ by the time
  // dir_ goes.
  ~StandInNft() { ::setenv("PATH", saved_.c_str(), 1); }
  std::string calls() const { return read_file(dir_ / "calls"); }

private:
  velk_test::TempDir dir_;
  std::string saved_;
};

} // namespace

TEST(FirewallText, ExactRulesetForServersAndDevices) {
  // The repeated address is deliberate: the ruleset keeps one line per entry, in the order given,
  // without merging duplicates or grouping by address family.
  firewall::Allowance allowance{{*parse_ip("192.0.2.1"), *parse_ip("2001:db8::1"), *parse_ip("192.0.2.1")},
                                {}};
  EXPECT_EQ(firewall::ruleset_text(allowance), std::string(k_fixed_lines) +
                                                   "    ip daddr 192.0.2.1 accept\n"
                                                   "    ip6 daddr 2001:db8::1 accept\n"
                                                   "    ip daddr 192.0.2.1 accept\n"
                                                   "  }\n"
                                                   "}\n");
  // Only the first two names give rules. The third holds a quote, which would end the quoted
  // string in the rule early; the fourth has 24 characters, while a Linux interface name has at
  // most 15.
  allowance.devices = {"wg0", "velkss0", "bad\"name", "tun-with-a-too-long-name"};
  EXPECT_EQ(firewall::ruleset_text(allowance), std::string(k_fixed_lines) +
                                                   "    ip daddr 192.0.2.1 accept\n"
                                                   "    ip6 daddr 2001:db8::1 accept\n"
                                                   "    ip daddr 192.0.2.1 accept\n"
                                                   "    oifname \"wg0\" accept\n"
                                                   "    oifname \"velkss0\" accept\n"
                                                   "  }\n"
                                                   "}\n");
  // One transaction: make sure the table exists, delete it, define it anew.
  EXPECT_EQ(firewall::load_transaction(allowance),
            "table inet velk_ks\ndelete table inet velk_ks\n" + firewall::ruleset_text(allowance));
}

TEST(FirewallText, WidenedAddsOnlyWhatIsMissing) {
  firewall::Allowance base{{*parse_ip("192.0.2.1")}, {"wg0"}};
  auto wider = firewall::widened(base, {{*parse_ip("192.0.2.1"), *parse_ip("198.51.100.2")}, {"wg0", "wg1"}});
  EXPECT_EQ(wider,
            (firewall::Allowance{{*parse_ip("192.0.2.1"), *parse_ip("198.51.100.2")}, {"wg0", "wg1"}}));
}

TEST(FirewallEngage, NoServersRunsNothing) {
  StandInNft nft("exit 0\n");
  velk_test::LogCapture log("velk_lib::vpn::in_process::firewall");
  // An allowance without servers is refused before nft is started, which the empty call list
  // proves: even a successful nft would have left a line there.
  EXPECT_FALSE(firewall::engage({}));
  EXPECT_EQ(nft.calls(), "");
  EXPECT_TRUE(log.contains("warning VPN(ks): no server IPs to allow-list; refusing to engage kill switch"));
}

TEST(FirewallEngage, MissingNftWarnsAndEngagesNothing) {
  velk_test::TempDir empty;
  const char* old = std::getenv("PATH");
  // Held as a copy, since the pointer from getenv may not survive the setenv that follows.
  const std::string saved = old ? old : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  velk_test::LogCapture log("velk_lib::vpn::in_process::firewall");
  // The result is kept and checked later, so that the search path is back in place before any
  // expectation runs.
  auto release = firewall::engage({{*parse_ip("192.0.2.1")}, {}});
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(release);
  // Only the start of the message is compared; the system's reason follows it.
  EXPECT_TRUE(log.contains("warning VPN(ks): spawn `nft` failed: ")) << log.text();
  EXPECT_TRUE(log.contains("warning VPN(ks): nft load failed; kill switch not engaged"));
}

TEST(FirewallEngage, FailingNftWarnsWithItsMessage) {
  // `cat` reads the whole ruleset before the script fails, so engage can finish writing and what
  // it reports is the exit status and not a broken pipe. The blanks around the error text are
  // there to show that the log line carries it trimmed.
  StandInNft nft(
      "cat > /dev/null\necho '  Error: Could not process rule: Operation not permitted  ' >&2\nexit 1\n");
  velk_test::LogCapture log("velk_lib::vpn::in_process::firewall");
  EXPECT_FALSE(firewall::engage({{*parse_ip("192.0.2.1")}, {}}));
  EXPECT_TRUE(log.contains(
      "warning VPN(ks): `nft` exited exit status: 1: Error: Could not process rule: Operation not "
      "permitted\n"))
      << log.text();
  EXPECT_TRUE(log.contains("warning VPN(ks): nft load failed; kill switch not engaged"));
  // The load went in one run, and no table of ours is left behind.
  EXPECT_EQ(nft.calls(), "-f -\ndelete table inet velk_ks\n");
}

TEST(FirewallEngage, ReleaseDeletesTheTableAndSaysSo) {
  StandInNft nft("cat > /dev/null\nexit 0\n");
  velk_test::LogCapture log("velk_lib::vpn::in_process::firewall");
  // The same server twice is counted as two in the message, matching the two lines it gets in the
  // ruleset.
  auto release = firewall::engage({{*parse_ip("192.0.2.1"), *parse_ip("192.0.2.1")}, {}});
  ASSERT_TRUE(release);
  EXPECT_TRUE(log.contains("info VPN(ks): nftables lockdown engaged (2 server IP(s))"));
  std::move(*release).run();
  EXPECT_TRUE(log.contains("info VPN(ks): nftables lockdown lifted"));
  // One load, which reads the ruleset from standard input (`-f -`), and one delete from the
  // release.
  EXPECT_EQ(nft.calls(), "-f -\ndelete table inet velk_ks\n");
}

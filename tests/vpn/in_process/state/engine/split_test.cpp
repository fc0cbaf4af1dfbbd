// Split routes: address-range normalisation, the route lists of a policy, and
// host-name rules resolved through an injected resolver.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <boost/asio/thread_pool.hpp>

#include "support/runtime.hpp"
#include "vpn/in_process/host/domains.hpp"
#include "vpn/in_process/host/split.hpp"

using namespace velk_lib::vpn;
using namespace velk_lib::vpn::in_process;
using velk_lib::net::IpAddress;
using velk_lib::net::parse_ip;

namespace {
SplitRule rule(std::string value, SplitAction action) { return SplitRule{std::move(value), action}; }
constexpr auto T = SplitAction::Tunnel;
constexpr auto B = SplitAction::Bypass;
} // namespace

TEST(NormalizeCidr, CanonicalRangesAndRefusals) {
  struct Case {
    const char* in;
    std::optional<split::Cidr> out;
  };
  const Case cases[] = {
      {"10.0.0.0/8", split::Cidr{"10.0.0.0/8", false}},
      {" 192.168.1.5 ", split::Cidr{"192.168.1.5/32", false}},
      {"10.1.2.3/8", split::Cidr{"10.1.2.3/8", false}}, // host bits kept
      {"1.2.3.4/+24", split::Cidr{"1.2.3.4/24", false}},
      {"1.2.3.4 / 16", split::Cidr{"1.2.3.4/16", false}},
      {"1.2.3.4/0", split::Cidr{"1.2.3.4/0", false}},
      {"2001:DB8:0:0::1/64", split::Cidr{"2001:db8::1/64", true}},
      {"::1", split::Cidr{"::1/128", true}},
      {"2001:db8::/128", split::Cidr{"2001:db8::/128", true}},
      {"10.0.0.0/33", std::nullopt},
      {"2001:db8::/129", std::nullopt},
      {"1.2.3.4/", std::nullopt},
      {"1.2.3.4/-1", std::nullopt},
      {"1.2.3.4/+", std::nullopt},
      {"1.2.3.4/++8", std::nullopt},
      {"1.2.3.4/0x8", std::nullopt},
      {"1.2.3.4/256", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"example.com", std::nullopt},
      {"1.2.3", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split::normalize_cidr(c.in), c.out) << c.in;
}

TEST(SplitCompute, RouteListsFollowTheDefaultAction) {
  {
    SplitPolicy p{T, {rule("10.0.0.0/8", B), rule("192.168.1.5", B), rule("172.16.0.0/12", T)}, {}};
    auto r = split::compute(p);
    EXPECT_EQ(r.exclude_v4, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.5/32"}));
    EXPECT_TRUE(r.include_v4.empty());
    EXPECT_TRUE(r.exclude_v6.empty());
    EXPECT_TRUE(r.include_v6.empty());
    EXPECT_TRUE(r.full_tunnel);
  }
  {
    SplitPolicy p{B, {rule("2001:db8::/32", T), rule("198.51.100.7", T), rule("203.0.113.0/24", B)}, {}};
    auto r = split::compute(p);
    EXPECT_EQ(r.include_v4, (std::vector<std::string>{"198.51.100.7/32"}));
    EXPECT_EQ(r.include_v6, (std::vector<std::string>{"2001:db8::/32"}));
    EXPECT_TRUE(r.exclude_v4.empty());
    EXPECT_FALSE(r.full_tunnel);
  }
  {
    // Byte-wise order, duplicates in two spellings, blanks and host names skipped,
    // applications passed on unfiltered.
    SplitPolicy p{T,
                  {rule("9.9.9.9", B), rule("10.0.0.0/8", B), rule("1.1.1.1", B), rule("1.1.1.1/32", B),
                   rule(" ", B), rule("example.com", B), rule("2001:db8::1", B)},
                  {SplitApp{"/usr/bin/curl", B}, SplitApp{"/usr/bin/ssh", T}}};
    auto r = split::compute(p);
    EXPECT_EQ(r.exclude_v4, (std::vector<std::string>{"1.1.1.1/32", "10.0.0.0/8", "9.9.9.9/32"}));
    EXPECT_EQ(r.exclude_v6, (std::vector<std::string>{"2001:db8::1/128"}));
    ASSERT_EQ(r.apps.size(), 2u);
    EXPECT_EQ(r.apps[1].id, "/usr/bin/ssh");
  }
  auto r = split::compute(default_split_policy());
  EXPECT_TRUE(r.full_tunnel);
  EXPECT_TRUE(r.exclude_v4.empty() && r.include_v4.empty() && r.exclude_v6.empty() && r.include_v6.empty());
}

TEST(Domains, PendingRulesAndBareHosts) {
  auto pending = domains::pending_domains({rule("10.0.0.0/8", B), rule("example.com", B), rule("  ", T),
                                           rule("", T), rule("::1", B), rule("10.0.0.0/33", T)});
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].value, "example.com");
  EXPECT_EQ(pending[1].value, "10.0.0.0/33");

  const std::pair<const char*, const char*> hosts[] = {
      {"example.com", "example.com"},
      {" example.com:80 ", "example.com"},
      {"https://user:pw@example.com:8443/path?q=1#frag", "example.com"},
      {"http://example.com/a/b", "example.com"},
      {"example.com?x", "example.com"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"[2001:db8::1]:443", "2001:db8::1]:443"}, // keeps the closing bracket, then does not resolve
      {"2001:db8::1", "2001:db8::1"},            // two colons: nothing cut
      {"Example.COM.", "Example.COM."},
      {"10.0.0.0/33", "10.0.0.0"},
  };
  for (const auto& [in, out] : hosts) EXPECT_EQ(domains::normalize_host(in), out) << in;
}

TEST(Domains, ResolveSortsAndDeduplicates) {
  EXPECT_EQ(domains::resolve_host("10.0.0.0"), (std::vector<IpAddress>{*parse_ip("10.0.0.0")}));
  EXPECT_EQ(domains::resolve_host("::1"), (std::vector<IpAddress>{*parse_ip("::1")}));
  EXPECT_TRUE(domains::resolve_host("no-such-host.invalid").empty());
}

TEST(Domains, ExpandResolvesEachHostRuleInOrderThenComputeUsesThem) {
  boost::asio::thread_pool pool(2); // outlives the runtime's threads, which still touch it at the end
  velk_test::Runtime rt(2);
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  std::map<std::string, std::vector<IpAddress>> answers{
      {"dual.example", {*parse_ip("192.0.2.10"), *parse_ip("2001:db8::10")}},
      {"v4.example", {*parse_ip("198.51.100.1")}},
  };
  domains::Resolver resolver = [&](const std::string& host) {
    {
      std::lock_guard l(seen_mutex);
      seen.push_back(host);
    }
    if (host == "broken.example") throw std::runtime_error("pool task failed");
    auto it = answers.find(host);
    return it == answers.end() ? std::vector<IpAddress>{} : it->second;
  };

  SplitPolicy policy{T,
                     {rule("https://dual.example/path", B), rule("10.0.0.0/8", B), rule("nothing.example", B),
                      rule("broken.example", B), rule("v4.example:80", T), rule("dual.example", B)},
                     {}};
  auto resolved = rt.run(domains::expand(policy, pool.get_executor(), resolver));
  EXPECT_EQ(seen, (std::vector<std::string>{"dual.example", "nothing.example", "broken.example", "v4.example",
                                            "dual.example"}));
  std::vector<std::string> values;
  for (const auto& r : resolved) values.push_back(r.value);
  EXPECT_EQ(values, (std::vector<std::string>{"192.0.2.10", "2001:db8::10", "198.51.100.1", "192.0.2.10",
                                              "2001:db8::10"}));
  EXPECT_EQ(resolved[2].action, T);

  auto merged = domains::merge(policy, resolved);
  EXPECT_EQ(merged.nets.size(), policy.nets.size() + resolved.size());
  EXPECT_EQ(merged.nets.front().value, "https://dual.example/path"); // host rules stay
  auto routes = split::compute(merged);
  EXPECT_EQ(routes.exclude_v4, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.10/32"}));
  EXPECT_EQ(routes.exclude_v6, (std::vector<std::string>{"2001:db8::10/128"}));
  EXPECT_TRUE(routes.include_v4.empty()); // the tunnel rule repeats the default
  EXPECT_EQ(policy.nets.size(), 6u);      // the stored policy is never changed

  // A prefix that is too long makes the rule a host rule; the system resolver
  // hands the address back, so it applies as a /32 for this connection.
  SplitPolicy odd{T, {rule("10.0.0.0/33", B)}, {}};
  auto odd_routes = split::compute(domains::merge(odd, rt.run(domains::expand(odd, pool.get_executor()))));
  EXPECT_EQ(odd_routes.exclude_v4, (std::vector<std::string>{"10.0.0.0/32"}));

  // A look-up hands its result to the runtime from a pool thread, which may
  // still be inside the runtime's scheduler when the result has already been
  // used: the pool finishes that work before the runtime goes.
  pool.join();
}

// The route planner as a table: for each kind of connection, the commands
// that make each change, the commands that undo it and the lines logged.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vpn/in_process/host/routing.hpp"

namespace routing = velk_lib::vpn::in_process::routing;
namespace host_plan = velk_lib::vpn::in_process::host_plan;
using velk_lib::vpn::in_process::SplitRoutes;

namespace {

// One line per change: "apply | undo [always] | after apply | after undo".
std::vector<std::string> render(const host_plan::Plan& plan) {
  // Words of a command are joined by a space and commands by a comma, so an empty list renders as
  // an empty string.
  auto commands = [](const std::vector<host_plan::Command>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(fmt::format("{}", fmt::join(c, " ")));
    return fmt::format("{}", fmt::join(out, ", "));
  };
  auto note = [](const host_plan::Note& n) {
    if (n.text.empty()) return std::string();
    return fmt::format("{}: {}", n.level == host_plan::Note::Level::warn ? "warn" : "info", n.text);
  };
  std::vector<std::string> lines;
  for (const auto& change : plan) {
    // Empty fields keep their separators, so a change that logs nothing ends in two bars with
    // blanks around them; the expected strings must carry those blanks too.
    lines.push_back(fmt::format("{} | {}{} | {} | {}", commands(change.apply), commands(change.undo),
                                change.when == host_plan::Change::Undo::always ? " [always]" : "",
                                note(change.applied), note(change.undone)));
  }
  return lines;
}

SplitRoutes full(std::vector<std::string> ex4, std::vector<std::string> ex6 = {}) {
  SplitRoutes r;
  r.full_tunnel = true;
  r.exclude_v4 = std::move(ex4);
  r.exclude_v6 = std::move(ex6);
  return r;
}

SplitRoutes include(std::vector<std::string> in4) {
  SplitRoutes r;
  r.include_v4 = std::move(in4);
  return r;
}

struct Row {
  const char* name;
  const char* endpoint;
  SplitRoutes routes;
  std::vector<std::string> plan;
};

// The server gets a route of its own through the physical gateway, ahead of the others; without it
// the tunnel's own packets would be routed back into tun7.
const std::string k_endpoint_route =
    "ip route add 203.0.113.9 via 192.0.2.1 | ip route del 203.0.113.9 |  | ";
const std::string k_halves =
    "ip route add 0.0.0.0/1 dev tun7, ip route add 128.0.0.0/1 dev tun7 | ip route del 0.0.0.0/1, ip route "
    "del "
    "128.0.0.0/1 |  | info: VPN: Linux routes restored (tun7)";
// The same halving for IPv6: ::/1 and 8000::/1 outrank a default route, so traffic that no
// narrower route claims is dropped instead of leaving outside the tunnel.
const std::string k_blackhole =
    "ip -6 route add blackhole ::/1, ip -6 route add blackhole 8000::/1 | ip -6 route del ::/1, ip -6 route "
    "del "
    "8000::/1 | info: VPN: IPv6 egress blackholed (leak protection) | info: VPN: IPv6 blackhole removed";

} // namespace

TEST(RoutePlan, EachKindOfConnection) {
  const std::vector<Row> rows = {
      {"full tunnel, IPv4 endpoint", "203.0.113.9", full({}), {k_endpoint_route, k_halves, k_blackhole}},
      {"full tunnel with bypass ranges, in list order",
       "203.0.113.9",
       full({"10.0.0.0/8", "192.168.1.5/32"}, {"2001:db8::/32"}),
       {k_endpoint_route, k_halves, "ip route add 10.0.0.0/8 via 192.0.2.1 | ip route del 10.0.0.0/8 |  | ",
        "ip route add 192.168.1.5/32 via 192.0.2.1 | ip route del 192.168.1.5/32 |  | ", k_blackhole}},
      {"full tunnel, IPv6 endpoint: no blackhole",
       "2001:db8::9",
       full({"10.0.0.0/8"}),
       {"ip route add 2001:db8::9 via 192.0.2.1 | ip route del 2001:db8::9 |  | ", k_halves,
        "ip route add 10.0.0.0/8 via 192.0.2.1 | ip route del 10.0.0.0/8 |  | "}},
      {"include mode",
       "203.0.113.9",
       include({"198.51.100.7/32", "203.0.113.0/24"}),
       {k_endpoint_route, "ip route add 198.51.100.7/32 dev tun7 | ip route del 198.51.100.7/32 |  | ",
        "ip route add 203.0.113.0/24 dev tun7 | ip route del 203.0.113.0/24 |  | "}},
      {"include mode without ranges: only the endpoint", "203.0.113.9", include({}), {k_endpoint_route}},
  };
  for (const auto& row : rows) {
    // Whole vectors are compared, so a missing, extra or reordered change fails the row.
    EXPECT_EQ(render(routing::plan("tun7", *velk_lib::net::parse_ip(row.endpoint), row.routes, "192.0.2.1")),
              row.plan)
        << row.name;
  }
}

// A bypass is wanted only with a full tunnel, an IPv4 endpoint and at least one IPv6 exclude
// together; each EXPECT_FALSE takes away one of the three.
TEST(RoutePlan, Ipv6BypassOnlyWhenWantedAndWithAGateway) {
  const auto v4 = *velk_lib::net::parse_ip("203.0.113.9");
  const auto v6 = *velk_lib::net::parse_ip("2001:db8::9");
  EXPECT_TRUE(routing::wants_ipv6_bypass(v4, full({}, {"2001:db8::/32"})));
  EXPECT_FALSE(routing::wants_ipv6_bypass(v4, full({})));
  EXPECT_FALSE(routing::wants_ipv6_bypass(v6, full({}, {"2001:db8::/32"})));
  auto in = include({});
  in.exclude_v6 = {"2001:db8::/32"};
  EXPECT_FALSE(routing::wants_ipv6_bypass(v4, in));

  const auto routes = full({}, {"2001:db8::/32", "2001:db8:1::/48"});
  EXPECT_EQ(render(routing::plan_ipv6_bypass(routes, "fe80::1")),
            (std::vector<std::string>{
                "ip -6 route add 2001:db8::/32 via fe80::1 | ip -6 route del 2001:db8::/32 |  | ",
                "ip -6 route add 2001:db8:1::/48 via fe80::1 | ip -6 route del 2001:db8:1::/48 |  | "}));
  // Without a gateway the plan is one change with no commands that only carries the warning; 2 is
  // the number of ranges skipped.
  EXPECT_EQ(render(routing::plan_ipv6_bypass(routes, std::nullopt)),
            (std::vector<std::string>{
                " |  | warn: VPN: 2 IPv6 bypass rule(s) skipped — no physical IPv6 gateway found | "}));
}

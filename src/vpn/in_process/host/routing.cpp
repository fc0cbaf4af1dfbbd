/*
 * Turns the split routes of one connection into `ip` commands and has them run. install() reads
 * the IPv4 default gateway first, since the endpoint route and the bypass ranges are built from
 * it, then applies the main plan, adds the IPv6 bypass routes when they are wanted, and starts the
 * per-application split last. The planners and gateway parsers only work on their arguments and
 * change nothing on the host. Undo steps gather in one list in the order the changes were made and
 * leave as one combined step.
 */
#include "vpn/in_process/host/routing.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/text.hpp"
#include "vpn/in_process/host/app_split.hpp"
#include "vpn/in_process/host/host_command.hpp"
#include "vpn/in_process/host/journal.hpp"

namespace velk_lib::vpn::in_process::routing {
namespace {

// The function-local static keeps the logger alive after install() returns. runner() hands out its
// plain pointer, and undo steps still log through that pointer at teardown.
spdlog::logger& logger() {
  static const auto log = velk_lib::log::get("velk_lib::vpn::in_process::routing");
  return *log;
}

// The views point into text, so the caller's buffer must outlive them. "a\r\nb\n" gives "a" and
// "b": the final newline adds no empty line, but blank lines before it are kept.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> via_of(std::string_view line) {
  const auto words = text::split_whitespace(line);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "via") {
      if (i + 1 < words.size()) return std::string(words[i + 1]);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// An error from run() becomes empty text, which the gateway parsers read as no gateway.
std::string ip_stdout(const std::vector<std::string>& args) {
  auto r = run(args);
  return r ? text::utf8_lossy(r->out) : std::string();
}

host_plan::Command ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  return args;
}

// One route: added, and deleted at teardown only when the add succeeded.
host_plan::Change route(std::vector<std::string> add, std::vector<std::string> del) {
  // Each list holds one command, so the index pairing of each_applied ties this delete to this
  // add.
  return host_plan::Change{
      {ip(std::move(add))}, {ip(std::move(del))}, host_plan::Change::Undo::each_applied, {}, {}};
}

host_plan::Runner runner() { return host_plan::Runner{&logger(), host_command::OnStartFailure::silent}; }

} // namespace

std::expected<process::Output, std::string> run(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return host_command::run(argv, logger(), host_command::OnStartFailure::silent);
}

std::optional<std::string> ipv4_gateway(std::string_view ip_output) {
  const auto lines = lines_of(ip_output);
  if (lines.empty()) return std::nullopt;
  return via_of(lines.front());
}

std::optional<std::string> ipv6_gateway(std::string_view ip_output) {
  for (auto line : lines_of(ip_output)) {
    if (auto gw = via_of(line)) return gw;
  }
  return std::nullopt;
}

host_plan::Plan plan(const std::string& tun_name, const net::IpAddress& endpoint, const SplitRoutes& routes,
                     const std::string& gw) {
  using host_plan::Change;
  using host_plan::Note;
  const std::string endpoint_text = net::to_string(endpoint);
  host_plan::Plan plan;
  // a: the tunnel's own packets keep going via the physical gateway.
  plan.push_back(route({"route", "add", endpoint_text, "via", gw}, {"route", "del", endpoint_text}));
  if (!routes.full_tunnel) {
    // f: include ranges into the device.
    for (const auto& cidr : routes.include_v4) {
      plan.push_back(route({"route", "add", cidr, "dev", tun_name}, {"route", "del", cidr}));
    }
    // Include mode stops here without half routes or an IPv6 blackhole, so traffic outside the
    // listed ranges keeps its usual way out.
    return plan;
  }
  // b: two half routes win over the default route without replacing it.
  plan.push_back(Change{{ip({"route", "add", "0.0.0.0/1", "dev", tun_name}),
                         ip({"route", "add", "128.0.0.0/1", "dev", tun_name})},
                        {ip({"route", "del", "0.0.0.0/1"}), ip({"route", "del", "128.0.0.0/1"})},
                        Change::Undo::each_applied,
                        {},
                        Note{Note::Level::info, fmt::format("VPN: Linux routes restored ({})", tun_name)}});
  // c: bypass ranges.
  for (const auto& cidr : routes.exclude_v4) {
    plan.push_back(route({"route", "add", cidr, "via", gw}, {"route", "del", cidr}));
  }
  // ::/1 and 8000::/1 together cover all of IPv6 and are more specific than a ::/0 default route,
  // so they win without replacing it. A bypass range such as fd00::/8 is more specific still.
  if (endpoint.is_v4()) {
    // d: the device carries IPv4 only; without these, IPv6 would leave
    // outside the tunnel.
    plan.push_back(Change{{ip({"-6", "route", "add", "blackhole", "::/1"}),
                           ip({"-6", "route", "add", "blackhole", "8000::/1"})},
                          {ip({"-6", "route", "del", "::/1"}), ip({"-6", "route", "del", "8000::/1"})},
                          Change::Undo::each_applied,
                          Note{Note::Level::info, "VPN: IPv6 egress blackholed (leak protection)"},
                          Note{Note::Level::info, "VPN: IPv6 blackhole removed"}});
  }
  return plan;
}

bool wants_ipv6_bypass(const net::IpAddress& endpoint, const SplitRoutes& routes) {
  // The first two conditions are those under which plan() adds the IPv6 blackhole; without it
  // there is nothing for these ranges to get around.
  return routes.full_tunnel && endpoint.is_v4() && !routes.exclude_v6.empty();
}

host_plan::Plan plan_ipv6_bypass(const SplitRoutes& routes, const std::optional<std::string>& gw6) {
  using host_plan::Note;
  if (!gw6) {
    // A change without commands makes host_plan::apply() write only the warning. With no undo
    // command and no closing note it yields no undo step either.
    return {host_plan::Change{
        {},
        {},
        host_plan::Change::Undo::each_applied,
        Note{Note::Level::warn,
             fmt::format("VPN: {} IPv6 bypass rule(s) skipped — no physical IPv6 gateway found",
                         routes.exclude_v6.size())},
        {}}};
  }
  host_plan::Plan plan;
  // e: IPv6 bypass ranges, via the physical IPv6 gateway.
  for (const auto& cidr : routes.exclude_v6) {
    plan.push_back(route({"-6", "route", "add", cidr, "via", *gw6}, {"-6", "route", "del", cidr}));
  }
  return plan;
}

UndoStep combine(UndoList steps) { return std::move(steps).combine(); }

std::optional<UndoStep> install(const std::string& tun_name, const net::IpAddress& endpoint,
                                const SplitRoutes& routes) {
  auto& log = logger();
  if (!routes.include_v6.empty()) {
    log.warn(
        "VPN: {} IPv6 tunnel rule(s) ignored — the WireGuard/Shadowsocks TUN is IPv4-only; use "
        "OpenVPN/OpenConnect for IPv6 split",
        routes.include_v6.size());
  }

  // A failed command, empty output and a first default route without "via" all end in the early
  // return below, before any host change.
  const auto gateway = ipv4_gateway(ip_stdout({"route", "show", "default"}));
  if (!gateway) {
    log.warn("VPN: could not detect default gateway; skipping routing");
    return std::nullopt;
  }
  const std::string endpoint_text = net::to_string(endpoint);
  log.info("VPN: Linux routing — gw={} endpoint={} iface={} mode={} bypass={} tunnel={}", *gateway,
           endpoint_text, tun_name, routes.full_tunnel ? "exclude" : "include", routes.exclude_v4.size(),
           routes.include_v4.size());

  UndoList undo = host_plan::apply(plan(tun_name, endpoint, routes, *gateway), runner());
  if (wants_ipv6_bypass(endpoint, routes)) {
    const auto gateway6 = ipv6_gateway(ip_stdout({"-6", "route", "show", "default"}));
    auto bypass = host_plan::apply(plan_ipv6_bypass(routes, gateway6), runner());
    // Appending keeps these steps behind those of the main plan, so last-first undoing removes the
    // bypass routes before the blackhole.
    undo.append(std::move(bypass));
  }

  // g: per-application split, undone first.
  app_split::Input input{tun_name, routes.apps, *gateway, routes.full_tunnel};
  if (auto step = app_split::apply(input)) undo.push(std::move(*step));

  // Under a full tunnel the half routes carry a closing note, so there is a step even when both
  // adds failed. Include mode can get here with an empty list.
  if (undo.empty()) return std::nullopt;
  return combine(std::move(undo));
}

} // namespace velk_lib::vpn::in_process::routing

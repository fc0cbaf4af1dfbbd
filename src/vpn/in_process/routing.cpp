#include "vpn/in_process/routing.hpp"

#include <initializer_list>
#include <memory>
#include <utility>

#include "util/log.hpp"
#include "util/text.hpp"
#include "vpn/in_process/app_split.hpp"
#include "vpn/in_process/host_command.hpp"
#include "vpn/in_process/journal.hpp"

namespace velk_lib::vpn::in_process::routing {
namespace {

spdlog::logger& logger() {
  static const auto log = velk_lib::log::get("velk_lib::vpn::in_process::routing");
  return *log;
}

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

std::string ip_stdout(const std::vector<std::string>& args) {
  auto r = run(args);
  return r ? text::utf8_lossy(r->out) : std::string();
}

// The journal entry of an `ip` undo command.
journal::Entry ip_entry(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  return journal::command(std::move(args));
}

// The deletes of the adds that succeeded, for the journal.
journal::Change deletes(std::initializer_list<std::pair<bool, std::vector<std::string>>> made) {
  journal::Change change;
  for (const auto& [succeeded, del] : made) {
    if (succeeded) change.push_back(ip_entry(del));
  }
  return change;
}

// Adds a route and, only when the add succeeded, pushes the step that deletes
// it again: a failed add (the route existed already, say the LAN prefix)
// must not take a route the tunnel did not make with it at teardown.
void add_route(UndoList& undo, std::vector<std::string> add, std::vector<std::string> del) {
  if (host_command::succeeded(run(add))) {
    undo.push(journal::track({ip_entry(del)}, UndoStep([del] { (void)run(del); })));
  }
}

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

UndoStep combine(UndoList steps) { return std::move(steps).combine(); }

std::optional<UndoStep> install(const std::string& tun_name, const net::IpAddress& endpoint,
                                const SplitRoutes& routes) {
  auto& log = logger();
  if (!routes.include_v6.empty()) {
    log.warn("VPN: {} IPv6 tunnel rule(s) ignored — the WireGuard/Shadowsocks TUN is IPv4-only; use "
             "OpenVPN/OpenConnect for IPv6 split",
             routes.include_v6.size());
  }

  const auto gateway = ipv4_gateway(ip_stdout({"route", "show", "default"}));
  if (!gateway) {
    log.warn("VPN: could not detect default gateway; skipping routing");
    return std::nullopt;
  }
  const std::string endpoint_text = net::to_string(endpoint);
  log.info("VPN: Linux routing — gw={} endpoint={} iface={} mode={} bypass={} tunnel={}", *gateway, endpoint_text,
           tun_name, routes.full_tunnel ? "exclude" : "include", routes.exclude_v4.size(), routes.include_v4.size());

  UndoList undo;
  // a: the tunnel's own packets keep going via the physical gateway.
  add_route(undo, {"route", "add", endpoint_text, "via", *gateway}, {"route", "del", endpoint_text});

  if (routes.full_tunnel) {
    // b: two half routes win over the default route without replacing it.
    const bool low = host_command::succeeded(run({"route", "add", "0.0.0.0/1", "dev", tun_name}));
    const bool high = host_command::succeeded(run({"route", "add", "128.0.0.0/1", "dev", tun_name}));
    undo.push(journal::track(deletes({{low, {"route", "del", "0.0.0.0/1"}}, {high, {"route", "del", "128.0.0.0/1"}}}),
                             UndoStep([tun_name, low, high] {
                               if (low) (void)run({"route", "del", "0.0.0.0/1"});
                               if (high) (void)run({"route", "del", "128.0.0.0/1"});
                               logger().info("VPN: Linux routes restored ({})", tun_name);
                             })));
    // c: bypass ranges.
    for (const auto& cidr : routes.exclude_v4) {
      add_route(undo, {"route", "add", cidr, "via", *gateway}, {"route", "del", cidr});
    }
    if (endpoint.is_v4()) {
      // d: the device carries IPv4 only; without these, IPv6 would leave
      // outside the tunnel.
      const bool low6 = host_command::succeeded(run({"-6", "route", "add", "blackhole", "::/1"}));
      const bool high6 = host_command::succeeded(run({"-6", "route", "add", "blackhole", "8000::/1"}));
      log.info("VPN: IPv6 egress blackholed (leak protection)");
      undo.push(journal::track(
          deletes({{low6, {"-6", "route", "del", "::/1"}}, {high6, {"-6", "route", "del", "8000::/1"}}}),
          UndoStep([low6, high6] {
            if (low6) (void)run({"-6", "route", "del", "::/1"});
            if (high6) (void)run({"-6", "route", "del", "8000::/1"});
            logger().info("VPN: IPv6 blackhole removed");
          })));
      // e: IPv6 bypass ranges, via the physical IPv6 gateway.
      if (!routes.exclude_v6.empty()) {
        const auto gateway6 = ipv6_gateway(ip_stdout({"-6", "route", "show", "default"}));
        if (!gateway6) {
          log.warn("VPN: {} IPv6 bypass rule(s) skipped — no physical IPv6 gateway found", routes.exclude_v6.size());
        } else {
          for (const auto& cidr : routes.exclude_v6) {
            add_route(undo, {"-6", "route", "add", cidr, "via", *gateway6}, {"-6", "route", "del", cidr});
          }
        }
      }
    }
  } else {
    // f: include ranges into the device.
    for (const auto& cidr : routes.include_v4) {
      add_route(undo, {"route", "add", cidr, "dev", tun_name}, {"route", "del", cidr});
    }
  }

  // g: per-application split, undone first.
  app_split::Input input{tun_name, routes.apps, *gateway, routes.full_tunnel};
  if (auto step = app_split::apply(input)) undo.push(std::move(*step));

  if (undo.empty()) return std::nullopt;
  return combine(std::move(undo));
}

} // namespace velk_lib::vpn::in_process::routing

// Routes of the tunnels whose TUN device the engine drives itself (WireGuard,
// Shadowsocks): steers the host's traffic into the device with `ip`, and
// returns one undo step that removes exactly what it added.
//
// Full tunnel: the server endpoint keeps a route via the physical gateway,
// 0.0.0.0/1 and 128.0.0.0/1 go to the device, bypass ranges go via the
// gateway, and (for an IPv4 endpoint) IPv6 is blackholed so it cannot leak
// around the IPv4-only device. Include mode: only the include ranges go to
// the device. Per-application split comes last.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/net_addr.hpp"
#include "util/process.hpp"
#include "vpn/in_process/host/host_plan.hpp"
#include "vpn/in_process/host/split.hpp"
#include "vpn/in_process/base/undo.hpp"

namespace velk_lib::vpn::in_process::routing {

// Runs `ip` with these arguments; logs a warning when it ran and failed.
std::expected<process::Output, std::string> run(const std::vector<std::string>& args);

// The route changes of one connection through gw, the IPv4 default gateway,
// in the order they are made (rows a to d in full-tunnel mode, f in include
// mode); the IPv6 bypass routes come apart, once their gateway is known.
host_plan::Plan plan(const std::string& tun_name, const net::IpAddress& endpoint, const SplitRoutes& routes,
                     const std::string& gw);

// Whether the IPv6 bypass routes are wanted at all (and so their gateway).
bool wants_ipv6_bypass(const net::IpAddress& endpoint, const SplitRoutes& routes);

// The IPv6 bypass routes via gw6, or, without one, only the warning that
// they were skipped.
host_plan::Plan plan_ipv6_bypass(const SplitRoutes& routes, const std::optional<std::string>& gw6);

// Installs the routes of one connection after its TUN device exists. None when
// no IPv4 default gateway was found (then nothing was changed).
std::optional<UndoStep> install(const std::string& tun_name, const net::IpAddress& endpoint,
                                const SplitRoutes& routes);

// The gateway of `ip route show default` output: the word after "via" on the
// first line only.
std::optional<std::string> ipv4_gateway(std::string_view ip_output);

// The gateway of `ip -6 route show default` output: the word after "via" on
// the first line that has one.
std::optional<std::string> ipv6_gateway(std::string_view ip_output);

// One combined undo step running `steps` last-first.
UndoStep combine(UndoList steps);

} // namespace velk_lib::vpn::in_process::routing

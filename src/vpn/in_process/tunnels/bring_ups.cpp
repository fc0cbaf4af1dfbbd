// The table of bring-ups that this build offers, one per tunnel kind, and the
// adapters that fit each tunnel module's own bring-up into the engine's
// BringUp interface (see bring_up.hpp).
//   WireGuard:   tunnel::make_bring_up (tunnel_bring_up.cpp), with routes and
//                the DNS override.
//   Shadowsocks: ss::start, with routes and the DNS override; its task has no
//                stop signal (teardown aborts it).
//   OpenVPN, OpenConnect: OpenVpnBringUp and OpenConnectBringUp
//                (program_tunnels.hpp), the supervised programs.
#include "vpn/in_process/tunnels/bring_up.hpp"

#include "vpn/in_process/host/dns.hpp"
#include "vpn/in_process/tunnels/program_tunnels.hpp"
#include "vpn/in_process/tunnels/ss.hpp"
#include "vpn/in_process/tunnels/tunnel_bring_up.hpp"

namespace velk_lib::vpn::in_process {

namespace asio = boost::asio;

namespace {

std::optional<UndoStep> install_dns(const std::vector<net::IpAddress>& servers) {
  return dns::install(servers);
}

class ShadowsocksBringUp final : public BringUp {
public:
  asio::awaitable<BringUpResult> bring_up(VpnConfig config, SplitRoutes routes,
                                          BringUpContext context) override {
    auto hooks = ss::default_hooks();
    hooks.install_dns = install_dns;
    auto started = co_await ss::start(std::get<SsConfig>(std::move(config)), std::move(routes),
                                      context.deadline, context.executor, std::move(hooks));
    if (!started) co_return std::unexpected(started.error());
    co_return as_tunnel(std::move(*started));
  }
};

} // namespace

BringUpTable default_bring_ups() {
  BringUpTable table;
  table.add(TunnelKind::wireguard, tunnel::make_bring_up());
  table.add(TunnelKind::shadowsocks, std::make_shared<ShadowsocksBringUp>());
  table.add(TunnelKind::openvpn, std::make_shared<OpenVpnBringUp>());
  table.add(TunnelKind::openconnect, std::make_shared<OpenConnectBringUp>());
  return table;
}

} // namespace velk_lib::vpn::in_process

// The engine's WireGuard entry: tunnel::bring_up behind the BringUp
// interface of the connect sequence.
#include "vpn/in_process/tunnels/wireguard/tunnel_bring_up.hpp"

#include "vpn/in_process/tunnels/wireguard/tunnel.hpp"

namespace velk_lib::vpn::in_process::tunnel {

namespace {

class WireGuardBringUp final : public BringUp {
public:
  boost::asio::awaitable<BringUpResult> bring_up(VpnConfig config, SplitRoutes routes,
                                                 BringUpContext context) override {
    co_return tunnel::bring_up(std::get<WgConfig>(config), routes, context.executor, context.rx, context.tx);
  }
};

} // namespace

std::shared_ptr<BringUp> make_bring_up() { return std::make_shared<WireGuardBringUp>(); }

} // namespace velk_lib::vpn::in_process::tunnel

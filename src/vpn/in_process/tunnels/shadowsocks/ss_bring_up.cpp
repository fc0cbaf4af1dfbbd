/*
 * Unpacks the Shadowsocks settings from the general configuration and hands them, with the
 * context's deadline and executor, to start, whose result it returns unchanged.
 */
#include "vpn/in_process/tunnels/shadowsocks/ss_bring_up.hpp"

#include "vpn/in_process/tunnels/shadowsocks/ss.hpp"

namespace velk_lib::vpn::in_process::ss {

namespace asio = boost::asio;

namespace {

class ShadowsocksBringUp final : public BringUp {
public:
  asio::awaitable<BringUpResult> bring_up(VpnConfig config, SplitRoutes routes,
                                          BringUpContext context) override {
    auto hooks = default_hooks();
    // The config must hold an SsConfig: otherwise std::get throws to the awaiting caller instead
    // of giving an error result.
    auto started = start(std::get<SsConfig>(std::move(config)), std::move(routes), context.deadline,
                         context.executor, std::move(hooks));
    co_return co_await std::move(started);
  }
};

} // namespace

std::shared_ptr<BringUp> make_bring_up() { return std::make_shared<ShadowsocksBringUp>(); }

} // namespace velk_lib::vpn::in_process::ss

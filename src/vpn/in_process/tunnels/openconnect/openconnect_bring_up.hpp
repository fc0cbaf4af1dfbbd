// The engine's OpenConnect entry: prepare the connection, start the
// supervised openconnect program as a task (its password on standard input),
// and wait for its readiness report until the connect deadline (the outcomes
// are those of program_tunnels.hpp).
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vpn/in_process/host/split.hpp"
#include "vpn/in_process/tunnels/bring_up.hpp"
#include "vpn/in_process/tunnels/program_tunnels.hpp"
#include "vpn/types.hpp"

namespace velk_lib::vpn::in_process {

// trusted_pins: the pins trusted for config.server (openconnect::trusted_gateway_pins).
boost::asio::awaitable<BringUpResult> start_openconnect(OpenConnectConfig config, SplitRoutes routes,
                                                        ProgramContext context,
                                                        std::vector<std::string> trusted_pins);

// The entry of the engine's bring-up table. It reads trusted_gateway_pins
// afresh at every connect.
class OpenConnectBringUp final : public BringUp {
public:
  boost::asio::awaitable<BringUpResult> bring_up(VpnConfig config, SplitRoutes routes,
                                                 BringUpContext context) override;
};

} // namespace velk_lib::vpn::in_process

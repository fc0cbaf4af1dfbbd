// The engine's OpenVPN entry: prepare the profile, start the supervised
// openvpn program as a task, and wait for its readiness report until the
// connect deadline (the outcomes are those of program_tunnels.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "vpn/in_process/host/split.hpp"
#include "vpn/in_process/tunnels/bring_up.hpp"
#include "vpn/in_process/tunnels/program_tunnels.hpp"
#include "vpn/types.hpp"

namespace velk_lib::vpn::in_process {

boost::asio::awaitable<BringUpResult> start_openvpn(OpenVpnConfig config, SplitRoutes routes,
                                                    ProgramContext context);

// The entry of the engine's bring-up table.
class OpenVpnBringUp final : public BringUp {
public:
  boost::asio::awaitable<BringUpResult> bring_up(VpnConfig config, SplitRoutes routes,
                                                 BringUpContext context) override;
};

} // namespace velk_lib::vpn::in_process

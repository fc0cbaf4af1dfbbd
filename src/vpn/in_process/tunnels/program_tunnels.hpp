// Bring-ups of the tunnels that run an external program (OpenVPN,
// OpenConnect): prepare the program, start its supervisor task, and wait for
// the supervisor's readiness report until the connect deadline.
//
// Four outcomes: the tunnel came up (the stop sender, the task and the undo
// steps go to the engine); the supervisor reported an error (task aborted,
// undo steps run, that text); the supervisor ended without a report (the same,
// "<program> supervisor exited unexpectedly"); the deadline passed (stop
// signal, up to 8 s for the task, undo steps run, "connection timed out").
// When the engine gives the bring-up up while it waits, the program is
// stopped the same way and the text is "connection superseded by a newer
// request".
// A failed bring-up leaves nothing behind.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vpn/in_process/tunnels/bring_up.hpp"
#include "vpn/in_process/host/split.hpp"
#include "vpn/in_process/base/task.hpp"
#include "vpn/in_process/base/undo.hpp"
#include "vpn/types.hpp"

namespace velk_lib::vpn::in_process {

// How long a supervisor that missed the deadline gets to stop its program.
inline constexpr std::chrono::seconds k_program_stop_wait{8};

struct ProgramTunnel {
  StopSender stop;
  TaskHandle task;
  UndoList undo;
  std::string device; // the TUN device the program holds open (empty: none found)
};

using ProgramBringUp = std::expected<ProgramTunnel, std::string>;

struct ProgramContext {
  boost::asio::any_io_executor executor; // where the supervisor task runs
  std::chrono::steady_clock::time_point deadline;
  StopReceiver superseded; // the engine gave the bring-up up: stop waiting
};

boost::asio::awaitable<ProgramBringUp> start_openvpn(OpenVpnConfig config, SplitRoutes routes,
                                                     ProgramContext context);

// trusted_pins: the pins trusted for config.server (openconnect::trusted_gateway_pins).
boost::asio::awaitable<ProgramBringUp> start_openconnect(OpenConnectConfig config, SplitRoutes routes,
                                                         ProgramContext context,
                                                         std::vector<std::string> trusted_pins);

// The entries of the engine's bring-up table (default_bring_ups()). The
// OpenConnect one reads trusted_gateway_pins afresh at every connect.
class OpenVpnBringUp final : public BringUp {
public:
  boost::asio::awaitable<BringUpResult> bring_up(VpnConfig config, SplitRoutes routes,
                                                 BringUpContext context) override;
};

class OpenConnectBringUp final : public BringUp {
public:
  boost::asio::awaitable<BringUpResult> bring_up(VpnConfig config, SplitRoutes routes,
                                                 BringUpContext context) override;
};

} // namespace velk_lib::vpn::in_process

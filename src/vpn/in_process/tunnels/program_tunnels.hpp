// What the tunnels that run an external program (OpenVPN, OpenConnect) share
// once their supervisor task runs: waiting for the supervisor's readiness
// report until the connect deadline, and settling the outcome. Each kind's
// own bring-up (openvpn/openvpn_bring_up.hpp, openconnect/openconnect_bring_up.hpp)
// prepares its program and starts the supervisor first.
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
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "vpn/in_process/base/task.hpp"
#include "vpn/in_process/base/undo.hpp"
#include "vpn/in_process/supervision/supervisor.hpp"
#include "vpn/in_process/tunnels/bring_up.hpp"

namespace velk_lib::vpn::in_process {

// How long a supervisor that missed the deadline gets to stop its program.
inline constexpr std::chrono::seconds k_program_stop_wait{8};

struct ProgramContext {
  boost::asio::any_io_executor executor; // where the supervisor task runs
  std::chrono::steady_clock::time_point deadline;
  StopReceiver superseded; // the engine gave the bring-up up: stop waiting
};

// How a program's bring-up names itself in the log.
struct ProgramNames {
  std::string_view prefix;  // "VPN(ovpn): "
  std::string_view program; // "openvpn"
};

// The log of the program bring-ups (target "velk_lib::vpn::in_process::backend").
spdlog::logger& program_log();

// The supervisor is running: wait for its report until the deadline (or until
// the engine gives the bring-up up) and settle the outcome. The tunnel that
// came up always has its stop sender; its device is the TUN device the
// program holds open (empty: none found).
boost::asio::awaitable<BringUpResult> await_program_tunnel(ProgramNames names, StopSender stop,
                                                           TaskHandle task, supervisor::ReadyReceiver ready,
                                                           UndoList undo,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           StopReceiver superseded);

} // namespace velk_lib::vpn::in_process

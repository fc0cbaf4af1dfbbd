#include "vpn/in_process/tunnels/program_tunnels.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "util/log.hpp"
#include "util/stop_texts.hpp"
#include "vpn/in_process/tunnels/openconnect.hpp"
#include "vpn/in_process/tunnels/openvpn.hpp"
#include "vpn/in_process/supervision/supervisor.hpp"

namespace velk_lib::vpn::in_process {

namespace asio = boost::asio;

namespace {

spdlog::logger& logger() {
  static const auto log = velk_lib::log::get("velk_lib::vpn::in_process::backend");
  return *log;
}

struct Names {
  std::string_view prefix;  // "VPN(ovpn): "
  std::string_view program; // "openvpn"
};

// The supervisor's report until the deadline, or none when the engine gives
// the bring-up up first. The two waits race on a strand of their own.
asio::awaitable<std::optional<supervisor::ReadyWait>> ready_or_superseded(
    const supervisor::ReadyReceiver& ready, std::chrono::steady_clock::time_point deadline,
    const StopReceiver& superseded) {
  if (superseded.stop_requested()) co_return std::nullopt;
  auto race = [&]() -> asio::awaitable<std::optional<supervisor::ReadyWait>> {
    using namespace asio::experimental::awaitable_operators;
    auto reported = ready.wait_until(deadline);
    auto given_up = superseded.wait();
    auto first = std::move(reported) || std::move(given_up);
    auto outcome = co_await std::move(first);
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(outcome));
  };
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto racing = asio::co_spawn(strand, race, asio::use_awaitable);
  co_return co_await std::move(racing);
}

// The end of both program bring-ups: the supervisor is running; wait for its
// report until the deadline and settle the outcome.
asio::awaitable<ProgramBringUp> await_tunnel(Names names, StopSender stop, TaskHandle task,
                                             supervisor::ReadyReceiver ready, UndoList undo,
                                             std::chrono::steady_clock::time_point deadline,
                                             StopReceiver superseded) {
  auto waiting = ready_or_superseded(ready, deadline, superseded);
  auto waited = co_await std::move(waiting);
  if (!waited) {
    logger().info("{}bring-up given up — stopping {}", names.prefix, names.program);
    stop.send();
    (void)co_await task.wait_for(k_program_stop_wait);
    undo.run_all();
    co_return std::unexpected(std::string(stop_texts::k_connection_superseded) + " by a newer request");
  }
  const auto outcome = std::move(*waited);
  switch (outcome.kind) {
    case supervisor::ReadyWait::Kind::ready: {
      logger().info("{}[3/3] tunnel up — connected", names.prefix);
      ProgramTunnel tunnel;
      tunnel.stop = std::move(stop);
      tunnel.task = std::move(task);
      tunnel.undo = std::move(undo);
      tunnel.device = outcome.device;
      co_return tunnel;
    }
    case supervisor::ReadyWait::Kind::failed:
      logger().error("{}bring-up failed — {}", names.prefix, outcome.error);
      task.abort();
      undo.run_all();
      co_return std::unexpected(outcome.error);
    case supervisor::ReadyWait::Kind::closed:
      task.abort();
      undo.run_all();
      co_return std::unexpected(fmt::format("{} supervisor exited unexpectedly", names.program));
    case supervisor::ReadyWait::Kind::timed_out:
      break;
  }
  logger().error("{}timed out waiting for tunnel", names.prefix);
  stop.send();
  (void)co_await task.wait_for(k_program_stop_wait);
  undo.run_all();
  co_return std::unexpected(std::string(stop_texts::k_connection_timed_out));
}

} // namespace

asio::awaitable<ProgramBringUp> start_openvpn(OpenVpnConfig config, SplitRoutes routes,
                                              ProgramContext context) {
  const Names names{"VPN(ovpn): ", "openvpn"};
  logger().info("{}[1/3] preparing profile", names.prefix);
  auto prepared = openvpn::prepare(config, routes);
  if (!prepared) co_return std::unexpected(prepared.error());
  logger().info("{}[2/3] launching openvpn, awaiting tunnel", names.prefix);
  auto stop = make_stop_signal(context.executor);
  auto ready = supervisor::make_ready_channel(context.executor);
  auto task = spawn_task(context.executor, openvpn::run(std::move(prepared->command), std::move(stop.second),
                                                        std::move(ready.first)));
  co_return co_await await_tunnel(names, std::move(stop.first), std::move(task), std::move(ready.second),
                                  std::move(prepared->undo), context.deadline, std::move(context.superseded));
}

asio::awaitable<ProgramBringUp> start_openconnect(OpenConnectConfig config, SplitRoutes routes,
                                                  ProgramContext context,
                                                  std::vector<std::string> trusted_pins) {
  const Names names{"VPN(occ): ", "openconnect"};
  logger().info("{}[1/3] preparing connection", names.prefix);
  auto prepared = co_await openconnect::prepare(std::move(config), std::move(routes), context.deadline,
                                                std::move(trusted_pins));
  if (!prepared) co_return std::unexpected(prepared.error());
  logger().info("{}[2/3] launching openconnect, awaiting tunnel", names.prefix);
  auto stop = make_stop_signal(context.executor);
  auto ready = supervisor::make_ready_channel(context.executor);
  auto task = spawn_task(context.executor,
                         openconnect::run(std::move(prepared->command), std::move(prepared->password),
                                          std::move(stop.second), std::move(ready.first)));
  co_return co_await await_tunnel(names, std::move(stop.first), std::move(task), std::move(ready.second),
                                  std::move(prepared->undo), context.deadline, std::move(context.superseded));
}

namespace {

BringUpResult to_engine(ProgramBringUp result) {
  if (!result) return std::unexpected(result.error());
  return as_tunnel(std::move(*result));
}

} // namespace

asio::awaitable<BringUpResult> OpenVpnBringUp::bring_up(VpnConfig config, SplitRoutes routes,
                                                        BringUpContext context) {
  ProgramContext program{context.executor, context.deadline, std::move(context.superseded)};
  auto result =
      co_await start_openvpn(std::get<OpenVpnConfig>(std::move(config)), std::move(routes), program);
  co_return to_engine(std::move(result));
}

asio::awaitable<BringUpResult> OpenConnectBringUp::bring_up(VpnConfig config, SplitRoutes routes,
                                                            BringUpContext context) {
  auto occ = std::get<OpenConnectConfig>(std::move(config));
  auto pins = openconnect::trusted_gateway_pins(openconnect::config_path(), occ.server);
  ProgramContext program{context.executor, context.deadline, std::move(context.superseded)};
  auto result = co_await start_openconnect(std::move(occ), std::move(routes), program, std::move(pins));
  co_return to_engine(std::move(result));
}

} // namespace velk_lib::vpn::in_process

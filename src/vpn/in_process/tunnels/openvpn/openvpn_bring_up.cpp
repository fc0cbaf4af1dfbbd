/*
 * Starts an OpenVPN tunnel in three logged steps: the profile is prepared, the supervised run is
 * spawned as a task, and await_program_tunnel() settles the outcome. Two channels tie the task to
 * the waiter: the stop signal runs towards the task, the readiness report runs back from it. The
 * undo steps made by prepare() travel with the waiter.
 */
#include "vpn/in_process/tunnels/openvpn/openvpn_bring_up.hpp"

#include "vpn/in_process/supervision/supervisor.hpp"
#include "vpn/in_process/tunnels/openvpn/openvpn.hpp"

namespace velk_lib::vpn::in_process {

namespace asio = boost::asio;

asio::awaitable<BringUpResult> start_openvpn(OpenVpnConfig config, SplitRoutes routes,
                                             ProgramContext context) {
  const ProgramNames names{"VPN(ovpn): ", "openvpn"};
  program_log().info("{}[1/3] preparing profile", names.prefix);
  auto prepared = openvpn::prepare(config, routes);
  // No task runs yet, so a failed preparation only has to return its error text.
  if (!prepared) co_return std::unexpected(prepared.error());
  program_log().info("{}[2/3] launching openvpn, awaiting tunnel", names.prefix);
  auto stop = make_stop_signal(context.executor);
  auto ready = supervisor::make_ready_channel(context.executor);
  auto task = spawn_task(context.executor, openvpn::run(std::move(prepared->command), std::move(stop.second),
                                                        std::move(ready.first)));
  co_return co_await await_program_tunnel(names, std::move(stop.first), std::move(task),
                                          std::move(ready.second), std::move(prepared->undo),
                                          context.deadline, std::move(context.superseded));
}

asio::awaitable<BringUpResult> OpenVpnBringUp::bring_up(VpnConfig config, SplitRoutes routes,
                                                        BringUpContext context) {
  ProgramContext program{context.executor, context.deadline, std::move(context.superseded)};
  // std::get throws std::bad_variant_access when config holds another kind, so the caller must
  // pass an OpenVpnConfig here.
  auto result =
      co_await start_openvpn(std::get<OpenVpnConfig>(std::move(config)), std::move(routes), program);
  co_return result;
}

} // namespace velk_lib::vpn::in_process

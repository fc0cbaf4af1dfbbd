#include "vpn/in_process/tunnels/openconnect/openconnect_bring_up.hpp"

#include "vpn/in_process/supervision/supervisor.hpp"
#include "vpn/in_process/tunnels/openconnect/openconnect.hpp"

namespace velk_lib::vpn::in_process {

namespace asio = boost::asio;

asio::awaitable<BringUpResult> start_openconnect(OpenConnectConfig config, SplitRoutes routes,
                                                 ProgramContext context,
                                                 std::vector<std::string> trusted_pins) {
  const ProgramNames names{"VPN(occ): ", "openconnect"};
  program_log().info("{}[1/3] preparing connection", names.prefix);
  auto prepared = co_await openconnect::prepare(std::move(config), std::move(routes), context.deadline,
                                                std::move(trusted_pins));
  if (!prepared) co_return std::unexpected(prepared.error());
  program_log().info("{}[2/3] launching openconnect, awaiting tunnel", names.prefix);
  auto stop = make_stop_signal(context.executor);
  auto ready = supervisor::make_ready_channel(context.executor);
  auto task = spawn_task(context.executor,
                         openconnect::run(std::move(prepared->command), std::move(prepared->password),
                                          std::move(stop.second), std::move(ready.first)));
  co_return co_await await_program_tunnel(names, std::move(stop.first), std::move(task),
                                          std::move(ready.second), std::move(prepared->undo),
                                          context.deadline, std::move(context.superseded));
}

asio::awaitable<BringUpResult> OpenConnectBringUp::bring_up(VpnConfig config, SplitRoutes routes,
                                                            BringUpContext context) {
  auto occ = std::get<OpenConnectConfig>(std::move(config));
  auto pins = openconnect::trusted_gateway_pins(openconnect::config_path(), occ.server);
  ProgramContext program{context.executor, context.deadline, std::move(context.superseded)};
  auto result = co_await start_openconnect(std::move(occ), std::move(routes), program, std::move(pins));
  co_return result;
}

} // namespace velk_lib::vpn::in_process

#include "client_handler.hpp"

#include <type_traits>

#include "util/log.hpp"

namespace velkvpnd {
namespace {

namespace ipc = velk_lib::vpn::ipc;

spdlog::logger& logger() {
  static const auto log = velk_lib::log::get("velkvpnd");
  return *log;
}

ipc::Response to_response(const velk_lib::vpn::VpnBackend::Result& result) {
  if (result) return ipc::response::Ok{};
  return ipc::response::Err{result.error()};
}

} // namespace

boost::asio::awaitable<ipc::Response> perform(velk_lib::vpn::VpnBackend& engine, ipc::Request request) {
  using namespace ipc::request;
  if (auto* r = std::get_if<Connect>(&request)) co_return to_response(co_await engine.connect(std::move(r->config)));
  if (std::holds_alternative<Disconnect>(request)) co_return to_response(co_await engine.disconnect());
  if (std::holds_alternative<Status>(request)) co_return ipc::response::Status{co_await engine.status()};
  if (std::holds_alternative<Ping>(request)) co_return ipc::response::Pong{};
  if (auto* r = std::get_if<SetKillSwitch>(&request)) co_return to_response(co_await engine.set_kill_switch(r->enabled));
  if (auto* r = std::get_if<SetSplitPolicy>(&request)) {
    co_return to_response(co_await engine.set_split_policy(std::move(r->policy)));
  }
  if (std::holds_alternative<GetSplitPolicy>(request)) {
    co_return ipc::response::SplitPolicy{co_await engine.get_split_policy()};
  }
  const auto& r = std::get<SetConnectTimeout>(request);
  co_return to_response(co_await engine.set_connect_timeout(velk_lib::vpn::clamp_connect_timeout(r.secs)));
}

boost::asio::awaitable<void> handle_client(Socket socket, std::shared_ptr<velk_lib::vpn::VpnBackend> engine,
                                           std::shared_ptr<const AdmissionSetting> admission) {
  auto peer = peer_credentials(socket.native_handle());
  if (!peer) {
    logger().warn("velkvpnd: refusing a client whose credentials could not be read: {}", peer.error());
    co_return;
  }
  if (!admitted(*peer, *admission)) {
    logger().warn("velkvpnd: refusing uid {} (pid {}): not root and not in group {}", peer->uid, peer->pid,
                  admission->group_text);
    co_return;
  }
  auto ended = co_await handle_stream(socket, *engine);
  if (!ended) logger().warn("velkvpnd: client handler error: {}", ended.error().message());
  boost::system::error_code ignored;
  socket.close(ignored);
}

} // namespace velkvpnd

#include "client_handler.hpp"

#include <malloc.h>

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

boost::asio::awaitable<ipc::Response> perform(velk_lib::vpn::VpnBackend& engine, ipc::Request request,
                                              uid_t caller) {
  using namespace ipc::request;
  if (auto* r = std::get_if<Connect>(&request)) {
    auto op = engine.connect(std::move(r->config));
    const auto result = co_await std::move(op);
    co_return to_response(result);
  }
  if (std::holds_alternative<Disconnect>(request)) {
    auto op = engine.disconnect();
    const auto result = co_await std::move(op);
    // The tunnel's buffers were freed into the arenas of whichever worker
    // threads ran it, and glibc keeps them there: an idle service gives
    // them back.
    ::malloc_trim(0);
    co_return to_response(result);
  }
  if (std::holds_alternative<Status>(request)) {
    auto op = engine.status();
    auto status = co_await std::move(op);
    ipc::response::Status reply;
    reply.status = std::move(status);
    co_return reply;
  }
  if (std::holds_alternative<Ping>(request)) co_return ipc::response::Pong{};
  if (auto* r = std::get_if<SetKillSwitch>(&request)) {
    auto op = engine.set_kill_switch(r->enabled);
    const auto result = co_await std::move(op);
    co_return to_response(result);
  }
  if (auto* r = std::get_if<SetSplitPolicy>(&request)) {
    // Its applications move only the caller's own processes (root's too).
    for (auto& app : r->policy.apps) app.owner = caller;
    auto op = engine.set_split_policy(std::move(r->policy));
    const auto result = co_await std::move(op);
    co_return to_response(result);
  }
  if (std::holds_alternative<GetSplitPolicy>(request)) {
    auto op = engine.get_split_policy();
    auto policy = co_await std::move(op);
    ipc::response::SplitPolicy reply;
    reply.policy = std::move(policy);
    co_return reply;
  }
  const auto& r = std::get<SetConnectTimeout>(request);
  auto op = engine.set_connect_timeout(velk_lib::vpn::clamp_connect_timeout(r.secs));
  const auto result = co_await std::move(op);
  co_return to_response(result);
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
  auto serving = handle_stream(socket, *engine, peer->uid);
  auto ended = co_await std::move(serving);
  if (!ended) {
    logger().warn("velkvpnd: client handler error: {}", ended.error().message());
    // A refused frame may have built a large document first. glibc keeps
    // what it frees in per-thread arenas, so a run of such frames would
    // leave the service holding many times one frame's worth; give it back.
    ::malloc_trim(0);
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

} // namespace velkvpnd

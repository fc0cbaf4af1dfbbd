// One exchange with the service per call, and the mapping of its reply onto
// the engine-front operations.
//
// An exchange runs on a strand of its own: the exchange coroutine and the
// call's deadline timer race (awaitable operator ||), and the loser is
// cancelled from whichever one finishes first, which must not overlap with
// the other starting its next operation. The socket lives in the exchange's
// frame, so every way out (reply, failure, deadline) closes it.
#include "vpn/desktop/daemon.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "util/log.hpp"

namespace velk_lib::vpn {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;
using RpcResult = std::expected<ipc::Response, std::string>;

constexpr std::uint64_t kInitialConnectTimeoutSecs = 60;
// A connect time-out longer than this is taken as this when sizing a call's
// limit, so the deadline arithmetic cannot overflow. Callers clamp to 300 s.
constexpr std::uint64_t kLongestConnectLimitSecs = 7 * 24 * 3600;
// Pauses between connection attempts while the service's backlog is full.
constexpr auto kFirstRetryPause = std::chrono::milliseconds(5);
constexpr auto kLongestRetryPause = std::chrono::milliseconds(100);

std::shared_ptr<spdlog::logger> logger() { return log::get("velk_lib::vpn::daemon"); }

// "No such file or directory (os error 2)".
std::string system_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}
std::string system_text(const boost::system::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Opens `socket` to the service. A Unix socket connects at once or not at
// all: when the service's listen backlog is full the kernel answers EAGAIN
// and the attempt is simply repeated until `limit` has passed. (A readiness
// wait would not do: an unconnected Unix socket reports writable at once.)
asio::awaitable<std::expected<void, std::string>> open_connection(Socket& socket, const std::string& path,
                                                                  Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  asio::local::stream_protocol::endpoint endpoint;
  try {
    endpoint = asio::local::stream_protocol::endpoint(path);
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected("daemon connect: " + system_text(e.code()));
  }
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.native_non_blocking(true, ec);
  if (ec) co_return std::unexpected("daemon connect: " + system_text(ec));

  asio::steady_timer pause_timer(socket.get_executor());
  auto pause = std::chrono::duration_cast<Clock::duration>(kFirstRetryPause);
  for (;;) {
    if (::connect(socket.native_handle(), endpoint.data(), endpoint.size()) == 0) {
      co_return std::expected<void, std::string>{};
    }
    const int error = errno;
    if (error == EISCONN) co_return std::expected<void, std::string>{};
    if (error != EAGAIN && error != EINTR) {
      co_return std::unexpected("daemon connect: " + system_text(error));
    }
    const auto now = Clock::now();
    if (now >= deadline) co_return std::unexpected(fmt::format("daemon connect timeout ({})", path));
    pause_timer.expires_after(std::min(pause, deadline - now));
    auto [wait_error] = co_await pause_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelled: the whole call ran out of time; its caller reports that.
    if (wait_error) co_return std::unexpected("daemon rpc timeout");
    pause = std::min(pause * 2, std::chrono::duration_cast<Clock::duration>(kLongestRetryPause));
  }
}

// Connect requests carry passwords and keys: they go only to a service that
// runs as root (or as ourselves, for a service started by the same user), not
// to whoever bound the socket path. The peer's credentials are those it had
// when it listened.
std::expected<void, std::string> check_service_owner(Socket& socket) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return std::unexpected("daemon connect: " + system_text(errno));
  }
  if (peer.uid != 0 && peer.uid != ::geteuid()) {
    return std::unexpected(std::string("daemon connect: the service socket is not owned by root"));
  }
  return {};
}

// Writes the body length, then the body: two writes, each completed in full.
asio::awaitable<std::expected<void, std::string>> write_request(Socket& socket, const std::string& body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  const std::array<std::uint8_t, ipc::kFrameHeaderLen> header{
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(header), asio::buffer(body)};
  for (const auto& piece : pieces) {
    auto [ec, written] = co_await asio::async_write(socket, piece, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected("daemon write: " + system_text(ec));
    if (written != piece.size()) co_return std::unexpected("daemon write: failed to write whole frame");
  }
  co_return std::expected<void, std::string>{};
}

std::string read_failure(const ipc::FrameError& error) {
  using Kind = ipc::FrameError::Kind;
  switch (error.kind) {
    case Kind::unexpected_eof:
      return "daemon read: early eof";
    case Kind::frame_too_large:
      return "daemon read: frame too large";
    case Kind::invalid_data:
      return "daemon read: " + error.detail;
    case Kind::write_zero:
      break;
    case Kind::io:
      return "daemon read: " + system_text(error.code);
  }
  return "daemon read: " + error.message();
}

// Connect, write one request, read one reply. Unbounded except for the
// socket connect; the caller bounds the whole of it.
asio::awaitable<RpcResult> exchange(std::string path, Clock::duration connect_limit, ipc::Request request) {
  Socket socket(co_await asio::this_coro::executor);
  auto opened = co_await open_connection(socket, path, connect_limit);
  if (!opened) co_return std::unexpected(opened.error());
  if (auto owner = check_service_owner(socket); !owner) co_return std::unexpected(owner.error());

  const std::string body = ipc::to_json_text(request);
  if (body.size() > ipc::kMaxFrameLen) co_return std::unexpected("daemon write: frame too large");
  auto written = co_await write_request(socket, body);
  if (!written) co_return std::unexpected(written.error());

  // Exactly one frame is read; anything the service sends after it is left unread.
  auto reply = co_await ipc::read_frame<ipc::Response>(socket);
  boost::system::error_code ignored;
  socket.close(ignored);
  if (!reply) co_return std::unexpected(read_failure(reply.error()));
  co_return std::move(*reply);
}

// The exchange raced against the call's deadline. Runs on its own strand.
asio::awaitable<RpcResult> bounded_exchange(std::string path, Clock::duration connect_limit,
                                            ipc::Request request, Clock::duration call_limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, call_limit);
  auto exchange_op = exchange(std::move(path), connect_limit, std::move(request));
  auto deadline_op = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(exchange_op) || std::move(deadline_op);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected("daemon rpc timeout");
}

std::string unexpected_reply(const ipc::Response& reply) {
  return "daemon: unexpected response " + ipc::debug_string(reply);
}

VpnStatus failure_status(std::string text) {
  VpnStatus status;
  status.state = VpnState::Error;
  status.error = std::move(text);
  return status;
}

} // namespace

DaemonBackend::DaemonBackend(std::string socket_path, DaemonTimeouts timeouts)
    : socket_path_(std::move(socket_path)),
      connect_timeout_secs_(kInitialConnectTimeoutSecs),
      timeouts_(timeouts) {}

VpnBackend::Task<DaemonBackend::RpcResult> DaemonBackend::rpc(ipc::Request request) {
  // The limit is fixed now: a connect uses the time-out known at its start.
  Clock::duration limit = timeouts_.call;
  if (std::holds_alternative<ipc::request::Connect>(request)) {
    const auto secs =
        std::min(connect_timeout_secs_.load(std::memory_order_relaxed), kLongestConnectLimitSecs);
    limit = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs)) + timeouts_.connect_grace;
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto bounded = bounded_exchange(socket_path_, timeouts_.socket_connect, std::move(request), limit);
  auto on_strand = asio::co_spawn(strand, std::move(bounded), asio::use_awaitable);
  RpcResult result = co_await std::move(on_strand);
  co_return result;
}

VpnBackend::Task<VpnBackend::Result> DaemonBackend::call_for_ok(ipc::Request request) {
  auto reply = co_await rpc(std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  if (std::holds_alternative<ipc::response::Ok>(*reply)) co_return Result{};
  if (const auto* err = std::get_if<ipc::response::Err>(&*reply)) {
    co_return std::unexpected(err->message);
  }
  co_return std::unexpected(unexpected_reply(*reply));
}

VpnBackend::Task<VpnBackend::Result> DaemonBackend::connect(VpnConfig config) {
  ipc::Request request = ipc::request::Connect{std::move(config)};
  co_return co_await call_for_ok(std::move(request));
}

VpnBackend::Task<VpnBackend::Result> DaemonBackend::disconnect() {
  ipc::Request request = ipc::request::Disconnect{};
  co_return co_await call_for_ok(std::move(request));
}

VpnBackend::Task<VpnStatus> DaemonBackend::status() {
  ipc::Request request = ipc::request::Status{};
  auto reply = co_await rpc(std::move(request));
  if (!reply) co_return failure_status(reply.error());
  if (auto* carried = std::get_if<ipc::response::Status>(&*reply)) {
    co_return std::move(carried->status);
  }
  if (auto* err = std::get_if<ipc::response::Err>(&*reply)) {
    co_return failure_status(std::move(err->message));
  }
  co_return failure_status(unexpected_reply(*reply));
}

VpnBackend::Task<VpnBackend::Result> DaemonBackend::set_kill_switch(bool enabled) {
  ipc::Request request = ipc::request::SetKillSwitch{enabled};
  co_return co_await call_for_ok(std::move(request));
}

VpnBackend::Task<VpnBackend::Result> DaemonBackend::set_split_policy(SplitPolicy policy) {
  ipc::Request request = ipc::request::SetSplitPolicy{std::move(policy)};
  co_return co_await call_for_ok(std::move(request));
}

VpnBackend::Task<SplitPolicy> DaemonBackend::get_split_policy() {
  ipc::Request request = ipc::request::GetSplitPolicy{};
  auto reply = co_await rpc(std::move(request));
  if (!reply) {
    logger()->warn("daemon: get_split_policy failed: {}", reply.error());
    co_return default_split_policy();
  }
  if (auto* carried = std::get_if<ipc::response::SplitPolicy>(&*reply)) {
    co_return std::move(carried->policy);
  }
  // An "err" reply is as unexpected as any other: the service never refuses this.
  logger()->warn("daemon: unexpected get_split_policy response {}", ipc::debug_string(*reply));
  co_return default_split_policy();
}

VpnBackend::Task<VpnBackend::Result> DaemonBackend::set_connect_timeout(std::chrono::seconds timeout) {
  const std::uint64_t secs = timeout.count() > 0 ? static_cast<std::uint64_t>(timeout.count()) : 0;
  ipc::Request request = ipc::request::SetConnectTimeout{secs};
  auto result = co_await call_for_ok(std::move(request));
  if (result) connect_timeout_secs_.store(secs, std::memory_order_relaxed);
  co_return result;
}

VpnBackend::Task<std::chrono::seconds> DaemonBackend::connect_timeout() {
  const auto secs = std::min(connect_timeout_secs_.load(std::memory_order_relaxed),
                             static_cast<std::uint64_t>(std::chrono::seconds::max().count()));
  co_return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

} // namespace velk_lib::vpn

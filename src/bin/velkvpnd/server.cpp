/*
 * Runs the service socket from start to stop: run_console builds the engine and hands it to
 * serve_unix, which prepares the socket, loads the admission setting and waits in
 * accept_until_signal while accept_loop gives each connection a task of its own. Once that wait
 * ends, the engine is shut down first, then the socket file is removed and the acceptor closed.
 * Engine and admission setting are shared pointers passed to each client task. The acceptor and
 * the signal wait share one strand, while clients get strands made from the plain executor.
 */
#include "server.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_handler.hpp"
#include "util/log.hpp"
#include "vpn/in_process/state/backend.hpp"
#include "vpn/ipc.hpp"

namespace velkvpnd {
namespace {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

// The look-up happens once, on the first call; later calls reuse the stored result.
spdlog::logger& logger() {
  static const auto log = velk_lib::log::get("velkvpnd");
  return *log;
}

// Accepts until cancelled; every client gets a task of its own on a strand
// of clients. An accept failure (out of file descriptors, say) waits a moment
// before the next try instead of spinning on it.
asio::awaitable<void> accept_loop(stream::acceptor& acceptor,
                                  std::shared_ptr<velk_lib::vpn::VpnBackend> engine,
                                  std::shared_ptr<const AdmissionSetting> admission,
                                  asio::any_io_executor clients) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Cancellation of the pending accept arrives as this error once the signal wait has won. Other
    // errors are logged and retried.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      logger().warn("velkvpnd: accept failed: {}", ec.message());
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // A new strand per client keeps one connection's handlers from running at the same time, while
    // different connections can use different threads. Nothing here waits for the detached task.
    asio::co_spawn(asio::make_strand(clients), handle_client(std::move(socket), engine, admission),
                   asio::detached);
  }
}

} // namespace

std::expected<stream::acceptor, std::string> prepare_socket(const asio::any_io_executor& executor,
                                                            const std::string& path) {
  namespace fs = std::filesystem;
  struct stat st {};
  // lstat does not follow symbolic links, so a link at the path, even one to a socket, is refused.
  // When lstat fails, as for a path that does not exist yet, there is nothing to replace and
  // start-up goes on.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return std::unexpected("refusing to replace " + path + ": it exists and is not a socket");
    }
    ::unlink(path.c_str());
  }
  if (path.empty()) return std::unexpected(std::string("the socket path is empty"));
  // The kernel keeps at most this many bytes of a socket path, the last one
  // for the terminating NUL.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    // On Linux sun_path holds 108 bytes, so a path of 107 bytes passes and one of 108 is refused.
    return std::unexpected("cannot listen on " + path + ": the socket path is longer than " +
                           std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
  }
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // An error inside exists reads as false, so create_directories is tried and its own error is
    // the one reported.
    if (!fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) return std::unexpected("cannot create " + parent.string() + ": " + ec.message());
    }
  }
  stream::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(stream(), ec);
  // Each step runs only if the one before it succeeded, so ec keeps the first failure. bind
  // creates the socket file and fails if the path is taken, which is why the old socket had to be
  // unlinked above.
  if (!ec) acceptor.bind(stream::endpoint(path), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("cannot listen on " + path + ": " + ec.message());
  // Connecting needs write permission on the socket file, and bind creates it with the umask
  // applied. A failed chmod is only logged; the service then listens with the mode the file has.
  if (::chmod(path.c_str(), 0666) != 0) {
    logger().warn("velkvpnd: chmod 0666 failed on {}: {}", path, std::strerror(errno));
  }
  logger().info("velkvpnd listening on {}", path);
  return acceptor;
}

namespace {

// The first of: the accept loop failing for good, or a signal (its number).
// Runs on a strand of its own: both waits and the cancellation of the loser
// touch one state.
asio::awaitable<int> accept_until_signal(stream::acceptor& acceptor, asio::signal_set& signals,
                                         std::shared_ptr<velk_lib::vpn::VpnBackend> engine,
                                         std::shared_ptr<const AdmissionSetting> admission,
                                         asio::any_io_executor clients) {
  using namespace asio::experimental::awaitable_operators;
  // A named local on purpose: the coroutine reaches its captures through this lambda object, which
  // must live until the wait has ended. A failed or cancelled wait gives 0, which is no signal
  // number.
  auto wait_signal = [&]() -> asio::awaitable<int> {
    auto [wait_ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return wait_ec ? 0 : number;
  };
  auto accepting = accept_loop(acceptor, std::move(engine), std::move(admission), std::move(clients));
  auto signalled = wait_signal();
  // The operator cancels the losing side and waits for it to finish too, so neither touches the
  // acceptor or the signal set afterwards. Index 0 of the outcome is the accept loop, which
  // carries no value; index 1 holds the signal number.
  auto either = std::move(accepting) || std::move(signalled);
  auto outcome = co_await std::move(either);
  co_return outcome.index() == 1 ? std::get<1>(outcome) : 0;
}

} // namespace

asio::awaitable<std::expected<void, std::string>> serve_unix(
    std::shared_ptr<velk_lib::vpn::VpnBackend> engine, asio::signal_set& signals, ShutDown shut_down) {
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  const std::string path = velk_lib::vpn::ipc::endpoint();
  auto acceptor = prepare_socket(strand, path);
  if (!acceptor) co_return std::unexpected(acceptor.error());

  boost::system::error_code ec;
  // Registering replaces the default action, which would end the process at once. A signal that
  // arrives before the wait below begins is queued in the set and completes that wait.
  signals.add(SIGTERM, ec);
  if (!ec) signals.add(SIGINT, ec);
  if (ec) co_return std::unexpected("cannot install signal handlers: " + ec.message());

  // Loaded once and shared as const, so client tasks can read it without a lock.
  auto admission = std::make_shared<const AdmissionSetting>(load_admission(config_path()));

  // The clients get the plain executor, not the strand, so their work does not queue behind the
  // accept and signal waits.
  auto waiting = asio::co_spawn(strand, accept_until_signal(*acceptor, signals, engine, admission, executor),
                                asio::use_awaitable);
  const int signal = co_await std::move(waiting);
  logger().info("velkvpnd: {}, shutting down", signal == SIGINT ? "SIGINT" : "SIGTERM");

  // Accepting has already stopped here. The engine's shutdown is awaited before the socket file
  // goes, so the file's removal marks the end of the engine's work.
  if (shut_down) {
    auto shutting = shut_down();
    co_await std::move(shutting);
  } else {
    auto disconnecting = engine->disconnect();
    (void)co_await std::move(disconnecting);
  }
  ::unlink(path.c_str());
  acceptor->close(ec);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> run_console(asio::signal_set& signals,
                                                              asio::any_io_executor blocking) {
  velk_lib::vpn::in_process::InProcessBackend::Parts parts;
  parts.blocking = std::move(blocking);
  auto engine = std::make_shared<velk_lib::vpn::in_process::InProcessBackend>(std::move(parts));
  // Not only a disconnect: a bring-up or teardown in progress must finish its
  // undo before the runtime goes.
  ShutDown shut_down = [engine]() -> asio::awaitable<void> {
    auto ending = engine->shutdown();
    co_await std::move(ending);
  };
  auto serving = serve_unix(engine, signals, std::move(shut_down));
  auto result = co_await std::move(serving);
  co_return result;
}

} // namespace velkvpnd

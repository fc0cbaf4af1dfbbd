// The service's socket server around an engine whose disconnect takes 1.5 s,
// for signal tests: run as `slow_engine_service` with VELKVPN_SOCKET_PATH set.
#include <csignal>
#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_engines.hpp"
#include "server.hpp"
#include "util/log.hpp"

namespace {

// Serves a socket from a worker thread while main blocks on the future of its result, with an
// engine whose disconnect prints a line to standard error before and after a timer wait.
class SlowDisconnect : public velk_test::RecordingEngine {
public:
  Task<Result> disconnect() override {
    std::fprintf(stderr, "slow disconnect begins\n");
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer t(ex, std::chrono::milliseconds(1500));
    // Awaiting a timer, unlike a sleep, leaves the one thread running the io_context free to
    // handle signals meanwhile.
    co_await t.async_wait(boost::asio::use_awaitable);
    std::fprintf(stderr, "slow disconnect ends\n");
    co_return Result{};
  }
};

} // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  velk_lib::log::init(velk_lib::log::Timestamps::seconds);
  boost::asio::io_context runtime;
  boost::asio::signal_set signals(runtime);
  auto done = boost::asio::co_spawn(
      runtime, velkvpnd::serve_unix(std::make_shared<SlowDisconnect>(), signals), boost::asio::use_future);
  std::thread worker([&] { runtime.run(); });
  auto result = done.get();
  // Makes run() return even if work is still pending, so the join cannot hang.
  runtime.stop();
  worker.join();
  return result ? 0 : 1;
}

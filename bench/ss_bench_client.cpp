// Runs our Shadowsocks client service for one configuration file until
// SIGTERM or SIGINT, on a runtime of four threads.
//
//   ss_bench_client CONFIG.json
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "shadowsocks/service.hpp"
#include "util/log.hpp"

// The exit code is 2 for a wrong argument count, 1 for a configuration or service error, and 0
// after a requested stop. A signal does not stop the runtime itself: it cancels the service, whose
// completion handler then stops io and so frees the threads.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ss_bench_client CONFIG.json\n");
    return 2;
  }
  velk_lib::log::init(velk_lib::log::Timestamps::milliseconds);
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  auto config = velk_shadowsocks::load_client_config(text.str());
  if (!config) {
    std::fprintf(stderr, "ss_bench_client: %s\n", config.error().c_str());
    return 1;
  }
  boost::asio::io_context io;
  boost::asio::cancellation_signal stop;
  int code = 0;
  boost::asio::co_spawn(
      io, velk_shadowsocks::run_client(*config),
      boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, auto result) {
        // A cancelled service ends with this text as its error, so a requested stop prints nothing
        // and keeps code at 0.
        if (!result && result.error() != "service stopped") {
          std::fprintf(stderr, "ss_bench_client: %s\n", result.error().c_str());
          code = 1;
        }
        // If the service ends by itself, the signal wait is still pending and would keep every
        // run() from returning.
        io.stop();
      }));
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) stop.emit(boost::asio::cancellation_type::terminal);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  // After the joins no handler can still be writing code, so it is read without a lock.
  for (auto& t : threads) t.join();
  return code;
}

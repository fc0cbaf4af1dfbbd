// velkvpnd: the privileged VPN service. Runs in the foreground of whatever
// starts it, owns the machine's one tunnel engine and serves it on the
// service socket until SIGTERM or SIGINT.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "server.hpp"
#include "util/log.hpp"
#include "version.hpp"
#include "vpn/in_process/orphan.hpp"

int main() {
  // A client that goes away mid-reply must fail that write, not end us.
  std::signal(SIGPIPE, SIG_IGN);
  // glibc raises these limits by itself after large blocks are freed, and
  // then keeps megabytes in each thread's arena for good; fixed limits let
  // a large request's or a burst of flows' memory go back to the system.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  velk_lib::log::init(velk_lib::log::Timestamps::seconds);
  velk_lib::log::get("velkvpnd")->info("velkvpnd {} starting", velk_lib::version());

  velk_lib::vpn::in_process::openvpn::reap_orphan();
  velk_lib::vpn::in_process::openconnect::reap_orphan();
  velk_lib::vpn::in_process::orphan::remove_private_folders();

  std::expected<void, std::string> result;
  try {
    boost::asio::io_context runtime;
    boost::asio::signal_set signals(runtime);
    auto work = boost::asio::make_work_guard(runtime);
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&runtime] { runtime.run(); });

    auto done = boost::asio::co_spawn(runtime, velkvpnd::run_console(signals), boost::asio::use_future);
    result = done.get();
    // Connection tasks still running end here, without replies.
    runtime.stop();
    for (auto& w : workers) w.join();
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}

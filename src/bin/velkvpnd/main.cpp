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
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "server.hpp"
#include "util/log.hpp"
#include "util/version.hpp"
#include "vpn/in_process/host/journal.hpp"
#include "vpn/in_process/supervision/orphan.hpp"

namespace {

// The runtime's worker threads; joined however the service ends, so an error
// on the way out never meets a joinable thread.
class Workers {
public:
  explicit Workers(boost::asio::io_context& runtime) : runtime_(runtime), work_(runtime.get_executor()) {
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { runtime_.run(); });
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    work_.reset();
    runtime_.stop();
    for (auto& t : threads_) t.join();
  }

private:
  boost::asio::io_context& runtime_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

std::expected<void, std::string> run_service() {
  // Declared first, so it outlives the runtime: the engine's look-ups run here
  // and complete into tasks of the runtime.
  boost::asio::thread_pool blocking(2);
  boost::asio::io_context runtime;
  boost::asio::signal_set signals(runtime);
  std::expected<void, std::string> result;
  {
    Workers workers(runtime);
    auto done = boost::asio::co_spawn(runtime, velkvpnd::run_console(signals, blocking.get_executor()),
                                      boost::asio::use_future);
    result = done.get();
    // A look-up still in flight completes while the runtime is alive.
    blocking.join();
    // Leaving this block stops the runtime: connection tasks still running
    // end without replies.
  }
  return result;
}

} // namespace

int main() {
  // A client that goes away mid-reply must fail that write, not end us.
  std::signal(SIGPIPE, SIG_IGN);
  // glibc raises these limits by itself after large blocks are freed, and
  // then keeps megabytes in each thread's arena for good; fixed limits let
  // a large request's or a burst of flows' memory go back to the system.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  // One arena per runtime thread that ever allocated kept its own pages
  // when idle: two let the threads share, and the data paths do not
  // allocate per packet, so they do not wait on each other for it.
  ::mallopt(M_ARENA_MAX, 2);
  velk_lib::log::init(velk_lib::log::Timestamps::seconds);
  velk_lib::log::get("velkvpnd")->info("velkvpnd {} starting", velk_lib::version());

  velk_lib::vpn::in_process::openvpn::reap_orphan();
  velk_lib::vpn::in_process::openconnect::reap_orphan();
  velk_lib::vpn::in_process::orphan::remove_private_folders();
  // Routes, rules, the resolver file and firewall tables a crash left, before
  // anyone is served.
  velk_lib::vpn::in_process::journal::recover_and_record(velk_lib::vpn::in_process::journal::default_path());

  std::expected<void, std::string> result;
  try {
    result = run_service();
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}

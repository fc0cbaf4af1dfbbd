// A multi-threaded runtime for tests of coroutines, like the programs' own
// (one io_context run by several threads): run(awaitable) blocks until the coroutine has finished and returns
// its result (or rethrows what it threw); start(awaitable) returns at once with a future of it, for a test
// that acts while the coroutine waits.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace velk_test {

class Runtime {
public:
  explicit Runtime(std::size_t threads = 4) : work_(context_.get_executor()) {
    // As both programs do: a write to a pipe whose reader is gone fails
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~Runtime() { stop(); }

  // Ends the threads at once, leaving unfinished coroutines where they are:
  // objects whose operations still wait on the runtime may then go safely.
  void stop() {
    context_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  template <class T>
  std::future<T> start(boost::asio::awaitable<T> body) {
    return boost::asio::co_spawn(context_, std::move(body), boost::asio::use_future);
  }

  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return start(std::move(body)).get();
  }

  // As run(), for a coroutine that must finish within `limit`: a hang fails
  // the test and ends the program, which cannot take the coroutine back.
  template <class T, class Rep, class Period>
  T run(boost::asio::awaitable<T> body, std::chrono::duration<Rep, Period> limit) {
    auto done = start(std::move(body));
    if (done.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "call did not complete";
      std::abort();
    }
    return done.get();
  }

private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Waits on the calling coroutine's executor without blocking its thread.
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  auto timer_executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(timer_executor, d);
  auto wait = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(wait);
}

} // namespace velk_test

// A multi-threaded runtime for tests of coroutines, like the engine's own:
// run(awaitable) blocks until the coroutine has finished and returns its
// result (or rethrows what it threw); start(awaitable) returns at once with
// a future of it, for a test that acts while the coroutine waits.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace velk_test {

class Runtime {
public:
  explicit Runtime(std::size_t threads = 4) : pool_(threads) {
    // As both programs do: a write to a pipe whose reader is gone fails
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
  }
  ~Runtime() { stop(); }

  // Ends the threads at once, leaving unfinished coroutines where they are:
  // objects whose operations still wait on the pool may then go safely.
  void stop() {
    pool_.stop();
    pool_.join();
  }

  boost::asio::any_io_executor executor() { return pool_.get_executor(); }

  template <class T>
  std::future<T> start(boost::asio::awaitable<T> body) {
    return boost::asio::co_spawn(pool_, std::move(body), boost::asio::use_future);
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
  boost::asio::thread_pool pool_;
};

// Waits on the calling coroutine's executor without blocking its thread.
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  auto timer_executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(timer_executor, d);
  auto wait = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(wait);
}

} // namespace velk_test

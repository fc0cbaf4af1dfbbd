// A multi-threaded io_context for engine tests and a helper that runs one
// coroutine on it and blocks the test thread until it is done.
#pragma once

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace velk_test {

class AsyncRuntime {
public:
  explicit AsyncRuntime(int threads = 4) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~AsyncRuntime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs the coroutine to its end (or rethrows what it threw).
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return boost::asio::co_spawn(io_, std::move(body), boost::asio::use_future).get();
  }

  // Starts the coroutine and returns a future of its result.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> body) {
    return boost::asio::co_spawn(io_, std::move(body), boost::asio::use_future);
  }

private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  auto timer_executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(timer_executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

} // namespace velk_test

// A multi-threaded runtime for tests of coroutines, like the engine's own:
// run(awaitable) blocks until the coroutine has finished and returns its
// result (or rethrows what it threw).
#pragma once

#include <csignal>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace velk_test {

class Runtime {
public:
  Runtime() : pool_(4) {
    // As both programs do: a write to a pipe whose reader is gone fails
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
  }
  ~Runtime() {
    pool_.stop();
    pool_.join();
  }

  boost::asio::any_io_executor executor() { return pool_.get_executor(); }

  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return boost::asio::co_spawn(pool_, std::move(body), boost::asio::use_future).get();
  }

private:
  boost::asio::thread_pool pool_;
};

} // namespace velk_test

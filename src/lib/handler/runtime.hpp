// The asynchronous runtime the desktop program's commands run on: one
// multi-threaded io_context for tasks, and a separate pool for blocking work
// (the icon look-up, host-name resolution) so a slow job never holds a task
// thread.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace velk_lib {

class Runtime {
public:
  // Zero threads means one per processor (at least two).
  explicit Runtime(std::size_t task_threads = 0, std::size_t blocking_threads = 0);
  ~Runtime(); // stops both pools and joins their threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return core_->io; }
  boost::asio::any_io_executor executor() { return core_->io.get_executor(); }
  boost::asio::thread_pool& blocking() { return core_->blocking; }

private:
  // Shared with the task threads: the last task may drop the last owner of
  // the runtime from inside one of them, which then cannot join itself; the
  // core lives until that thread has left the loop.
  struct Core {
    explicit Core(std::size_t blocking_threads);
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    boost::asio::thread_pool blocking;
    std::vector<std::thread> threads;
  };
  std::shared_ptr<Core> core_;
};

} // namespace velk_lib

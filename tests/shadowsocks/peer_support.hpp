// Helpers of the tests against ss-server: a program left running in the
// background (killed at the end), and an Asio runtime whose threads live in
// a network namespace, so our client and its device sit in the test bed's
// client namespace while the test itself stays outside.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace velk_test {

// Started with fork/exec, output into a log file; SIGTERM then SIGKILL when
// it goes away.
class BackgroundProcess {
public:
  static std::expected<BackgroundProcess, std::string> start(const std::vector<std::string>& argv,
                                                             const std::filesystem::path& log);
  BackgroundProcess(BackgroundProcess&& other) noexcept;
  BackgroundProcess& operator=(BackgroundProcess&& other) noexcept;
  ~BackgroundProcess();

  pid_t pid() const { return pid_; }
  bool running();
  // Sends `signal` and waits (at most `limit`) for the program to end; its
  // exit code, or -signal.
  int stop(int signal = 15, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Waits for it to end by itself; empty when it did not within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);

private:
  explicit BackgroundProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// io_context threads that enter the named network namespace first.
class NamespaceRuntime {
public:
  NamespaceRuntime(const std::string& netns, int threads = 3);
  ~NamespaceRuntime();

  boost::asio::io_context& context() { return context_; }

  // Runs a coroutine on the runtime and waits for its value.
  template <typename T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto future = boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine timed out");
    return future.get();
  }

private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Waits until `check` holds, at most `limit`.
bool eventually(const std::function<bool()>& check,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

} // namespace velk_test

// A supervised program's process: started by the process runner's spawning
// core (util/process.hpp: argv only, never a shell), its standard streams on
// pipes or the null device, and a pidfd through which it is signalled,
// awaited and reaped inside the event loop.
//
//   Command --Child::spawn--> Child --take_stdout/take_stderr--> readers (lines.hpp)
//                               --signal / wait / wait_for--> ExitStatus
//
// Destroying a Child that was not reaped kills the program and reaps it, so
// a supervisor that is cancelled never leaves its program behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace velk_lib::vpn::in_process::supervisor {

namespace asio = boost::asio;

// What to start.
struct Command {
  std::string program;                                  // a path, or a bare name looked up on PATH
  std::vector<std::string> args;                        // without the program itself
  std::filesystem::path cwd;                            // empty: the engine's own
  std::vector<std::pair<std::string, std::string>> env; // set on top of the inherited environment
};

// The full argument vector, program first.
std::vector<std::string> argv_of(const Command& command);

enum class StdinMode { null_device, pipe };

// How a program ended, as waitid reported it.
struct ExitStatus {
  bool exited = false; // exited normally (code), else ended by a signal
  int code = 0;
  int signal = 0;
  // "exit status: 1", "signal: 9 (SIGKILL)"
  std::string text() const;
};

// The status, or the error of the wait itself.
using WaitResult = std::expected<ExitStatus, std::string>;
// "exit status: 1", "signal: 15 (SIGTERM)", or "wait failed: <error>".
std::string describe(const WaitResult& result);

class Child {
public:
  // Starts the program. The error is the system's text ("No such file or
  // directory"). Pipes and the pidfd are bound to executor.
  static std::expected<Child, std::string> spawn(const asio::any_io_executor& executor,
                                                 const Command& command, StdinMode stdin_mode);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills (SIGKILL) and reaps the program unless it was reaped already.
  ~Child();

  pid_t pid() const;
  bool reaped() const;

  // The parent's ends of the pipes; each can be taken once.
  std::optional<asio::posix::stream_descriptor> take_stdin();
  std::optional<asio::posix::stream_descriptor> take_stdout();
  std::optional<asio::posix::stream_descriptor> take_stderr();

  // Sends a signal through the pidfd; false when the program is gone or the
  // signal could not be sent.
  bool signal(int sig);

  // Waits for the program to end and reaps it.
  asio::awaitable<WaitResult> wait();
  // Same, for at most limit; none when the time ran out first.
  asio::awaitable<std::optional<WaitResult>> wait_for(std::chrono::steady_clock::duration limit);

  struct Impl;

private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace velk_lib::vpn::in_process::supervisor

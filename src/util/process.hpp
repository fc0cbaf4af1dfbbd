// Running host programs: argv only (never a shell).
//
//   * spawn: the one place that starts a program, for the command runner
//     below and for the supervised tunnel programs
//     (src/vpn/in_process/supervision/supervisor.*): environment, working
//     folder, standard input from a pipe or the null device, standard output
//     and error on pipes, default signal handling, no descriptor of ours but
//     the three, and a pidfd through which the program is awaited and reaped.
//   * run: a program run to its end, its standard output and error
//     captured, with a time limit after which it is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk_lib::process {

struct Output {
  // Exit status when the program exited; empty when a signal ended it.
  std::optional<int> exit_code;
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;

  bool success() const { return exit_code && *exit_code == 0; }
  // "exit status: 2", "signal: 9 (SIGKILL)", "timed out"
  std::string status_text() const;
};

struct Options {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::string stdin_data;
  // Extra "NAME=value" entries added to (or replacing in) the inherited environment.
  std::vector<std::string> env;
};

// ---- the spawning core -------------------------------------------------

// An owned file descriptor.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

private:
  int fd_ = -1;
};

enum class StdinMode { null_device, pipe };

struct SpawnRequest {
  std::vector<std::string> argv; // argv[0]: a path, or a bare name looked up on the search path
  std::filesystem::path cwd;     // empty: ours
  std::vector<std::pair<std::string, std::string>> env; // set on top of the inherited environment
  StdinMode stdin_mode = StdinMode::null_device;
};

// A started program: the parent's ends of its pipes, close-on-exec.
struct Spawned {
  pid_t pid = -1;
  Fd pidfd;
  Fd in; // the stdin pipe (StdinMode::pipe only)
  Fd out;
  Fd err;
};

// Starts the program. The error is the system's text ("No such file or
// directory").
std::expected<Spawned, std::string> spawn(const SpawnRequest& request);

// How a program ended.
struct Ended {
  bool exited = false; // exited normally (code), else ended by a signal
  int code = 0;
  int signal = 0;
};

// waitid on the pidfd: how it ended, none while it still runs (block false),
// or the error of the wait.
std::optional<std::expected<Ended, std::string>> reap(int pidfd, bool block);

// ---- programs run to their end -----------------------------------------

// Fails only when the program could not be started (for instance it is not on
// the search path); a program that ran and failed is a success here, with its
// status in the Output.
std::expected<Output, std::string> run(const std::vector<std::string>& argv, const Options& options = {});

// The command line as one text, for log lines: arguments joined by spaces.
std::string command_line(const std::vector<std::string>& argv);

} // namespace velk_lib::process

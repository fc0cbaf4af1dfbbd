// Running host programs: argv only (never a shell), standard output and error
// captured, a time limit after which the program is killed.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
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

// Fails only when the program could not be started (for instance it is not on
// the search path); a program that ran and failed is a success here, with its
// status in the Output.
std::expected<Output, std::string> run(const std::vector<std::string>& argv, const Options& options = {});

// The command line as one text, for log lines: arguments joined by spaces.
std::string command_line(const std::vector<std::string>& argv);

} // namespace velk_lib::process

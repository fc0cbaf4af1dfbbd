// Running the host tools the engine drives (`ip`, `nft`, and short helper
// runs of the tunnel programs): argv only, never a shell; standard output and
// error captured; a 30-second limit so one hung tool cannot freeze the engine
// (the kill switch runs `nft` under the engine mutex).
//
// Host changes are best effort: a program that ran and failed is logged as a
// warning and the caller goes on. The warning names the command, the exit
// status and the trimmed standard error:
//   VPN: `ip route add 10.0.0.0/8 via 192.0.2.1` exited exit status: 2: RTNETLINK answers: File exists
// A program that was stopped at the limit reads
//   VPN: `nft -f -` did not finish within 30 s and was stopped
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "util/process.hpp"

namespace velk_lib::vpn::in_process::host_command {

inline constexpr std::chrono::seconds k_time_limit{30};

enum class OnStartFailure {
  silent, // pass over without a log line
  warn,   // "VPN: `{}` failed to run: {}"
};

using Result = std::expected<process::Output, std::string>;

// Runs argv (argv[0] looked up on the search path) with the time limit and
// nothing logged. The error is that of starting the program.
Result run_quiet(const std::vector<std::string>& argv, const std::string& stdin_data = {});

// Runs argv and logs the warning above to `log` ("VPN: " prefix) when the
// program ran and did not succeed (a time-out counts as failure).
Result run(const std::vector<std::string>& argv, spdlog::logger& log,
           OnStartFailure on_start_failure = OnStartFailure::silent, const std::string& stdin_data = {});

// True when the program ran and exited with status 0.
bool succeeded(const Result& result);

// The part of the warning after the command: "exited exit status: 2: <stderr>"
// or "did not finish within 30 s and was stopped". For callers with a log
// prefix of their own: log.warn("VPN(ks): `{}` {}", "nft", failure_detail(out)).
std::string failure_detail(const process::Output& output);

// The warning without prefix: "`<shown>` <failure_detail>".
std::string failure_text(std::string_view shown, const process::Output& output);

} // namespace velk_lib::vpn::in_process::host_command

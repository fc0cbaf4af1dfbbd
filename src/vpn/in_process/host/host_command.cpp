/*
 * Runs a program from its argument vector, waits for it under one time limit and turns a bad
 * outcome into warning text. The logging variant wraps the quiet one and returns the same result,
 * so a caller can still judge it after the warning.
 */
#include "vpn/in_process/host/host_command.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace velk_lib::vpn::in_process::host_command {

Result run_quiet(const std::vector<std::string>& argv, const std::string& stdin_data) {
  process::Options options;
  options.timeout = k_time_limit;
  options.stdin_data = stdin_data;
  return process::run(argv, options);
}

Result run(const std::vector<std::string>& argv, spdlog::logger& log, OnStartFailure on_start_failure,
           const std::string& stdin_data) {
  auto result = run_quiet(argv, stdin_data);
  // With no program started there is no output to look at, so this branch must return before the
  // status test dereferences the result.
  if (!result) {
    if (on_start_failure == OnStartFailure::warn) {
      log.warn("VPN: `{}` failed to run: {}", process::command_line(argv), result.error());
    }
    return result;
  }
  if (!result->success()) log.warn("VPN: {}", failure_text(process::command_line(argv), *result));
  return result;
}

bool succeeded(const Result& result) { return result && result->success(); }

std::string failure_detail(const process::Output& output) {
  // Tested first, so a stopped program is reported by the limit, without its status or standard
  // error.
  if (output.timed_out) {
    return fmt::format("did not finish within {} s and was stopped", k_time_limit.count());
  }
  return fmt::format("exited {}: {}", output.status_text(), text::trim(text::utf8_lossy(output.err)));
}

std::string failure_text(std::string_view shown, const process::Output& output) {
  return fmt::format("`{}` {}", shown, failure_detail(output));
}

} // namespace velk_lib::vpn::in_process::host_command

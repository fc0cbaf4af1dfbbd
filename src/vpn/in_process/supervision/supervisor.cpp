#include "vpn/in_process/supervision/supervisor.hpp"

#include <signal.h>

#include <algorithm>
#include <exception>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "vpn/in_process/supervision/tun_device.hpp"

namespace velk_lib::vpn::in_process::supervisor {

asio::awaitable<void> stop_program(Child& child, spdlog::logger& log, std::string_view prefix,
                                   std::string_view program, std::chrono::steady_clock::duration grace) {
  log.info("{}stop requested — terminating {}", prefix, program);
  // The result can be ignored: if the program is already gone, wait_for() collects its end right
  // away.
  child.signal(SIGTERM);
  auto ended = co_await child.wait_for(grace);
  if (ended) {
    log.info("{}exited cleanly after SIGTERM", prefix);
    co_return;
  }
  log.warn("{}SIGTERM grace expired — killing", prefix);
  // SIGKILL cannot be caught or ignored, so the wait that follows has no time limit.
  child.signal(SIGKILL);
  (void)co_await child.wait();
}

namespace {

// What a stopped program wrote before it ended may still be in its pipes:
// it is logged too. Bounded in time and count, since a descendant of the
// program may hold a pipe open and keep writing.
constexpr std::chrono::milliseconds k_final_lines_limit{500};

asio::awaitable<void> log_final_lines(LineChannel& lines, spdlog::logger& log, std::string_view prefix) {
  using namespace asio::experimental::awaitable_operators;
  // One timer spans the whole drain. Restarting it per line would let steady output hold up the
  // stop.
  asio::steady_timer deadline(co_await asio::this_coro::executor, k_final_lines_limit);
  // At most 4 × 128 = 512 lines are logged, even if more arrive within the time limit.
  for (std::size_t i = 0; i < 4 * k_line_capacity; ++i) {
    auto either = deadline.async_wait(asio::use_awaitable) || lines.receive();
    auto event = co_await std::move(either);
    if (event.index() == 0) co_return;
    auto line = std::get<1>(std::move(event));
    if (!line) co_return;
    log.info("{}{}", prefix, *line);
  }
}

// Closes the line channel however the supervisor leaves, so readers end.
struct CloseOnExit {
  std::shared_ptr<LineChannel> channel;
  ~CloseOnExit() {
    if (channel) channel->close();
  }
};

// Runs Supervision::after_exit when the supervision ends. Made before the
// Child, so it runs after the Child has killed a program still there.
struct AfterExit {
  const std::function<void(const OutputJudge&)>& action;
  const OutputJudge& judge;
  bool armed = false;
  ~AfterExit() {
    if (!armed || !action) return;
    try {
      action(judge);
    } catch (...) {
      // Best effort: nothing to undo here.
    }
  }
};

asio::awaitable<void> supervise_here(Command command, Supervision how, std::unique_ptr<OutputJudge> judge,
                                     StopReceiver stop, ReadySender ready) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  auto& log = *how.log;
  const auto stdin_mode = how.stdin_text ? StdinMode::pipe : StdinMode::null_device;
  AfterExit after_exit{how.after_exit, *judge};
  auto spawned = Child::spawn(executor, command, stdin_mode);
  if (!spawned) {
    ready.send(std::unexpected(fmt::format("failed to launch {}: {}", how.program, spawned.error())));
    co_return;
  }
  after_exit.armed = true;
  Child child = std::move(*spawned);
  if (how.on_started) how.on_started(static_cast<std::uint32_t>(child.pid()));

  if (how.stdin_text) {
    auto in = child.take_stdin();
    auto [ec, n] =
        co_await asio::async_write(*in, asio::buffer(*how.stdin_text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) log.warn("{}writing password to stdin failed: {}", how.prefix, ec.message());
    std::fill(how.stdin_text->begin(), how.stdin_text->end(), '\0'); // a password: not kept readable
    boost::system::error_code ignored;
    in->close(ignored);
  }

  auto lines = LineChannel::create(executor);
  CloseOnExit closer{lines};
  spawn_reader(std::move(*child.take_stdout()), lines->sender());
  spawn_reader(std::move(*child.take_stderr()), lines->sender());

  for (;;) {
    if (stop.stop_requested()) {
      co_await stop_program(child, log, how.prefix, how.program, how.stop_grace);
      co_await log_final_lines(*lines, log, how.prefix);
      break;
    }
    // The stop and the next line are awaited together and both outcomes are
    // kept: a line that arrives as the stop does is logged, not dropped with
    // the losing wait.
    auto group =
        asio::experimental::make_parallel_group(asio::co_spawn(executor, stop.wait(), asio::deferred),
                                                asio::co_spawn(executor, lines->receive(), asio::deferred));
    auto woken = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, stop_error, line_error, line] = co_await std::move(woken);
    (void)stop_error;
    if (order[0] == 0) {
      if (!line_error && line) log.info("{}{}", how.prefix, *line);
      co_await stop_program(child, log, how.prefix, how.program, how.stop_grace);
      co_await log_final_lines(*lines, log, how.prefix);
      break;
    }
    if (line_error) std::rethrow_exception(line_error);
    if (!line) {
      const auto status = describe(co_await child.wait());
      if (ready.held()) {
        ready.send(std::unexpected(judge->exit_text(status)));
      } else {
        log.warn("{}process exited ({})", how.prefix, status);
      }
      break;
    }
    log.info("{}{}", how.prefix, *line);
    if (judge->on_line(*line) && ready.held()) {
      // The kill switch lets traffic out through the tunnel's device: the
      // one the output named, once the system confirms the program holds
      // that TUN device open, else the one it holds.
      const auto named = judge->device();
      auto facts = read_tun_facts("/", child.pid(), named);
      for (auto waited = std::chrono::milliseconds(0);
           named.empty() && facts.held.empty() && waited < k_device_wait; waited += k_device_poll) {
        asio::steady_timer pause(executor, k_device_poll);
        co_await pause.async_wait(asio::use_awaitable);
        facts = read_tun_facts("/", child.pid(), named);
      }
      auto device = tunnel_device(how.program, named, facts);
      if (device) {
        ready.send(Ready{std::move(*device)});
      } else {
        ready.send(std::unexpected(std::move(device.error())));
      }
    }
  }
  lines->close();
  if (how.on_ended) how.on_ended();
  // A ready sender still held here (a stop before the tunnel came up) is
  // dropped without a message.
}

} // namespace

asio::awaitable<void> supervise(Command command, Supervision how, std::unique_ptr<OutputJudge> judge,
                                StopReceiver stop, ReadySender ready) {
  // One strand for the supervisor, its readers and its descriptors; a
  // cancellation of this task reaches the supervisor through co_spawn.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(
      strand,
      supervise_here(std::move(command), std::move(how), std::move(judge), std::move(stop), std::move(ready)),
      asio::use_awaitable);
}

std::string tun_device_of(pid_t pid) {
  const auto facts = read_tun_facts("/", pid, {});
  return facts.held.empty() ? std::string() : facts.held.front();
}

} // namespace velk_lib::vpn::in_process::supervisor

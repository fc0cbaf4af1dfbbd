/*
 * Settles the bring-up of a supervised program once its task runs. ready_or_superseded() races the
 * supervisor's report, bounded by the deadline, against the engine giving up, and
 * await_program_tunnel() turns the winner into a result. On success the stop sender, task and undo
 * list move into the Tunnel; on the other paths the task is stopped or aborted here and the undo
 * steps run last.
 */
#include "vpn/in_process/tunnels/program_tunnels.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "util/log.hpp"
#include "util/stop_texts.hpp"

namespace velk_lib::vpn::in_process {

namespace asio = boost::asio;

namespace {

// The supervisor's report until the deadline, or none when the engine gives
// the bring-up up first. The two waits race on a strand of their own.
asio::awaitable<std::optional<supervisor::ReadyWait>> ready_or_superseded(
    const supervisor::ReadyReceiver& ready, std::chrono::steady_clock::time_point deadline,
    const StopReceiver& superseded) {
  // A bring-up given up before the wait starts wins even over a report that is already there.
  if (superseded.stop_requested()) co_return std::nullopt;
  // The lambda refers to this coroutine's frame; that holds because the race is awaited to its end
  // below.
  auto race = [&]() -> asio::awaitable<std::optional<supervisor::ReadyWait>> {
    using namespace asio::experimental::awaitable_operators;
    auto reported = ready.wait_until(deadline);
    auto given_up = superseded.wait();
    auto first = std::move(reported) || std::move(given_up);
    auto outcome = co_await std::move(first);
    // Operator || cancels the slower wait. Index 0 is the supervisor's side, which includes a
    // missed deadline; index 1 is the superseded signal.
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(outcome));
  };
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto racing = asio::co_spawn(strand, race, asio::use_awaitable);
  co_return co_await std::move(racing);
}

} // namespace

spdlog::logger& program_log() {
  static const auto log = velk_lib::log::get("velk_lib::vpn::in_process::backend");
  return *log;
}

asio::awaitable<BringUpResult> await_program_tunnel(ProgramNames names, StopSender stop, TaskHandle task,
                                                    supervisor::ReadyReceiver ready, UndoList undo,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    StopReceiver superseded) {
  auto waiting = ready_or_superseded(ready, deadline, superseded);
  auto waited = co_await std::move(waiting);
  if (!waited) {
    program_log().info("{}bring-up given up — stopping {}", names.prefix, names.program);
    // The order matters: the program gets the stop signal and up to k_program_stop_wait to end
    // before the undo steps run. The result of the wait is dropped, so they run even if the task
    // is still going.
    stop.send();
    (void)co_await task.wait_for(k_program_stop_wait);
    undo.run_all();
    co_return std::unexpected(std::string(stop_texts::k_connection_superseded) + " by a newer request");
  }
  const auto outcome = std::move(*waited);
  switch (outcome.kind) {
    case supervisor::ReadyWait::Kind::ready: {
      program_log().info("{}[3/3] tunnel up — connected", names.prefix);
      Tunnel tunnel;
      tunnel.stop = std::move(stop);
      tunnel.task = std::move(task);
      tunnel.undo = std::move(undo);
      tunnel.device = outcome.device;
      co_return tunnel;
    }
    // The supervisor has already given its verdict, so the task is aborted without a stop signal
    // or a wait.
    case supervisor::ReadyWait::Kind::failed:
      program_log().error("{}bring-up failed — {}", names.prefix, outcome.error);
      task.abort();
      undo.run_all();
      co_return std::unexpected(outcome.error);
    case supervisor::ReadyWait::Kind::closed:
      task.abort();
      undo.run_all();
      co_return std::unexpected(fmt::format("{} supervisor exited unexpectedly", names.program));
    case supervisor::ReadyWait::Kind::timed_out:
      break;
  }
  // Only timed_out breaks out of the switch to here; the other cases return.
  program_log().error("{}timed out waiting for tunnel", names.prefix);
  stop.send();
  (void)co_await task.wait_for(k_program_stop_wait);
  undo.run_all();
  co_return std::unexpected(std::string(stop_texts::k_connection_timed_out));
}

} // namespace velk_lib::vpn::in_process

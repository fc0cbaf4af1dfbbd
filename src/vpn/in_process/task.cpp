#include "vpn/in_process/task.hpp"

#include <exception>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velk_lib::vpn::in_process {

asio::awaitable<void> OneShotEvent::wait() {
  // The channel never carries a message: a receive completes only when it is
  // closed (set), or with an error when the wait itself is cancelled.
  auto [ec] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  if (!is_set()) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> OneShotEvent::wait_for(std::chrono::steady_clock::duration limit) {
  if (is_set()) co_return true;
  using namespace asio::experimental::awaitable_operators;
  auto timer_executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(timer_executor, limit);
  auto receive = [this]() -> asio::awaitable<void> {
    auto [ec] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  };
  co_await (receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return is_set();
}

asio::awaitable<void> StopReceiver::wait() const {
  if (!event_) {
    // Never fires: wait until this coroutine itself is cancelled.
    auto forever_executor = co_await asio::this_coro::executor;
    asio::steady_timer forever(forever_executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return;
  }
  co_await event_->wait();
}

std::pair<StopSender, StopReceiver> make_stop_signal(asio::any_io_executor executor) {
  auto event = std::make_shared<OneShotEvent>(std::move(executor));
  return {StopSender(event), StopReceiver(event)};
}

bool TaskHandle::is_finished() const { return state_ && state_->done.is_set(); }

std::optional<TaskOutcome> TaskHandle::outcome() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->outcome;
}

void TaskHandle::abort() {
  if (state_) state_->abort.set();
}

asio::awaitable<bool> TaskHandle::wait_for(std::chrono::steady_clock::duration limit) const {
  if (!state_) co_return true;
  co_return co_await state_->done.wait_for(limit);
}

asio::awaitable<TaskOutcome> TaskHandle::wait() const {
  if (!state_) co_return TaskOutcome{};
  co_await state_->done.wait();
  co_return *outcome();
}

namespace {

// The task's body, raced against its abort event: when abort() fires first,
// the body gets terminal cancellation at its current wait and the race ends
// once it has unwound. (A parallel group that waits for the first to finish,
// not the first to succeed: a body that throws ends the task too.)
asio::awaitable<void> run_owned(std::shared_ptr<TaskHandle::State> state, asio::awaitable<void> body) {
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(body), asio::deferred),
                                                      asio::co_spawn(executor, state->abort.wait(), asio::deferred));
  auto [order, body_error, abort_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)abort_error;
  TaskOutcome outcome;
  if (order[0] == 1) {
    outcome.end = TaskOutcome::End::aborted;
  } else if (body_error) {
    outcome.end = TaskOutcome::End::failed;
    try {
      std::rethrow_exception(body_error);
    } catch (const std::exception& e) {
      outcome.message = e.what();
    } catch (...) {
    }
  }
  {
    std::lock_guard lock(state->mutex);
    state->outcome = std::move(outcome);
  }
  state->done.set();
}

} // namespace

TaskHandle spawn_task(asio::any_io_executor executor, asio::awaitable<void> body) {
  auto state = std::make_shared<TaskHandle::State>(executor);
  asio::co_spawn(executor, run_owned(state, std::move(body)), asio::detached);
  return TaskHandle(std::move(state));
}

} // namespace velk_lib::vpn::in_process

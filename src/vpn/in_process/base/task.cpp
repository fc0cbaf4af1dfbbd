#include "vpn/in_process/base/task.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velk_lib::vpn::in_process {

namespace {

void make_readable(int fd) {
  const std::uint64_t one = 1;
  // Only a full counter could refuse it, and a full counter is readable.
  (void)!::write(fd, &one, sizeof one);
}

} // namespace

void OneShotEvent::set() {
  channel_.close();
  std::lock_guard lock(descriptor_mutex_);
  descriptor_due_ = true;
  if (descriptor_) make_readable(descriptor_.get());
}

int OneShotEvent::descriptor() {
  std::lock_guard lock(descriptor_mutex_);
  if (!descriptor_) {
    descriptor_ = process::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (descriptor_ && descriptor_due_) make_readable(descriptor_.get());
  }
  return descriptor_.get();
}

asio::awaitable<void> OneShotEvent::wait() {
  // The channel never carries a message: a receive completes only when it is
  // closed (set), or with an error when the wait itself is cancelled.
  auto [ec] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  if (!is_set()) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> OneShotEvent::wait_for(std::chrono::steady_clock::duration limit) {
  if (is_set()) co_return true;
  // The receive and the timer race on a strand of their own: the winner
  // cancels the other, and both completions touch one state.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = [this, limit]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto receive = channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto either = std::move(receive) || std::move(expire);
    (void)co_await std::move(either);
  };
  auto racing = asio::co_spawn(strand, std::move(race), asio::use_awaitable);
  co_await std::move(racing);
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
  if (!state_ || state_->done.is_set()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->abort_requested = true;
  }
  // The cancellation signal belongs to the task's strand.
  asio::post(state_->strand, [state = state_] { state->cancel.emit(asio::cancellation_type::terminal); });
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

TaskHandle spawn_task(asio::any_io_executor executor, asio::awaitable<void> body) {
  auto state = std::make_shared<TaskHandle::State>(executor);
  auto finish = [state](std::exception_ptr error) mutable {
    TaskOutcome outcome;
    if (error) {
      bool aborted = false;
      {
        std::lock_guard lock(state->mutex);
        aborted = state->abort_requested;
      }
      try {
        std::rethrow_exception(error);
      } catch (const boost::system::system_error& e) {
        aborted = aborted && e.code() == asio::error::operation_aborted;
        if (!aborted) outcome.message = e.what();
      } catch (const std::exception& e) {
        aborted = false;
        outcome.message = e.what();
      } catch (...) {
        aborted = false;
      }
      outcome.end = aborted ? TaskOutcome::End::aborted : TaskOutcome::End::failed;
    }
    {
      std::lock_guard lock(state->mutex);
      state->outcome = std::move(outcome);
    }
    state->done.set();
    // This runs inside the task's last strand handler, which still uses the
    // cancellation signal and the strand; they may only go once it is over.
    auto strand = state->strand;
    asio::post(strand, [keep = std::move(state)] {});
  };
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(state->cancel.slot(), std::move(finish)));
  return TaskHandle(std::move(state));
}

} // namespace velk_lib::vpn::in_process

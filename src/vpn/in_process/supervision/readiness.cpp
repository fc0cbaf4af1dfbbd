/*
 * Carries one outcome from a sender to a receiver through a state both ends share. The sender
 * stores the value under the mutex and then sets the event; the receiver waits for the event and
 * only then looks at the value. An event set with no value reads as closed.
 */
#include "vpn/in_process/supervision/readiness.hpp"

namespace velk_lib::vpn::in_process::supervisor {

ReadySender& ReadySender::operator=(ReadySender&& other) noexcept {
  if (this != &other) {
    // The state held before is released first, so a receiver waiting on it wakes as closed instead
    // of running into its deadline.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ReadySender::send(ReadyOutcome outcome) {
  // Taking the state out makes a second send, or the release in the destructor, do nothing.
  auto state = std::exchange(state_, nullptr);
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    state->value = std::move(outcome);
  }
  state->event.set();
}

void ReadySender::release() {
  if (auto state = std::exchange(state_, nullptr)) state->event.set();
}

asio::awaitable<ReadyWait> ReadyReceiver::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (!state_) co_return ReadyWait{};
  const auto now = std::chrono::steady_clock::now();
  // A deadline already past gives a zero wait, never a negative one.
  const auto limit = deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
  const bool set = co_await state_->event.wait_for(limit);
  ReadyWait result;
  if (!set) {
    result.kind = ReadyWait::Kind::timed_out;
    co_return result;
  }
  std::lock_guard lock(state_->mutex);
  if (!state_->value) {
    result.kind = ReadyWait::Kind::closed;
  } else if (*state_->value) {
    result.kind = ReadyWait::Kind::ready;
    result.device = (*state_->value)->device;
  } else {
    result.kind = ReadyWait::Kind::failed;
    result.error = state_->value->error();
  }
  co_return result;
}

std::pair<ReadySender, ReadyReceiver> make_ready_channel(const asio::any_io_executor& executor) {
  auto state = std::make_shared<detail::ReadyState>(executor);
  return {ReadySender(state), ReadyReceiver(state)};
}

} // namespace velk_lib::vpn::in_process::supervisor

// Timer transitions. Names of the events follow what happened on the wire;
// poll() checks the deadlines in a fixed order and reports the first due.
#include "wireguard/timers.hpp"

namespace velk_wireguard {

void Timers::on_initiation_sent(Instant now, bool retry, std::chrono::nanoseconds jitter) {
  if (!retry) attempts_ = 0;
  retransmit_ = now + REKEY_TIMEOUT + jitter;
}

void Timers::on_handshake_complete() {
  retransmit_.reset();
  attempts_ = 0;
}

void Timers::on_session_derived(Instant now) { zero_keys_ = now + 3 * REJECT_AFTER_TIME; }

void Timers::on_authenticated_packet_sent(Instant now) {
  keepalive_.reset();
  another_keepalive_ = false;
  // The keepalive just sent answered only part of what arrived meanwhile.
  if (rearm_keepalive_) keepalive_ = now + KEEPALIVE_TIMEOUT;
  rearm_keepalive_ = false;
  if (persistent_interval_ && persistent_interval_->count() > 0) persistent_ = now + *persistent_interval_;
}

void Timers::on_authenticated_packet_received(Instant now) {
  new_handshake_.reset();
  if (persistent_interval_ && persistent_interval_->count() > 0) persistent_ = now + *persistent_interval_;
}

void Timers::on_data_sent(Instant now, std::chrono::nanoseconds jitter) {
  if (!new_handshake_) new_handshake_ = now + KEEPALIVE_TIMEOUT + REKEY_TIMEOUT + jitter;
}

void Timers::on_data_received(Instant now) {
  if (!keepalive_)
    keepalive_ = now + KEEPALIVE_TIMEOUT;
  else
    another_keepalive_ = true;
}

void Timers::on_keys_zeroed() {
  retransmit_.reset();
  new_handshake_.reset();
  keepalive_.reset();
  zero_keys_.reset();
  another_keepalive_ = false;
  rearm_keepalive_ = false;
  attempts_ = 0;
}

TimerAction Timers::poll(Instant now) {
  auto due = [now](const std::optional<Instant>& deadline) { return deadline && *deadline <= now; };

  if (due(zero_keys_)) {
    on_keys_zeroed();
    return TimerAction::zero_keys;
  }
  if (due(retransmit_)) {
    retransmit_.reset();
    if (attempts_ >= MAX_TIMER_HANDSHAKES) {
      // Given up: nothing retries until new data wants a session; the keys
      // go when their zero timer runs out.
      keepalive_.reset();
      new_handshake_.reset();
      attempts_ = 0;
      if (!zero_keys_) zero_keys_ = now + 3 * REJECT_AFTER_TIME;
      return TimerAction::give_up;
    }
    ++attempts_;
    return TimerAction::retransmit_initiation;
  }
  if (due(new_handshake_)) {
    new_handshake_.reset();
    return TimerAction::start_handshake;
  }
  if (due(keepalive_)) {
    keepalive_.reset();
    rearm_keepalive_ = another_keepalive_;
    another_keepalive_ = false;
    return TimerAction::send_keepalive;
  }
  if (due(persistent_)) {
    persistent_ = now + *persistent_interval_;
    return TimerAction::send_keepalive;
  }
  return TimerAction::none;
}

} // namespace velk_wireguard

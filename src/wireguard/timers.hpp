// The timer state machine of one peer (WireGuard paper, section 6). It is fed
// events with the time they happened and answers, when polled, which one
// action is due. Each timer is a deadline that an event sets or cancels:
//
//   retransmit    initiation sent, no response: resend after REKEY_TIMEOUT
//                 (+ jitter); give the attempt up after MAX_TIMER_HANDSHAKES
//   new_handshake data sent, nothing received for KEEPALIVE_TIMEOUT +
//                 REKEY_TIMEOUT: start a new handshake
//   keepalive     data received, nothing sent for KEEPALIVE_TIMEOUT: send an
//                 empty packet so the peer knows we are alive
//   persistent    nothing sent or received for the configured interval
//   zero_keys     no new session for 3 * REJECT_AFTER_TIME: drop every key
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "wireguard/constants.hpp"
#include "wireguard/environment.hpp"

namespace velk_wireguard {

enum class TimerAction {
  none,
  retransmit_initiation, // resend the handshake initiation (a retry of the same attempt)
  start_handshake,       // begin a new handshake attempt
  send_keepalive,
  give_up, // the attempt failed for REKEY_ATTEMPT_TIME: drop queued packets
  zero_keys,
};

class Timers {
public:
  explicit Timers(std::optional<std::chrono::seconds> persistent_keepalive = std::nullopt)
      : persistent_interval_(persistent_keepalive) {}

  // jitter: a random delay in [0, REKEY_TIMEOUT_JITTER_MAX).
  void on_initiation_sent(Instant now, bool retry, std::chrono::nanoseconds jitter);
  void on_handshake_complete();
  void on_session_derived(Instant now);
  void on_authenticated_packet_sent(Instant now);
  void on_authenticated_packet_received(Instant now);
  void on_data_sent(Instant now, std::chrono::nanoseconds jitter);
  void on_data_received(Instant now);
  void on_keys_zeroed();

  // The one action due now, with its timer updated as if it was carried out.
  TimerAction poll(Instant now);

  int handshake_attempts() const { return attempts_; }
  bool retransmit_pending() const { return retransmit_.has_value(); }
  bool new_handshake_pending() const { return new_handshake_.has_value(); }
  bool keepalive_pending() const { return keepalive_.has_value(); }

private:
  std::optional<std::chrono::seconds> persistent_interval_;
  std::optional<Instant> retransmit_;
  std::optional<Instant> new_handshake_;
  std::optional<Instant> keepalive_;
  std::optional<Instant> persistent_;
  std::optional<Instant> zero_keys_;
  bool another_keepalive_ = false; // data arrived while a keepalive was pending
  bool rearm_keepalive_ = false;   // set the keepalive again once the due one is sent
  int attempts_ = 0;
};

} // namespace velk_wireguard

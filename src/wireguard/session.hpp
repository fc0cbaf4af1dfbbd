// One WireGuard session with one peer: the operations a tunnel drives.
//
//   Session s(config);                       // keys, keep-alive, index
//   s.format_handshake_initiation(out)       // start a handshake
//   s.update_timers(out)                     // every 250 ms or so
//   s.encapsulate(ip_packet, out)            // packet from the tunnel device
//   s.decapsulate(datagram, out)             // datagram from the peer; then
//   s.decapsulate({}, out) while it yields packets to send (queued output)
//
// Every call writes at most one packet into the caller's buffer and says what
// to do with it. For many transport packets at once, the deferred calls do
// the session's ordered part and leave the AEAD work to a batch that may run
// on several cores (aead_batch.hpp):
//
//   s.encapsulate_deferred(packet, out, batch)   // sealed once batch.run()
//   s.decapsulate_deferred(datagram, batch)      // transport data only
//   s.complete_deferred(batch, job)              // after batch.run(), in job order
// A buffer of MTU + TRANSPORT_OVERHEAD (and at least
// HANDSHAKE_INITIATION_LEN) bytes is always enough. Nothing is allocated per
// packet; the session is not thread-safe (callers lock around calls).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "wireguard/aead_batch.hpp"
#include "wireguard/constants.hpp"
#include "wireguard/cookie.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/environment.hpp"
#include "wireguard/errors.hpp"
#include "wireguard/noise.hpp"
#include "wireguard/timers.hpp"

namespace velk_wireguard {

struct SessionConfig {
  Key private_key;
  PublicKey peer_public_key{};
  std::optional<Key> preshared_key;
  std::optional<std::uint16_t> persistent_keepalive; // seconds; 0 or none: off
  std::uint32_t index = 0; // the session's own index; handshakes use index << 8 | a rolling byte
  // The tunnel device's MTU: a packet is padded to a multiple of 16 but
  // never beyond it, so a full packet leaves as MTU + 32 bytes. 0: no limit
  // but the buffer.
  std::size_t mtu = 0;
};

enum class Action { done, error, write_to_network, write_to_tunnel_v4, write_to_tunnel_v6 };

struct Result {
  Action action = Action::done;
  Error error = Error::InvalidPacket; // when action is error
  std::span<std::uint8_t> packet;     // the part of the caller's buffer that holds the output

  static Result done() { return {}; }
  static Result failed(Error e) { return {Action::error, e, {}}; }
  static Result send(std::span<std::uint8_t> p) {
    return {Action::write_to_network, Error::InvalidPacket, p};
  }
};

// Counts for tests and diagnostics.
struct SessionStats {
  std::uint64_t handshakes_completed = 0;
  std::uint64_t initiations_sent = 0;
  std::uint64_t packets_dropped_from_queue = 0;
};

class Session {
public:
  explicit Session(const SessionConfig& config, Environment env = Environment::system());

  Result format_handshake_initiation(std::span<std::uint8_t> out, bool force_resend = false);
  Result update_timers(std::span<std::uint8_t> out);
  Result encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);
  Result decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out);

  // As encapsulate, but a transport packet it returns is sealed only when
  // batch.run() has run (the batch takes the work unless it is full; then
  // the packet is sealed at once).
  Result encapsulate_deferred(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                              AeadBatch& batch);
  // Whether a datagram is transport data (the only kind the deferred calls
  // take; the others go through decapsulate, in their place in the order).
  static bool is_transport_data(std::span<const std::uint8_t> datagram);
  // The checks of decapsulate before the AEAD: done when the datagram joined
  // the batch (to be opened in place), else decapsulate's error.
  Result decapsulate_deferred(std::span<std::uint8_t> datagram, AeadBatch& batch);
  // The rest of decapsulate for job j of a batch that has run; the packet
  // for the device lies inside the job's datagram.
  Result complete_deferred(const AeadBatch& batch, std::size_t job);

  // Time since the last completed handshake; none before the first.
  std::optional<std::chrono::nanoseconds> time_since_last_handshake() const;

  const SessionStats& stats() const { return stats_; }
  std::size_t queued_packets() const { return queue_count_; }
  bool has_current_keypair() const { return current_.has_value(); }
  const Timers& timers() const { return timers_; }
  const PublicKey& public_key() const { return handshake_.own_public(); }

private:
  struct QueuedPacket {
    std::vector<std::uint8_t> bytes; // capacity kept and reused
  };

  Result send_initiation(std::span<std::uint8_t> out, bool retry, bool force);
  Result seal(Keypair& keys, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out, Instant now,
              AeadBatch* batch = nullptr);
  Result flush_one(std::span<std::uint8_t> out, Instant now);
  Result on_initiation(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out, Instant now);
  Result on_response(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out, Instant now);
  Result on_cookie(std::span<const std::uint8_t> msg, Instant now);
  Result on_transport(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out, Instant now);
  // on_transport before and after the AEAD.
  Result check_transport(std::span<const std::uint8_t> msg, Instant now, Keypair*& keys);
  Result accept_transport(Keypair* keys, std::uint64_t counter, std::span<std::uint8_t> plain, Instant now);

  bool usable_for_sending(const std::optional<Keypair>& keys, Instant now) const;
  Keypair* keypair_for_index(std::uint32_t index);
  void install_keypair(Keypair keys);
  void zero_keys();
  void enqueue(std::span<const std::uint8_t> packet);
  std::uint32_t next_index();
  Key fresh_ephemeral();
  std::chrono::nanoseconds jitter();

  Environment env_;
  Handshake handshake_;
  CookieState cookies_;       // towards the peer
  CookieChecker mac_checker_; // messages to us
  Timers timers_;

  std::optional<Keypair> current_;
  std::optional<Keypair> previous_;
  std::optional<Keypair> next_; // responder keys not yet confirmed by the peer

  std::uint32_t index_base_;
  std::size_t mtu_;
  std::uint8_t index_roll_ = 0;
  std::optional<Instant> last_initiation_sent_;
  std::optional<Instant> last_handshake_;
  bool rekey_wanted_ = false;

  std::array<QueuedPacket, MAX_QUEUED_PACKETS> queue_;
  std::size_t queue_head_ = 0;
  std::size_t queue_count_ = 0;

  SessionStats stats_;
};

} // namespace velk_wireguard

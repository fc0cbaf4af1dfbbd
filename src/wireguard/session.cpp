// The session: which key pair carries a packet, when a handshake starts,
// what happens to packets that wait for one, and how every event feeds the
// timers. Key pairs rotate as in the WireGuard paper: a handshake we start
// makes the new pair current at once; one the peer starts waits in `next`
// until the peer's first packet under it confirms it.
#include "wireguard/session.hpp"

#include <algorithm>
#include <cstring>

#include "wireguard/messages.hpp"

namespace velk_wireguard {

namespace {

// Turns tunnel packets into datagrams, and datagrams into tunnel packets or replies, written to
// buffers the caller provides. encapsulate seals under current_, or queues the packet and asks for
// a handshake; decapsulate dispatches on the message type; update_timers has to be called
// regularly, since retransmits, rekeys and part of the queue draining happen there. In the
// deferred path, decapsulate_deferred checks a packet and adds it to a batch, and
// complete_deferred delivers it once the batch has opened it. These paths share the three key
// slots, the queue and rekey_wanted_, with no locking here.
std::size_t round_up(std::size_t n, std::size_t multiple) { return (n + multiple - 1) / multiple * multiple; }

template <std::size_t N>
std::span<std::uint8_t, N> fixed(std::span<std::uint8_t> bytes) {
  // The length is not checked here; callers compare the size with N first.
  return std::span<std::uint8_t, N>(bytes.data(), N);
}
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(std::span<const std::uint8_t> bytes) {
  return std::span<const std::uint8_t, N>(bytes.data(), N);
}

} // namespace

// mac_checker_ takes the public key that handshake_ derives, so handshake_ has to be declared
// first in the class. A keepalive of 0 counts as none. The shift keeps the low 8 bits free for
// next_index: index 5 gives the base 0x500.
Session::Session(const SessionConfig& config, Environment env)
    : env_(std::move(env)),
      handshake_(config.private_key, config.peer_public_key, config.preshared_key),
      cookies_(config.peer_public_key),
      mac_checker_(handshake_.own_public()),
      timers_(config.persistent_keepalive && *config.persistent_keepalive > 0
                  ? std::optional<std::chrono::seconds>(*config.persistent_keepalive)
                  : std::nullopt),
      index_base_(config.index << 8),
      mtu_(config.mtu) {}

// Each handshake message we create takes a new index, so answers to an earlier attempt do not
// match the latest. Base 0x500 with the roll at 3 gives 0x503.
std::uint32_t Session::next_index() { return index_base_ | index_roll_++; }

Key Session::fresh_ephemeral() {
  Key key;
  env_.random_bytes(key.span());
  return key;
}

// The modulus is the maximum's tick count in 32 bits, so it must not be zero, and the maximum
// itself never comes out.
std::chrono::nanoseconds Session::jitter() {
  std::uint32_t r = 0;
  env_.random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
  return std::chrono::nanoseconds(r % static_cast<std::uint32_t>(REKEY_TIMEOUT_JITTER_MAX.count()));
}

// seal does not test these limits itself, so callers check here first unless the pair was derived
// a moment ago.
bool Session::usable_for_sending(const std::optional<Keypair>& keys, Instant now) const {
  return keys && now - keys->birth < REJECT_AFTER_TIME && keys->send_counter < REJECT_AFTER_MESSAGES;
}

// The pointer leads into a slot and goes stale once that slot is moved from or reset, as
// accept_transport does on confirmation.
Keypair* Session::keypair_for_index(std::uint32_t index) {
  for (auto* slot : {&current_, &previous_, &next_})
    if (*slot && (*slot)->local_index == index) return &**slot;
  return nullptr;
}

// With A current and B in next, installing our own C gives current C and previous B, and A is
// dropped; with next empty, A becomes previous. A pair the peer started goes into next and leaves
// current alone, so we keep sending under keys the peer is known to have.
void Session::install_keypair(Keypair keys) {
  if (keys.initiator) {
    if (next_) {
      previous_ = std::move(next_);
      // Moving from an optional leaves it engaged, so the reset is what empties the slot.
      next_.reset();
    } else {
      previous_ = std::move(current_);
    }
    current_ = std::move(keys);
  } else {
    next_ = std::move(keys);
    previous_.reset();
  }
}

// The queue is kept, so packets waiting in it can still go out after a later handshake.
void Session::zero_keys() {
  current_.reset();
  previous_.reset();
  next_.reset();
  handshake_.clear();
  rekey_wanted_ = false;
}

// A full ring gives up its oldest packet for the new one. With 4 slots, head 3 and count 2, the
// packet lands in slot (3 + 2) % 4 = 1.
void Session::enqueue(std::span<const std::uint8_t> packet) {
  if (queue_count_ == queue_.size()) {
    queue_head_ = (queue_head_ + 1) % queue_.size();
    --queue_count_;
    ++stats_.packets_dropped_from_queue;
  }
  auto& slot = queue_[(queue_head_ + queue_count_) % queue_.size()];
  slot.bytes.assign(packet.begin(), packet.end());
  ++queue_count_;
}

// retry marks a retransmission of the running attempt for the timers; either flag bypasses the
// REKEY_TIMEOUT spacing between initiations.
Result Session::send_initiation(std::span<std::uint8_t> out, bool retry, bool force) {
  const Instant now = env_.now();
  if (out.size() < HANDSHAKE_INITIATION_LEN) return Result::failed(Error::DestinationBufferTooSmall);
  // The request is spent even if the spacing check below sends nothing; seal raises it again while
  // the pair is still due for replacement.
  rekey_wanted_ = false;
  if (!retry && !force && last_initiation_sent_ && now - *last_initiation_sent_ < REKEY_TIMEOUT)
    return Result::done();
  auto message = fixed<HANDSHAKE_INITIATION_LEN>(out);
  auto made =
      handshake_.create_initiation(message, next_index(), fresh_ephemeral(), wire::tai64n(env_.wall_now()));
  if (!made) return Result::failed(made.error());
  // Stamping comes last because the MACs are computed over the finished message.
  cookies_.stamp(message, now);
  last_initiation_sent_ = now;
  ++stats_.initiations_sent;
  timers_.on_initiation_sent(now, retry, jitter());
  timers_.on_authenticated_packet_sent(now);
  return Result::send(out.first(HANDSHAKE_INITIATION_LEN));
}

Result Session::format_handshake_initiation(std::span<std::uint8_t> out, bool force_resend) {
  return send_initiation(out, false, force_resend);
}

// The caller must have made sure that keys may still send. out may be larger than needed; the
// Result covers just the bytes used.
Result Session::seal(Keypair& keys, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                     Instant now, AeadBatch* batch) {
  if (out.size() < TRANSPORT_MIN_LEN + packet.size()) return Result::failed(Error::DestinationBufferTooSmall);
  // Padding to a multiple of 16 hides exact lengths. It stops at the MTU (a
  // full packet must not grow past what the path carries) and shrinks to
  // what the buffer holds rather than fail.
  std::size_t limit = out.size() - TRANSPORT_MIN_LEN;
  // With an MTU of 1420, a 1417-byte packet would round up to 1424 but stops at 1420, 3 bytes of
  // padding. A packet above the MTU ignores the cap, or the padding length below would wrap
  // around.
  if (mtu_ != 0 && packet.size() <= mtu_) limit = std::min(limit, mtu_);
  const std::size_t padded = std::min(round_up(packet.size(), PADDING_MULTIPLE), limit);
  // Taken once and never given back, because a counter used twice under one key would repeat a
  // nonce.
  const std::uint64_t counter = keys.send_counter++;
  std::uint8_t* m = out.data();
  wire::put_type(m, MESSAGE_TRANSPORT_DATA);
  wire::store32(m + wire::DATA_RECEIVER, keys.remote_index);
  wire::store64(m + wire::DATA_COUNTER, counter);
  // memmove allows a packet that already lies in the payload area of out, but it must not share
  // the header bytes written above. The test keeps a null pointer of an empty span away from
  // memmove.
  if (!packet.empty()) std::memmove(m + wire::DATA_PAYLOAD, packet.data(), packet.size());
  std::memset(m + wire::DATA_PAYLOAD + packet.size(), 0, padded - packet.size());
  auto body = out.subspan(wire::DATA_PAYLOAD, padded + AEAD_TAG_LEN);
  // Without a batch, or when the batch declines the job, the body is sealed here at once.
  if (!batch || !batch->add_seal(keys.send_key, counter, body, padded))
    aead_seal(body, keys.send_key, counter, body.first(padded), {});

  timers_.on_authenticated_packet_sent(now);
  if (!packet.empty() && !timers_.new_handshake_pending()) timers_.on_data_sent(now, jitter());
  // Only the initiator rekeys by age, which keeps both sides from starting a handshake together;
  // the message count applies to either role. The flag is acted on in update_timers.
  if ((keys.initiator && now - keys.birth >= REKEY_AFTER_TIME) || counter >= REKEY_AFTER_MESSAGES)
    rekey_wanted_ = true;
  return Result::send(out.first(TRANSPORT_MIN_LEN + padded));
}

// Needs a non-empty queue and a current pair. The slot is released before sealing, so out has to
// be large enough for the packet.
Result Session::flush_one(std::span<std::uint8_t> out, Instant now) {
  auto& slot = queue_[queue_head_];
  queue_head_ = (queue_head_ + 1) % queue_.size();
  --queue_count_;
  return seal(*current_, slot.bytes, out, now);
}

Result Session::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
  const Instant now = env_.now();
  if (usable_for_sending(current_, now)) return seal(*current_, packet, out, now);
  // Tested before queueing, so a packet that could not be sealed into this buffer is refused, not
  // stored.
  if (out.size() < TRANSPORT_MIN_LEN + packet.size()) return Result::failed(Error::DestinationBufferTooSmall);
  enqueue(packet);
  // A done result here means the packet is queued and an initiation went out too recently for
  // another.
  return send_initiation(out, false, false);
}

// Differs from encapsulate only in handing the seal to the batch; an initiation is complete on
// return.
Result Session::encapsulate_deferred(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                                     AeadBatch& batch) {
  const Instant now = env_.now();
  if (usable_for_sending(current_, now)) return seal(*current_, packet, out, now, &batch);
  if (out.size() < TRANSPORT_MIN_LEN + packet.size()) return Result::failed(Error::DestinationBufferTooSmall);
  enqueue(packet);
  return send_initiation(out, false, false);
}

// Yields at most one datagram per call, so a caller drains the queue by calling again. A timer
// action returns first, and the rekey request and queue wait for a later call.
Result Session::update_timers(std::span<std::uint8_t> out) {
  const Instant now = env_.now();
  switch (timers_.poll(now)) {
    case TimerAction::zero_keys:
      zero_keys();
      return Result::done();
    case TimerAction::give_up:
      // The waiting packets are counted as dropped, but the key pairs stay in their slots.
      stats_.packets_dropped_from_queue += queue_count_;
      queue_count_ = 0;
      handshake_.clear();
      return Result::failed(Error::ConnectionExpired);
    case TimerAction::retransmit_initiation:
      return send_initiation(out, true, true);
    case TimerAction::start_handshake:
      return send_initiation(out, false, false);
    case TimerAction::send_keepalive:
      if (usable_for_sending(current_, now)) return seal(*current_, {}, out, now);
      // With no usable pair a handshake takes the keepalive's place; on_response then sends a
      // packet under the new keys anyway.
      return send_initiation(out, false, false);
    case TimerAction::none:
      break;
  }
  if (rekey_wanted_) {
    Result r = send_initiation(out, false, false);
    // done means the spacing check held the initiation back, so the call is still free to flush a
    // queued packet.
    if (r.action != Action::done) return r;
  }
  if (queue_count_ > 0 && usable_for_sending(current_, now)) return flush_one(out, now);
  return Result::done();
}

Result Session::decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) {
  const Instant now = env_.now();
  // An empty datagram asks for queued packets: after a send, the caller can repeat the call with
  // no input until it returns done.
  if (datagram.empty()) {
    if (queue_count_ > 0 && usable_for_sending(current_, now)) return flush_one(out, now);
    return Result::done();
  }
  if (datagram.size() < 4 || datagram[1] != 0 || datagram[2] != 0 || datagram[3] != 0)
    return Result::failed(Error::InvalidPacket);
  // Handshake messages must have their exact length and transport packets at least the minimum,
  // which the handlers rely on for their fixed offsets.
  switch (datagram[0]) {
    case MESSAGE_HANDSHAKE_INITIATION:
      if (datagram.size() == HANDSHAKE_INITIATION_LEN) return on_initiation(datagram, out, now);
      break;
    case MESSAGE_HANDSHAKE_RESPONSE:
      if (datagram.size() == HANDSHAKE_RESPONSE_LEN) return on_response(datagram, out, now);
      break;
    case MESSAGE_HANDSHAKE_COOKIE:
      if (datagram.size() == HANDSHAKE_COOKIE_LEN) return on_cookie(datagram, now);
      break;
    case MESSAGE_TRANSPORT_DATA:
      if (datagram.size() >= TRANSPORT_MIN_LEN) return on_transport(datagram, out, now);
      break;
  }
  return Result::failed(Error::InvalidPacket);
}

Result Session::on_initiation(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out, Instant now) {
  // This cheap check comes first so that messages without a valid mac1 cost no Diffie-Hellman
  // work.
  if (!mac_checker_.mac1_valid(msg)) return Result::failed(Error::InvalidMac);
  // Must precede consume_initiation, which records the timestamp: the same message offered again
  // with a larger buffer would then fail as a replay.
  if (out.size() < HANDSHAKE_RESPONSE_LEN) return Result::failed(Error::DestinationBufferTooSmall);
  if (auto consumed = handshake_.consume_initiation(fixed<HANDSHAKE_INITIATION_LEN>(msg), now); !consumed)
    return Result::failed(consumed.error());
  auto response = fixed<HANDSHAKE_RESPONSE_LEN>(out);
  auto keys = handshake_.create_response(response, next_index(), fresh_ephemeral(), now);
  if (!keys) return Result::failed(keys.error());
  cookies_.stamp(response, now);
  // The pair lands in next_. last_handshake_ and the completed count wait until the peer's first
  // packet confirms it.
  install_keypair(std::move(*keys));
  timers_.on_session_derived(now);
  timers_.on_authenticated_packet_received(now);
  timers_.on_authenticated_packet_sent(now);
  return Result::send(out.first(HANDSHAKE_RESPONSE_LEN));
}

Result Session::on_response(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out, Instant now) {
  if (!mac_checker_.mac1_valid(msg)) return Result::failed(Error::InvalidMac);
  // local_index holds the latest attempt's index, so a response to an initiation since replaced
  // ends here.
  if (handshake_.state() != Handshake::State::initiation_sent ||
      wire::load32(msg.data() + wire::RESP_RECEIVER) != handshake_.local_index())
    return Result::failed(Error::WrongIndex);
  auto keys = handshake_.consume_response(fixed<HANDSHAKE_RESPONSE_LEN>(msg), now);
  if (!keys) return Result::failed(keys.error());
  install_keypair(std::move(*keys));
  last_handshake_ = now;
  ++stats_.handshakes_completed;
  timers_.on_session_derived(now);
  timers_.on_handshake_complete();
  timers_.on_authenticated_packet_received(now);
  // Confirm the keys to the responder: with the first waiting packet, or an
  // empty keepalive when none waits.
  if (queue_count_ > 0) return flush_one(out, now);
  // install_keypair has just filled current_ with this new pair, so no usability check is needed.
  return seal(*current_, {}, out, now);
}

Result Session::on_cookie(std::span<const std::uint8_t> msg, Instant now) {
  if (handshake_.state() != Handshake::State::initiation_sent ||
      wire::load32(msg.data() + wire::COOKIE_RECEIVER) != handshake_.local_index())
    return Result::failed(Error::WrongIndex);
  if (!cookies_.consume_reply(msg, now)) return Result::failed(Error::InvalidAeadTag);
  // A cookie reply triggers no immediate resend; the timers decide when the next initiation goes
  // out.
  return Result::done();
}

bool Session::is_transport_data(std::span<const std::uint8_t> datagram) {
  return datagram.size() >= TRANSPORT_MIN_LEN && datagram[0] == MESSAGE_TRANSPORT_DATA && datagram[1] == 0 &&
         datagram[2] == 0 && datagram[3] == 0;
}

// Rejects on header fields before any decryption. The counter is not yet authenticated, so the
// replay window is left untouched; on WrongIndex, keys comes back null.
Result Session::check_transport(std::span<const std::uint8_t> msg, Instant now, Keypair*& keys) {
  keys = keypair_for_index(wire::load32(msg.data() + wire::DATA_RECEIVER));
  if (!keys) return Result::failed(Error::WrongIndex);
  if (now - keys->birth >= REJECT_AFTER_TIME) return Result::failed(Error::ConnectionExpired);
  if (wire::load64(msg.data() + wire::DATA_COUNTER) >= REJECT_AFTER_MESSAGES)
    return Result::failed(Error::InvalidCounter);
  return Result::done();
}

Result Session::on_transport(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out, Instant now) {
  Keypair* keys = nullptr;
  if (auto checked = check_transport(msg, now, keys); checked.action == Action::error) return checked;
  const std::uint64_t counter = wire::load64(msg.data() + wire::DATA_COUNTER);
  const auto sealed = msg.subspan(wire::DATA_PAYLOAD);
  // Cannot wrap, because decapsulate lets only messages of at least TRANSPORT_MIN_LEN through. A
  // 128-byte message has 112 sealed bytes and 96 of plaintext.
  const std::size_t plain_len = sealed.size() - AEAD_TAG_LEN;
  if (out.size() < plain_len) return Result::failed(Error::DestinationBufferTooSmall);
  if (!aead_open(out.first(plain_len), keys->receive_key, counter, sealed, {}))
    return Result::failed(Error::InvalidAeadTag);
  // The counter is marked only after the tag has opened; otherwise a forged packet could push the
  // window past genuine ones.
  return accept_transport(keys, counter, out.first(plain_len), now);
}

// done means only that the job was added, not that the packet is genuine.
// DestinationBufferTooSmall here says that the batch did not take it.
Result Session::decapsulate_deferred(std::span<std::uint8_t> datagram, AeadBatch& batch) {
  if (!is_transport_data(datagram)) return Result::failed(Error::InvalidPacket);
  Keypair* keys = nullptr;
  if (auto checked = check_transport(datagram, env_.now(), keys); checked.action == Action::error)
    return checked;
  if (!batch.add_open(keys->receive_key, wire::load64(datagram.data() + wire::DATA_COUNTER), datagram))
    return Result::failed(Error::DestinationBufferTooSmall);
  return Result::done();
}

// Call this after the batch has run. Two copies of one packet in a batch can both open; the replay
// check in accept_transport then refuses the second.
Result Session::complete_deferred(const AeadBatch& batch, std::size_t job) {
  const auto datagram = batch.datagram(job);
  if (!batch.opened(job)) return Result::failed(Error::InvalidAeadTag);
  // The key pair may have moved between the slots of current, previous and
  // next since the check, or gone; its index still names it.
  Keypair* keys = keypair_for_index(wire::load32(datagram.data() + wire::DATA_RECEIVER));
  if (!keys) return Result::failed(Error::WrongIndex);
  const std::size_t plain_len = datagram.size() - TRANSPORT_MIN_LEN;
  return accept_transport(keys, wire::load64(datagram.data() + wire::DATA_COUNTER),
                          datagram.subspan(wire::DATA_PAYLOAD, plain_len), env_.now());
}

// Shared end of the direct and deferred paths. The packet must have authenticated already, since
// this marks its counter, may rotate the keys and feeds the timers.
Result Session::accept_transport(Keypair* keys, std::uint64_t counter, std::span<std::uint8_t> plain,
                                 Instant now) {
  const std::size_t plain_len = plain.size();
  if (!keys->replay.accept(counter)) return Result::failed(Error::DuplicateCounter);

  if (next_ && keys == &*next_) {
    // The peer used the keys of the handshake it started: they are confirmed.
    previous_ = std::move(current_);
    // The old current pair has just moved to previous_, so late packets under it still open. next_
    // must then be reset, or a stale copy would be confirmed again.
    current_ = std::move(next_);
    next_.reset();
    keys = &*current_;
    last_handshake_ = now;
    ++stats_.handshakes_completed;
    timers_.on_handshake_complete();
  }
  timers_.on_authenticated_packet_received(now);
  if (plain_len == 0) return Result::done(); // keepalive

  timers_.on_data_received(now);
  // Replaces an ageing pair of ours while traffic still arrives, before it expires. With
  // WireGuard's usual 180, 10 and 5 seconds this starts at an age of 165.
  if (current_ && current_->initiator &&
      now - current_->birth >= REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT)
    rekey_wanted_ = true;

  const std::uint8_t* ip = plain.data();
  const std::uint8_t version = ip[0] >> 4;
  if (version == 4 && plain_len >= 20) {
    // The IP header's own length strips the padding: a total of 84 in a 96-byte plaintext delivers
    // 84 bytes. Less than the 20-byte minimum header, or more than was received, is refused.
    const std::size_t total = wire::load_be16(ip + 2);
    if (total >= 20 && total <= plain_len)
      return {Action::write_to_tunnel_v4, Error::InvalidPacket, plain.first(total)};
  } else if (version == 6 && plain_len >= 40) {
    // The IPv6 length field leaves out the 40-byte header, so a value of 60 means 100 bytes.
    const std::size_t total = 40 + std::size_t(wire::load_be16(ip + 4));
    if (total <= plain_len) return {Action::write_to_tunnel_v6, Error::InvalidPacket, plain.first(total)};
  }
  return Result::failed(Error::InvalidPacket);
}

// Empty until a first handshake completes. zero_keys does not reset the time, so it goes on
// counting after the keys are gone.
std::optional<std::chrono::nanoseconds> Session::time_since_last_handshake() const {
  if (!last_handshake_) return std::nullopt;
  return env_.now() - *last_handshake_;
}

} // namespace velk_wireguard

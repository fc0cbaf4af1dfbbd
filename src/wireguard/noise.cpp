// The handshake, message by message, in the order of the WireGuard paper
// (section 5.4.2 for the initiation, 5.4.3 for the response, 5.4.5 for the
// transport keys). Work that can fail is done on locals and committed only
// when the message checked out, so a forged message never disturbs a
// handshake in progress.
#include "wireguard/noise.hpp"

#include <algorithm>
#include <cstring>

namespace velk_wireguard {

namespace {

// Runs both handshake roles over a chaining key and a transcript hash. Message fields go into the
// hash and Diffie-Hellman results into the chain; each sealed field takes its key from the chain
// and the hash so far as associated data, so it opens only if both sides processed the same bytes.
// The create methods work on the members, the consume methods on copies that are moved in once the
// checks pass. State enforces the order: create_response needs a consumed initiation,
// consume_response a sent one. Both finish through derive_keypair and clear.
void mix(Key& hash, Bytes data) {
  Key next;
  velk_wireguard::hash(next.span(), {hash.span(), data});
  hash = next;
}

} // namespace

Handshake::Handshake(const Key& own_private, const PublicKey& peer_public,
                     const std::optional<Key>& preshared)
    : own_private_(own_private), own_public_(public_key_of(own_private)), peer_public_(peer_public) {
  if (preshared) preshared_ = *preshared;
  // A failure is only recorded here, so construction goes through and the handshake methods report
  // InvalidPublicKey later.
  static_static_ok_ = dh(static_static_, own_private_, peer_public_);
  hash(initial_chain_.span(), {as_bytes(CONSTRUCTION)});
  Key h;
  hash(h.span(), {initial_chain_.span(), as_bytes(IDENTIFIER)});
  // Both starting hashes take in the responder's static key, so our outgoing one equals the peer's
  // incoming one and the reverse.
  hash(initial_hash_out_.span(), {h.span(), peer_public_});
  hash(initial_hash_in_.span(), {h.span(), own_public_});
}

void Handshake::mix_hash(Bytes data) { mix(hash_, data); }

// Leaves latest_timestamp_ and last_initiation_consumed_ alone: the replay and flood checks in
// consume_initiation must outlast a single handshake.
void Handshake::clear() {
  state_ = State::idle;
  chain_.clear();
  hash_.clear();
  ephemeral_.clear();
  remote_ephemeral_.fill(0);
  local_index_ = remote_index_ = 0;
}

// Starting an attempt drops the one in progress, even if this call then fails, so a response to
// the earlier initiation can no longer complete.
std::expected<void, Error> Handshake::create_initiation(std::span<std::uint8_t, HANDSHAKE_INITIATION_LEN> out,
                                                        std::uint32_t local_index, Key ephemeral,
                                                        const wire::Tai64n& timestamp) {
  clear();
  if (!static_static_ok_) return std::unexpected(Error::InvalidPublicKey);
  chain_ = initial_chain_;
  hash_ = initial_hash_out_;
  ephemeral_ = std::move(ephemeral);
  local_index_ = local_index;

  std::uint8_t* m = out.data();
  wire::put_type(m, MESSAGE_HANDSHAKE_INITIATION);
  wire::store32(m + wire::INIT_SENDER, local_index);

  // e
  const PublicKey e_pub = public_key_of(ephemeral_);
  std::copy(e_pub.begin(), e_pub.end(), m + wire::INIT_EPHEMERAL);
  kdf(chain_.span(), e_pub, chain_.span());
  mix_hash(e_pub);

  // es
  Key shared, key;
  if (!dh(shared, ephemeral_, peer_public_)) {
    clear();
    return std::unexpected(Error::InvalidPublicKey);
  }
  kdf(chain_.span(), shared.span(), chain_.span(), key.span());

  // s
  MutableBytes sealed_static(m + wire::INIT_STATIC, KEY_LEN + AEAD_TAG_LEN);
  // Nonce 0 is fine for every sealed field because each kdf step before a seal produces a fresh
  // key.
  aead_seal(sealed_static, key, 0, own_public_, hash_.span());
  // Mixed in only after sealing: the receiver must open the field with the hash as it stood before
  // the ciphertext.
  mix_hash(sealed_static);

  // ss
  kdf(chain_.span(), static_static_.span(), chain_.span(), key.span());

  // {t}
  MutableBytes sealed_time(m + wire::INIT_TIMESTAMP, TAI64N_LEN + AEAD_TAG_LEN);
  aead_seal(sealed_time, key, 0, timestamp, hash_.span());
  mix_hash(sealed_time);

  // The MAC fields cover the finished message, so they stay zero until the session stamps them.
  std::memset(m + wire::INIT_MAC1, 0, 2 * MAC_LEN);
  state_ = State::initiation_sent;
  return {};
}

// Everything up to the flood check runs on locals, so each early return leaves the members, and an
// initiation of our own in flight, as they were.
std::expected<void, Error> Handshake::consume_initiation(
    std::span<const std::uint8_t, HANDSHAKE_INITIATION_LEN> in, Instant now) {
  const std::uint8_t* m = in.data();
  Key chain = initial_chain_;
  Key h = initial_hash_in_;

  // e
  PublicKey e_pub;
  std::copy(m + wire::INIT_EPHEMERAL, m + wire::INIT_EPHEMERAL + KEY_LEN, e_pub.begin());
  kdf(chain.span(), e_pub, chain.span());
  mix(h, e_pub);

  // es
  Key shared, key;
  if (!dh(shared, own_private_, e_pub)) return std::unexpected(Error::InvalidPublicKey);
  kdf(chain.span(), shared.span(), chain.span(), key.span());

  // s
  Bytes sealed_static(m + wire::INIT_STATIC, KEY_LEN + AEAD_TAG_LEN);
  PublicKey their_static;
  if (!aead_open(their_static, key, 0, sealed_static, h.span()))
    return std::unexpected(Error::InvalidAeadTag);
  mix(h, sealed_static);
  if (!equal_constant_time(their_static, peer_public_)) return std::unexpected(Error::WrongKey);

  // ss
  if (!static_static_ok_) return std::unexpected(Error::InvalidPublicKey);
  kdf(chain.span(), static_static_.span(), chain.span(), key.span());

  // {t}
  Bytes sealed_time(m + wire::INIT_TIMESTAMP, TAI64N_LEN + AEAD_TAG_LEN);
  wire::Tai64n timestamp;
  if (!aead_open(timestamp, key, 0, sealed_time, h.span())) return std::unexpected(Error::InvalidAeadTag);
  mix(h, sealed_time);

  // A replayed initiation carries a timestamp we have seen already.
  if (std::memcmp(timestamp.data(), latest_timestamp_.data(), TAI64N_LEN) <= 0)
    return std::unexpected(Error::InvalidTai64nTimestamp);
  // Checked after authentication, so only the real peer's messages count against the interval. The
  // timestamp of a refused initiation is not recorded.
  if (last_initiation_consumed_ && now - *last_initiation_consumed_ < INITIATION_MIN_INTERVAL)
    return std::unexpected(Error::HandshakeFlood);

  // Must come before the moves below, which it would otherwise wipe. It also abandons an
  // initiation we had sent ourselves.
  clear();
  latest_timestamp_ = timestamp;
  last_initiation_consumed_ = now;
  chain_ = std::move(chain);
  hash_ = std::move(h);
  remote_ephemeral_ = e_pub;
  remote_index_ = wire::load32(m + wire::INIT_SENDER);
  state_ = State::initiation_consumed;
  return {};
}

// Unlike the consume methods this spends the state: a failed Diffie-Hellman clears the handshake,
// and the peer has to send a new initiation.
std::expected<Keypair, Error> Handshake::create_response(std::span<std::uint8_t, HANDSHAKE_RESPONSE_LEN> out,
                                                         std::uint32_t local_index, Key ephemeral,
                                                         Instant now) {
  if (state_ != State::initiation_consumed) return std::unexpected(Error::UnexpectedPacket);
  ephemeral_ = std::move(ephemeral);
  local_index_ = local_index;

  std::uint8_t* m = out.data();
  wire::put_type(m, MESSAGE_HANDSHAKE_RESPONSE);
  wire::store32(m + wire::RESP_SENDER, local_index);
  wire::store32(m + wire::RESP_RECEIVER, remote_index_);

  // e
  const PublicKey e_pub = public_key_of(ephemeral_);
  std::copy(e_pub.begin(), e_pub.end(), m + wire::RESP_EPHEMERAL);
  kdf(chain_.span(), e_pub, chain_.span());
  mix_hash(e_pub);

  // ee
  Key shared;
  if (!dh(shared, ephemeral_, remote_ephemeral_)) {
    clear();
    return std::unexpected(Error::InvalidPublicKey);
  }
  kdf(chain_.span(), shared.span(), chain_.span());

  // se
  if (!dh(shared, ephemeral_, peer_public_)) {
    clear();
    return std::unexpected(Error::InvalidPublicKey);
  }
  kdf(chain_.span(), shared.span(), chain_.span());

  // psk
  Key tau, key;
  kdf(chain_.span(), preshared_.span(), chain_.span(), tau.span(), key.span());
  mix_hash(tau.span());

  // {}
  MutableBytes sealed_empty(m + wire::RESP_EMPTY, AEAD_TAG_LEN);
  // Sealing an empty plaintext yields just the 16-byte tag, which proves to the initiator that we
  // hold the same chain and hash.
  aead_seal(sealed_empty, key, 0, {}, hash_.span());
  mix_hash(sealed_empty);

  std::memset(m + wire::RESP_MAC1, 0, 2 * MAC_LEN);
  // Must precede clear, which wipes the chain and zeroes both indexes that go into the pair.
  Keypair keys = derive_keypair(false, now);
  clear();
  return keys;
}

// An error leaves chain_, hash_ and the state untouched, so a genuine response arriving later can
// still complete the attempt.
std::expected<Keypair, Error> Handshake::consume_response(
    std::span<const std::uint8_t, HANDSHAKE_RESPONSE_LEN> in, Instant now) {
  if (state_ != State::initiation_sent) return std::unexpected(Error::UnexpectedPacket);
  const std::uint8_t* m = in.data();
  Key chain = chain_;
  Key h = hash_;

  // e
  PublicKey e_pub;
  std::copy(m + wire::RESP_EPHEMERAL, m + wire::RESP_EPHEMERAL + KEY_LEN, e_pub.begin());
  kdf(chain.span(), e_pub, chain.span());
  mix(h, e_pub);

  // ee
  Key shared;
  if (!dh(shared, ephemeral_, e_pub)) return std::unexpected(Error::InvalidPublicKey);
  kdf(chain.span(), shared.span(), chain.span());

  // se
  if (!dh(shared, own_private_, e_pub)) return std::unexpected(Error::InvalidPublicKey);
  kdf(chain.span(), shared.span(), chain.span());

  // psk
  Key tau, key;
  kdf(chain.span(), preshared_.span(), chain.span(), tau.span(), key.span());
  mix(h, tau.span());

  // {}
  Bytes sealed_empty(m + wire::RESP_EMPTY, AEAD_TAG_LEN);
  // An array cannot have length zero, so one unused byte provides a valid pointer for the empty
  // output.
  std::uint8_t nothing[1];
  if (!aead_open(MutableBytes(nothing, 0), key, 0, sealed_empty, h.span()))
    return std::unexpected(Error::InvalidAeadTag);
  mix(h, sealed_empty);

  // Committed only now that the tag has opened; derive_keypair reads the chain and the indexes
  // from the members.
  chain_ = std::move(chain);
  hash_ = std::move(h);
  remote_index_ = wire::load32(m + wire::RESP_SENDER);
  Keypair keys = derive_keypair(true, now);
  clear();
  return keys;
}

// Both sides derive the same two keys in the same order and assign them crosswise, so the
// initiator's send key is the responder's receive key.
Keypair Handshake::derive_keypair(bool initiator, Instant now) {
  Keypair keys;
  Key first, second;
  kdf(chain_.span(), {}, first.span(), second.span());
  keys.send_key = initiator ? first : second;
  keys.receive_key = initiator ? second : first;
  keys.local_index = local_index_;
  keys.remote_index = remote_index_;
  keys.initiator = initiator;
  keys.birth = now;
  return keys;
}

} // namespace velk_wireguard

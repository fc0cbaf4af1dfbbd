// The Noise_IKpsk2 handshake of WireGuard for one peer, both roles:
//
//   initiator: create_initiation  ->  ...  consume_response  -> key pair
//   responder: consume_initiation -> create_response          -> key pair
//
// Each step is labelled with its Noise tokens (e, es, s, ss, ee, se, psk).
// mac1/mac2 are not handled here (see cookie.hpp). Ephemeral keys, chaining
// keys and hashes are wiped as soon as the handshake ends or fails.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "wireguard/constants.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/environment.hpp"
#include "wireguard/errors.hpp"
#include "wireguard/messages.hpp"
#include "wireguard/replay.hpp"

namespace velk_wireguard {

// Transport keys of one completed handshake.
struct Keypair {
  Key send_key;
  Key receive_key;
  std::uint32_t local_index = 0;  // the receiver index the peer puts on packets to us
  std::uint32_t remote_index = 0; // the receiver index we put on packets to the peer
  bool initiator = false;         // whether we started the handshake that made it
  Instant birth{};
  std::uint64_t send_counter = 0;
  ReplayWindow replay;
};

class Handshake {
public:
  enum class State { idle, initiation_sent, initiation_consumed };

  Handshake(const Key& own_private, const PublicKey& peer_public, const std::optional<Key>& preshared);

  State state() const { return state_; }
  std::uint32_t local_index() const { return local_index_; }
  const PublicKey& own_public() const { return own_public_; }
  const PublicKey& peer_public() const { return peer_public_; }

  // Fills an initiation message up to (not including) mac1. ephemeral is the
  // fresh private key of this attempt.
  [[nodiscard]] std::expected<void, Error> create_initiation(
      std::span<std::uint8_t, HANDSHAKE_INITIATION_LEN> out, std::uint32_t local_index, Key ephemeral,
      const wire::Tai64n& timestamp);

  // Checks and takes in the peer's initiation (mac1 already checked).
  [[nodiscard]] std::expected<void, Error> consume_initiation(
      std::span<const std::uint8_t, HANDSHAKE_INITIATION_LEN> in, Instant now);

  // After consume_initiation: fills the response up to mac1 and returns the
  // responder's key pair.
  [[nodiscard]] std::expected<Keypair, Error> create_response(
      std::span<std::uint8_t, HANDSHAKE_RESPONSE_LEN> out, std::uint32_t local_index, Key ephemeral,
      Instant now);

  // After create_initiation: checks the peer's response (mac1 already
  // checked, receiver index matched) and returns the initiator's key pair.
  [[nodiscard]] std::expected<Keypair, Error> consume_response(
      std::span<const std::uint8_t, HANDSHAKE_RESPONSE_LEN> in, Instant now);

  // Forgets the handshake in progress (keys wiped).
  void clear();

private:
  Keypair derive_keypair(bool initiator, Instant now);
  void mix_hash(Bytes data);

  Key own_private_;
  PublicKey own_public_{};
  PublicKey peer_public_{};
  Key preshared_;     // zeros when none
  Key static_static_; // DH(own static, peer static), fixed for the peer
  bool static_static_ok_ = false;
  Key initial_chain_;    // HASH(CONSTRUCTION)
  Key initial_hash_out_; // hash after mixing the peer's static key (we initiate)
  Key initial_hash_in_;  // hash after mixing our static key (peer initiates)

  State state_ = State::idle;
  Key chain_;
  Key hash_;
  Key ephemeral_;
  PublicKey remote_ephemeral_{};
  std::uint32_t local_index_ = 0;
  std::uint32_t remote_index_ = 0;
  wire::Tai64n latest_timestamp_{}; // greatest initiation timestamp accepted
  std::optional<Instant> last_initiation_consumed_;
};

} // namespace velk_wireguard

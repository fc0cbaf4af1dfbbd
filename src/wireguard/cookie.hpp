// mac1, mac2 and cookie replies: the denial-of-service guard of handshake
// messages (WireGuard paper, section 5.4.4 and 5.4.7).
//
// CookieState is what we keep towards the peer: it stamps mac1 (keyed by the
// peer's public key) on every handshake message we send, and mac2 while we
// hold a fresh cookie that the peer sent in a cookie reply.
// CookieChecker is the receiving side: it checks mac1 on messages sent to us
// and, for a responder under load, checks mac2 and builds cookie replies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "wireguard/constants.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/environment.hpp"

namespace velk_wireguard {

using Cookie = Secret<MAC_LEN>;

class CookieState {
public:
  explicit CookieState(const PublicKey& peer_public);

  // Writes mac1 and mac2 over the last 32 bytes of a handshake message.
  void stamp(MutableBytes message, Instant now);

  // Takes in a cookie reply (its receiver index already matched); fails when
  // it does not open with the mac1 we sent last, or when a reply to that
  // message was taken already.
  [[nodiscard]] bool consume_reply(Bytes reply, Instant now);

  bool has_fresh_cookie(Instant now) const;
  void clear();

private:
  Key mac1_key_;
  Key cookie_key_;
  Mac last_mac1_{};
  bool sent_mac1_ = false;
  std::optional<Cookie> cookie_;
  Instant cookie_birth_{};
};

class CookieChecker {
public:
  explicit CookieChecker(const PublicKey& own_public);

  bool mac1_valid(Bytes message) const;

  // mac2 of the message is the cookie of this source (address and port bytes).
  bool mac2_valid(Bytes message, Bytes source, Instant now, Environment& env);

  // Builds a cookie reply to the handshake message for that source.
  void make_reply(std::span<std::uint8_t, HANDSHAKE_COOKIE_LEN> out, Bytes message, Bytes source, Instant now,
                  Environment& env);

private:
  void cookie_for(Cookie& out, Bytes source, Instant now, Environment& env);

  Key mac1_key_;
  Key cookie_key_;
  Key secret_;
  std::optional<Instant> secret_birth_;
};

} // namespace velk_wireguard

// mac1 = MAC(HASH(LABEL_MAC1 || receiver's public key), message up to mac1)
// mac2 = MAC(cookie, message up to mac2)
// cookie = MAC(responder's secret of the last two minutes, source address and port)
// A cookie reply seals the cookie with XChaCha20-Poly1305 under
// HASH(LABEL_COOKIE || responder's public key), with the mac1 it answers as
// additional data.
#include "wireguard/cookie.hpp"

#include <algorithm>

#include "wireguard/messages.hpp"

namespace velk_wireguard {

namespace {

void derive(Key& out, std::string_view label, const PublicKey& key) {
  hash(out.span(), {as_bytes(label), key});
}

std::span<std::uint8_t, MAC_LEN> mac_slot(MutableBytes message, std::size_t from_end) {
  return std::span<std::uint8_t, MAC_LEN>(message.data() + message.size() - from_end, MAC_LEN);
}

} // namespace

CookieState::CookieState(const PublicKey& peer_public) {
  derive(mac1_key_, LABEL_MAC1, peer_public);
  derive(cookie_key_, LABEL_COOKIE, peer_public);
}

void CookieState::stamp(MutableBytes message, Instant now) {
  const std::size_t mac1_at = message.size() - 2 * MAC_LEN;
  auto mac1_out = mac_slot(message, 2 * MAC_LEN);
  mac(mac1_out, mac1_key_.span(), message.first(mac1_at));
  std::copy(mac1_out.begin(), mac1_out.end(), last_mac1_.begin());
  sent_mac1_ = true;
  auto mac2_out = mac_slot(message, MAC_LEN);
  if (has_fresh_cookie(now))
    mac(mac2_out, cookie_->span(), message.first(mac1_at + MAC_LEN));
  else
    std::fill(mac2_out.begin(), mac2_out.end(), 0);
}

bool CookieState::consume_reply(Bytes reply, Instant now) {
  if (reply.size() != HANDSHAKE_COOKIE_LEN || !sent_mac1_) return false;
  std::span<const std::uint8_t, XNONCE_LEN> nonce(reply.data() + wire::COOKIE_NONCE, XNONCE_LEN);
  Cookie cookie;
  if (!xaead_open(cookie.span(), cookie_key_.span(), nonce, reply.subspan(wire::COOKIE_SEALED), last_mac1_))
    return false;
  cookie_ = std::move(cookie);
  cookie_birth_ = now;
  // One reply per handshake message: a copy replayed later (or a second
  // reply) must not replace the cookie.
  sent_mac1_ = false;
  return true;
}

bool CookieState::has_fresh_cookie(Instant now) const {
  return cookie_ && now - cookie_birth_ < COOKIE_USABLE_TIME;
}

void CookieState::clear() {
  cookie_.reset();
  sent_mac1_ = false;
  wipe(last_mac1_);
}

CookieChecker::CookieChecker(const PublicKey& own_public) {
  derive(mac1_key_, LABEL_MAC1, own_public);
  derive(cookie_key_, LABEL_COOKIE, own_public);
}

bool CookieChecker::mac1_valid(Bytes message) const {
  if (message.size() < 2 * MAC_LEN) return false;
  const std::size_t mac1_at = message.size() - 2 * MAC_LEN;
  Mac expected;
  mac(expected, mac1_key_.span(), message.first(mac1_at));
  return equal_constant_time(expected, message.subspan(mac1_at, MAC_LEN));
}

void CookieChecker::cookie_for(Cookie& out, Bytes source, Instant now, Environment& env) {
  if (!secret_birth_ || now - *secret_birth_ >= COOKIE_REFRESH_TIME) {
    env.random_bytes(secret_.span());
    secret_birth_ = now;
  }
  mac(out.span(), secret_.span(), source);
}

bool CookieChecker::mac2_valid(Bytes message, Bytes source, Instant now, Environment& env) {
  if (message.size() < 2 * MAC_LEN) return false;
  Cookie cookie;
  cookie_for(cookie, source, now, env);
  Mac expected;
  mac(expected, cookie.span(), message.first(message.size() - MAC_LEN));
  return equal_constant_time(expected, message.last(MAC_LEN));
}

void CookieChecker::make_reply(std::span<std::uint8_t, HANDSHAKE_COOKIE_LEN> out, Bytes message, Bytes source,
                               Instant now, Environment& env) {
  Cookie cookie;
  cookie_for(cookie, source, now, env);
  wire::put_type(out.data(), MESSAGE_HANDSHAKE_COOKIE);
  // The reply goes to the sender index of the message (same place in both handshake messages).
  std::copy_n(message.data() + 4, 4, out.data() + wire::COOKIE_RECEIVER);
  std::span<std::uint8_t, XNONCE_LEN> nonce(out.data() + wire::COOKIE_NONCE, XNONCE_LEN);
  env.random_bytes(nonce);
  const Bytes mac1 = message.subspan(message.size() - 2 * MAC_LEN, MAC_LEN);
  xaead_seal(out.subspan(wire::COOKIE_SEALED), cookie_key_.span(), nonce, cookie.span(), mac1);
}

} // namespace velk_wireguard

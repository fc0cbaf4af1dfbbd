// Protocol constants of WireGuard, named as in the WireGuard paper
// (section 5.4 for the Noise names and labels, section 6 for the timers).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velk_wireguard {

using namespace std::chrono_literals;

// Noise protocol name and the WireGuard identifier mixed into the first hash.
inline constexpr std::string_view CONSTRUCTION = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view IDENTIFIER = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view LABEL_MAC1 = "mac1----";
inline constexpr std::string_view LABEL_COOKIE = "cookie--";

// Message types (first byte; the next three bytes are zero).
inline constexpr std::uint8_t MESSAGE_HANDSHAKE_INITIATION = 1;
inline constexpr std::uint8_t MESSAGE_HANDSHAKE_RESPONSE = 2;
inline constexpr std::uint8_t MESSAGE_HANDSHAKE_COOKIE = 3;
inline constexpr std::uint8_t MESSAGE_TRANSPORT_DATA = 4;

// Sizes.
inline constexpr std::size_t KEY_LEN = 32;      // X25519 keys, hashes, chaining keys
inline constexpr std::size_t AEAD_TAG_LEN = 16; // Poly1305 tag
inline constexpr std::size_t MAC_LEN = 16;      // mac1, mac2, cookie
inline constexpr std::size_t TAI64N_LEN = 12;
inline constexpr std::size_t XNONCE_LEN = 24; // XChaCha20 nonce of cookie replies
inline constexpr std::size_t HANDSHAKE_INITIATION_LEN = 148;
inline constexpr std::size_t HANDSHAKE_RESPONSE_LEN = 92;
inline constexpr std::size_t HANDSHAKE_COOKIE_LEN = 64;
inline constexpr std::size_t TRANSPORT_HEADER_LEN = 16; // type, receiver, counter
inline constexpr std::size_t TRANSPORT_MIN_LEN = TRANSPORT_HEADER_LEN + AEAD_TAG_LEN; // a keepalive
inline constexpr std::size_t PADDING_MULTIPLE = 16;
// Largest overhead encapsulation adds to a packet: header, tag, padding.
inline constexpr std::size_t TRANSPORT_OVERHEAD = TRANSPORT_HEADER_LEN + AEAD_TAG_LEN + PADDING_MULTIPLE - 1;

// Message limits.
inline constexpr std::uint64_t REKEY_AFTER_MESSAGES = 1ull << 60;
inline constexpr std::uint64_t REJECT_AFTER_MESSAGES = ~0ull - (1ull << 13); // 2^64 - 2^13 - 1

// Timers.
inline constexpr std::chrono::nanoseconds REKEY_AFTER_TIME = 120s;
inline constexpr std::chrono::nanoseconds REJECT_AFTER_TIME = 180s;
inline constexpr std::chrono::nanoseconds REKEY_ATTEMPT_TIME = 90s;
inline constexpr std::chrono::nanoseconds REKEY_TIMEOUT = 5s;
inline constexpr std::chrono::nanoseconds KEEPALIVE_TIMEOUT = 10s;
inline constexpr std::chrono::nanoseconds COOKIE_REFRESH_TIME = 120s;
// Retries of one handshake attempt before it is given up (REKEY_ATTEMPT_TIME / REKEY_TIMEOUT).
inline constexpr int MAX_TIMER_HANDSHAKES = static_cast<int>(REKEY_ATTEMPT_TIME / REKEY_TIMEOUT);
// Random extra delay of each handshake retry, so peers do not retry in lockstep.
inline constexpr std::chrono::nanoseconds REKEY_TIMEOUT_JITTER_MAX = 333ms;
// A cookie is used for mac2 only while it is younger than this (the peer
// rotates its secret every COOKIE_REFRESH_TIME; allow for latency).
inline constexpr std::chrono::nanoseconds COOKIE_USABLE_TIME = COOKIE_REFRESH_TIME - 5s;
// Handshake initiations accepted from the peer at most this often.
inline constexpr std::chrono::nanoseconds INITIATION_MIN_INTERVAL = 20ms; // 50 per second
// The timestamp of an initiation is rounded down to this, so it leaks less
// about the sender's clock.
inline constexpr std::chrono::nanoseconds TAI64N_GRANULARITY = std::chrono::nanoseconds(1s) / 64;

// Replay window: bits of counter history kept (a multiple of 64); the usable
// window is one word less so a full word is always cleared ahead.
inline constexpr std::size_t COUNTER_BITS_TOTAL = 8192;
inline constexpr std::uint64_t COUNTER_WINDOW_SIZE = COUNTER_BITS_TOTAL - 64;

// Packets kept while no session can carry them.
inline constexpr std::size_t MAX_QUEUED_PACKETS = 128;

} // namespace velk_wireguard

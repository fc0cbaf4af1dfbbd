// Wire layout of the four WireGuard messages, little-endian field access and
// TAI64N timestamps.
//
//   initiation (148): type, sender, ephemeral, static[48], timestamp[28], mac1, mac2
//   response    (92): type, sender, receiver, ephemeral, empty[16], mac1, mac2
//   cookie      (64): type, receiver, nonce[24], cookie[32]
//   transport  (32+): type, receiver, counter[8], sealed packet
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wireguard/constants.hpp"

namespace velk_wireguard::wire {

inline constexpr std::size_t TYPE = 0;

inline constexpr std::size_t INIT_SENDER = 4;
inline constexpr std::size_t INIT_EPHEMERAL = 8;
inline constexpr std::size_t INIT_STATIC = 40;
inline constexpr std::size_t INIT_TIMESTAMP = 88;
inline constexpr std::size_t INIT_MAC1 = 116;
inline constexpr std::size_t INIT_MAC2 = 132;

inline constexpr std::size_t RESP_SENDER = 4;
inline constexpr std::size_t RESP_RECEIVER = 8;
inline constexpr std::size_t RESP_EPHEMERAL = 12;
inline constexpr std::size_t RESP_EMPTY = 44;
inline constexpr std::size_t RESP_MAC1 = 60;
inline constexpr std::size_t RESP_MAC2 = 76;

inline constexpr std::size_t COOKIE_RECEIVER = 4;
inline constexpr std::size_t COOKIE_NONCE = 8;
inline constexpr std::size_t COOKIE_SEALED = 32;

inline constexpr std::size_t DATA_RECEIVER = 4;
inline constexpr std::size_t DATA_COUNTER = 8;
inline constexpr std::size_t DATA_PAYLOAD = 16;

static_assert(INIT_MAC2 + MAC_LEN == HANDSHAKE_INITIATION_LEN);
static_assert(RESP_MAC2 + MAC_LEN == HANDSHAKE_RESPONSE_LEN);
static_assert(COOKIE_SEALED + MAC_LEN + AEAD_TAG_LEN == HANDSHAKE_COOKIE_LEN);

inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline std::uint64_t load64(const std::uint8_t* p) {
  return std::uint64_t(load32(p)) | std::uint64_t(load32(p + 4)) << 32;
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store64(std::uint8_t* p, std::uint64_t v) {
  store32(p, static_cast<std::uint32_t>(v));
  store32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
inline std::uint16_t load_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Writes the type byte and its three zero bytes.
inline void put_type(std::uint8_t* p, std::uint8_t type) {
  p[0] = type;
  p[1] = p[2] = p[3] = 0;
}

using Tai64n = std::array<std::uint8_t, TAI64N_LEN>;

// TAI64N label of a wall-clock time: big-endian seconds since 1970 plus
// 2^62 + 10, then big-endian nanoseconds rounded down to TAI64N_GRANULARITY.
Tai64n tai64n(std::chrono::system_clock::time_point time);

} // namespace velk_wireguard::wire

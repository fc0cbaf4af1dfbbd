// The cryptographic primitives of WireGuard, over libsodium (X25519,
// ChaCha20-Poly1305, XChaCha20-Poly1305, wiping) and OpenSSL 3 (BLAKE2s,
// keyed BLAKE2s, and HMAC built on the hash), plus the Noise key derivation.
//
// Secret<N> holds key material and wipes it whenever a copy goes away.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "wireguard/constants.hpp"

namespace velk_wireguard {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

void wipe(MutableBytes bytes);

template <std::size_t N>
class Secret {
public:
  Secret() { bytes_.fill(0); }
  explicit Secret(std::span<const std::uint8_t, N> from) {
    std::copy(from.begin(), from.end(), bytes_.begin());
  }
  Secret(const Secret& other) = default;
  Secret& operator=(const Secret& other) = default;
  Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.clear();
    }
    return *this;
  }
  ~Secret() { clear(); }

  void clear() { wipe(bytes_); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  bool operator==(const Secret& other) const; // constant time

private:
  std::array<std::uint8_t, N> bytes_;
};

using Key = Secret<KEY_LEN>;
using PublicKey = std::array<std::uint8_t, KEY_LEN>;
using Mac = std::array<std::uint8_t, MAC_LEN>;

bool equal_constant_time(Bytes a, Bytes b);

template <std::size_t N>
bool Secret<N>::operator==(const Secret& other) const {
  return equal_constant_time(bytes_, other.bytes_);
}

inline Bytes as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// BLAKE2s-256 of the concatenated parts.
void hash(std::span<std::uint8_t, KEY_LEN> out, std::initializer_list<Bytes> parts);

// Keyed BLAKE2s (key of 1 to 32 bytes) with an output of out.size() (1 to 32) bytes.
void keyed_blake2s(MutableBytes out, Bytes key, Bytes input);

// MAC(key, input): keyed BLAKE2s with a 16-byte output.
inline void mac(std::span<std::uint8_t, MAC_LEN> out, Bytes key, Bytes input) {
  keyed_blake2s(out, key, input);
}

// HMAC-BLAKE2s (RFC 2104 with BLAKE2s-256, block size 64) of the concatenated parts.
void hmac(std::span<std::uint8_t, KEY_LEN> out, Bytes key, std::initializer_list<Bytes> parts);

// The Noise HKDF: derives one to three 32-byte values from the chaining key
// and the input. The first output is the new chaining key in every use.
void kdf(Bytes chaining_key, Bytes input, std::span<std::uint8_t, KEY_LEN> out1);
void kdf(Bytes chaining_key, Bytes input, std::span<std::uint8_t, KEY_LEN> out1,
         std::span<std::uint8_t, KEY_LEN> out2);
void kdf(Bytes chaining_key, Bytes input, std::span<std::uint8_t, KEY_LEN> out1,
         std::span<std::uint8_t, KEY_LEN> out2, std::span<std::uint8_t, KEY_LEN> out3);

// X25519. dh() fails on an all-zero result (a low-order public key).
PublicKey public_key_of(const Key& private_key);
[[nodiscard]] bool dh(Key& out, const Key& private_key, std::span<const std::uint8_t, KEY_LEN> public_key);

// ChaCha20-Poly1305 (IETF) with the 96-bit nonce of 32 zero bits and the
// little-endian 64-bit counter. out holds plaintext.size() + 16 bytes; in
// and out may be the same memory.
void aead_seal(MutableBytes out, const Key& key, std::uint64_t counter, Bytes plaintext, Bytes aad);
[[nodiscard]] bool aead_open(MutableBytes out, const Key& key, std::uint64_t counter, Bytes ciphertext,
                             Bytes aad);

// XChaCha20-Poly1305 with a 24-byte nonce (cookie replies).
void xaead_seal(MutableBytes out, Bytes key, std::span<const std::uint8_t, XNONCE_LEN> nonce, Bytes plaintext,
                Bytes aad);
[[nodiscard]] bool xaead_open(MutableBytes out, Bytes key, std::span<const std::uint8_t, XNONCE_LEN> nonce,
                              Bytes ciphertext, Bytes aad);

} // namespace velk_wireguard

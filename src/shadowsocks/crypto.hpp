// The AEAD methods, their key schedule and one sealing/opening context.
//
//   master key = EVP_BytesToKey(MD5, password)     (once per configuration)
//   subkey     = HKDF-SHA1(master key, salt, "ss-subkey")   (once per session)
//   each seal/open uses the subkey and a nonce that counts up little-endian
//
// AES-GCM and ChaCha20-Poly1305 come from OpenSSL, XChaCha20-Poly1305 from
// libsodium. Keys are wiped when their holder goes away.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shadowsocks/protocol.hpp"

namespace velk_shadowsocks {

enum class Method {
  aes_128_gcm,
  aes_256_gcm,
  chacha20_ietf_poly1305,
  xchacha20_ietf_poly1305,
};

// The method a configuration names, or none when it is not one we support.
std::optional<Method> method_from_name(std::string_view name);
std::string_view method_name(Method method);

std::size_t key_size(Method method);
std::size_t salt_size(Method method); // equal to the key size for every AEAD method
std::size_t nonce_size(Method method);

// Byte buffer that wipes itself.
class SecretBytes {
public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n) {}
  SecretBytes(const SecretBytes& other) = default;
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::span<const std::uint8_t> span() const { return bytes_; }

private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

// EVP_BytesToKey with MD5 and no salt: D1 = MD5(password),
// Di = MD5(Di-1 || password), concatenated and cut to `size` bytes.
SecretBytes derive_master_key(std::string_view password, std::size_t size);

// HKDF-SHA1 of the master key with the session salt and info "ss-subkey".
SecretBytes derive_subkey(std::span<const std::uint8_t> master_key, std::span<const std::uint8_t> salt);

// The nonce of one direction of a session: starts at zero, counts up as a
// little-endian integer after every seal or open.
class Nonce {
public:
  explicit Nonce(std::size_t size) : size_(size) {}
  std::span<const std::uint8_t> bytes() const { return {value_.data(), size_}; }
  void increment();

private:
  std::array<std::uint8_t, protocol::max_nonce_size> value_{};
  std::size_t size_;
};

// One key, any number of seals or opens under caller-chosen nonces.
class AeadCipher {
public:
  AeadCipher(Method method, std::span<const std::uint8_t> key);
  AeadCipher(AeadCipher&&) noexcept;
  AeadCipher& operator=(AeadCipher&&) noexcept;
  ~AeadCipher();

  Method method() const { return method_; }

  // Writes plain.size() + tag_size bytes to `out` (which may be plain.data()).
  void seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plain, std::uint8_t* out);

  // Writes sealed.size() - tag_size bytes to `out`; false when the tag does
  // not verify (wrong key, corrupted or forged data).
  [[nodiscard]] bool open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed,
                          std::uint8_t* out);

private:
  struct Impl;
  Method method_;
  std::unique_ptr<Impl> impl_;
};

// Cryptographically secure random bytes.
void random_bytes(std::span<std::uint8_t> out);

} // namespace velk_shadowsocks

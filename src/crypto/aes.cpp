// AES-256-CBC decryption of downloaded configurations with OpenSSL's EVP.
#include "crypto/aes.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "util/base64.hpp"
#include "util/text.hpp"

namespace velk_lib::crypto::aes {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kBlockSize = 16;
const std::string kUnpadError = "aes decrypt: UnpadError";

// Wipes its bytes when it goes out of scope: keys and plaintext must not
// linger in freed memory.
template <class Bytes>
struct Wiped {
  Bytes bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// user "_" password, repeated end to end and cut at 32 bytes (bytes, not
// characters: the cut may fall inside a multi-byte character).
std::array<std::uint8_t, kKeySize> derive_key(std::string_view user_name, std::string_view password) {
  Wiped<std::string> material{std::string(user_name) + "_" + std::string(password)};
  std::array<std::uint8_t, kKeySize> key{};
  for (std::size_t i = 0; i < kKeySize; ++i) {
    key[i] = static_cast<std::uint8_t>(material.bytes[i % material.bytes.size()]);
  }
  return key;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Raw CBC decryption; the padding is checked by the caller. False only when
// OpenSSL itself fails.
bool cbc_decrypt(const std::array<std::uint8_t, kKeySize>& key, const std::vector<std::uint8_t>& in,
                 std::vector<std::uint8_t>& out) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // The IV is the first 16 bytes of the key.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), key.data()) != 1) return false;
  if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) return false;
  out.assign(in.size() + kBlockSize, 0);
  int written = 0;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) != 1) {
    return false;
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) return false;
  out.resize(static_cast<std::size_t>(written + tail));
  return true;
}

} // namespace

std::expected<std::string, std::string> decrypt_vpn_config(std::string_view user_name,
                                                           std::string_view password,
                                                           std::string_view payload) {
  const std::string compact = text::remove_whitespace(payload);
  auto decoded = base64::decode(compact, base64::Alphabet::standard, base64::Padding::required);
  if (!decoded) return std::unexpected("base64: " + decoded.error().message());
  const std::vector<std::uint8_t>& ciphertext = *decoded;
  // CBC works on whole 16-byte blocks, and padding needs at least one.
  if (ciphertext.empty() || ciphertext.size() % kBlockSize != 0) return std::unexpected(kUnpadError);

  Wiped<std::array<std::uint8_t, kKeySize>> key{derive_key(user_name, password)};
  Wiped<std::vector<std::uint8_t>> plain{};
  if (!cbc_decrypt(key.bytes, ciphertext, plain.bytes)) return std::unexpected(kUnpadError);

  // PKCS#7: the last byte p is 1 to 16 and the last p bytes all equal p.
  const std::uint8_t p = plain.bytes.back();
  if (p == 0 || p > kBlockSize || p > plain.bytes.size()) return std::unexpected(kUnpadError);
  for (std::size_t i = plain.bytes.size() - p; i < plain.bytes.size(); ++i) {
    if (plain.bytes[i] != p) return std::unexpected(kUnpadError);
  }
  const std::string_view text(reinterpret_cast<const char*>(plain.bytes.data()), plain.bytes.size() - p);
  if (auto utf8 = text::check_utf8(text); !utf8) return std::unexpected("utf-8: " + utf8.error().message());
  return std::string(text);
}

} // namespace velk_lib::crypto::aes

/*
 * Encrypts and authenticates byte strings through OpenSSL's EVP interface. Sealing fills a single
 * buffer with nonce, ciphertext and tag, and opening cuts the same layout apart by the shared size
 * constants, so both must change together. Sealing reports OpenSSL's error text; opening gives
 * just an empty result.
 */
#include "secure_store/cipher.hpp"

#include <algorithm>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "secure_store/random.hpp"

namespace velk_lib::secure_store {

namespace {

// Lets unique_ptr release the context on every return path.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Reports the earliest queued error, then empties the queue so that a later failure does not pick
// up a stale entry.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "cipher failure";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  ERR_clear_error();
  return buffer;
}

} // namespace

std::expected<std::vector<std::uint8_t>, std::string> seal(const Key& key, std::string_view plaintext) {
  // GCM does not pad: 10 bytes of plaintext take 12 + 10 + 16 = 38.
  std::vector<std::uint8_t> out(nonce_size + plaintext.size() + tag_size);
  // A nonce must not repeat under one key, or GCM loses its protection.
  random_bytes(std::span(out.data(), nonce_size));

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The nonce length has to be set after the cipher is chosen and before the nonce is passed,
  // hence two init calls.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data()) != 1) {
    return std::unexpected(openssl_error());
  }
  std::uint8_t* body = out.data() + nonce_size;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return std::unexpected(openssl_error());
  }
  int tail = 0;
  // The tag exists only once the final step has run.
  if (EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, body + plaintext.size()) != 1) {
    return std::unexpected(openssl_error());
  }
  return out;
}

std::optional<std::string> open(const Key& key, std::span<const std::uint8_t> sealed) {
  // Also keeps the unsigned subtraction below from wrapping; exactly 28 bytes is an empty
  // plaintext.
  if (sealed.size() < nonce_size + tag_size) return std::nullopt;
  const std::size_t body_size = sealed.size() - nonce_size - tag_size;
  std::string plain(body_size, '\0');
  std::uint8_t tag[tag_size];
  std::copy_n(sealed.data() + nonce_size + body_size, tag_size, tag);

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), sealed.data()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  auto* out = reinterpret_cast<std::uint8_t*>(plain.data());
  if (body_size > 0 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, sealed.data() + nonce_size, static_cast<int>(body_size)) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  int tail = 0;
  // The final step checks the tag. Until it succeeds, `plain` holds unauthenticated bytes and must
  // not be returned.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return plain;
}

} // namespace velk_lib::secure_store

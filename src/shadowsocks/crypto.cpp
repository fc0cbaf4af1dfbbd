/*
 * Turns a configured method name and password into working ciphers: the password is stretched into
 * a master key, each session salt turns that into a subkey, and an AeadCipher built on the subkey
 * seals and opens data. Callers supply a nonce for each operation, usually from a Nonce they step
 * themselves, since the cipher keeps no count. Three methods run through OpenSSL and
 * XChaCha20-Poly1305 through libsodium, so seal and open branch on the method first. Key bytes
 * live in SecretBytes, which overwrites them before letting go of them. Library failures throw,
 * while input that does not open gives false.
 */
#include "shadowsocks/crypto.hpp"

#include <cstring>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sodium.h>

namespace velk_shadowsocks {

// The match is exact and case-sensitive: "AES-128-GCM" gives no method. The spellings must stay in
// step with method_name.
std::optional<Method> method_from_name(std::string_view name) {
  if (name == "aes-128-gcm") return Method::aes_128_gcm;
  if (name == "aes-256-gcm") return Method::aes_256_gcm;
  if (name == "chacha20-ietf-poly1305") return Method::chacha20_ietf_poly1305;
  if (name == "xchacha20-ietf-poly1305") return Method::xchacha20_ietf_poly1305;
  return std::nullopt;
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::aes_128_gcm:
      return "aes-128-gcm";
    case Method::aes_256_gcm:
      return "aes-256-gcm";
    case Method::chacha20_ietf_poly1305:
      return "chacha20-ietf-poly1305";
    case Method::xchacha20_ietf_poly1305:
      return "xchacha20-ietf-poly1305";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

std::size_t key_size(Method method) { return method == Method::aes_128_gcm ? 16 : 32; }
std::size_t salt_size(Method method) { return key_size(method); }
std::size_t nonce_size(Method method) { return method == Method::xchacha20_ietf_poly1305 ? 24 : 12; }

// The old bytes are wiped before the vector is assigned, because the assignment may free its
// storage, and a vector does not clear what it frees.
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    // Leaves the source empty, so its size no longer suggests that it holds a key.
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() {
  // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be dropped
  // by the optimiser. The size stays as it was; only the contents go.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// Each round yields 16 bytes. For a size of 32, the first round hashes the password alone and
// fills bytes 0 to 15, the second hashes the first digest followed by the password and fills 16 to
// 31. For a size of 16 one round is enough.
SecretBytes derive_master_key(std::string_view password, std::size_t size) {
  SecretBytes key(size);
  std::array<std::uint8_t, 16> digest{};
  std::size_t filled = 0;
  bool first = true;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw std::runtime_error("out of memory");
  while (filled < size) {
    unsigned int len = 0;
    // The first round skips the previous digest, which does not exist yet; feeding its zero bytes
    // would give a different key from the one the server derives.
    if (EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1 ||
        (!first && EVP_DigestUpdate(ctx, digest.data(), digest.size()) != 1) ||
        EVP_DigestUpdate(ctx, password.data(), password.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, digest.data(), &len) != 1) {
      EVP_MD_CTX_free(ctx);
      throw std::runtime_error("MD5 is not available");
    }
    const std::size_t take = std::min<std::size_t>(digest.size(), size - filled);
    std::memcpy(key.data() + filled, digest.data(), take);
    filled += take;
    first = false;
  }
  EVP_MD_CTX_free(ctx);
  // The last digest is itself key material, so the stack copy is wiped too.
  OPENSSL_cleanse(digest.data(), digest.size());
  return key;
}

SecretBytes derive_subkey(std::span<const std::uint8_t> master_key, std::span<const std::uint8_t> salt) {
  // The subkey is as long as the master key, so it fits the same method.
  SecretBytes subkey(master_key.size());
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the KDF, so this one can go at once; freeing null does
  // nothing.
  EVP_KDF_free(kdf);
  if (!ctx) throw std::runtime_error("HKDF is not available");
  // A writable array, because the OSSL_PARAM constructor takes a non-const char pointer. The
  // length 0 passed with it makes OpenSSL measure the string.
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(master_key.data()),
                                        master_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(protocol::subkey_info.data()),
                                        protocol::subkey_info.size()),
      OSSL_PARAM_construct_end(),
  };
  const int ok = EVP_KDF_derive(ctx, subkey.data(), subkey.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) throw std::runtime_error("HKDF-SHA1 failed");
  return subkey;
}

void Nonce::increment() {
  // Byte 0 is the lowest. A byte that wraps to zero carries into the next, and the first that does
  // not ends the loop: FF 00 becomes 00 01.
  for (std::size_t i = 0; i < size_; ++i)
    if (++value_[i] != 0) break;
}

// OpenSSL keeps one context per direction (a context either encrypts or
// decrypts), made on first use: a TCP session's cipher only ever seals or
// only opens, and a context costs about a kilobyte, held for the whole life
// of each flow. libsodium needs only the key.
struct AeadCipher::Impl {
  SecretBytes key;
  EVP_CIPHER_CTX* sealer = nullptr;
  EVP_CIPHER_CTX* opener = nullptr;

  // Freeing a null context does nothing, so a direction that was never used needs no check.
  ~Impl() {
    EVP_CIPHER_CTX_free(sealer);
    EVP_CIPHER_CTX_free(opener);
  }
};

namespace {

const EVP_CIPHER* openssl_cipher(Method method) {
  switch (method) {
    case Method::aes_128_gcm:
      return EVP_aes_128_gcm();
    case Method::aes_256_gcm:
      return EVP_aes_256_gcm();
    case Method::chacha20_ietf_poly1305:
      return EVP_chacha20_poly1305();
    case Method::xchacha20_ietf_poly1305:
      // XChaCha20-Poly1305 has no OpenSSL cipher here; seal and open hand it to libsodium before
      // they would ask for a context.
      return nullptr;
  }
  return nullptr;
}

// Sets the cipher and key but no nonce. The key setup is then done once per context, and each seal
// or open supplies only its nonce.
EVP_CIPHER_CTX* keyed_context(Method method, const SecretBytes& key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx ||
      EVP_CipherInit_ex(ctx, openssl_cipher(method), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    throw std::runtime_error("cipher context could not be created");
  }
  return ctx;
}

// The static runs sodium_init once, even with several threads arriving together, and keeps the
// outcome. A return of 1 means it was already initialised, which is why anything from 0 up counts
// as ready.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

} // namespace

AeadCipher::AeadCipher(Method method, std::span<const std::uint8_t> key) : method_(method), impl_(new Impl) {
  // OpenSSL and libsodium take the key as a bare pointer and read as many bytes as the method
  // needs, so a short key would be read past its end.
  if (key.size() != key_size(method)) throw std::invalid_argument("AEAD key of the wrong size");
  impl_->key = SecretBytes(key.size());
  std::memcpy(impl_->key.data(), key.data(), key.size());
  if (method == Method::xchacha20_ietf_poly1305) ensure_sodium();
}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete Impl.
AeadCipher::AeadCipher(AeadCipher&&) noexcept = default;
AeadCipher& AeadCipher::operator=(AeadCipher&&) noexcept = default;
AeadCipher::~AeadCipher() = default;

void AeadCipher::seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plain,
                      std::uint8_t* out) {
  if (method_ == Method::xchacha20_ietf_poly1305) {
    unsigned long long written = 0;
    // libsodium writes the tag right behind the ciphertext itself, the same layout the OpenSSL
    // path builds by hand.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out, &written, plain.data(), plain.size(), nullptr, 0, nullptr,
                                               nonce.data(), impl_->key.data());
    return;
  }
  if (!impl_->sealer) impl_->sealer = keyed_context(method_, impl_->key, true);
  EVP_CIPHER_CTX* ctx = impl_->sealer;
  int len = 0;
  int final_len = 0;
  // Null cipher and key keep those already in the context; only the nonce changes. The tag exists
  // only after the final step, so it is fetched last and put at out + plain.size(): for a 2-byte
  // length, at out + 2.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx, out, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, protocol::tag_size, out + plain.size()) != 1)
    throw std::runtime_error("AEAD seal failed");
}

// With OpenSSL the plaintext is written to `out` before the tag is checked, so after false the
// contents of `out` must not be used.
bool AeadCipher::open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed,
                      std::uint8_t* out) {
  // Without this check the subtraction below would wrap round to a huge size. Input of exactly one
  // tag is allowed and opens to empty plaintext.
  if (sealed.size() < protocol::tag_size) return false;
  const std::size_t plain_size = sealed.size() - protocol::tag_size;
  if (method_ == Method::xchacha20_ietf_poly1305) {
    unsigned long long written = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &written, nullptr, sealed.data(), sealed.size(),
                                                      nullptr, 0, nonce.data(), impl_->key.data()) == 0;
  }
  // The tag is copied out first: `out` may overlap the sealed bytes.
  std::array<std::uint8_t, protocol::tag_size> tag{};
  std::memcpy(tag.data(), sealed.data() + plain_size, tag.size());
  if (!impl_->opener) impl_->opener = keyed_context(method_, impl_->key, false);
  EVP_CIPHER_CTX* ctx = impl_->opener;
  int len = 0;
  int final_len = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(plain_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, tag.size(), tag.data()) != 1)
    return false;
  // The final step compares the tag, which therefore has to be set before it.
  return EVP_DecryptFinal_ex(ctx, out + len, &final_len) == 1;
}

void random_bytes(std::span<std::uint8_t> out) {
  // Throws on failure, so a caller never goes on with a buffer that was not filled.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("no random bytes");
}

} // namespace velk_shadowsocks

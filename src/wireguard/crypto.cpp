// Primitives over libsodium and OpenSSL. The OpenSSL algorithms are fetched
// once; a missing provider is a broken installation and throws.
#include "wireguard/crypto.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

namespace velk_wireguard {

namespace {

// The HMAC below pads its key with zeros to this length.
constexpr std::size_t BLAKE2S_BLOCK_LEN = 64;

struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2s_mac = nullptr;

  Algorithms() {
    // sodium_init() returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!blake2s || !blake2s_mac) throw std::runtime_error("OpenSSL offers no BLAKE2s");
  }
  ~Algorithms() {
    EVP_MAC_free(blake2s_mac);
    EVP_MD_free(blake2s);
  }
};

// The function-local static is built on first use, and the language makes that safe against
// threads racing to it. If the constructor throws, the next call tries again.
const Algorithms& algorithms() {
  static const Algorithms instance;
  return instance;
}

// Frees the context on each way out, exceptions included. The allocation may yield null, so users
// test ctx before the first call.
struct MdContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdContext() { EVP_MD_CTX_free(ctx); }
};

// The 96-bit nonce is four zero bytes followed by the counter, lowest byte first: counter 0x0102
// gives 00 00 00 00 02 01 and six more zeros. A counter must not be used twice for sealing under
// one key, because the nonce would repeat.
void nonce_of(std::uint8_t (&nonce)[12], std::uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// Hashes the parts as one run of bytes with no separators, so "ab" then "c" gives the same digest
// as "abc". Once a step fails, ok stays false, the later OpenSSL calls are skipped, and the single
// check at the end throws.
void hash_parts(std::span<std::uint8_t, KEY_LEN> out, std::initializer_list<Bytes> head, Bytes tail = {}) {
  MdContext md;
  bool ok = md.ctx && EVP_DigestInit_ex2(md.ctx, algorithms().blake2s, nullptr) == 1;
  for (Bytes part : head) ok = ok && EVP_DigestUpdate(md.ctx, part.data(), part.size()) == 1;
  if (!tail.empty()) ok = ok && EVP_DigestUpdate(md.ctx, tail.data(), tail.size()) == 1;
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(md.ctx, out.data(), &len) == 1 && len == KEY_LEN;
  if (!ok) throw std::runtime_error("BLAKE2s hashing failed");
}

} // namespace

void wipe(MutableBytes bytes) {
  // sodium_memzero is used because a plain memset of a buffer that is not read again may be
  // optimised away.
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

bool equal_constant_time(Bytes a, Bytes b) {
  // Only the contents are compared in constant time; a difference in length shows at once.
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever the first difference: the differences
  // are gathered with OR, eight bytes a step, and the empty asm keeps the
  // compiler from turning the gathering into an early exit. The batches
  // compare keys for each packet, where a byte-wise call cost a few per cent
  // of the loop.
  std::uint64_t diff = 0;
  // A 16-byte MAC takes two steps and a 32-byte key four. Other lengths finish in the byte loop:
  // 20 bytes are two steps and four single bytes.
  std::size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
    __asm__("" : "+r"(diff));
  }
  for (; i < a.size(); ++i) {
    diff |= static_cast<std::uint64_t>(a[i] ^ b[i]);
    __asm__("" : "+r"(diff));
  }
  return diff == 0;
}

void hash(std::span<std::uint8_t, KEY_LEN> out, std::initializer_list<Bytes> parts) {
  hash_parts(out, parts);
}

void keyed_blake2s(MutableBytes out, Bytes key, Bytes input) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithms().blake2s_mac);
  std::size_t out_len = out.size();
  // BLAKE2 mixes the output length into its starting state, so the size must be set before
  // hashing: a 16-byte MAC is not the first half of a 32-byte one. The parameter holds a pointer
  // to out_len, which has to live until the init call has read it.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_len),
                         OSSL_PARAM_construct_end()};
  std::size_t written = 0;
  bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, input.data(), input.size()) == 1 &&
            EVP_MAC_final(ctx, out.data(), &written, out.size()) == 1 && written == out.size();
  // Freed before the check, so the throw does not leak the context.
  EVP_MAC_CTX_free(ctx);
  if (!ok) throw std::runtime_error("keyed BLAKE2s failed");
}

void hmac(std::span<std::uint8_t, KEY_LEN> out, Bytes key, std::initializer_list<Bytes> parts) {
  // HMAC would first hash a key longer than a block. That case is not implemented here, so it is
  // refused rather than overrunning pad.
  if (key.size() > BLAKE2S_BLOCK_LEN) throw std::invalid_argument("HMAC key longer than a block");
  std::uint8_t pad[BLAKE2S_BLOCK_LEN] = {};
  std::uint8_t inner[KEY_LEN];
  std::copy(key.begin(), key.end(), pad);
  for (auto& b : pad) b ^= 0x36;
  // The inner hash covers the ipad key followed by every part.
  {
    MdContext md;
    bool ok = md.ctx && EVP_DigestInit_ex2(md.ctx, algorithms().blake2s, nullptr) == 1 &&
              EVP_DigestUpdate(md.ctx, pad, sizeof pad) == 1;
    for (Bytes part : parts) ok = ok && EVP_DigestUpdate(md.ctx, part.data(), part.size()) == 1;
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(md.ctx, inner, &len) == 1;
    if (!ok) throw std::runtime_error("HMAC-BLAKE2s failed");
  }
  // pad holds key ^ 0x36, and XOR with 0x36 ^ 0x5c (0x6a) turns it straight into key ^ 0x5c. A key
  // byte 0x01 goes from 0x37 to 0x5d.
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  hash_parts(out, {Bytes(pad), Bytes(inner)});
  // pad still gives away the key to anyone who XORs it with 0x5c, and inner is derived from it.
  wipe(pad);
  wipe(inner);
}

// HKDF with empty info: the first HMAC condenses the input under the chaining key into prk, and
// the second expands prk with the block number 1. The inputs are no longer read when out1 is
// written, so out1 may be the chaining key's own storage.
void kdf(Bytes chaining_key, Bytes input, std::span<std::uint8_t, KEY_LEN> out1) {
  Key prk;
  hmac(prk.span(), chaining_key, {input});
  const std::uint8_t one = 1;
  hmac(out1, prk.span(), {Bytes(&one, 1)});
}

void kdf(Bytes chaining_key, Bytes input, std::span<std::uint8_t, KEY_LEN> out1,
         std::span<std::uint8_t, KEY_LEN> out2) {
  Key prk, t1;
  hmac(prk.span(), chaining_key, {input});
  const std::uint8_t one = 1, two = 2;
  hmac(t1.span(), prk.span(), {Bytes(&one, 1)});
  // Each further block covers the block before it and its own number. out1 is the same value the
  // one-output form gives for these inputs.
  hmac(out2, prk.span(), {t1.span(), Bytes(&two, 1)});
  std::copy(t1.span().begin(), t1.span().end(), out1.begin());
}

void kdf(Bytes chaining_key, Bytes input, std::span<std::uint8_t, KEY_LEN> out1,
         std::span<std::uint8_t, KEY_LEN> out2, std::span<std::uint8_t, KEY_LEN> out3) {
  Key prk, t1, t2;
  hmac(prk.span(), chaining_key, {input});
  const std::uint8_t one = 1, two = 2, three = 3;
  hmac(t1.span(), prk.span(), {Bytes(&one, 1)});
  hmac(t2.span(), prk.span(), {t1.span(), Bytes(&two, 1)});
  // The third block chains on t2 alone. t1 and t2 stay in locals until the end, so the order of
  // writing the outputs cannot disturb the chain.
  hmac(out3, prk.span(), {t2.span(), Bytes(&three, 1)});
  std::copy(t1.span().begin(), t1.span().end(), out1.begin());
  std::copy(t2.span().begin(), t2.span().end(), out2.begin());
}

PublicKey public_key_of(const Key& private_key) {
  // Called for its side effect: it makes sure sodium_init() has run before libsodium is used.
  algorithms();
  PublicKey pub{};
  crypto_scalarmult_curve25519_base(pub.data(), private_key.data());
  return pub;
}

bool dh(Key& out, const Key& private_key, std::span<const std::uint8_t, KEY_LEN> public_key) {
  algorithms();
  // libsodium reports failure when the shared secret comes out all zero, as it does for a public
  // key of low order. out is cleared then, and the caller must abandon the exchange.
  if (crypto_scalarmult_curve25519(out.data(), private_key.data(), public_key.data()) != 0) {
    out.clear();
    return false;
  }
  return true;
}

namespace {

// Transport packets go through OpenSSL's ChaCha20-Poly1305: on x86-64 it is
// about twice as fast as libsodium's. One context per thread and direction,
// given the cipher once; each packet only sets the key and nonce.
class AeadContext {
public:
  AeadContext()
      : seal_(EVP_CIPHER_CTX_new()),
        open_(EVP_CIPHER_CTX_new()),
        cipher_(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)) {
    if (!seal_ || !open_ || !cipher_ || EVP_EncryptInit_ex2(seal_, cipher_, nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(open_, cipher_, nullptr, nullptr, nullptr) != 1)
      throw std::runtime_error("OpenSSL offers no ChaCha20-Poly1305");
  }
  ~AeadContext() {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
    EVP_CIPHER_free(cipher_);
  }
  AeadContext(const AeadContext&) = delete;
  AeadContext& operator=(const AeadContext&) = delete;

  bool seal(MutableBytes out, const Key& key, const std::uint8_t* nonce, Bytes plaintext, Bytes aad) {
    int n = 0;
    // A null cipher keeps the one set in the constructor; the new key and nonce restart the
    // context, whatever state the last packet left.
    if (EVP_EncryptInit_ex2(seal_, nullptr, key.data(), nonce, nullptr) != 1) return false;
    // A null output pointer marks these bytes as additional data, authenticated but not encrypted.
    // They have to go in before any plaintext.
    if (!aad.empty() && EVP_EncryptUpdate(seal_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
      return false;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(seal_, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
      return false;
    // Final adds no bytes for this stream cipher but completes the tag, which can be fetched only
    // afterwards. The tag goes right behind the ciphertext.
    if (EVP_EncryptFinal_ex(seal_, out.data() + plaintext.size(), &n) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_AEAD_GET_TAG, AEAD_TAG_LEN, out.data() + plaintext.size()) ==
           1;
  }

  bool open(MutableBytes out, const Key& key, const std::uint8_t* nonce, Bytes sealed, std::size_t len,
            Bytes aad) {
    int n = 0;
    std::uint8_t tag[AEAD_TAG_LEN]; // before an in-place decryption can overwrite it
    std::memcpy(tag, sealed.data() + len, AEAD_TAG_LEN);
    if (EVP_DecryptInit_ex2(open_, nullptr, key.data(), nonce, nullptr) != 1) return false;
    if (!aad.empty() && EVP_DecryptUpdate(open_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
      return false;
    if (len > 0 && EVP_DecryptUpdate(open_, out.data(), &n, sealed.data(), static_cast<int>(len)) != 1)
      return false;
    if (EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_AEAD_SET_TAG, AEAD_TAG_LEN, tag) != 1) return false;
    // Only this call compares the tag. By then the decrypted bytes are already in out, so on false
    // they must be thrown away.
    return EVP_DecryptFinal_ex(open_, out.data() + len, &n) == 1;
  }

private:
  EVP_CIPHER_CTX* seal_;
  EVP_CIPHER_CTX* open_;
  EVP_CIPHER* cipher_;
};

AeadContext& aead_context() {
  // One instance per thread lets batch jobs on several workers seal and open at once without a
  // lock.
  thread_local AeadContext context;
  return context;
}

} // namespace

void aead_seal(MutableBytes out, const Key& key, std::uint64_t counter, Bytes plaintext, Bytes aad) {
  // A wrong output size is a caller's error and throws, whereas aead_open only returns false for
  // input that is too short.
  if (out.size() < plaintext.size() + AEAD_TAG_LEN) throw std::invalid_argument("AEAD output too small");
  std::uint8_t nonce[12];
  nonce_of(nonce, counter);
  if (!aead_context().seal(out, key, nonce, plaintext, aad))
    throw std::runtime_error("ChaCha20-Poly1305 failed");
}

bool aead_open(MutableBytes out, const Key& key, std::uint64_t counter, Bytes ciphertext, Bytes aad) {
  // ciphertext includes the tag, so 16 bytes is the least and stands for an empty plaintext. This
  // test also keeps the subtraction from wrapping.
  if (ciphertext.size() < AEAD_TAG_LEN || out.size() < ciphertext.size() - AEAD_TAG_LEN) return false;
  std::uint8_t nonce[12];
  nonce_of(nonce, counter);
  const std::size_t len = ciphertext.size() - AEAD_TAG_LEN;
  // The plaintext of a forgery must not be left behind in out.
  if (aead_context().open(out, key, nonce, ciphertext, len, aad)) return true;
  wipe(out.first(len));
  return false;
}

void xaead_seal(MutableBytes out, Bytes key, std::span<const std::uint8_t, XNONCE_LEN> nonce, Bytes plaintext,
                Bytes aad) {
  if (out.size() < plaintext.size() + AEAD_TAG_LEN || key.size() != KEY_LEN)
    throw std::invalid_argument("XAEAD arguments");
  algorithms();
  // The detached form takes the tag's place separately; it is put directly after the ciphertext,
  // so a 16-byte cookie fills 32 bytes.
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plaintext.size(), nullptr,
                                                      plaintext.data(), plaintext.size(), aad.data(),
                                                      aad.size(), nullptr, nonce.data(), key.data());
}

bool xaead_open(MutableBytes out, Bytes key, std::span<const std::uint8_t, XNONCE_LEN> nonce,
                Bytes ciphertext, Bytes aad) {
  if (ciphertext.size() < AEAD_TAG_LEN || key.size() != KEY_LEN ||
      out.size() < ciphertext.size() - AEAD_TAG_LEN)
    return false;
  algorithms();
  const std::size_t len = ciphertext.size() - AEAD_TAG_LEN;
  // No wipe is needed on failure as in aead_open, since libsodium checks the tag before it
  // decrypts.
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, ciphertext.data(), len,
                                                             ciphertext.data() + len, aad.data(), aad.size(),
                                                             nonce.data(), key.data()) == 0;
}

} // namespace velk_wireguard

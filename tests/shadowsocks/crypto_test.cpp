/*
 * Pins the cryptographic building blocks to fixed values, then checks that they work together. A
 * password gives a master key, the master key and a salt give a subkey, and AeadCipher seals and
 * opens with a key and the current bytes of a Nonce. The known answers catch a change that breaks
 * agreement with other implementations, which a round trip alone would miss because both sides
 * would change alike.
 */
#include <gtest/gtest.h>

#include "hex.hpp"
#include "shadowsocks/crypto.hpp"

using namespace velk_shadowsocks;
using velk_test::hex;
using velk_test::unhex;

TEST(ShadowsocksCrypto, MethodNamesAndSizes) {
  struct Row {
    const char* name;
    Method method;
    std::size_t key, nonce;
  };
  const Row rows[] = {
      {"aes-128-gcm", Method::aes_128_gcm, 16, 12},
      {"aes-256-gcm", Method::aes_256_gcm, 32, 12},
      {"chacha20-ietf-poly1305", Method::chacha20_ietf_poly1305, 32, 12},
      {"xchacha20-ietf-poly1305", Method::xchacha20_ietf_poly1305, 32, 24},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(method_from_name(row.name), row.method) << row.name;
    EXPECT_EQ(method_name(row.method), row.name);
    EXPECT_EQ(key_size(row.method), row.key);
    // The salt is as long as the key for all four methods, so the table needs no column for it.
    EXPECT_EQ(salt_size(row.method), row.key);
    EXPECT_EQ(nonce_size(row.method), row.nonce);
  }
  // Names match whole and in lower case: neither the upper-case spelling nor the bare prefix
  // "chacha20" is accepted.
  for (const char* name : {"aes-256-cfb", "rc4-md5", "AES-256-GCM", "", "chacha20"})
    EXPECT_FALSE(method_from_name(name)) << name;
}

// Vectors computed independently (MD5 chain and RFC 5869 HKDF over HMAC-SHA1).
TEST(ShadowsocksCrypto, KeyDerivationVectors) {
  struct Row {
    const char* password;
    std::size_t size;
    const char* master;
  };
  const Row rows[] = {
      {"foobar", 16, "3858f62230ac3c915f300c664312c63f"},
      {"foobar", 32, "3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf"},
      {"correct horse battery staple", 32,
       "9cc2ae8a1ba7a93da39b46fc1019c481f5eed4f36a1de6859cad92c665562831"},
  };
  // The 16-byte key for "foobar" is the first half of the 32-byte one, because the MD5 chain
  // yields the same blocks whatever size is asked for.
  for (const auto& row : rows)
    EXPECT_EQ(hex(derive_master_key(row.password, row.size).span()), row.master) << row.password << row.size;

  std::vector<std::uint8_t> salt32(32), salt16(16);
  for (std::size_t i = 0; i < 32; ++i) salt32[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < 16; ++i) salt16[i] = static_cast<std::uint8_t>(i);
  // The subkey takes its length from the master key. The span points into a temporary, which lives
  // until the end of this full expression.
  EXPECT_EQ(hex(derive_subkey(derive_master_key("foobar", 32).span(), salt32).span()),
            "c4f0e9818348b2f30188d82b37a4cddc9f5ea531070ec67225160209faff573c");
  EXPECT_EQ(hex(derive_subkey(derive_master_key("foobar", 16).span(), salt16).span()),
            "e59e945699e8699144c332b9e641ef65");
}

TEST(ShadowsocksCrypto, NonceCountsUpLittleEndian) {
  Nonce nonce(12);
  nonce.increment();
  EXPECT_EQ(hex(nonce.bytes()), "010000000000000000000000");
  // One increment came before, so these 255 make 256 in total: the first byte wraps from ff to 00
  // and carries 1 into the second.
  for (int i = 1; i < 256; ++i) nonce.increment();
  EXPECT_EQ(hex(nonce.bytes()), "000100000000000000000000");
  Nonce wide(24);
  EXPECT_EQ(wide.bytes().size(), 24u);
}

// AES-GCM test case 3 of the GCM specification (no associated data).
TEST(ShadowsocksCrypto, AesGcmKnownAnswer) {
  const auto key = unhex("feffe9928665731c6d6a8f9467308308");
  const auto iv = unhex("cafebabefacedbaddecaf888");
  const auto plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aed"
      "f5aa0de657"
      "ba637b391aafd255");
  const std::string cipher =
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b"
      "396a0aac97"
      "3d58e091473f5985";
  AeadCipher aead(Method::aes_128_gcm, key);
  // seal writes the ciphertext followed by a 16-byte tag through a bare pointer, so the caller
  // must provide that room: 64 bytes of text need 80.
  std::vector<std::uint8_t> out(plain.size() + 16);
  aead.seal(iv, plain, out.data());
  EXPECT_EQ(hex(out), cipher + "4d5c2af327cd64a62cf35abd2ba6fab4");

  std::vector<std::uint8_t> back(plain.size());
  ASSERT_TRUE(aead.open(iv, out, back.data()));
  EXPECT_EQ(back, plain);
}

TEST(ShadowsocksCrypto, EveryMethodRoundTripsAndRejectsTampering) {
  for (const Method method : {Method::aes_128_gcm, Method::aes_256_gcm, Method::chacha20_ietf_poly1305,
                              Method::xchacha20_ietf_poly1305}) {
    SCOPED_TRACE(std::string(method_name(method)));
    const auto key = derive_master_key("pw", key_size(method));
    AeadCipher aead(method, key.span());
    // Never incremented in this test, so sealing and opening use the same all-zero nonce. Using it
    // to seal twice under one key would break the cipher's guarantees.
    Nonce nonce(nonce_size(method));
    const std::vector<std::uint8_t> plain = {'h', 'e', 'l', 'l', 'o'};
    std::vector<std::uint8_t> sealed(plain.size() + 16);
    aead.seal(nonce.bytes(), plain, sealed.data());

    std::vector<std::uint8_t> back(plain.size());
    ASSERT_TRUE(aead.open(nonce.bytes(), sealed, back.data()));
    EXPECT_EQ(back, plain);

    // In place, as the stream reader does.
    auto in_place = sealed;
    ASSERT_TRUE(aead.open(nonce.bytes(), in_place, in_place.data()));
    // Only the first five bytes are compared, since in_place is still 21 bytes long with the tag's
    // room at its end.
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), in_place.begin()));

    auto flipped = sealed;
    // One changed bit is enough, in the ciphertext here and in the tag below.
    flipped[0] ^= 1;
    EXPECT_FALSE(aead.open(nonce.bytes(), flipped, back.data()));
    auto bad_tag = sealed;
    bad_tag.back() ^= 0x80;
    EXPECT_FALSE(aead.open(nonce.bytes(), bad_tag, back.data()));
    // The right key with nonce 1 instead of 0 must fail too; this is what exposes chunks that are
    // lost or out of order.
    Nonce other(nonce_size(method));
    other.increment();
    EXPECT_FALSE(aead.open(other.bytes(), sealed, back.data()));
    // Ten bytes cannot even hold the 16-byte tag, so the input must be refused without working out
    // a text length from it.
    EXPECT_FALSE(aead.open(nonce.bytes(), std::span(sealed).first(10), back.data()));

    const auto wrong = derive_master_key("other", key_size(method));
    AeadCipher wrong_key(method, wrong.span());
    EXPECT_FALSE(wrong_key.open(nonce.bytes(), sealed, back.data()));
  }
}

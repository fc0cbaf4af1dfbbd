// Primitive checks against published vectors: BLAKE2s from RFC 7693 and the
// BLAKE2 reference known-answer list, HMAC-BLAKE2s, X25519 from RFC 7748,
// and the TAI64N label.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>

#include "test_env.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/messages.hpp"

namespace velk_wireguard {
namespace {

using test::hex;
using test::unhex;

// Byte i is i modulo 256, so counting(32) is 00..1f, the key used throughout these tests, and
// inputs longer than 256 bytes repeat.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

TEST(Blake2s, HashVectors) {
  struct Case {
    std::string input, digest;
  };
  const Case cases[] = {
      {"abc", "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {"", "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 32> out;
    hash(out, {as_bytes(c.input)});
    EXPECT_EQ(hex(out), c.digest) << c.input;
  }
  // Parts hash as their concatenation.
  std::array<std::uint8_t, 32> split;
  // The empty middle part must add nothing to the state. The result is compared with cases[0], so
  // the "abc" row has to stay first in the table.
  hash(split, {as_bytes("a"), as_bytes(""), as_bytes("bc")});
  EXPECT_EQ(hex(split), cases[0].digest);
}

TEST(Blake2s, KeyedVectors) {
  // Key 00..1f, input 00..(n-1): the reference known-answer list.
  struct Case {
    std::size_t n;
    std::string digest;
  };
  const Case cases[] = {
      {0, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {1, "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
      {2, "6bb71300644cd3991b26ccd4d274acd1adeab8b1d7914546c1198bbe9fc9d803"},
      {3, "1d220dbe2ee134661fdf6d9e74b41704710556f2f6e5a091b227697445dbea6b"},
      {64, "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4"},
      {255, "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd"},
  };
  const auto key = counting(32);
  for (const auto& c : cases) {
    std::array<std::uint8_t, 32> out;
    keyed_blake2s(out, key, counting(c.n));
    EXPECT_EQ(hex(out), c.digest) << c.n;
  }
  // The 16-byte MAC is BLAKE2s with that output length (not a truncation).
  Mac m;
  // BLAKE2s mixes the output length into its starting state, so the first 16 bytes of the 32-byte
  // digest would not match this value.
  mac(m, key, as_bytes("abc"));
  EXPECT_EQ(hex(m), "61ba5f165c194692e09d12520cc4c74a");
}

TEST(Blake2s, Hmac) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::string message, digest;
  };
  // Both keys are shorter than the 64-byte BLAKE2s block, so HMAC pads them with zeros; the path
  // that hashes an overlong key first is not reached here.
  const Case cases[] = {
      {{'k', 'e', 'y'},
       "The quick brown fox jumps over the lazy dog",
       "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0"},
      {std::vector<std::uint8_t>(32, 0x0b), "Hi There",
       "0a22725a2d3d42c8f0515617bf249fcd1aaec274c7e94a5058549a5691941426"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 32> out;
    hmac(out, c.key, {as_bytes(c.message)});
    EXPECT_EQ(hex(out), c.digest) << c.message;
  }
}

TEST(X25519, Rfc7748Vectors) {
  // The bytes from unhex are a temporary that lasts only to the end of this declaration, so the
  // span over them must not be kept for later use.
  Key alice(std::span<const std::uint8_t, 32>(
      unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a").data(), 32));
  Key bob(std::span<const std::uint8_t, 32>(
      unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb").data(), 32));
  // X25519 clamps the scalar first: here the first byte 0x77 becomes 0x70 and the last, 0x2a,
  // becomes 0x6a. Without that step the public key would differ.
  EXPECT_EQ(hex(public_key_of(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Key shared;
  ASSERT_TRUE(dh(shared, alice, public_key_of(bob)));
  EXPECT_EQ(hex(shared.span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  // A low-order point gives an all-zero result, which is refused.
  PublicKey zero{};
  EXPECT_FALSE(dh(shared, alice, zero));
}

TEST(Aead, SealOpenAndTamper) {
  Key key(std::span<const std::uint8_t, 32>(counting(32).data(), 32));
  const auto plain = as_bytes("sixteen bytes!!!");
  std::vector<std::uint8_t> sealed(plain.size() + AEAD_TAG_LEN);
  aead_seal(sealed, key, 7, plain, as_bytes("ad"));
  std::vector<std::uint8_t> opened(plain.size());
  ASSERT_TRUE(aead_open(opened, key, 7, sealed, as_bytes("ad")));
  // The text is checked before the refused opens below, because they reuse the same output buffer
  // and a failed open overwrites it with zeros.
  EXPECT_EQ(std::string(opened.begin(), opened.end()), "sixteen bytes!!!");
  EXPECT_FALSE(aead_open(opened, key, 8, sealed, as_bytes("ad"))); // other counter
  EXPECT_FALSE(aead_open(opened, key, 7, sealed, as_bytes("da"))); // other data
  // Byte 3 lies in the ciphertext, as the tag follows the 16 message bytes, so this shows that the
  // tag covers the ciphertext.
  sealed[3] ^= 1;
  EXPECT_FALSE(aead_open(opened, key, 7, sealed, as_bytes("ad")));
}

// The transport cipher against libsodium's as reference: every length a
// packet can have around block edges, empty (keepalives), sealed in place
// (as the session does) and apart, and opened back.
TEST(Aead, AgreesWithLibsodiumInPlaceAndApart) {
  Key key(std::span<const std::uint8_t, 32>(counting(32).data(), 32));
  // 15 to 17 straddle the 16-byte Poly1305 block, 63 to 65 the 64-byte ChaCha20 block.
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 255u, 1420u, 9000u}) {
    const auto plain = counting(len);
    // Odd lengths carry two bytes of associated data and even ones none, so both forms are
    // compared with the reference.
    const auto ad = as_bytes(len % 2 ? "ad" : "");
    // The nonce is four zero bytes and then the counter as 64-bit little-endian, so counter 42
    // sits in byte 4. A big-endian counter would put it in byte 11.
    std::uint8_t nonce[12] = {0, 0, 0, 0, 42};
    std::vector<std::uint8_t> expected(len + AEAD_TAG_LEN);
    // The detached call writes the tag right after the ciphertext, which gives the layout
    // aead_seal produces: len bytes, then the tag.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(expected.data(), expected.data() + len, nullptr,
                                                       plain.data(), len, ad.data(), ad.size(), nullptr,
                                                       nonce, key.data());
    std::vector<std::uint8_t> apart(len + AEAD_TAG_LEN);
    aead_seal(apart, key, 42, plain, ad);
    EXPECT_EQ(apart, expected) << len;
    std::vector<std::uint8_t> in_place(plain);
    // Growing may move the buffer, so the resize comes before any span over it is taken.
    in_place.resize(len + AEAD_TAG_LEN);
    aead_seal(in_place, key, 42, std::span(in_place).first(len), ad);
    EXPECT_EQ(in_place, expected) << len;

    std::vector<std::uint8_t> opened(len);
    ASSERT_TRUE(aead_open(opened, key, 42, expected, ad)) << len;
    EXPECT_EQ(opened, plain) << len;
    ASSERT_TRUE(aead_open(std::span(in_place).first(len), key, 42, in_place, ad)) << len;
    // Only the first len bytes are compared, since the tag still follows them in the buffer.
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), in_place.begin())) << len;
  }
}

TEST(Aead, FailedOpenLeavesNoPlaintext) {
  Key key(std::span<const std::uint8_t, 32>(counting(32).data(), 32));
  const auto plain = counting(100);
  std::vector<std::uint8_t> sealed(plain.size() + AEAD_TAG_LEN);
  aead_seal(sealed, key, 1, plain, {});
  sealed.back() ^= 1; // a bad tag: the cipher has decrypted before it knows
  // The 0xee fill proves that the zeros expected below were written by aead_open and were not
  // there from the start.
  std::vector<std::uint8_t> opened(plain.size(), 0xee);
  EXPECT_FALSE(aead_open(opened, key, 1, sealed, {}));
  EXPECT_EQ(opened, std::vector<std::uint8_t>(plain.size(), 0));
}

TEST(Tai64n, LabelAndGranularity) {
  using namespace std::chrono;
  // TAI64 adds 2^62 + 10 to the Unix seconds: 1600000000 is 0x5f5e1000, which gives
  // 400000005f5e100a.
  const system_clock::time_point t{seconds(1600000000) + nanoseconds(123456789)};
  // 123456789 ns rounded down to a 1/64 s step is 109375000 = 0x0684ee18.
  EXPECT_EQ(hex(wire::tai64n(t)),
            "400000005f5e100a"
            "0684ee18");
  // A step is 15.625 ms, so 16 ms later is at least one step on: here from step 7 to step 8.
  // Labels are big-endian and of fixed length, so comparing their hex text orders them by time.
  EXPECT_LT(hex(wire::tai64n(t)), hex(wire::tai64n(t + milliseconds(16))));
}

TEST(ConstantTimeEqual, FindsADifferenceAnywhere) {
  // Lengths around the eight-byte steps; one bit flipped at each place.
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 31u, 32u, 33u}) {
    const auto a = counting(n);
    EXPECT_TRUE(equal_constant_time(a, a)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      auto b = a;
      // At index 7 of a little-endian eight-byte word this is bit 63, which a comparison that
      // narrows its result too early would lose.
      b[at] ^= 0x80;
      EXPECT_FALSE(equal_constant_time(a, b)) << n << " at " << at;
    }
  }
  const auto a = counting(8);
  // The seven shared bytes are equal, so only the length check can refuse this pair.
  EXPECT_FALSE(equal_constant_time(a, std::span(a).first(7))) << "lengths differ";
}

TEST(SecretKey, MoveWipesTheSource) {
  Key a(std::span<const std::uint8_t, 32>(counting(32).data(), 32));
  Key b = std::move(a);
  // Reading the moved-from key is deliberate: it must stay readable and hold 32 zero bytes, or 64
  // hex digits.
  EXPECT_EQ(hex(a.span()), std::string(64, '0'));
  EXPECT_EQ(b.span()[31], 31);
}

} // namespace
} // namespace velk_wireguard

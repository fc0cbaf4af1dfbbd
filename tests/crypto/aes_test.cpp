// Decryption of downloaded configurations against ciphertexts made by the
// openssl command line (fixtures/make_fixtures.sh): key derivation from
// short, exact and long user/password texts, white space in the payload,
// and every way a payload is refused.
#include "crypto/aes.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

using velk_lib::crypto::aes::decrypt_vpn_config;

// Decrypts base64 payloads with a user name and password and checks either the resulting text or
// the error string. This helper supplies both payloads and expected texts from the fixture folder.
// One test walks a table of such files; the white-space and refusal tests instead derive variants
// in memory from short_key.b64, and assert first that the file has the form those variants need.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELK_CRYPTO_FIXTURES) + "/" + name, std::ios::binary);
  // ASSERT cannot be used in a function that returns a value, so after a missing file the test
  // carries on with empty text, already marked as failed.
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One message covers a wrong key, bad padding and a ciphertext that is empty or not a multiple of
// 16 bytes, so the caller cannot tell these apart.
constexpr auto kUnpad = "aes decrypt: UnpadError";

struct Case {
  const char* what;
  const char* payload; // fixture file
  std::string user;
  std::string password;
  // An empty name differs from nullptr: it means success with empty text, and no file is read.
  const char* plain;        // fixture file with the expected text, or nullptr
  std::string error_prefix; // when plain is nullptr
};

TEST(DecryptVpnConfig, OpensslFixtures) {
  const Case cases[] = {
      // "a_b" is 3 bytes: ten copies plus "a_" make the key.
      {"3-byte key material", "short_key.b64", "a", "b", "short_key.txt", ""},
      {"32-byte key material", "key32.b64", "user@example.com", "p4ssw0rd-15char", "key32.txt", ""},
      {"bytes after the 32nd do not count", "key32.b64", "user@example.com", "p4ssw0rd-15char and more",
       "key32.txt", ""},
      {"40-byte key material", "key40.b64", "alice.longname@example.org", "passw0rd-13ch", "key40.txt", ""},
      {"40 bytes: only the first 5 password bytes count", "key40.b64", "alice.longname@example.org",
       "passwXXXXXXXX", "key40.txt", ""},
      {"key ends inside a multi-byte character", "multibyte.b64", "j\xc3\xb6rgen.m\xc3\xbcller@example.de",
       "schl\xc3\xbcssel", "multibyte.txt", ""},
      // The 32nd byte is the first byte of "ü": what follows it has no say.
      {"bytes cut from that character do not count", "multibyte.b64",
       "j\xc3\xb6rgen.m\xc3\xbcller@example.de",
       "schl\xc3"
       "xyz",
       "multibyte.txt", ""},
      {"full block of padding dropped", "full_pad_block.b64", "a", "b", "full_pad_block.txt", ""},
      {"empty plaintext", "empty_plain.b64", "a", "b", "", ""},
      {"wrong password", "short_key.b64", "a", "c", nullptr, kUnpad},
      {"wrong user name", "key40.b64", "alice", "passw0rd-13ch", nullptr, kUnpad},
      {"padding byte 0", "pad_zero.b64", "a", "b", nullptr, kUnpad},
      {"padding byte 17", "pad_17.b64", "a", "b", nullptr, kUnpad},
      {"padding bytes differ", "pad_mixed.b64", "a", "b", nullptr, kUnpad},
      {"plaintext not UTF-8", "not_utf8.b64", "a", "b", nullptr, "utf-8: "},
  };
  // A wrong key turns the last block into noise, which would pass as valid padding about once in
  // 256 keys. With fixed payloads the outcome is the same on each run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = decrypt_vpn_config(c.user, c.password, fixture(c.payload));
    if (c.plain) {
      ASSERT_TRUE(result.has_value()) << result.error();
      // Tests the first character of the name, so "" stands for empty text.
      EXPECT_EQ(*result, *c.plain ? fixture(c.plain) : std::string());
    } else {
      // The streamed message is evaluated only on failure, so the value is read only when there is
      // one.
      ASSERT_FALSE(result.has_value()) << "decrypted to " << *result;
      if (c.error_prefix == kUnpad) {
        EXPECT_EQ(result.error(), kUnpad);
      } else {
        EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
      }
    }
  }
}

TEST(DecryptVpnConfig, Utf8ErrorNamesThePosition) {
  // "ok" then 0xff: the fault is at byte 2.
  const auto result = decrypt_vpn_config("a", "b", fixture("not_utf8.b64"));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("index 2"), std::string::npos) << result.error();
}

// Puts line_end after each piece, the last included: 100 characters at width 64 become 64 and 36,
// both ended. A width of 0 would never finish.
std::string fold_lines(const std::string& text, std::size_t width, const std::string& line_end) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + line_end;
  return out;
}

TEST(DecryptVpnConfig, WhiteSpaceAnywhereIsIgnored) {
  const std::string one_line = fixture("short_key.b64");
  const std::string expected = fixture("short_key.txt");
  // A shorter payload would fit on one line, and folding at 76 would put no break inside it.
  ASSERT_GT(one_line.size(), 76u);
  // The last variant breaks the text after 10 characters, inside a base64 group of four, and after
  // 20, between two groups.
  const std::string variants[] = {
      fold_lines(one_line, 76, "\r\n"),
      fold_lines(one_line, 64, "\n"),
      "  \t" + one_line + " \n\n",
      // Unicode white space too: no-break space, ideographic space, line separator.
      one_line.substr(0, 10) + "\xc2\xa0" + one_line.substr(10, 10) + "\xe3\x80\x80" + one_line.substr(20) +
          "\xe2\x80\xa8",
  };
  for (const auto& payload : variants) {
    const auto result = decrypt_vpn_config("a", "b", payload);
    ASSERT_TRUE(result.has_value()) << result.error() << " for payload " << payload;
    EXPECT_EQ(*result, expected);
  }
}

TEST(DecryptVpnConfig, RefusedPayloads) {
  std::string url_safe = fixture("short_key.b64");
  // Without a + or / the swap below would change nothing, and the payload would decrypt instead of
  // being refused.
  ASSERT_NE(url_safe.find_first_of("+/"), std::string::npos);
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string unpadded = fixture("short_key.b64");
  // Both padding cases depend on this: two characters are removed, and adding one "=" back gives
  // padding that is one short.
  ASSERT_TRUE(unpadded.ends_with("=="));
  unpadded.resize(unpadded.size() - 2);

  struct Refusal {
    const char* what;
    std::string payload;
    std::string error_prefix;
  };
  // Before "==" the last symbol carries 4 bits that belong to no byte and have to be zero. "A"
  // stands for 0 and passes; "B" stands for 1 and is refused. The ciphertext lengths follow from
  // the groups: 20 symbols make 15 bytes.
  const Refusal cases[] = {
      {"URL-safe alphabet", url_safe, "base64: "},
      {"padding left out", unpadded, "base64: "},
      {"padding cut short", unpadded + "=", "base64: "},
      {"leftover bits in the last symbol", "ZPJmxB2+wOZz4oyxVR9vbB==", "base64: "},
      {"byte outside the alphabet", "ZPJmxB2*wOZz4oyxVR9vbA==", "base64: "},
      {"not UTF-8 at all", "ZPJm\xff", "base64: "},
      {"15 bytes of ciphertext", "AAAAAAAAAAAAAAAAAAAA", kUnpad},
      {"17 bytes of ciphertext", "AAAAAAAAAAAAAAAAAAAAAAA=", kUnpad},
      {"no ciphertext", "", kUnpad},
      {"only white space", " \r\n\t ", kUnpad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = decrypt_vpn_config("a", "b", c.payload);
    ASSERT_FALSE(result.has_value()) << "decrypted to " << *result;
    if (c.error_prefix == kUnpad) {
      EXPECT_EQ(result.error(), kUnpad);
    } else {
      EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
      // The prefix alone is not enough; some description has to follow it.
      EXPECT_GT(result.error().size(), c.error_prefix.size()) << "no description after the prefix";
    }
  }
}

} // namespace

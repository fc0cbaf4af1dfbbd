/*
 * Checks Base64 decoding and encoding against fixed texts and against each other. A table of
 * inputs runs through one parameterised test, which passes a row's alphabet and padding mode to
 * decode and then compares either the bytes or the kind of error. Two plain tests add what the
 * table leaves out: the position and wording of an error, and encode followed by decode for data
 * of 0 to 63 bytes.
 */
#include <gtest/gtest.h>

#include "util/base64.hpp"

namespace b64 = velk_lib::base64;
using Kind = b64::Error::Kind;

namespace {

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

struct DecodeCase {
  std::string input;
  b64::Alphabet alphabet;
  b64::Padding padding;
  std::optional<std::string> decoded; // nullopt: error of `kind`
  // Read only where `decoded` is nullopt, so rows that succeed leave this default alone.
  Kind kind = Kind::invalid_byte;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DecodeCase; without it a failing row is shown as raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, Table) {
  const auto& c = GetParam();
  const auto got = b64::decode(c.input, c.alphabet, c.padding);
  if (c.decoded) {
    ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().message();
    EXPECT_EQ(as_text(*got), *c.decoded);
  } else {
    ASSERT_FALSE(got.has_value()) << c.input;
    EXPECT_EQ(got.error().kind, c.kind) << c.input << ": " << got.error().message();
  }
}

using A = b64::Alphabet;
using P = b64::Padding;

// Four symbols carry three bytes, so "Zm9vY" leaves one symbol of 6 bits, too few for a byte:
// invalid_length. In "Zm9=" the 9 has the value 61, binary 111101, and its low two bits fall
// outside the two bytes: invalid_last_symbol. Under P::forbidden a '=' is simply an invalid byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Decode,
    ::testing::Values(DecodeCase{"", A::standard, P::required, ""},
                      DecodeCase{"Zm9vYmFy", A::standard, P::required, "foobar"},
                      DecodeCase{"Zm9vYg==", A::standard, P::required, "foob"},
                      DecodeCase{"Zm9vYmE=", A::standard, P::required, "fooba"},
                      DecodeCase{"Zm9vYg", A::standard, P::required, std::nullopt, Kind::invalid_padding},
                      DecodeCase{"Zm9vYg", A::standard, P::forbidden, "foob"},
                      DecodeCase{"Zm9vYg==", A::standard, P::forbidden, std::nullopt, Kind::invalid_byte},
                      DecodeCase{"Zm9vYg", A::standard, P::optional, "foob"},
                      DecodeCase{"Zm9vYg==", A::standard, P::optional, "foob"},
                      DecodeCase{"Zm9vYg=", A::standard, P::optional, std::nullopt, Kind::invalid_padding},
                      DecodeCase{"Zm9vYmFy====", A::standard, P::required, std::nullopt,
                                 Kind::invalid_padding},
                      DecodeCase{"Zm9vY", A::standard, P::forbidden, std::nullopt, Kind::invalid_length},
                      // "h" leaves bits set beyond the one byte "Zh" could carry.
                      DecodeCase{"Zh==", A::standard, P::required, std::nullopt, Kind::invalid_last_symbol},
                      DecodeCase{"Zm9=", A::standard, P::required, std::nullopt, Kind::invalid_last_symbol},
                      DecodeCase{"Zm 9v", A::standard, P::optional, std::nullopt, Kind::invalid_byte},
                      DecodeCase{"Zm9v\nYmFy", A::standard, P::optional, std::nullopt, Kind::invalid_byte},
                      DecodeCase{"Zm=9v", A::standard, P::optional, std::nullopt, Kind::invalid_byte},
                      DecodeCase{"-_-_", A::url_safe, P::required, "\xfb\xff\xbf"},
                      DecodeCase{"-_-_", A::standard, P::required, std::nullopt, Kind::invalid_byte},
                      DecodeCase{"+/+/", A::url_safe, P::required, std::nullopt, Kind::invalid_byte},
                      DecodeCase{"+/+/", A::standard, P::required, "\xfb\xff\xbf"}));

TEST(Base64, ErrorsReportWhereAndWhat) {
  const auto e = b64::decode("Zm 9", b64::Alphabet::standard).error();
  EXPECT_EQ(e.offset, 2u);
  EXPECT_EQ(e.byte, ' ');
  EXPECT_EQ(e.message(), "Invalid byte 32, offset 2.");
  EXPECT_EQ(b64::decode("Zh==").error().message(), "Invalid last symbol 104, offset 1.");
}

// The data grows by one byte at the end of a round, so round n tests n bytes and the first round
// tests empty input.
TEST(Base64, RoundTripsEveryLengthInBothAlphabets) {
  std::string data;
  for (int n = 0; n < 64; ++n) {
    for (auto alphabet : {A::standard, A::url_safe}) {
      for (bool pad : {true, false}) {
        const auto text = b64::encode(data, alphabet, pad);
        const auto back = b64::decode(text, alphabet, pad ? P::required : P::forbidden);
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(as_text(*back), data);
      }
    }
    data.push_back(static_cast<char>(n * 37 + 250));
  }
  // FB FF splits into 62, 63 and 60, the last filled up with two zero bits: '+', '/' and '8', or
  // '-', '_' and '8' in the other alphabet.
  EXPECT_EQ(b64::encode(std::string("\xfb\xff")), "+/8=");
  EXPECT_EQ(b64::encode(std::string("\xfb\xff"), A::url_safe, false), "-_8");
}

} // namespace

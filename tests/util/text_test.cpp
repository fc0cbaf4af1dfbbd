/*
 * Checks the text helpers on raw bytes: UTF-8 checking and repair, trimming and splitting at
 * Unicode white space, strict integer parsing, ASCII lower case and quoting. Non-ASCII input is
 * written as hex escapes, so the bytes under test do not depend on the encoding of the source.
 */
#include <gtest/gtest.h>

#include "util/text.hpp"

namespace text = velk_lib::text;

// valid_up_to counts the good bytes before the fault: "abc" followed by a cut-off sequence gives
// 3. Rows that are valid never read it.
TEST(Utf8, ValidityAndFaultPosition) {
  struct Case {
    std::string bytes;
    bool ok;
    std::size_t valid_up_to;
  };
  const Case cases[] = {
      {"", true, 0},
      {"plain", true, 0},
      {"caf\xC3\xA9", true, 0},
      {"\xF0\x9F\x94\x92", true, 0},
      {"ab\xFF", false, 2},
      {"\xC0\x80", false, 0},          // overlong NUL
      {"\xED\xA0\x80", false, 0},      // surrogate
      {"x\xF4\x90\x80\x80", false, 1}, // above U+10FFFF
      {"abc\xE2\x82", false, 3},       // truncated at the end
  };
  for (const auto& c : cases) {
    const auto r = text::check_utf8(c.bytes);
    EXPECT_EQ(r.has_value(), c.ok) << c.bytes;
    if (!r) {
      EXPECT_EQ(r.error().valid_up_to, c.valid_up_to) << c.bytes;
    }
  }
}

TEST(Utf8, LossyReplacesEachBadSequence) {
  // The literal is split because a hex escape takes every hex digit that follows: "\xFFb" would be
  // one escape, not FF and then b.
  EXPECT_EQ(text::utf8_lossy("a\xFF"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");
  // The two bytes of the cut-off sequence become one U+FFFD, not two.
  EXPECT_EQ(text::utf8_lossy("ok\xE2\x82"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(text::utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(WhiteSpace, TrimAndRemoveUseUnicodeWhiteSpace) {
  // U+3000 ideographic space, U+00A0 no-break space, U+2028 line separator.
  const std::string s = "\xE3\x80\x80 \t key = v \xC2\xA0\n\xE2\x80\xA8";
  EXPECT_EQ(text::trim(s), "key = v");
  EXPECT_EQ(text::trim_start(s), "key = v \xC2\xA0\n\xE2\x80\xA8");
  EXPECT_EQ(text::trim_end(s), "\xE3\x80\x80 \t key = v");
  EXPECT_EQ(text::remove_whitespace("QU\nJD\xE2\x80\x83RE\r\n"), "QUJDRE");
  // U+200B zero-width space is not White_Space.
  EXPECT_EQ(text::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(text::trim(" \x85x"), "\x85x"); // a lone 0x85 byte is not U+0085
  EXPECT_EQ(text::trim(" \xC2\x85x\xC2\x85"), "x");
}

TEST(WhiteSpace, SplitWords) {
  // Runs of white space give no empty words, and the no-break space separates like a plain one.
  const auto words = text::split_whitespace("  remote  host\t1194 \xC2\xA0udp ");
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0], "remote");
  EXPECT_EQ(words[3], "udp");
  EXPECT_TRUE(text::split_whitespace(" \t ").empty());
}

TEST(ParseInt, StrictDecimal) {
  EXPECT_EQ(text::parse_int<std::uint16_t>("8388").value(), 8388);
  EXPECT_EQ(text::parse_int<std::uint16_t>("+25").value(), 25);
  EXPECT_EQ(text::parse_int<std::uint16_t>("0").value(), 0);
  EXPECT_EQ(text::parse_int<std::uint16_t>("0065535").value(), 65535);
  EXPECT_EQ(text::parse_int<std::int32_t>("-12").value(), -12);
  EXPECT_EQ(text::parse_int<std::int8_t>("-128").value(), -128);

  EXPECT_EQ(text::parse_int<std::uint16_t>("").error(), "cannot parse integer from empty string");
  EXPECT_EQ(text::parse_int<std::uint16_t>("65536").error(), "number too large to fit in target type");
  EXPECT_EQ(text::parse_int<std::int8_t>("-129").error(), "number too small to fit in target type");
  // For an unsigned type "-1" is an invalid digit, not a number too small; "too small" is expected
  // for "-129" in a signed 8-bit type.
  for (const char* bad : {"-1", "+", "-", " 1", "1 ", "0x10", "1e3", "++1", "auto"}) {
    EXPECT_EQ(text::parse_int<std::uint16_t>(bad).error(), "invalid digit found in string") << bad;
  }
}

TEST(Ascii, LowerTouchesOnlyAsciiLetters) {
  EXPECT_EQ(text::ascii_lower("[PeEr]\xC3\x89"), "[peer]\xC3\x89");
}

// The one quoting of debug forms and messages: every record's debug form and
// the service reply's must escape alike.
TEST(QuotedLiteral, EscapesQuotesBackslashesAndControlCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain caf\xC3\xA9", "\"plain caf\xC3\xA9\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"x\xC2\x85y\xC2\x9F", R"("x\u{85}y\u{9f}")"}, // C1 controls
      {"\xC2\xA0", "\"\xC2\xA0\""},                  // no-break space is shown
      {"\xC2", "\"\xC2\""},                          // a lone lead byte is kept as it is
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::quoted_literal(in), out) << in;
}

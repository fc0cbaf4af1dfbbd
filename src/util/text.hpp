// Text helpers shared across the library: UTF-8 checks, Unicode white space,
// and strict integer parsing.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk_lib::text {

// ---- UTF-8 -----------------------------------------------------------------

// Where decoding first failed: the valid prefix length and the length of the
// bad sequence (0 when the text ends inside a sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
  // e.g. "invalid utf-8 sequence of 1 bytes from index 3"
  std::string message() const;
};

std::expected<void, Utf8Error> check_utf8(std::string_view bytes);
inline bool is_utf8(std::string_view bytes) { return check_utf8(bytes).has_value(); }

// Bytes to text, or the first fault.
std::expected<std::string, Utf8Error> to_utf8(std::span<const std::uint8_t> bytes);

// Bytes to text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// ---- Unicode white space ---------------------------------------------------
// White space is the Unicode White_Space property: U+0009 to U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000. Inputs must be valid UTF-8; invalid bytes count as non-space.

bool is_unicode_space(char32_t c);

std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Every white-space character removed, wherever it stands.
std::string remove_whitespace(std::string_view s);

// Splits at every white-space run; no empty words.
std::vector<std::string_view> split_whitespace(std::string_view s);

// ASCII-only case conversion (other bytes unchanged).
std::string ascii_lower(std::string_view s);

// ---- integers --------------------------------------------------------------
// Strict decimal: an optional "+" (or "-" for signed types), then digits only.
// No white space, no other prefixes. Error texts match the usual wording:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".

template <std::integral T>
std::expected<T, std::string> parse_int(std::string_view s) {
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    if (negative && !std::is_signed_v<T>) {
      return std::unexpected(std::string("invalid digit found in string"));
    }
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  }
  // from_chars takes the sign itself for signed types; re-attach it.
  std::string buffer;
  if (negative) {
    buffer = "-";
    buffer += s;
    s = buffer;
  }
  T value{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                : "number too large to fit in target type"));
  }
  if (ec != std::errc{} || ptr != s.data() + s.size()) {
    return std::unexpected(std::string("invalid digit found in string"));
  }
  return value;
}

// ---- messages --------------------------------------------------------------

// `text` as a quoted literal for messages and debug forms: the text between
// quotation marks, with backslash escapes for quotation marks, backslashes
// and control characters, C0 and C1 (\n, \r, \t, \0, else \u{hex}). Bytes are kept
// as they are; callers that show outside bytes pass them through utf8_lossy.
std::string quoted_literal(std::string_view text);

} // namespace velk_lib::text

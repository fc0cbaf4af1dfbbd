/*
 * Checks, repairs, trims, splits and quotes byte strings. The UTF-8 functions walk the text from
 * the front with decode_one, which alone knows what a valid sequence is; they differ in what they
 * do when it reports length 0. check_utf8 stops there, utf8_lossy substitutes, and the white-space
 * functions step over one byte and treat it as text. The trimming and splitting functions return
 * views into the caller's text, which must outlive them.
 */
#include "util/text.hpp"

#include <fmt/format.h>

namespace velk_lib::text {
namespace {

// Decodes one UTF-8 sequence at s[i]. Returns its length and the code point,
// or length 0 for an invalid sequence, with `bad_len` the bytes to skip
// (0 when the text ends inside a sequence that was valid so far).
struct Decoded {
  std::size_t len = 0;
  char32_t cp = 0;
  std::size_t bad_len = 0;
};

Decoded decode_one(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, b0, 0};
  std::size_t need = 0;
  char32_t cp = 0;
  // Only the second byte's range ever narrows. After 0xE0 or 0xF0 a lower byte would spell a code
  // point that fits a shorter sequence, and after 0xF4 a higher one would pass U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F; // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, 0xC0, 0xC1 and 0xF5 upwards cannot begin a sequence, so just this byte
    // is bad.
    return {0, 0, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {0, 0, 0};
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    // The offending byte is left out of the count because it may start a character itself: in E2
    // 82 41, k is 2, and decoding resumes at 41, the letter A.
    if (b < min || b > max) return {0, 0, k};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {need + 1, cp, 0};
}

} // namespace

std::string Utf8Error::message() const {
  if (error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error_len, valid_up_to);
}

std::expected<void, Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded d = decode_one(bytes, i);
    if (d.len == 0) return std::unexpected(Utf8Error{i, d.bad_len});
    i += d.len;
  }
  return {};
}

std::expected<std::string, Utf8Error> to_utf8(std::span<const std::uint8_t> bytes) {
  std::string s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto ok = check_utf8(s); !ok) return std::unexpected(ok.error());
  return s;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // A first guess only: one bad byte becomes three, so the output can outgrow the input.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded d = decode_one(bytes, i);
    if (d.len > 0) {
      out.append(bytes.substr(i, d.len));
      i += d.len;
    } else {
      out += "\xEF\xBF\xBD";
      // A truncated sequence at the end is replaced once, as a whole.
      i += d.bad_len == 0 ? bytes.size() - i : d.bad_len;
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode_one(s, i);
    // An invalid byte ends the trimming, so it is never removed.
    if (d.len == 0 || !is_unicode_space(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward (UTF-8 is only safely decoded that way) remembering the end
  // of the last non-space character.
  std::size_t i = 0, keep = 0;
  while (i < s.size()) {
    const Decoded d = decode_one(s, i);
    const std::size_t len = d.len == 0 ? 1 : d.len;
    // Spaces advance i but not keep, so inner spaces survive once a later character moves keep
    // past them, and text made only of spaces leaves keep at 0.
    if (d.len == 0 || !is_unicode_space(d.cp)) keep = i + len;
    i += len;
  }
  return s.substr(0, keep);
}

std::string remove_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode_one(s, i);
    const std::size_t len = d.len == 0 ? 1 : d.len;
    if (d.len == 0 || !is_unicode_space(d.cp)) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  // start is npos between words. For " ab c" it becomes 1 at the a, the space at 3 yields the two
  // bytes "ab", and the last word is added after the loop.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    const Decoded d = decode_one(s, i);
    const std::size_t len = d.len == 0 ? 1 : d.len;
    const bool space = d.len != 0 && is_unicode_space(d.cp);
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string quoted_literal(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The 0 at the end of the text lies outside the C1 range, so a final lone 0xC2 is copied as it
    // is.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // A C1 control character (U+0080 to U+009F) in UTF-8.
      out += "\\u{";
      out += hex[next >> 4];
      out += hex[next & 15];
      out += '}';
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

} // namespace velk_lib::text

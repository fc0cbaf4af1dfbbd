/*
 * Parses JSON by moving one byte offset forward through the text, while a small stack of flags
 * remembers whether each open container has had a member yet. A caller opens a container, asks for
 * the next key or element, reads that value completely, and repeats until told the container has
 * closed. Whole values are built by recursion over the same container calls, so both ways of
 * reading share one set of separator rules. Errors leave by exception, with line and column worked
 * out from the offset only at that moment.
 */
#include "models/json_reader.hpp"

#include <charconv>
#include <cmath>

#include "util/text.hpp"

namespace velk_lib::models {

namespace {

// Bounds the recursion of read_value_at, and with it the stack a deeply nested text can use.
// Containers a caller opens through begin_object or begin_array do not count towards it.
constexpr int max_depth = 128;

// Appends one code point as one to four bytes. U+20AC takes the three-byte branch and gives E2 82
// AC. Surrogates must be combined or rejected beforehand, since they would be encoded here as they
// are.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

void JsonReader::fail_at(std::string message, std::size_t pos) const {
  errors::ReadError error{std::move(message), 1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++error.line;
      line_start = i + 1;
    }
  }
  error.column = pos - line_start;
  throw ReadFailure{std::move(error)};
}

void JsonReader::fail(std::string message) const { fail_at(std::move(message), pos_); }

void JsonReader::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

char JsonReader::peek() {
  skip_ws();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

// A leading n commits to the literal: "nul" throws instead of answering false. When false is
// returned, only white space has been consumed.
bool JsonReader::take_null() {
  if (peek() != 'n') return false;
  expect_literal("null");
  return true;
}

// Stops right after the word without looking at what follows. In "nullx" the x is left for the
// caller's next separator or end check to reject.
void JsonReader::expect_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (text_[pos_] != expected) fail("expected ident");
    ++pos_;
  }
}

// The value is parsed in full, so a malformed one throws its own syntax error before any type
// message can be built.
std::string JsonReader::describe_next() {
  nlohmann::json value = read_value();
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + quoted_literal(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    // The remaining types that read_value can produce are signed, unsigned and floating-point
    // numbers.
    default:
      return "number `" + value.dump() + "`";
  }
}

// The reported position lies behind the offending value, because describing it consumes it: "  12"
// read as a string fails at column 4.
void JsonReader::wrong_type(std::string_view expected) {
  std::string what = describe_next();
  fail("invalid type: " + what + ", expected " + std::string(expected));
}

std::string JsonReader::read_string(std::string_view expected) {
  if (peek() != '"') wrong_type(expected);
  return read_string_raw();
}

// Each digit shifts the earlier ones up by four bits, so 00e9 gives 0xE9. The position ends up
// behind the four digits.
unsigned JsonReader::read_hex4() {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    char c = text_[pos_++];
    value <<= 4;
    if (c >= '0' && c <= '9')
      value |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      value |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      value |= static_cast<unsigned>(c - 'A' + 10);
    else
      fail("invalid escape");
  }
  return value;
}

// Must be called with the position on the opening quote, which is skipped unchecked. Unescaped
// bytes are copied in runs, and each escape ends one run and starts the next.
std::string JsonReader::read_string_raw() {
  ++pos_; // opening quote
  std::string out;
  std::size_t run_start = pos_;
  auto flush_run = [&] {
    // Checking UTF-8 per run is enough: quotes and backslashes are ASCII and never occur inside a
    // multi-byte character, so a run boundary cannot split a valid one.
    std::string_view run = text_.substr(run_start, pos_ - run_start);
    if (auto valid = text::check_utf8(run); !valid) {
      fail_at("invalid unicode code point", run_start + valid.error().valid_up_to);
    }
    out.append(run);
  };
  for (;;) {
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    // Without the unsigned cast, bytes from 0x80 up could be negative and would be refused as
    // control characters below.
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      flush_run();
      ++pos_;
      return out;
    }
    if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      ++pos_;
      continue;
    }
    flush_run();
    ++pos_;
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t cp = read_hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // At the end of the text substr gives a shorter view instead of throwing, so a missing
          // second half fails this comparison too.
          if (text_.substr(pos_, 2) != "\\u") fail("unexpected end of hex escape");
          pos_ += 2;
          std::uint32_t low = read_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
          // Each half carries ten bits. For D83D and DE00 this is 0x10000 + 0xF400 + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        fail("invalid escape");
    }
    // The next run starts behind the escape, so its source characters are not copied along with
    // the decoded one.
    run_start = pos_;
  }
}

// Checks the JSON grammar first, because from_chars alone would accept more. A fraction or
// exponent makes the result a double, even for 1.0.
nlohmann::json JsonReader::read_number() {
  const std::size_t start = pos_;
  bool integral = true;
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  // A leading zero ends the whole part: in 012 the number is 0, and the remaining 12 is left for
  // the caller's next check.
  if (text_[pos_] == '0') {
    ++pos_;
  } else if (is_digit(text_[pos_])) {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  } else {
    fail("invalid number");
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (integral) {
    // Signed is tried first, then unsigned, then double. 18446744073709551615 still fits the
    // unsigned type, while 18446744073709551616 becomes a double and may lose digits.
    std::int64_t i = 0;
    if (auto [p, ec] = std::from_chars(first, last, i); ec == std::errc{} && p == last) return i;
    std::uint64_t u = 0;
    if (auto [p, ec] = std::from_chars(first, last, u); ec == std::errc{} && p == last) return u;
  }
  double d = 0;
  auto [p, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow has no JSON value.
    bool tiny = false;
    // from_chars gives the same error code for both directions, so the exponent's sign decides:
    // 1e-400 reads as 0 and 1e400 fails.
    for (const char* c = first; c < last; ++c) {
      if ((*c == 'e' || *c == 'E') && c + 1 < last && c[1] == '-') tiny = true;
    }
    if (!tiny) fail_at("number out of range", start);
    return 0.0;
  }
  if (ec != std::errc{} || p != last || !std::isfinite(d)) fail_at("number out of range", start);
  return d;
}

nlohmann::json JsonReader::read_value() { return read_value_at(0); }

// Each container reads its members one level deeper. When an object repeats a key, the last value
// wins.
nlohmann::json JsonReader::read_value_at(int depth) {
  if (depth > max_depth) fail("recursion limit exceeded");
  char c = peek();
  switch (c) {
    case '\0':
      fail("EOF while parsing a value");
    case 'n':
      expect_literal("null");
      return nullptr;
    case 't':
      expect_literal("true");
      return true;
    case 'f':
      expect_literal("false");
      return false;
    case '"':
      return read_string_raw();
    case '[': {
      begin_array("an array");
      nlohmann::json array = nlohmann::json::array();
      while (next_element()) array.push_back(read_value_at(depth + 1));
      return array;
    }
    case '{': {
      begin_object("an object");
      nlohmann::json object = nlohmann::json::object();
      while (auto key = next_key()) object[*key] = read_value_at(depth + 1);
      return object;
    }
    default:
      if (c == '-' || is_digit(c)) return read_number();
      fail("expected value");
  }
}

// Pushes the flag 'f', for no member yet. next_key turns it into 'n' and pops it at the closing
// brace.
void JsonReader::begin_object(std::string_view expected) {
  if (peek() != '{') wrong_type(expected);
  ++pos_;
  open_ += 'f';
}

// Needs an object opened by begin_object, and the previous key's value must be consumed first, or
// the comma check meets that value instead. For {"a":1} the first call gives a, and the second
// meets the brace and gives nothing.
std::optional<std::string> JsonReader::next_key() {
  char c = peek();
  const bool first = open_.back() == 'f';
  // Checked before the separator, so it accepts both an empty object and the end after a member. A
  // brace after a comma is caught separately below.
  if (c == '}') {
    ++pos_;
    open_.pop_back();
    return std::nullopt;
  }
  if (!first) {
    if (c == '\0') fail("EOF while parsing an object");
    if (c != ',') fail("expected `,` or `}`");
    ++pos_;
    c = peek();
    if (c == '}') fail("trailing comma");
  }
  open_.back() = 'n';
  if (c == '\0') fail("EOF while parsing an object");
  if (c != '"') fail("key must be a string");
  std::string key = read_string_raw();
  // peek has already skipped white space, so the position tells the end of the text from a wrong
  // character.
  if (peek() != ':') fail(pos_ >= text_.size() ? "EOF while parsing an object" : "expected `:`");
  ++pos_;
  return key;
}

void JsonReader::begin_array(std::string_view expected) {
  if (peek() != '[') wrong_type(expected);
  ++pos_;
  open_ += 'f';
}

// Consumes the separator but not the element, leaving the position on its first character. For
// [1,2] the calls answer true, true, false, provided the caller reads one value after each true.
bool JsonReader::next_element() {
  char c = peek();
  const bool first = open_.back() == 'f';
  if (c == ']') {
    ++pos_;
    open_.pop_back();
    return false;
  }
  if (!first) {
    if (c == '\0') fail("EOF while parsing a list");
    if (c != ',') fail("expected `,` or `]`");
    ++pos_;
    if (peek() == ']') fail("trailing comma");
  }
  open_.back() = 'n';
  if (peek() == '\0') fail("EOF while parsing a list");
  return true;
}

void JsonReader::expect_end() {
  skip_ws();
  if (pos_ < text_.size()) fail("trailing characters");
}

} // namespace velk_lib::models

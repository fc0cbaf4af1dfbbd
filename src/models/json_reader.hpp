// A pull reader over one JSON text for the backend's records.
//
// Record readers walk objects key by key, so they can tell duplicate keys
// apart, skip unknown members whatever they hold, and report the line and
// column at which reading stopped. Values that a record keeps whole (and the
// lenient number and flag readers) come out as nlohmann::json.
//
// Failures throw ReadFailure, which the public record readers turn into an
// errors::ReadError; nothing escapes this module as an exception.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/read_error.hpp"
#include "util/text.hpp"

namespace velk_lib::models {

struct ReadFailure {
  errors::ReadError error;
};

class JsonReader {
public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The next value's first character after white space, or '\0' at the end.
  char peek();
  // Consumes a JSON null if one is next.
  bool take_null();
  // A JSON string (escapes decoded); any other value fails with
  // "invalid type: <value>, expected <expected>".
  std::string read_string(std::string_view expected = "a string");
  // Any JSON value, whole.
  nlohmann::json read_value();

  // Objects: begin_object() consumes "{" (anything else fails with
  // "invalid type: ..., expected <expected>"); next_key() answers the next
  // key with its ":" consumed, or nothing after the closing "}".
  void begin_object(std::string_view expected);
  std::optional<std::string> next_key();
  // Arrays: begin_array() consumes "["; next_element() tells whether another
  // element follows (consuming the separator), false after the closing "]".
  void begin_array(std::string_view expected);
  bool next_element();

  // Fails with "trailing characters" unless only white space is left.
  void expect_end();

  // Throws a ReadFailure with `message` at the current position.
  [[noreturn]] void fail(std::string message) const;

  // "null", "boolean `true`", "number `52.1`", "string \"x\"", "an array", "an object":
  // the next value, as wrong-type messages name it (consumes the value).
  std::string describe_next();

private:
  void skip_ws();
  nlohmann::json read_value_at(int depth);
  nlohmann::json read_number();
  std::string read_string_raw();
  void expect_literal(std::string_view word);
  unsigned read_hex4();
  [[noreturn]] void fail_at(std::string message, std::size_t pos) const;
  [[noreturn]] void wrong_type(std::string_view expected);

  std::string_view text_;
  std::size_t pos_ = 0;
  // One flag per open container: whether it already has a member.
  std::string open_;
};

// `text` as a quoted literal for messages (text::quoted_literal).
using text::quoted_literal;

} // namespace velk_lib::models

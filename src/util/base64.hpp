// Strict Base64 codecs in the standard ("+/") and URL-safe ("-_") alphabets.
//
// Decoding is exact: no white space, no line breaks, padding only where the
// mode allows it and then only canonical padding, and no non-zero bits left
// over in the last symbol. Every fault is told apart so callers can word their
// own messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk_lib::base64 {

enum class Alphabet { standard, url_safe };

enum class Padding {
  required,  // "=" up to a multiple of four symbols, exactly as many as needed
  forbidden, // no "=" at all
  optional,  // either of the above, still canonical when present
};

struct Error {
  enum class Kind {
    invalid_byte,        // a byte outside the alphabet (or "=" in the wrong place)
    invalid_length,      // a length no encoding can have
    invalid_last_symbol, // the last symbol carries non-zero leftover bits
    invalid_padding,     // padding missing, extra or not allowed
  };
  Kind kind;
  std::size_t offset = 0; // where the fault is, for byte and symbol faults
  std::uint8_t byte = 0;  // the offending byte, for byte and symbol faults

  // A one-line English description, e.g. "Invalid byte 32, offset 4."
  std::string message() const;
  bool operator==(const Error&) const = default;
};

std::string encode(std::span<const std::uint8_t> data, Alphabet alphabet = Alphabet::standard,
                   bool pad = true);
inline std::string encode(std::string_view data, Alphabet alphabet = Alphabet::standard, bool pad = true) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), alphabet, pad);
}

std::expected<std::vector<std::uint8_t>, Error> decode(std::string_view text,
                                                       Alphabet alphabet = Alphabet::standard,
                                                       Padding padding = Padding::required);

} // namespace velk_lib::base64

/*
 * Turns bytes into Base64 text and back for two alphabets that differ only in their last two
 * symbols. Encoding indexes a symbol string with six-bit groups, and decoding uses reverse tables
 * built from the same strings at compile time. The decoder strips trailing "=", checks the
 * remaining bytes, then the length and padding, and only then assembles output, so the assembly
 * can index the tables without testing for invalid marks. For text with several faults, that order
 * decides which one is reported.
 */
#include "util/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace velk_lib::base64 {
namespace {

constexpr std::string_view k_standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view k_url_safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Real table values run from 0 to 63, so this mark cannot clash with one.
constexpr std::uint8_t k_invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table(std::string_view symbols) {
  std::array<std::uint8_t, 256> table{};
  table.fill(k_invalid);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    table[static_cast<std::uint8_t>(symbols[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto k_standard_table = make_table(k_standard);
constexpr auto k_url_safe_table = make_table(k_url_safe);

} // namespace

std::string Error::message() const {
  switch (kind) {
    case Kind::invalid_byte:
      return fmt::format("Invalid byte {}, offset {}.", byte, offset);
    case Kind::invalid_length:
      return "Invalid input length.";
    case Kind::invalid_last_symbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Kind::invalid_padding:
      return "Invalid padding";
  }
  return "Invalid Base64";
}

std::string encode(std::span<const std::uint8_t> data, Alphabet alphabet, bool pad) {
  const std::string_view symbols = alphabet == Alphabet::standard ? k_standard : k_url_safe;
  std::string out;
  // Four symbols for each started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  // Unpadded output may need less.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form one 24-bit number, cut into four indexes from the top: "Man" is 0x4D616E,
    // giving 19, 22, 5, 46 and so "TWFu".
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += symbols[(n >> 18) & 63];
    out += symbols[(n >> 12) & 63];
    out += symbols[(n >> 6) & 63];
    out += symbols[n & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    // The missing low bits are zero, which the decoder insists on: "M" alone gives 19 and 16,
    // "TQ==".
    const std::uint32_t n = std::uint32_t{data[i]} << 16;
    out += symbols[(n >> 18) & 63];
    out += symbols[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += symbols[(n >> 18) & 63];
    out += symbols[(n >> 12) & 63];
    out += symbols[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, Error> decode(std::string_view text, Alphabet alphabet,
                                                       Padding padding) {
  const auto& table = alphabet == Alphabet::standard ? k_standard_table : k_url_safe_table;
  using Kind = Error::Kind;

  // Split off trailing "=" and check every other byte against the alphabet.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  const std::size_t pad_len = text.size() - data_len;
  for (std::size_t i = 0; i < data_len; ++i) {
    // The unsigned cast keeps bytes from 0x80 up as indexes 128 to 255 where char is signed. A "="
    // with data after it is still in this range and fails here as an invalid byte.
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (table[b] == k_invalid) return std::unexpected(Error{Kind::invalid_byte, i, b});
  }

  const std::size_t tail = data_len % 4;
  if (tail == 1) {
    // One symbol holds six bits: never a whole byte.
    return std::unexpected(Error{Kind::invalid_length});
  }
  if (pad_len > 0) {
    if (padding == Padding::forbidden) {
      // data_len is the offset of the first trailing "=".
      return std::unexpected(Error{Kind::invalid_byte, data_len, static_cast<std::uint8_t>('=')});
    }
    // Two tail symbols need two "=", three need one, and a full group none, so "TWFu=" is refused.
    const std::size_t expected_pad = tail == 0 ? 0 : 4 - tail;
    if (pad_len != expected_pad) return std::unexpected(Error{Kind::invalid_padding});
  } else if (padding == Padding::required && tail != 0) {
    return std::unexpected(Error{Kind::invalid_padding});
  }

  std::vector<std::uint8_t> out;
  // The extra 2 covers the most bytes a tail can add.
  out.reserve(data_len / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    const std::uint32_t n = (std::uint32_t{table[static_cast<std::uint8_t>(text[i])]} << 18) |
                            (std::uint32_t{table[static_cast<std::uint8_t>(text[i + 1])]} << 12) |
                            (std::uint32_t{table[static_cast<std::uint8_t>(text[i + 2])]} << 6) |
                            table[static_cast<std::uint8_t>(text[i + 3])];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  if (tail != 0) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < tail; ++k) {
      // Tail symbols take the same places as in a full group, with shifts 18, 12 and 6, so the
      // bytes again come from the top.
      n |= std::uint32_t{table[static_cast<std::uint8_t>(text[i + k])]} << (18 - 6 * k);
    }
    const std::size_t last = i + tail - 1;
    // Leftover low bits of the last symbol must be zero, else two texts would
    // decode to the same bytes.
    const std::uint32_t leftover_mask = tail == 2 ? 0x00FFFF : 0x0000FF;
    // "TR==" has indexes 19 and 17, so n is 0x4D1000. The bit 0x1000 lies under the mask, and the
    // fault is reported at offset 1.
    if ((n & leftover_mask) != 0) {
      return std::unexpected(Error{Kind::invalid_last_symbol, last, static_cast<std::uint8_t>(text[last])});
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (tail == 3) out.push_back(static_cast<std::uint8_t>(n >> 8));
  }
  return out;
}

} // namespace velk_lib::base64

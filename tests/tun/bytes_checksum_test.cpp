// Big-endian fields and the Internet checksum: the fast sum against the
// plain byte-by-byte definition, and the incremental updates against a sum
// computed anew.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tun/bytes.hpp"
#include "tun/checksum.hpp"
#include "reference.hpp"

namespace velk_tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::reference_sum;

TEST(TunBytes, FieldsAreBigEndian) {
  std::uint8_t field[4] = {};
  store_be32(field, 0x0A4D0301);
  EXPECT_EQ(Bytes(field, field + 4), (Bytes{0x0A, 0x4D, 0x03, 0x01}));
  EXPECT_EQ(load_be32(field), 0x0A4D0301u);
  EXPECT_EQ(load_be16(field + 1), 0x4D03);
  store_be16(field + 2, 0xFFFE);
  EXPECT_EQ(Bytes(field, field + 4), (Bytes{0x0A, 0x4D, 0xFF, 0xFE}));
  EXPECT_EQ(load_be32(field), 0x0A4DFFFEu);
}

TEST(TunChecksum, SumMatchesTheReference) {
  // Every length up to a few bulk steps and a full packet, with bytes that
  // vary and with all bits set (a carry out of every wide addition); the
  // checksum is the sum's complement.
  for (bool ones : {false, true}) {
    Bytes bytes(1500);
    for (std::size_t k = 0; k < bytes.size(); ++k)
      bytes[k] = ones ? 0xff : static_cast<std::uint8_t>(k * 37 + 11);
    for (std::size_t n = 0; n <= bytes.size(); n += n < 101 ? 1 : 233)
      for (std::uint32_t start : {0u, 0xffffu, 0x2ffffu, 0xfffffffeu}) {
        const std::uint16_t expected = reference_sum(bytes.data(), n, start);
        EXPECT_EQ(ones_sum(std::span(bytes.data(), n), start), expected)
            << n << " " << start << (ones ? " ones" : "");
        EXPECT_EQ(checksum(std::span(bytes.data(), n), start), static_cast<std::uint16_t>(~expected)) << n;
      }
  }
  // Over bytes holding their own checksum the result is 0.
  Bytes header = {0x45, 0x00, 0x00, 0x54, 0xAB, 0xCD, 0x40, 0x00, 0x40, 0x06, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  store_be16(header.data() + 10, checksum(header));
  EXPECT_EQ(checksum(header), 0);
}

TEST(TunChecksum, AdjustMatchesRecomputation) {
  const Bytes words = {0x45, 0x00, 0x00, 0x54, 0xAB, 0xCD, 0xFF, 0xFF, 0x00, 0x01};
  const std::uint16_t before = checksum(words);
  struct Row {
    std::size_t at;
    std::uint32_t value;
    bool wide; // a 32-bit field
  };
  const Row rows[] = {
      {6, 0x0000, false},    {6, 0xFFFF, false},    {6, 0x1234, false},    {6, 0xABCD, false},
      {4, 0x00000000, true}, {4, 0xFFFFFFFF, true}, {4, 0x0A4D0301, true}, {6, 0x12340000, true},
      {4, 0xBAAB, false}, // the sum's first fold carries once more
  };
  for (const auto& row : rows) {
    Bytes changed = words;
    std::uint16_t adjusted;
    if (row.wide) {
      store_be32(changed.data() + row.at, row.value);
      adjusted = checksum_adjust32(before, load_be32(words.data() + row.at), row.value);
    } else {
      store_be16(changed.data() + row.at, static_cast<std::uint16_t>(row.value));
      adjusted =
          checksum_adjust(before, load_be16(words.data() + row.at), static_cast<std::uint16_t>(row.value));
    }
    EXPECT_EQ(adjusted, checksum(changed)) << row.at << " " << std::hex << row.value;
  }
}

} // namespace
} // namespace velk_tun

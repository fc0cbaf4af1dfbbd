/*
 * Draws bytes from OpenSSL's generator and formats 16 of them as a UUID; a generator failure ends
 * the process, so callers have no error to check.
 */
#include "secure_store/random.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace velk_lib::secure_store {

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("velk: the system random generator failed\n", stderr);
    std::abort();
  }
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b);
  // Each mask keeps the random low bits and fixes the high ones: 0xab becomes 0x4b here, and 0xff
  // becomes 0xbf in the next step.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40); // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80); // RFC 9562 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[b[i] >> 4];
    text += hex[b[i] & 0x0f];
  }
  return text;
}

} // namespace velk_lib::secure_store
